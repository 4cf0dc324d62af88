// The latency histogram: bucket mapping and its error bound at the edges of the range, the
// percentiles of known distributions, and addition.
#include "results/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "results/intervals.h"
#include "results/recording.h"

namespace {

// Latencies are in nanoseconds throughout, and these constants convert to them.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kHour = int64_t{3600} * 1000 * kMs;

// The midpoint stands for every latency in a bucket, so its distance from a bucket's edge is the
// error that the tests bound.
double midpoint(int index) {
  return (static_cast<double>(bucketLow(index)) + static_cast<double>(bucketHigh(index))) / 2;
}

TEST(Histogram, BucketsAtTheEdgesHoldTheirLatencyWithinOnePercent) {
  struct Case {
    int64_t ns;
    int index;
  };
  // The first 128 buckets are 8 ns wide; after them each power of two is split into 64. For 1 ms,
  // 2^19 is 9 doublings above 1024 and (1000000 - 524288) / 8192 is 58, which gives index 762.
  const Case cases[] = {
      {0, 0},
      {7, 0},
      {1 * kUs, 125},  // 1000 ns: 8 ns buckets below 1024 ns
      {1023, 127},
      {1024, 128},
      {1 * kMs, 128 + 64 * 9 + 58},  // [2^19, 2^20) in 8192 ns buckets
      {kHour, 128 + 64 * 31 + 40},   // [2^41, 2^42)
      {kOverflowNanoseconds - 1, kOverflowBucket - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const int index = histogramBucket(c.ns);
    EXPECT_EQ(index, c.index);
    EXPECT_LE(bucketLow(index), c.ns);
    EXPECT_GT(bucketHigh(index), c.ns);
    // The bound is not promised below 1 us: 7 ns lies in a bucket with midpoint 4, and 0 ns would
    // divide by zero.
    if (c.ns >= kUs) {
      EXPECT_LE(std::abs(midpoint(index) - c.ns) / c.ns, 0.01);
    }
  }
  // Above the range: everything from 2^42 ns (73 minutes) on shares the overflow bucket.
  EXPECT_EQ(histogramBucket(kOverflowNanoseconds), kOverflowBucket);
  EXPECT_EQ(histogramBucket(2 * kHour), kOverflowBucket);
  EXPECT_EQ(histogramBucket(INT64_MAX), kOverflowBucket);
  // A negative latency is counted in the first bucket and not used as an index.
  EXPECT_EQ(histogramBucket(-5), 0);
}

TEST(Histogram, EveryBucketFromOneMicrosecondToOneHourIsWithinOnePercent) {
  // The layout is contiguous, and no latency in a bucket is more than 1 % from its midpoint.
  for (int i = 0; i + 1 < kOverflowBucket; ++i) {
    // The upper edge is exclusive and equals the next lower edge, so no latency falls between two
    // buckets or into both.
    ASSERT_EQ(bucketHigh(i), bucketLow(i + 1)) << i;
    ASSERT_EQ(histogramBucket(bucketLow(i)), i);
    ASSERT_EQ(histogramBucket(bucketHigh(i) - 1), i);
    if (bucketLow(i) >= 1000 - 8) {
      // The relative error is largest at the low edge. In [1024, 1040) the midpoint 1032 is 8
      // away, or 0.78 %. The edge is raised to 1 us because smaller values carry no promise.
      const double low = static_cast<double>(std::max<int64_t>(bucketLow(i), kUs));
      ASSERT_LE((midpoint(i) - low) / low, 0.01) << i;
    }
  }
  EXPECT_GT(bucketHigh(kOverflowBucket - 1), kHour);
}

TEST(Histogram, PercentilesOfKnownDistributions) {
  struct Case {
    const char* name;
    std::vector<int64_t> latencies;
    double percent;
    double expected_ns;
  };
  std::vector<int64_t> one_to_thousand_ms;
  for (int64_t i = 1; i <= 1000; ++i) one_to_thousand_ms.push_back(i * kMs);
  std::vector<int64_t> constant(500, 20 * kMs);
  // The slow group begins right after 99 %: the 990th of 1000 values is still 100 us, while the
  // 999th is 2 s.
  std::vector<int64_t> bimodal(990, 100 * kUs);
  bimodal.insert(bimodal.end(), 10, 2000 * kMs);
  const Case cases[] = {
      {"uniform p50", one_to_thousand_ms, 50, 500.0 * kMs},
      {"uniform p90", one_to_thousand_ms, 90, 900.0 * kMs},
      {"uniform p99", one_to_thousand_ms, 99, 990.0 * kMs},
      {"uniform p99.9", one_to_thousand_ms, 99.9, 999.0 * kMs},
      {"uniform max", one_to_thousand_ms, 100, 1000.0 * kMs},
      {"constant p50", constant, 50, 20.0 * kMs},
      {"constant p99.9", constant, 99.9, 20.0 * kMs},
      {"bimodal p99", bimodal, 99, 100.0 * kUs},
      {"bimodal p99.9", bimodal, 99.9, 2000.0 * kMs},
      {"one hour", {kHour}, 50, static_cast<double>(kHour)},
      {"above the range reads the maximum", {kMs, 3 * kHour}, 100, 3.0 * kHour},
      {"above the range at p99", {kMs, 3 * kHour}, 99, 3.0 * kHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram h;
    for (int64_t v : c.latencies) h.record(v);
    // Only buckets are kept and not the single values, so a percentile may be off by the bucket
    // error of 1 %. Values in the overflow bucket have no such bound, which is why the last two
    // cases expect the recorded maximum.
    EXPECT_NEAR(h.percentileNanoseconds(c.percent), c.expected_ns, c.expected_ns * 0.01);
  }
  LatencyHistogram empty;
  // With nothing recorded both figures are 0, so callers need no check before asking.
  EXPECT_EQ(empty.percentileNanoseconds(50), 0);
  EXPECT_EQ(empty.meanNanoseconds(), 0);
}

TEST(Histogram, SumOfTwoEqualsTheHistogramOfTheUnion) {
  std::mt19937_64 rng(7);
  // The median is 2 ms and the spread is wide, so the values reach many buckets.
  std::lognormal_distribution<double> spread(std::log(2e6), 1.5);
  LatencyHistogram a, b, all;
  for (int i = 0; i < 20000; ++i) {
    const auto v = static_cast<int64_t>(spread(rng));
    (i % 3 == 0 ? a : b).record(v);
    all.record(v);
  }
  a.add(b);
  EXPECT_EQ(a.count(), all.count());
  EXPECT_EQ(a.sumNanoseconds(), all.sumNanoseconds());
  EXPECT_EQ(a.maxNanoseconds(), all.maxNanoseconds());
  // Counts are whole numbers, so the sum must match exactly in each bucket, and the percentiles
  // read from them must then be equal too.
  for (int i = 0; i < kHistogramBuckets; ++i) ASSERT_EQ(a.bucketCount(i), all.bucketCount(i)) << i;
  for (double p : {50.0, 90.0, 99.0, 99.9}) {
    EXPECT_EQ(a.percentileNanoseconds(p), all.percentileNanoseconds(p));
  }
}

TEST(Intervals, OneSecondUpToSixHundredThenWiderWithTheTailKept) {
  struct Case {
    int64_t duration;
    int64_t width_ms;
  };
  // The width is the smallest whole number of seconds that needs at most 600 intervals. For 3601 s
  // a width of 6 s would need just over 600, so it becomes 7 s; a duration of 0 still gets 1 s.
  for (const Case& c : {Case{1, 1000}, Case{600, 1000}, Case{601, 2000}, Case{3600, 6000},
                        Case{3601, 7000}, Case{0, 1000}}) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(intervalWidthMs(c.duration), c.width_ms);
    EXPECT_LE(c.duration * 1000 / c.width_ms, 600);
  }
  IntervalCounts counts(10);
  // Slots include their start and exclude their end: one nanosecond short of a second is still
  // slot 0, and the full second is slot 1.
  counts.record(0);
  counts.record(999'999'999);
  counts.record(1'000'000'000);
  counts.record(10'500'000'000);  // the tail past a 10 s deadline
  counts.record(int64_t{5000} * 1'000'000'000);
  EXPECT_EQ(counts.count(0), 2u);
  EXPECT_EQ(counts.count(1), 1u);
  EXPECT_EQ(counts.count(10), 1u);
  EXPECT_EQ(counts.count(kIntervalSlots - 1), 1u);  // the last slot holds all that is later
  // One completion in the last slot makes all slots count as used, the empty ones between
  // included.
  EXPECT_EQ(counts.usedSlots(), kIntervalSlots);
}

TEST(Recording, StatusesByCodeWithTheRestTogether) {
  PhaseRecording r(5);
  r.record(kMs, kMs, 200);
  r.record(kMs, kMs, 503);
  r.record(kMs, kMs, 0);
  r.record(kMs, kMs, 700);
  PhaseRecording total(5);
  total.add(r);
  total.add(r);
  EXPECT_EQ(total.statuses.count(200), 2u);
  EXPECT_EQ(total.statuses.count(503), 2u);
  EXPECT_EQ(total.statuses.count(404), 0u);
  // The key -1 reads the shared count for codes without their own, here 0 and 700, each added
  // twice.
  EXPECT_EQ(total.statuses.count(-1), 4u);
  EXPECT_EQ(total.latency.count(), 8u);
  EXPECT_EQ(total.intervals.count(0), 8u);
}

}  // namespace
