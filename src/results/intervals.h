#ifndef RESULTS_INTERVALS_H_
#define RESULTS_INTERVALS_H_

#include <array>
#include <cstddef>
#include <cstdint>

// Completions per interval since the phase start. Intervals are 1 s up to -d 600 and
// ceil(d / 600) whole seconds beyond, so the timed part of a phase has at most 600 of them; the
// remaining slots hold the tail of requests that end past the deadline (at least 424 intervals of
// it), and the last slot also counts anything later still.
inline constexpr int kIntervalSlots = 1024;

// The interval width for a phase of duration_secs seconds, in milliseconds.
int64_t intervalWidthMs(int64_t duration_secs);

class IntervalCounts {
 public:
  // A counter for a phase of duration_secs seconds; all counts zero.
  explicit IntervalCounts(int64_t duration_secs = 1);
  // Counts one completion offset_ns after the phase start; no allocation, no lock, no system call.
  void record(int64_t offset_ns) {
    int64_t index = offset_ns < 0 ? 0 : offset_ns / width_ns_;
    if (index >= kIntervalSlots) index = kIntervalSlots - 1;
    counts_[static_cast<size_t>(index)] += 1;
  }
  // Adds other, which must have the same width, slot by slot.
  void add(const IntervalCounts& other);

  int64_t widthMs() const { return width_ns_ / 1000000; }
  uint64_t count(int index) const { return counts_[static_cast<size_t>(index)]; }
  // One past the last slot with a completion (0 when there is none).
  int usedSlots() const;

 private:
  int64_t width_ns_;
  std::array<uint64_t, kIntervalSlots> counts_{};
};

#endif  // RESULTS_INTERVALS_H_
