/*
 * Turns merged benchmark results into output text, either as lines for people or as a JSON
 * document. Both forms walk the phases in their given order and take their rates from the totals
 * and window lengths already merged, so nothing is aggregated again here. Latency percentiles come
 * from summarizing each phase's histogram, and only where it holds requests. The results are only
 * read, and the caller does the printing or storing.
 */
#include "merge/report_lines.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "merge/merge.h"

namespace {

using Json = nlohmann::ordered_json;

// printf's "%.1f" rounds from the exact binary value, ties to even, as the tool's lines do.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  // Longer output is cut at 511 characters, so callers format long lines piece by piece.
  char text[512];
  std::va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Bytes per second truncated to an integer, saturating instead of an undefined conversion.
uint64_t bytesPerSecond(uint64_t bytes, double seconds) {
  const double quotient = static_cast<double>(bytes) / seconds;
  // NaN, from 0 bytes in 0 seconds, must be caught first: it fails both range comparisons and
  // would reach the cast.
  if (std::isnan(quotient) || quotient <= 0) return 0;
  // The bound is 2^64, the first double too large for the cast. UINT64_MAX itself has no exact
  // double.
  if (quotient >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(quotient);
}

// A window of no length, as when clients never overlapped, gives 0. This also keeps infinities and
// NaN out of the JSON, where they would be written as null.
double perSecond(double count, double seconds) { return seconds > 0 ? count / seconds : 0; }

}  // namespace

// 1536 gives "1.5K" and 2048 gives "2K". The unit is chosen before rounding, so 1048575 reads
// "1024K", and past T the number simply grows: 2^50 is "1024T".
std::string sizeText(uint64_t n) {
  if (n == 0) return "0";
  static constexpr char kUnits[] = "BKMGT";
  int unit = 0;
  while (unit < 4 && n >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
  // Rounded to float first, then scaled by a power of two, which is exact in float.
  const float scaled = std::ldexp(static_cast<float>(n), -10 * unit);
  std::string text = format("%.1f", static_cast<double>(scaled));
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + kUnits[unit];
}

std::vector<std::string> mergedLines(const MergedRuns& merged) {
  std::vector<std::string> lines;
  for (const MergedPhase& p : merged.phases) {
    const char* name = p.phase.c_str();
    // Deletes get a line of their own, without object count or speed.
    if (p.phase == "DELETE") {
      lines.push_back(format("Loop %" PRId64 ": DELETE time %.1f secs, %.1f deletes/sec.", p.loop,
                             p.seconds, perSecond(static_cast<double>(p.objects), p.seconds)));
    } else {
      lines.push_back(format("Loop %" PRId64 ": %s time %.1f secs, objects = %" PRId64
                             ", speed = %sB/sec, %.1f operations/sec.",
                             p.loop, name, p.seconds, p.objects,
                             sizeText(bytesPerSecond(p.bytes, p.seconds)).c_str(),
                             perSecond(static_cast<double>(p.objects), p.seconds)));
    }
    // The rate here counts only the time when all clients were running, so it can differ from the
    // one above, which covers the whole union window.
    lines.push_back(format("Loop %" PRId64
                           ": %s clients = %zu, start skew = %.1f secs, common window = %.1f "
                           "secs, %.1f operations/sec in it.%s",
                           p.loop, name, p.clients.size(), p.skew_seconds, p.common_seconds,
                           perSecond(p.common_operations, p.common_seconds),
                           p.skew_warning ? " WARNING: skew above 5 % of the phase" : ""));
    if (p.latency.count() > 0) {
      const LatencySummary s = summarize(p.latency);
      lines.push_back(format("Loop %" PRId64
                             ": %s latency ms: p50 = %.3f, p90 = %.3f, p99 = %.3f, p99.9 = %.3f, "
                             "max = %.3f",
                             p.loop, name, s.p50, s.p90, s.p99, s.p999, s.max));
    }
  }
  lines.push_back(format("Merged %zu clients. Slowdowns:  upload: %" PRId64 "  download: %" PRId64
                         "  delete: %" PRId64,
                         merged.runs.size(), merged.upload_slowdowns, merged.download_slowdowns,
                         merged.delete_slowdowns));
  // The map is sorted by status, so equal results give the same line; four failures with status
  // 503 read "Failed requests:  503: 4".
  if (!merged.failed.empty()) {
    std::string line = "Failed requests:";
    for (const auto& [status, n] : merged.failed)
      line += format("  %s: %" PRId64, status.c_str(), n);
    lines.push_back(line);
  }
  return lines;
}

// The ordered JSON type keeps keys in insertion order, so the order of the initializers below is
// the order in the output.
std::string mergedJson(const MergedRuns& merged) {
  Json runs = Json::array();
  for (const ResultsRun* r : merged.runs) {
    Json run = {{"file", r->file},
                {"client", r->run.client},
                {"run_id", r->run.run_id},
                {"url", r->run.params.url},
                {"bucket", r->run.params.bucket}};
    // Null marks a run without an end record, which readers can thus tell from one whose record
    // says it did not complete.
    run["completed"] = r->end ? Json(r->end->completed) : Json(nullptr);
    runs.push_back(std::move(run));
  }
  Json phases = Json::array();
  for (const MergedPhase& p : merged.phases) {
    Json failed = Json::object();
    for (const auto& [status, n] : p.failed) failed[status] = n;
    // Rates stay unrounded doubles here, while the text line truncates bytes per second to an
    // integer.
    Json phase = {{"loop", p.loop},
                  {"phase", p.phase},
                  {"clients", p.clients.size()},
                  {"start_ms", p.start_ms},
                  {"end_ms", p.end_ms},
                  {"seconds", p.seconds},
                  {"objects", p.objects},
                  {"bytes", p.bytes},
                  {"ops_per_sec", perSecond(static_cast<double>(p.objects), p.seconds)},
                  {"bytes_per_sec", perSecond(static_cast<double>(p.bytes), p.seconds)},
                  {"start_skew_seconds", p.skew_seconds},
                  {"common_window_seconds", p.common_seconds},
                  {"common_window_ops_per_sec", perSecond(p.common_operations, p.common_seconds)},
                  {"skew_warning", p.skew_warning},
                  {"slowdowns", p.slowdowns},
                  {"failed", std::move(failed)}};
    // A phase without requests lacks both keys altogether, so readers must test for them and not
    // expect zeros.
    if (p.latency.count() > 0) {
      const LatencySummary s = summarize(p.latency);
      phase["latency_ms"] = {{"mean", s.mean}, {"p50", s.p50},   {"p90", s.p90},
                             {"p99", s.p99},   {"p999", s.p999}, {"max", s.max}};
      phase["requests"] = p.latency.count();
    }
    phases.push_back(std::move(phase));
  }
  Json failed = Json::object();
  for (const auto& [status, n] : merged.failed) failed[status] = n;
  const RunParams& params = merged.params;
  Json document = {{"clients", merged.runs.size()},
                   {"params",
                    {{"duration", params.duration},
                     {"threads", params.threads},
                     {"loops", params.loops},
                     {"object_size", params.object_size}}},
                   {"runs", std::move(runs)},
                   {"phases", std::move(phases)},
                   {"slowdowns",
                    {{"upload", merged.upload_slowdowns},
                     {"download", merged.download_slowdowns},
                     {"delete", merged.delete_slowdowns}}},
                   {"failed", std::move(failed)}};
  // UTF-8 is written unescaped. Names and paths may hold invalid bytes, on which dump would throw
  // by default; the replace handler writes U+FFFD instead.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
