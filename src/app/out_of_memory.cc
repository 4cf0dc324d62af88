#include "app/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

// The handler runs where memory has just run out: the line is made on the stack, with no
// allocation, and written in one call.
[[noreturn]] void outOfMemory() {
  static std::atomic<bool> reporting{false};
  // Several threads may run out at once; one reports and ends the process, the others wait for it.
  if (reporting.exchange(true)) {
    for (;;) pause();
  }
  std::fflush(stdout);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[256];
  const int n = std::snprintf(
      line, sizeof line,
      "%04d/%02d/%02d %02d:%02d:%02d FATAL: Out of memory: an allocation failed; try fewer "
      "workers (-t) or a smaller object size (-z)\n",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec);
  const char* p = line;
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    p += written;
    left -= static_cast<size_t>(written);
  }
  std::_Exit(1);
}

}  // namespace

void installOutOfMemoryHandler() {
  // localtime_r reads the time zone on its first call, which allocates; done here, while memory
  // is still at hand.
  tzset();
  std::set_new_handler(outOfMemory);
}
