/*
 * Pins the run's printed lines to the byte, along with the conversions behind their numbers: byte
 * counts to short text, nanoseconds to seconds, and count times size to a rate. The conversions
 * come first, in tables around their rounding and overflow edges; the line tests then show such
 * values inside whole sentences. No test shares state with another.
 */
#include "app/result_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(FormatBytes, RoundsInSinglePrecisionWithTiesToEven) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is below 2^20, so it stays in K and 1023.999
  // becomes 1024K, not 1M. T is the last unit, so UINT64_MAX, which is 2^64 once in single
  // precision, gives 2^24 = 16777216T.
  const Case cases[] = {
      {0, "0"},
      {1, "1B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1K"},
      {1126, "1.1K"},
      {1280, "1.2K"},  // 1.25 is an exact half: to the even digit
      {1048575, "1024K"},
      {1048576, "1M"},
      {1310720, "1.2M"},
      {10485760, "10M"},
      {1073741823, "1024M"},
      {1342177281, "1.2G"},  // exactly 1.25 x 2^30 once in single precision
      {uint64_t{1} << 40, "1T"},
      {UINT64_MAX, "16777216T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatBytes(c.n), c.text);
  }
}

TEST(ElapsedSeconds, SplitsWholeSecondsFromTheRest) {
  EXPECT_DOUBLE_EQ(elapsedSeconds(10'000'000'000), 10.0);
  EXPECT_DOUBLE_EQ(elapsedSeconds(1'500'000'000), 1.5);
  EXPECT_DOUBLE_EQ(elapsedSeconds(0), 0.0);
  EXPECT_DOUBLE_EQ(elapsedSeconds(-2'250'000'000), -2.25);
}

TEST(BytesPerSecond, UnsignedProductAndConversion) {
  struct Case {
    int64_t count;
    uint64_t size;
    double seconds;
    uint64_t expected;
  };
  const Case cases[] = {
      {100, 1048576, 10.0, 10485760},
      {0, 1048576, 0.5, 0},
      {3, 1000, 2.0, 1500},
      {1, 7, 2.0, 3},  // truncated toward zero
      // Products of 2^63 and above stay unsigned: (2^62 * 3) bytes in one second.
      {3, uint64_t{1} << 62, 1.0, (uint64_t{1} << 62) * 3},
      // The product keeps its low 64 bits: 2^32 * 2^32 wraps to 0.
      {int64_t{1} << 32, uint64_t{1} << 32, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(bytesPerSecond(c.count, c.size, c.seconds), c.expected);
  }
}

TEST(ResultLines, ByteForByte) {
  EXPECT_EQ(transferLine(1, "PUT", 10.0, 100, 1048576),
            "Loop 1: PUT time 10.0 secs, objects = 100, speed = 10MB/sec, 10.0 operations/sec.");
  // The speed text already ends in B at this size and the line adds B/sec, hence 512BB/sec.
  EXPECT_EQ(transferLine(2, "GET", 1.0, 512, 1),
            "Loop 2: GET time 1.0 secs, objects = 512, speed = 512BB/sec, 512.0 operations/sec.");
  // 5 x 262144 = 1310720 bytes a second, the 1.25M tie that goes to the even 1.2M.
  EXPECT_EQ(transferLine(1, "GET", 1.0, 5, 262144),
            "Loop 1: GET time 1.0 secs, objects = 5, speed = 1.2MB/sec, 5.0 operations/sec.");
  EXPECT_EQ(transferLine(1, "PUT", 0.000012, 0, 1048576),
            "Loop 1: PUT time 0.0 secs, objects = 0, speed = 0B/sec, 0.0 operations/sec.");
  // 0.25 is exact in binary, so one decimal is a true tie and goes to 0.2.
  EXPECT_EQ(deleteLine(3, 0.25, 0), "Loop 3: DELETE time 0.2 secs, 0.0 deletes/sec.");
  EXPECT_EQ(deleteLine(1, 2.0, 45), "Loop 1: DELETE time 2.0 secs, 22.5 deletes/sec.");
  EXPECT_EQ(finalLine(0, 0, 0),
            "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");
  EXPECT_EQ(finalLine(3, 2, 1),
            "Benchmark completed. Slowdowns:  upload: 3  download: 2  delete: 1");
}

TEST(FailureLine, PairsByAscendingStatusThenTheWrongSizesLast) {
  EXPECT_EQ(failureLine(1, "PUT", {{403, 3239}}, 0),
            "Loop 1: PUT failed requests = 3239 (403: 3239)");
  // The total takes in the wrong sizes: 7 + 1 + 2 = 10.
  EXPECT_EQ(failureLine(2, "GET", {{404, 7}, {500, 1}}, 2),
            "Loop 2: GET failed requests = 10 (404: 7, 500: 1, size: 2)");
  EXPECT_EQ(failureLine(3, "GET", {}, 5), "Loop 3: GET failed requests = 5 (size: 5)");
}

}  // namespace
