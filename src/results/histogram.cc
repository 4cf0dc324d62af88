/*
 * Maps latencies to buckets and back, and derives merges, means and percentiles from the bucket
 * counts. histogramBucket and bucketLow mirror each other's arithmetic, so a change to a layout
 * constant or shift has to hold in both directions. Percentiles walk the counts in index order,
 * taking the rank from the total and using the exact maximum as a cap, so counts, total and
 * maximum must be kept in step.
 */
#include "results/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr int kLinearBuckets = 128;  // 8 ns each, up to 1024 ns
constexpr int kLinearShift = 3;
constexpr int kSubBits = 6;  // 64 buckets per power of two
constexpr int kFirstPower = 10;

}  // namespace

int histogramBucket(int64_t nanoseconds) {
  if (nanoseconds < (int64_t{1} << kFirstPower)) {
    return nanoseconds < 0 ? 0 : static_cast<int>(nanoseconds >> kLinearShift);
  }
  if (nanoseconds >= kOverflowNanoseconds) return kOverflowBucket;
  const auto v = static_cast<uint64_t>(nanoseconds);
  // For 1500 ns the top set bit is bit 10, so power is 10; 1500 >> 4 is 93, whose low six bits are
  // 29, and the index is 128 + 0 + 29 = 157. bucketLow(157) gives back 1024 + 29 * 16 = 1488.
  const int power = 63 - std::countl_zero(v);
  const auto sub = static_cast<int>((v >> (power - kSubBits)) & ((1u << kSubBits) - 1));
  return kLinearBuckets + ((power - kFirstPower) << kSubBits) + sub;
}

int64_t bucketLow(int index) {
  if (index < kLinearBuckets) return int64_t{index} << kLinearShift;
  if (index >= kOverflowBucket) return kOverflowNanoseconds;
  const int power = kFirstPower + ((index - kLinearBuckets) >> kSubBits);
  const int sub = (index - kLinearBuckets) & ((1 << kSubBits) - 1);
  return (int64_t{1} << power) + (int64_t{sub} << (power - kSubBits));
}

int64_t bucketHigh(int index) {
  if (index >= kOverflowBucket) return INT64_MAX;
  return bucketLow(index + 1);
}

// The index is not checked here, so callers must pass 0 to kOverflowBucket.
void LatencyHistogram::addBucket(int index, uint64_t count) {
  counts_[static_cast<size_t>(index)] += count;
  count_ += count;
}

void LatencyHistogram::setSumAndMax(uint64_t sum_ns, int64_t max_ns) {
  sum_ns_ = sum_ns;
  max_ns_ = max_ns;
}

void LatencyHistogram::add(const LatencyHistogram& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  sum_ns_ += other.sum_ns_;
  max_ns_ = std::max(max_ns_, other.max_ns_);
}

double LatencyHistogram::meanNanoseconds() const {
  if (count_ == 0) return 0;
  return static_cast<double>(sum_ns_) / static_cast<double>(count_);
}

double LatencyHistogram::percentileNanoseconds(double percent) const {
  if (count_ == 0) return 0;
  const double max = static_cast<double>(max_ns_);
  if (percent >= 100) return max;
  auto rank = static_cast<uint64_t>(std::ceil(percent / 100 * static_cast<double>(count_)));
  // A rank of 0 would stop at bucket 0 even when that bucket is empty.
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    seen += counts_[static_cast<size_t>(i)];
    if (seen < rank) continue;
    if (i == kOverflowBucket) return max;
    const double mid = (static_cast<double>(bucketLow(i)) + static_cast<double>(bucketHigh(i))) / 2;
    // A single latency of 1490 ns sits in bucket 1488-1504 with midpoint 1496, so the cap returns
    // 1490.
    return std::min(mid, max);
  }
  return max;
}
