#ifndef MERGE_SYNTHETIC_H_
#define MERGE_SYNTHETIC_H_

#include <cstdint>
#include <string>

#include "results/records.h"

namespace synthetic {

inline constexpr int64_t kBase = 1766300000000;  // ms since the epoch

// One client's run of one loop: a PUT phase from kBase + offset_ms lasting length_ms with
// per_second completions spread evenly over 1 s intervals, every request taking latency_ns,
// then a GET and a DELETE phase of the same shape, each starting 20 s after the one before.
struct Client {
  std::string name;
  int64_t offset_ms = 0;
  int64_t length_ms = 10000;
  uint64_t per_second = 100;
  int64_t latency_ns = 10000000;
  int64_t duration = 10;        // the run's -d
  int64_t slowdowns = 0;        // per phase
  std::string failed_status{};  // one failed request per phase with this status, when set
  bool completed = true;
};

// The lines of the client's results file: run, three phases, end.
std::string resultsText(const Client& c);

}  // namespace synthetic

#endif  // MERGE_SYNTHETIC_H_
