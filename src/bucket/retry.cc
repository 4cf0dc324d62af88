/*
 * Turns one failed attempt into two answers: whether to try again, and how long to wait first.
 * S3Client::perform asks isRetryable, then isThrottled, and passes the second answer with any
 * Retry-After seconds to drawRetryDelay. The decisions depend only on their arguments; the
 * generator behind drawRetryDelay is the one piece of changing shared state.
 */
#include "bucket/retry.h"

#include <array>
#include <charconv>
#include <mutex>

#include "http/ascii.h"

namespace {

// The array size must match the number of entries: a spare slot would hold an empty view, which
// equals the empty code of a failure that has none, and so would make that failure retryable.
constexpr std::array<std::string_view, 6> kRetryableCodes = {
    "RequestTimeout", "ResponseTimeout",       "RequestTimeoutException",
    "ExpiredToken",   "ExpiredTokenException", "RequestExpired",
};

constexpr std::array<std::string_view, 7> kThrottleCodes = {
    "Throttling",
    "ThrottlingException",
    "RequestLimitExceeded",
    "RequestThrottled",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "PriorRequestNotComplete",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view code) {
  for (std::string_view entry : set) {
    if (entry == code) return true;
  }
  return false;
}

// Far beyond any sensible wait, and small enough that the milliseconds cannot overflow.
constexpr int64_t kMaxRetryAfterSeconds = int64_t{1} << 40;

// Guards retry_rng: every client of the process draws from the one generator.
std::mutex retry_rng_lock;
std::mt19937_64 retry_rng(
    static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));

}  // namespace

bool isThrottled(bool send_failed, int status, std::string_view error_code) {
  if (send_failed) return false;
  if (status == 429 || status == 502 || status == 503 || status == 504) return true;
  return contains(kThrottleCodes, error_code);
}

bool isRetryable(bool send_failed, int status, std::string_view error_code) {
  // Our HTTP layer has no cancellation, so every send failure is worth another attempt.
  if (send_failed) return true;
  if (status >= 500 && status != 501) return true;
  if (status == 429) return true;
  // A code can still qualify a status that fails the tests above: 400 with "RequestTimeout" is
  // retried, 400 with an unlisted code is not.
  return contains(kRetryableCodes, error_code) || contains(kThrottleCodes, error_code);
}

std::optional<int64_t> retryAfterSeconds(int status, std::string_view header_value) {
  if (status != 429 && status != 503) return std::nullopt;
  header_value = trimAsciiBlanks(header_value);
  // from_chars would accept a minus sign, so the first character must be a digit. The date form of
  // the header is turned away here too, which leaves the computed wait.
  if (header_value.empty() || header_value.front() < '0' || header_value.front() > '9') {
    return std::nullopt;
  }
  int64_t seconds = 0;
  const char* end = header_value.data() + header_value.size();
  const auto [ptr, ec] = std::from_chars(header_value.data(), end, seconds);
  if (ec != std::errc() || ptr != end || seconds > kMaxRetryAfterSeconds) return std::nullopt;
  return seconds;
}

std::chrono::milliseconds retryDelay(int attempt, bool throttled,
                                     std::optional<int64_t> retry_after_seconds,
                                     std::mt19937_64& rng) {
  if (throttled && retry_after_seconds) return std::chrono::seconds(*retry_after_seconds);
  const int64_t base = throttled ? 500 : 30;
  std::uniform_int_distribution<int64_t> jitter(0, base - 1);
  // For attempt 2 this gives 4 x (500..999) = 2000..3996 ms when throttled and 4 x (30..59) =
  // 120..236 ms otherwise.
  return std::chrono::milliseconds((int64_t{1} << attempt) * (base + jitter(rng)));
}

std::chrono::milliseconds drawRetryDelay(int attempt, bool throttled,
                                         std::optional<int64_t> retry_after_seconds) {
  std::lock_guard<std::mutex> lock(retry_rng_lock);
  return retryDelay(attempt, throttled, retry_after_seconds, retry_rng);
}
