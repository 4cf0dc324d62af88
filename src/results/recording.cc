/*
 * Merges recordings part by part and looks up status counts by the same index rule that
 * StatusCounts::record uses.
 */
#include "results/recording.h"

void StatusCounts::add(const StatusCounts& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

uint64_t StatusCounts::count(int status) const {
  const bool known = status >= kFirst && status <= kLast;
  return counts_[static_cast<size_t>(known ? status - kFirst : kOther)];
}

// Both recordings must have the same interval width.
void PhaseRecording::add(const PhaseRecording& other) {
  latency.add(other.latency);
  intervals.add(other.intervals);
  statuses.add(other.statuses);
}
