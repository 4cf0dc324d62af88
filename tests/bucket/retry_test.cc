/*
 * Pins down the retry policy as plain function calls, without HTTP traffic. A failed attempt is
 * classified from its send result, status and error code as retryable or not and throttled or not.
 * The throttled flag picks the base wait, and the attempt number doubles it. A Retry-After value
 * can replace the random draw. Fixed seeds keep the draws repeatable, except in the last test,
 * which passes no generator and so checks only the bounds.
 */
#include "bucket/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

namespace {

using std::chrono::milliseconds;

// The random part r is scaled after it is drawn, so delays come in steps of 2^attempt: a throttled
// attempt 2 gives 4 x 500 = 2000 up to 4 x 999 = 3996, always a multiple of 4.
TEST(RetryTest, DelayWindowsAreCoveredEdgeToEdge) {
  std::mt19937_64 rng(42);
  for (const bool throttled : {true, false}) {
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      SCOPED_TRACE(std::string(throttled ? "throttled" : "other") + " attempt " +
                   std::to_string(attempt));
      const int64_t base = throttled ? 500 : 30;
      const int64_t scale = int64_t{1} << attempt;
      int64_t low = INT64_MAX;
      int64_t high = 0;
      // r has at most 500 values, so 20000 draws miss a given end with a chance near e^-40; that
      // is why the exact comparisons below are not flaky.
      for (int i = 0; i < 20000; ++i) {
        const int64_t ms = retryDelay(attempt, throttled, std::nullopt, rng).count();
        EXPECT_EQ(ms % scale, 0);
        low = std::min(low, ms);
        high = std::max(high, ms);
      }
      // [2^n x base, 2^n x 2 x base): both ends of r are drawn, nothing beyond them.
      EXPECT_EQ(low, scale * base);
      EXPECT_EQ(high, scale * (2 * base - 1));
    }
  }
}

TEST(RetryTest, RetryAfterReplacesTheDrawOnlyWhenThrottled) {
  std::mt19937_64 rng(7);
  EXPECT_EQ(retryDelay(0, true, 2, rng), milliseconds(2000));
  // Zero seconds is a real answer meaning no wait; it must not be taken for an absent value and
  // fall back to the draw.
  EXPECT_EQ(retryDelay(2, true, 0, rng), milliseconds(0));
  const milliseconds other = retryDelay(0, false, 2, rng);
  EXPECT_GE(other, milliseconds(30));
  EXPECT_LT(other, milliseconds(60));
}

TEST(RetryTest, RetryAfterHeader) {
  struct Case {
    int status;
    const char* value;
    std::optional<int64_t> seconds;
  };
  // Blanks around the number are trimmed, but otherwise only digits count: signs, fractions, units
  // and the date form give nullopt, and so does a number too large for int64_t.
  const Case cases[] = {
      {503, "2", 2},
      {429, " 7\t", 7},
      {503, "0", 0},
      {500, "2", std::nullopt},  // only 429 and 503 carry a usable Retry-After
      {502, "2", std::nullopt},
      {503, "", std::nullopt},
      {503, "1.5", std::nullopt},
      {503, "-1", std::nullopt},
      {503, "+1", std::nullopt},
      {503, "2s", std::nullopt},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {503, "99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " '" + c.value + "'");
    EXPECT_EQ(retryAfterSeconds(c.status, c.value), c.seconds);
  }
}

TEST(RetryTest, Classification) {
  struct Case {
    const char* code;
    int status;
    bool send_failed;
    bool retryable;
    bool throttled;
  };
  // A 400 is decided by its code: RequestTimeout is retried after the short wait, Throttling after
  // the long one. Each throttled row is also retryable, because throttling only selects the wait.
  const Case cases[] = {
      {"RequestError", 0, true, true, false},
      {"InternalError", 500, false, true, false},
      {"NotImplemented", 501, false, false, false},
      {"BadGateway", 502, false, true, true},
      {"SlowDown", 503, false, true, true},
      {"", 503, false, true, true},
      {"GatewayTimeout", 504, false, true, true},
      {"", 505, false, true, false},
      {"TooManyRequests", 429, false, true, true},
      {"RequestTimeout", 400, false, true, false},
      {"ResponseTimeout", 400, false, true, false},
      {"RequestTimeoutException", 400, false, true, false},
      {"ExpiredToken", 400, false, true, false},
      {"ExpiredTokenException", 400, false, true, false},
      {"RequestExpired", 403, false, true, false},
      {"Throttling", 400, false, true, true},
      {"ThrottlingException", 400, false, true, true},
      {"RequestLimitExceeded", 400, false, true, true},
      {"RequestThrottled", 400, false, true, true},
      {"TooManyRequestsException", 400, false, true, true},
      {"ProvisionedThroughputExceededException", 400, false, true, true},
      {"PriorRequestNotComplete", 400, false, true, true},
      {"requesttimeout", 400, false, false, false},  // codes compare exactly
      {"AccessDenied", 403, false, false, false},
      {"SignatureDoesNotMatch", 403, false, false, false},
      {"NoSuchBucket", 404, false, false, false},
      {"BucketAlreadyOwnedByYou", 409, false, false, false},
      {"BucketRegionError", 301, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(isRetryable(c.send_failed, c.status, c.code), c.retryable);
    EXPECT_EQ(isThrottled(c.send_failed, c.status, c.code), c.throttled);
  }
}

TEST(RetryTest, SharedGeneratorDrawsWithinTheWindows) {
  for (int i = 0; i < 200; ++i) {
    // Attempt 1 scales 500 by 2 and attempt 2 scales 30 by 4, which gives the lower bounds 1000
    // and 120; the excluded upper bounds are twice that.
    const milliseconds throttled = drawRetryDelay(1, true, std::nullopt);
    EXPECT_GE(throttled, milliseconds(1000));
    EXPECT_LT(throttled, milliseconds(2000));
    const milliseconds other = drawRetryDelay(2, false, std::nullopt);
    EXPECT_GE(other, milliseconds(120));
    EXPECT_LT(other, milliseconds(240));
  }
}

}  // namespace
