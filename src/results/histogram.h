#ifndef RESULTS_HISTOGRAM_H_
#define RESULTS_HISTOGRAM_H_

#include <array>
#include <cstddef>
#include <cstdint>

// The bucket layout "log-linear-1", in nanoseconds. Below 1024 ns the buckets are 8 ns wide
// (indexes 0-127). Above, every power-of-two range [2^k, 2^(k+1)) ns, k = 10 ... 41, is cut into
// 64 equal buckets (index 128 + 64 * (k - 10) + sub-bucket). So a bucket is at most 1/64 as wide
// as its lower bound from 512 ns on, and its midpoint lies within 1/128 (0.8 %) of any latency in
// it. The last regular bucket ends at 2^42 ns (73 minutes); index 2176 holds everything longer.
// The layout never changes under this name, so histograms of any two runs add index by index.
inline constexpr const char* kHistogramLayout = "log-linear-1";
inline constexpr int kHistogramBuckets = 2177;
inline constexpr int kOverflowBucket = kHistogramBuckets - 1;
inline constexpr int64_t kOverflowNanoseconds = int64_t{1} << 42;

// The bucket index of a latency; negative latencies count as 0, those of 2^42 ns and more go to
// kOverflowBucket. Constant time, no branch on the data beyond the two range checks.
int histogramBucket(int64_t nanoseconds);
// The first latency in bucket index (ns), and the first one past it.
int64_t bucketLow(int index);
int64_t bucketHigh(int index);

// Latencies of one thread, or of many once added. Fixed size (about 17 KiB), so recording never
// allocates; counts are 64-bit so no phase length can overflow them.
class LatencyHistogram {
 public:
  // Counts one latency: a few arithmetic instructions, no allocation, no lock, no system call.
  void record(int64_t nanoseconds) {
    counts_[static_cast<size_t>(histogramBucket(nanoseconds))] += 1;
    count_ += 1;
    const int64_t kept = nanoseconds < 0 ? 0 : nanoseconds;
    sum_ns_ += static_cast<uint64_t>(kept);
    if (kept > max_ns_) max_ns_ = kept;
  }
  // Adds bucket counts read back from a results file; the sum and the maximum come separately.
  void addBucket(int index, uint64_t count);
  void setSumAndMax(uint64_t sum_ns, int64_t max_ns);
  // Adds other into this: the result equals the histogram of both sets of latencies.
  void add(const LatencyHistogram& other);

  uint64_t count() const { return count_; }
  uint64_t bucketCount(int index) const { return counts_[static_cast<size_t>(index)]; }
  int64_t maxNanoseconds() const { return max_ns_; }
  uint64_t sumNanoseconds() const { return sum_ns_; }
  // The exact mean (ns); 0 for an empty histogram.
  double meanNanoseconds() const;
  // The latency at rank ceil(percent / 100 * count) (nearest rank), as its bucket's midpoint,
  // never above the exact maximum; percent in (0, 100], 100 giving the maximum. 0 when empty.
  // A rank in the overflow bucket reads as the maximum.
  double percentileNanoseconds(double percent) const;

 private:
  std::array<uint64_t, kHistogramBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t sum_ns_ = 0;
  int64_t max_ns_ = 0;
};

#endif  // RESULTS_HISTOGRAM_H_
