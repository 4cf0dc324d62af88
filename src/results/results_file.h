#ifndef RESULTS_RESULTS_FILE_H_
#define RESULTS_RESULTS_FILE_H_

#include <string>
#include <string_view>

// A results file opened for appending: created with permission bits 0666 less the umask, never
// truncated, every write going to the current end, so records of several processes interleave
// only as whole lines.
class ResultsFile {
 public:
  ResultsFile() = default;
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  // Opens path; on failure returns false and leaves the reason (strerror) in error(). A file whose
  // last line was torn by a process killed mid-write gets its line feed first, so the records
  // that follow stay lines of their own.
  bool open(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }
  // Appends one record line in one write call, so a process killed at any moment leaves only
  // whole lines before the one it was writing. False (with error()) when the write failed.
  bool append(std::string_view line);
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

#endif  // RESULTS_RESULTS_FILE_H_
