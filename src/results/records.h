#ifndef RESULTS_RECORDS_H_
#define RESULTS_RECORDS_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results/histogram.h"
#include "results/recording.h"

// The records of a results file, one JSON object per line (JSON Lines). Times are milliseconds
// since the Unix epoch, UTC. Readers ignore fields and record types they do not know, so fields
// can be added later without a new format number.
inline constexpr int kResultsFormat = 1;

struct RunParams {
  std::string url;  // without user-info
  std::string bucket;
  int64_t duration = 0;
  int64_t threads = 0;
  int64_t loops = 0;
  uint64_t object_size = 0;
};

// {"type":"run",...}: the first record of a run.
struct RunRecord {
  int format = kResultsFormat;
  std::string tool = "korvane-bench";
  std::string version = "2.0";
  std::string client;
  std::string run_id;  // 32 hex digits
  int64_t start_ms = 0;
  RunParams params;
};

// The latency summary of a phase, in milliseconds.
struct LatencySummary {
  double mean = 0, p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

// {"type":"phase",...}: one per loop and phase. seconds, objects and the rates are the figures of
// the phase's result line; for DELETE objects are the successful deletions and bytes are 0.
struct PhaseRecord {
  std::string run_id;
  std::string client;
  int64_t loop = 0;
  std::string phase;  // "PUT", "GET" or "DELETE"
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  double seconds = 0;
  int64_t objects = 0;
  uint64_t bytes = 0;
  double ops_per_sec = 0;
  double bytes_per_sec = 0;
  int64_t slowdowns = 0;
  std::map<std::string, int64_t> failed;  // status -> failed requests; empty when none failed
  // Every answer by status code, 503 repeats included ("200", "503", ...); empty when none came.
  std::map<std::string, int64_t> statuses;
  LatencyHistogram histogram;  // latency_ms is written only when it holds requests
  int64_t interval_width_ms = 1000;
  std::vector<uint64_t> interval_counts;
};

// {"type":"end",...}: the last record of a run, also on the fatal path where it can be written.
struct EndRecord {
  std::string run_id;
  std::string client;
  bool completed = false;
  int exit_status = 0;
  int64_t upload_slowdowns = 0;
  int64_t download_slowdowns = 0;
  int64_t delete_slowdowns = 0;
};

// The summary of histogram in milliseconds: the exact mean and maximum, the percentiles from the
// buckets.
LatencySummary summarize(const LatencyHistogram& histogram);

// Takes the latencies, interval counts and status counts of a phase's added-up recording into
// record, whose start_ms and end_ms are set: the counts run to the interval holding the phase's
// end, or to the last completion when that is later.
void setRecording(PhaseRecord& record, const PhaseRecording& recording);

// Each record as one line of JSON followed by a line feed, its fields in the documented order.
std::string runLine(const RunRecord& record);
std::string phaseLine(const PhaseRecord& record);
std::string endLine(const EndRecord& record);

// 32 lower-case hex digits of 16 random bytes.
std::string runIdFromBytes(const std::array<uint8_t, 16>& bytes);
// url with any "user:password@" removed from its authority.
std::string urlWithoutUserInfo(std::string_view url);

#endif  // RESULTS_RECORDS_H_
