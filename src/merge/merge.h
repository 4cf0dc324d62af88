#ifndef MERGE_MERGE_H_
#define MERGE_MERGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "results/histogram.h"
#include "results/reader.h"
#include "results/records.h"

// One client's share of a merged phase.
struct ClientShare {
  const ResultsRun* run;
  const PhaseRecord* phase;
};

// One loop and phase of all clients together.
struct MergedPhase {
  int64_t loop = 0;
  std::string phase;  // "PUT", "GET" or "DELETE"
  std::vector<ClientShare> clients;
  // The union window: the earliest start to the latest end of any client.
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  // The union window's length, never shorter than any client's own phase time.
  double seconds = 0;
  int64_t objects = 0;
  uint64_t bytes = 0;
  // The latest start less the earliest.
  double skew_seconds = 0;
  // The common window, latest start to earliest end (0 when the clients never overlapped), and
  // the requests completed in it from the interval counts, an interval cut by it pro rata.
  double common_seconds = 0;
  double common_operations = 0;
  bool skew_warning = false;  // skew above 5 % of the union window
  LatencyHistogram latency;
  int64_t slowdowns = 0;
  std::map<std::string, int64_t> failed;
};

struct MergedRuns {
  RunParams params;  // of the first run; duration, threads, loops and size are those of all
  std::vector<const ResultsRun*> runs;
  std::vector<MergedPhase> phases;  // by loop, then PUT, GET, DELETE
  int64_t upload_slowdowns = 0;
  int64_t download_slowdowns = 0;
  int64_t delete_slowdowns = 0;
  std::map<std::string, int64_t> failed;
};

struct MergeOutcome {
  MergedRuns merged;
  std::string error;  // names the files; empty when the runs could be merged
};

// Merges the runs of every client (each run one client). Runs must agree on duration, threads,
// loops and object size; endpoint and bucket may differ. The runs must outlive the result.
MergeOutcome mergeRuns(const std::vector<ResultsRun>& runs);

// The completions of phase that fall in [window_start_ms, window_end_ms]: interval i covers
// [start + i * width, start + (i + 1) * width) cut at the phase's end, the last one reaching to the
// end, and an interval cut by the window counts pro rata.
double countInWindow(const PhaseRecord& phase, double window_start_ms, double window_end_ms);

#endif  // MERGE_MERGE_H_
