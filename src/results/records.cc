/*
 * Builds the JSON lines of a results file and prepares some of the values that go into them.
 * setRecording copies merged measurements into a PhaseRecord, whose start_ms and end_ms must
 * already be set; phaseLine then writes them with a latency summary from summarize. The ordered
 * JSON type keeps fields in the order they are listed here. The parse functions in reader.cc look
 * fields up by the same names, so a renamed field has to change in both places.
 */
#include "results/records.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// A rate of a phase with no measurable time is written as null rather than a made-up number.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Indent -1 gives compact output, and line feeds inside strings are escaped, so the only raw line
// feed is the one added at the end.
std::string line(const Json& record) {
  // Invalid UTF-8 in a client label or a bucket name is replaced, not thrown.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

LatencySummary summarize(const LatencyHistogram& histogram) {
  constexpr double kMs = 1e6;
  LatencySummary s;
  s.mean = histogram.meanNanoseconds() / kMs;
  s.p50 = histogram.percentileNanoseconds(50) / kMs;
  s.p90 = histogram.percentileNanoseconds(90) / kMs;
  s.p99 = histogram.percentileNanoseconds(99) / kMs;
  s.p999 = histogram.percentileNanoseconds(99.9) / kMs;
  s.max = static_cast<double>(histogram.maxNanoseconds()) / kMs;
  return s;
}

void setRecording(PhaseRecord& record, const PhaseRecording& recording) {
  record.histogram = recording.latency;
  const int64_t width = recording.intervals.widthMs();
  record.interval_width_ms = width;
  // A phase of 2500 ms with 1000 ms intervals gives 2500 / 1000 + 1 = 3 slots, kept even when
  // empty. A late completion in slot 4 makes usedSlots 5, which then wins. The cap matters because
  // count reads an array of kIntervalSlots entries.
  const int64_t through_end = (record.end_ms - record.start_ms) / width + 1;
  const int64_t n = std::min<int64_t>(
      std::max<int64_t>(through_end, recording.intervals.usedSlots()), kIntervalSlots);
  record.interval_counts.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    record.interval_counts[static_cast<size_t>(i)] = recording.intervals.count(i);
  // Only non-zero statuses are set below, so entries from an earlier call would otherwise survive.
  record.statuses.clear();
  // The counter for answers outside 100-599 is not copied, so the statuses can add up to less than
  // the histogram's count.
  for (int status = 100; status <= 599; ++status) {
    const uint64_t answers = recording.statuses.count(status);
    if (answers > 0) record.statuses[std::to_string(status)] = static_cast<int64_t>(answers);
  }
}

std::string runLine(const RunRecord& r) {
  Json params = {{"url", r.params.url},           {"bucket", r.params.bucket},
                 {"duration", r.params.duration}, {"threads", r.params.threads},
                 {"loops", r.params.loops},       {"object_size", r.params.object_size}};
  Json record = {{"type", "run"},          {"format", r.format},         {"tool", r.tool},
                 {"version", r.version},   {"client", r.client},         {"run_id", r.run_id},
                 {"start_ms", r.start_ms}, {"params", std::move(params)}};
  return line(record);
}

std::string phaseLine(const PhaseRecord& r) {
  // Starting from an explicit object writes an empty map as {}; a default value would be written
  // as null, which the reader refuses.
  Json failed = Json::object();
  for (const auto& [status, count] : r.failed) failed[status] = count;
  Json record = {{"type", "phase"},
                 {"run_id", r.run_id},
                 {"client", r.client},
                 {"loop", r.loop},
                 {"phase", r.phase},
                 {"start_ms", r.start_ms},
                 {"end_ms", r.end_ms},
                 {"seconds", number(r.seconds)},
                 {"objects", r.objects},
                 {"bytes", r.bytes},
                 {"ops_per_sec", number(r.ops_per_sec)},
                 {"bytes_per_sec", number(r.bytes_per_sec)},
                 {"slowdowns", r.slowdowns},
                 {"failed", std::move(failed)}};
  Json statuses = Json::object();
  for (const auto& [status, count] : r.statuses) statuses[status] = count;
  record["statuses"] = std::move(statuses);
  if (r.histogram.count() > 0) {
    const LatencySummary s = summarize(r.histogram);
    record["latency_ms"] = {{"mean", s.mean}, {"p50", s.p50},   {"p90", s.p90},
                            {"p99", s.p99},   {"p999", s.p999}, {"max", s.max}};
  }
  // Explicitly an array for the same reason: with no requests it must come out as [].
  Json buckets = Json::array();
  for (int i = 0; i < kHistogramBuckets; ++i) {
    // Only filled buckets are written. Each pair becomes an [index, count] array, since its first
    // element is not a string and so cannot be taken for an object key.
    if (r.histogram.bucketCount(i) != 0) buckets.push_back({i, r.histogram.bucketCount(i)});
  }
  record["histogram"] = {{"layout", kHistogramLayout}, {"buckets", std::move(buckets)}};
  record["intervals"] = {{"width_ms", r.interval_width_ms}, {"counts", r.interval_counts}};
  return line(record);
}

std::string endLine(const EndRecord& r) {
  Json record = {{"type", "end"},
                 {"run_id", r.run_id},
                 {"client", r.client},
                 {"completed", r.completed},
                 {"exit_status", r.exit_status},
                 {"slowdowns",
                  {{"upload", r.upload_slowdowns},
                   {"download", r.download_slowdowns},
                   {"delete", r.delete_slowdowns}}}};
  return line(record);
}

std::string runIdFromBytes(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    // High half first, so byte 0x3f becomes "3f" and a small byte such as 0x05 keeps its leading
    // zero.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string urlWithoutUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", authority);
  // When nothing ends the authority, end is npos and the length is still huge; substr cuts it at
  // the end of url.
  const std::string_view host_part = url.substr(authority, end - authority);
  // The last '@' is used, so a password with a raw '@' in it goes entirely. Only the authority is
  // searched: "u:p@h/x@y" has its '@' at 3 and becomes "h/x@y".
  const size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}
