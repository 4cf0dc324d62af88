#include "bucket/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

namespace {

using std::chrono::milliseconds;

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
    bool send_failed;
    int status;
    const char* code;
    bool retryable;
    bool throttled;
  };
  const Case cases[] = {
      {true, 0, "RequestError", true, false},
      {false, 500, "InternalError", true, false},
      {false, 501, "NotImplemented", false, false},
      {false, 502, "BadGateway", true, true},
      {false, 503, "SlowDown", true, true},
      {false, 503, "", true, true},
      {false, 504, "GatewayTimeout", true, true},
      {false, 505, "", true, false},
      {false, 429, "TooManyRequests", true, true},
      {false, 400, "RequestTimeout", true, false},
      {false, 400, "ResponseTimeout", true, false},
      {false, 400, "RequestTimeoutException", true, false},
      {false, 400, "ExpiredToken", true, false},
      {false, 400, "ExpiredTokenException", true, false},
      {false, 403, "RequestExpired", true, false},
      {false, 400, "Throttling", true, true},
      {false, 400, "ThrottlingException", true, true},
      {false, 400, "RequestLimitExceeded", true, true},
      {false, 400, "RequestThrottled", true, true},
      {false, 400, "TooManyRequestsException", true, true},
      {false, 400, "ProvisionedThroughputExceededException", true, true},
      {false, 400, "PriorRequestNotComplete", true, true},
      {false, 400, "requesttimeout", false, false},  // codes compare exactly
      {false, 403, "AccessDenied", false, false},
      {false, 403, "SignatureDoesNotMatch", false, false},
      {false, 404, "NoSuchBucket", false, false},
      {false, 409, "BucketAlreadyOwnedByYou", false, false},
      {false, 301, "BucketRegionError", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(isRetryable(c.send_failed, c.status, c.code), c.retryable);
    EXPECT_EQ(isThrottled(c.send_failed, c.status, c.code), c.throttled);
  }
}

TEST(RetryTest, SharedGeneratorDrawsWithinTheWindows) {
  for (int i = 0; i < 200; ++i) {
    const milliseconds throttled = drawRetryDelay(1, true, std::nullopt);
    EXPECT_GE(throttled, milliseconds(1000));
    EXPECT_LT(throttled, milliseconds(2000));
    const milliseconds other = drawRetryDelay(2, false, std::nullopt);
    EXPECT_GE(other, milliseconds(120));
    EXPECT_LT(other, milliseconds(240));
  }
}

}  // namespace
