#ifndef REPORT_RESULT_LOG_H_
#define REPORT_RESULT_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

// The file that every logit() entry is appended to, relative to the working directory.
inline constexpr const char* kResultLogFile = "benchmark.log";

// Prints text and a line feed on standard output (flushed at once), then appends
// "<UTC HTTP date>: text\n" to benchmark.log in one write. A log that cannot be opened is skipped
// silently. An entry that cannot be written whole is left out entirely (a partial write is cut
// off again), and the first such failure of the process is noted on standard error. Main thread
// only.
void logit(std::string_view text);

// The same, with the time and the file given: for tests.
void logitAt(std::string_view text, std::time_t now, const char* path);

// The 29-character IMF-fixdate of t in UTC, "Mon, 05 Mar 2018 14:07:09 GMT"; locale-independent.
std::string httpDate(std::time_t t);

#endif  // REPORT_RESULT_LOG_H_
