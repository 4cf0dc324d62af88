/*
 * Sizes the intervals of a phase and merges or measures the fixed array of counts.
 */
#include "results/intervals.h"

int64_t intervalWidthMs(int64_t duration_secs) {
  constexpr int64_t kMaxTimedIntervals = 600;
  if (duration_secs <= kMaxTimedIntervals) return 1000;
  // Division rounded up: 1500 s gives 2 + 1 = 3, so 3000 ms wide and 500 intervals.
  return (duration_secs / kMaxTimedIntervals + (duration_secs % kMaxTimedIntervals != 0)) * 1000;
}

IntervalCounts::IntervalCounts(int64_t duration_secs)
    : width_ns_(intervalWidthMs(duration_secs) * 1000000) {}

// Slots are added by index alone, with no look at the widths.
void IntervalCounts::add(const IntervalCounts& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

int IntervalCounts::usedSlots() const {
  int used = kIntervalSlots;
  while (used > 0 && counts_[static_cast<size_t>(used - 1)] == 0) --used;
  return used;
}
