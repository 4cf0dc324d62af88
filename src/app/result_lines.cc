#include "app/result_lines.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// glibc's printf rounds from the exact binary value with ties to even, which is what the result
// lines promise; a float is widened to double without loss first.
std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::string formatBytes(uint64_t n) {
  if (n == 0) return "0";
  const auto value = static_cast<float>(n);
  float scaled = value;
  char unit = 'B';
  // The unit follows the integer itself; the scaled value is the rounded float times a power of 2.
  if (n >= (uint64_t{1} << 40)) {
    unit = 'T';
    scaled = value * 0x1p-40f;
  } else if (n >= (uint64_t{1} << 30)) {
    unit = 'G';
    scaled = value * 0x1p-30f;
  } else if (n >= (uint64_t{1} << 20)) {
    unit = 'M';
    scaled = value * 0x1p-20f;
  } else if (n >= (uint64_t{1} << 10)) {
    unit = 'K';
    scaled = value * 0x1p-10f;
  }
  std::string text = oneDecimal(static_cast<double>(scaled));
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  text += unit;
  return text;
}

double elapsedSeconds(int64_t nanoseconds) {
  const int64_t whole = nanoseconds / 1000000000;
  const int64_t rest = nanoseconds % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

uint64_t bytesPerSecond(int64_t count, uint64_t object_size, double seconds) {
  const uint64_t bytes = static_cast<uint64_t>(count) * object_size;
  const double quotient = static_cast<double>(bytes) / seconds;
  // Quotients outside the unsigned range (no time elapsed at all) saturate instead of invoking an
  // undefined conversion.
  if (std::isnan(quotient) || quotient <= 0) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (quotient >= 2 * kTwo63) return UINT64_MAX;
  if (quotient >= kTwo63) {
    return static_cast<uint64_t>(quotient - kTwo63) + (uint64_t{1} << 63);
  }
  return static_cast<uint64_t>(quotient);
}

std::string transferLine(int64_t loop, const char* method, double seconds, int64_t count,
                         uint64_t object_size) {
  const std::string speed = formatBytes(bytesPerSecond(count, object_size, seconds));
  const double rate = static_cast<double>(count) / seconds;
  char text[256];
  std::snprintf(text, sizeof text,
                "Loop %" PRId64 ": %s time %.1f secs, objects = %" PRId64
                ", speed = %sB/sec, %.1f operations/sec.",
                loop, method, seconds, count, speed.c_str(), rate);
  return text;
}

std::string deleteLine(int64_t loop, double seconds, int64_t deleted) {
  char text[160];
  std::snprintf(text, sizeof text, "Loop %" PRId64 ": DELETE time %.1f secs, %.1f deletes/sec.",
                loop, seconds, static_cast<double>(deleted) / seconds);
  return text;
}

std::string failureLine(int64_t loop, const char* phase,
                        const std::vector<std::pair<int, int64_t>>& by_status, int64_t wrong_size) {
  int64_t total = wrong_size;
  std::string pairs;
  char text[64];
  for (const auto& [status, count] : by_status) {
    total += count;
    std::snprintf(text, sizeof text, "%s%d: %" PRId64, pairs.empty() ? "" : ", ", status, count);
    pairs += text;
  }
  if (wrong_size > 0) {
    std::snprintf(text, sizeof text, "%ssize: %" PRId64, pairs.empty() ? "" : ", ", wrong_size);
    pairs += text;
  }
  std::snprintf(text, sizeof text, "Loop %" PRId64 ": %s failed requests = %" PRId64 " (", loop,
                phase, total);
  return text + pairs + ")";
}

std::string finalLine(int64_t upload_slowdowns, int64_t download_slowdowns,
                      int64_t delete_slowdowns) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Benchmark completed. Slowdowns:  upload: %" PRId64 "  download: %" PRId64
                "  delete: %" PRId64,
                upload_slowdowns, download_slowdowns, delete_slowdowns);
  return text;
}
