#include "report/result_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "report/fatal.h"
#include "report/write_all.h"

namespace {

// Fixed English names: the log must read the same under every locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Set once the first failure to write the log has been reported: one note per process.
std::atomic<bool> write_failure_noted{false};

void noteWriteFailure(const char* path, int error_number) {
  if (write_failure_noted.exchange(true)) return;
  std::string message = "WARNING: Unable to write to ";
  message += path;
  message += ": ";
  message += std::strerror(error_number);
  message += " (this entry and any later one that cannot be written are left out)";
  warning(message);
}

// Appends the whole entry or nothing: a write that stops part-way (a full disk, a file-size limit)
// is cut off again, so that the log never keeps a torn line. Returns 0, or the errno of the
// failure.
int appendWhole(int fd, std::string_view entry) {
  const size_t written = writeAll(fd, entry);
  if (written == entry.size()) return 0;
  const int error_number = errno != 0 ? errno : EIO;
  if (written > 0) {
    // With O_APPEND the offset is now the end of our bytes. Someone else's entry written after
    // them would be cut off too, so the file is only shortened while it still ends with ours.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= static_cast<off_t>(written) && ::fstat(fd, &st) == 0 && st.st_size == end) {
      [[maybe_unused]] const int ignored = ::ftruncate(fd, end - static_cast<off_t>(written));
    }
  }
  return error_number;
}

}  // namespace

std::string httpDate(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kWeekdays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

void logitAt(std::string_view text, std::time_t now, const char* path) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string entry = httpDate(now);
  entry.append(": ");
  entry.append(text);
  entry.push_back('\n');
  // A single append-mode write, so entries of processes sharing the file never interleave.
  errno = 0;
  int error_number = appendWhole(fd, entry);
  if (::close(fd) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) noteWriteFailure(path, error_number);
}

// std::time truncates to whole seconds, so 14:07:09.999 is logged as 14:07:09.
void logit(std::string_view text) { logitAt(text, std::time(nullptr), kResultLogFile); }
