#ifndef WORKERS_CONSOLE_H_
#define WORKERS_CONSOLE_H_

#include <mutex>
#include <string_view>

// Standard output and the status line on standard error often share one terminal. Everything
// written while a phase may be running goes through here, so the status line is erased before
// any other line appears and the output reads as if it had never been drawn.

// Whether the status line may be drawn at all (standard error is a terminal and it was not
// turned off). Set once on the main thread before any other thread starts.
void enableStatusLine(bool enabled);

// Holds the console for its scope, with the status line erased: for writing lines to standard
// output (logit, reports). The monitor redraws the line at its next turn.
class ConsoleHold {
 public:
  ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Writes text to standard output and flushes it, under a ConsoleHold.
void consoleWriteOut(std::string_view text);
// Draws line as the status line (replacing the one drawn before); nothing unless enabled.
void drawStatusLine(std::string_view line);
// Erases the status line and writes line and a line feed on standard error.
void consoleNotice(std::string_view line);
// Erases the status line for good, before a fatal line ends the process.
void endStatusLine();

#endif  // WORKERS_CONSOLE_H_
