/*
 * Builds a client's results text in memory: a run line, three phase lines and an end line, tied
 * together by one run id. Within a phase the interval counts come first, and the object count,
 * bytes, rates and histogram are derived from them.
 */
#include "synthetic.h"

#include <array>

namespace synthetic {

std::string resultsText(const Client& c) {
  RunRecord run;
  run.client = c.name;
  std::array<uint8_t, 16> id{};
  // Only the first 16 bytes of the name reach the id, so two clients need names that differ within
  // them to get different ids.
  for (size_t i = 0; i < c.name.size() && i < id.size(); ++i)
    id[i] = static_cast<uint8_t>(c.name[i]);
  run.run_id = runIdFromBytes(id);
  run.start_ms = kBase - 1000 + c.offset_ms;
  run.params = {"http://127.0.0.1:9000", "bench-" + c.name, c.duration, 4, 1, 4096};
  std::string text = runLine(run);
  const char* names[] = {"PUT", "GET", "DELETE"};
  for (int k = 0; k < 3; ++k) {
    PhaseRecord p;
    p.run_id = run.run_id;
    p.client = c.name;
    p.loop = 1;
    p.phase = names[k];
    p.start_ms = kBase + c.offset_ms + int64_t{20000} * k;
    p.end_ms = p.start_ms + c.length_ms;
    p.seconds = static_cast<double>(c.length_ms) / 1000;
    for (int64_t t = 0; t < c.length_ms; t += 1000) {
      // The last interval may be short: 2500 ms at 100 a second gives 100, 100 and 50, so 250
      // objects.
      const int64_t span = std::min<int64_t>(1000, c.length_ms - t);
      p.interval_counts.push_back(c.per_second * static_cast<uint64_t>(span) / 1000);
      p.objects += static_cast<int64_t>(p.interval_counts.back());
    }
    p.bytes = k == 2 ? 0 : static_cast<uint64_t>(p.objects) * 4096;
    p.ops_per_sec = static_cast<double>(p.objects) / p.seconds;
    p.bytes_per_sec = static_cast<double>(p.bytes) / p.seconds;
    p.slowdowns = c.slowdowns;
    if (!c.failed_status.empty()) p.failed[c.failed_status] = 1;
    for (int64_t i = 0; i < p.objects; ++i) p.histogram.record(c.latency_ns);
    text += phaseLine(p);
  }
  text += endLine({run.run_id, c.name, c.completed, c.completed ? 0 : 1, 3 * c.slowdowns,
                   3 * c.slowdowns, 3 * c.slowdowns});
  return text;
}

}  // namespace synthetic
