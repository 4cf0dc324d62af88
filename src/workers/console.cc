/*
 * Lets threads share a terminal with one redrawn status line. Other output erases the line under
 * console_lock before writing, and the next drawStatusLine brings it back. The lock is not
 * recursive: inside a ConsoleHold, calling another function that takes it deadlocks.
 */
#include "workers/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

std::mutex console_lock;  // guards status_drawn and the order of writes to the terminal
bool status_drawn = false;
bool status_enabled = false;  // written before any other thread starts
std::atomic<bool> status_ended{false};

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Carriage return, then erase to the end of the line.
void eraseLocked() {
  if (!status_drawn) return;
  writeStderr("\r\x1b[K");
  status_drawn = false;
}

}  // namespace

void enableStatusLine(bool enabled) { status_enabled = enabled; }

ConsoleHold::ConsoleHold() : lock_(console_lock) { eraseLocked(); }

void consoleWriteOut(std::string_view text) {
  ConsoleHold hold;
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed while the hold lasts, or buffered text could come out after the status line is
  // redrawn.
  std::fflush(stdout);
}

void drawStatusLine(std::string_view line) {
  if (!status_enabled) return;
  std::lock_guard<std::mutex> lock(console_lock);
  // Checked under the lock, so no draw can follow endStatusLine.
  if (status_ended.load()) return;
  std::string text = "\r";
  text += line;
  // Clears the tail of a longer line drawn before.
  text += "\x1b[K";
  writeStderr(text);
  status_drawn = true;
}

void consoleNotice(std::string_view line) {
  std::lock_guard<std::mutex> lock(console_lock);
  eraseLocked();
  std::string text(line);
  text += '\n';
  writeStderr(text);
}

void endStatusLine() {
  std::lock_guard<std::mutex> lock(console_lock);
  status_ended.store(true);
  eraseLocked();
}
