#ifndef BUCKET_RETRY_H_
#define BUCKET_RETRY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

// The retry policy of the S3 client, as pure functions of one failed attempt: whether the request
// could be sent at all, the HTTP status (0 when not sent) and the S3 error code (empty when none).

// Retries after the first attempt of one operation: at most four attempts in all.
inline constexpr int kMaxRetries = 3;

// Whether the failed attempt is worth another one: a send failure, 5xx other than 501, 429, and
// the time-out, expired-token and throttling error codes.
bool isRetryable(bool send_failed, int status, std::string_view error_code);
// Whether the failed attempt was the store asking us to slow down: 429, 502, 503, 504 or a
// throttling error code. Throttled attempts wait longer.
bool isThrottled(bool send_failed, int status, std::string_view error_code);

// The whole seconds of a "Retry-After" header, honoured only on 429 and 503; nullopt when the
// status does not qualify or the value is not a plain non-negative number.
std::optional<int64_t> retryAfterSeconds(int status, std::string_view header_value);

// The wait before retry number attempt + 1 (attempt 0 before the first retry): Retry-After when
// given on a throttled attempt, else 2^attempt x (500 + r) ms with r in 0..499 when throttled,
// else 2^attempt x (30 + r) ms with r in 0..29.
std::chrono::milliseconds retryDelay(int attempt, bool throttled,
                                     std::optional<int64_t> retry_after_seconds,
                                     std::mt19937_64& rng);

// retryDelay() drawn from the process-wide generator, seeded from the clock at start-up and shared
// by every client under a lock.
std::chrono::milliseconds drawRetryDelay(int attempt, bool throttled,
                                         std::optional<int64_t> retry_after_seconds);

#endif  // BUCKET_RETRY_H_
