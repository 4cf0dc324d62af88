#include "report/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/write_all.h"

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

namespace {

// Set by the first fatal error of the process; every later one prints nothing.
std::atomic<bool> fatal_claimed{false};
std::atomic<void (*)()> fatal_hook{nullptr};

std::string stampedLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  return formatFatalLine(local_time, message);
}

}  // namespace

void fatal(std::string_view message) {
  if (fatal_claimed.exchange(true)) {
    // Another thread is ending the process with its own line: wait for the end, silently.
    while (true) ::pause();
  }
  std::fflush(stdout);
  // One write, so the line is not interleaved with what other threads print.
  writeAll(STDERR_FILENO, stampedLine(message));
  // The line is out first, so that a hook that fails cannot cost the user the message.
  if (void (*hook)() = fatal_hook.load()) hook();
  // Other threads may still be running: no destructors, no atexit handlers.
  std::_Exit(1);
}

void setFatalHook(void (*hook)()) { fatal_hook.store(hook); }

void warning(std::string_view message) {
  std::fflush(stdout);
  writeAll(STDERR_FILENO, stampedLine(message));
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
