#include "report/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

std::string formatFatalLine(const std::tm& local_time, std::string_view message) {
  char stamp[64];
  const int n = std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ",
                              local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                              local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  const std::string line = formatFatalLine(local_time, message);
  // One write, so the line is not interleaved with what other threads print; the loop only
  // matters for a pipe that takes it in pieces.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    p += written;
    left -= static_cast<size_t>(written);
  }
  // Other threads may still be running: no destructors, no atexit handlers.
  std::_Exit(1);
}

void fatalf(const char* fmt, ...) {
  char small[512];
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    fatal(fmt);
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    va_end(again);
    fatal(std::string_view(small, static_cast<size_t>(n)));
  }
  std::string message(static_cast<size_t>(n), '\0');
  std::vsnprintf(message.data(), message.size() + 1, fmt, again);
  va_end(again);
  fatal(message);
}
