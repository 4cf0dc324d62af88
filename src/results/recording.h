#ifndef RESULTS_RECORDING_H_
#define RESULTS_RECORDING_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "results/histogram.h"
#include "results/intervals.h"

// Answers by status code, 100-599, and one counter for anything else (including "no answer").
class StatusCounts {
 public:
  void record(int status) {
    const bool known = status >= kFirst && status <= kLast;
    counts_[static_cast<size_t>(known ? status - kFirst : kOther)] += 1;
  }
  void add(const StatusCounts& other);
  // The count of status (100-599), or of everything else for any other value.
  uint64_t count(int status) const;

 private:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 599;
  static constexpr int kOther = kLast - kFirst + 1;
  std::array<uint64_t, kOther + 1> counts_{};
};

// Everything one worker thread records in a phase: owned by that thread alone, merged by the
// driver once the phase's workers have stopped. A fixed 30 KiB, so it fits the memory bound of a
// worker (object + 256 KiB) with room to spare; nothing in it allocates.
struct PhaseRecording {
  explicit PhaseRecording(int64_t duration_secs = 1) : intervals(duration_secs) {}
  // One completed request: its latency, its completion time since the phase start, its status.
  void record(int64_t latency_ns, int64_t completed_offset_ns, int status) {
    latency.record(latency_ns);
    intervals.record(completed_offset_ns);
    statuses.record(status);
  }
  void add(const PhaseRecording& other);

  LatencyHistogram latency;
  IntervalCounts intervals;
  StatusCounts statuses;
};

static_assert(sizeof(PhaseRecording) <= size_t{32} * 1024,
              "a worker's recording must stay within 32 KiB");

#endif  // RESULTS_RECORDING_H_
