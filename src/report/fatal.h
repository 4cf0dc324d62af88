#ifndef REPORT_FATAL_H_
#define REPORT_FATAL_H_

#include <ctime>
#include <string>
#include <string_view>

// Prints "<local date> <time> <msg>" on standard error and exits with status 1, no clean-up.
// Standard output is flushed first, so everything printed before the failure has appeared.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with a ready message (which may span several lines). Only the first fatal error of
// the process prints its line; a thread that fails while another is ending the process waits for
// that end without a word.
[[noreturn]] void fatal(std::string_view message);

// A function that fatal() calls once, after its line is out and just before the process ends: for
// a last record of the run. It must not call fatal() and must end in bounded time. Set it once,
// before any other thread starts; nullptr removes it.
void setFatalHook(void (*hook)());

// Prints "<local date> <time> <msg>" on standard error, as fatal() does, and returns: for the
// failures that the run survives but the operator must hear of.
void warning(std::string_view message);

// "YYYY/MM/DD HH:MM:SS message", with a line feed added unless the message ends in one.
std::string formatFatalLine(const std::tm& local_time, std::string_view message);

#endif  // REPORT_FATAL_H_
