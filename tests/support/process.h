#ifndef SUPPORT_PROCESS_H_
#define SUPPORT_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct ProcessResult {
  int exit_status = -1;  // exit code, or 128 + signal when killed
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct ProcessOptions {
  std::string cwd;  // empty: the test's working directory
  // Variables set (or, with nullopt, removed) on top of the test's environment. The proxy
  // variables are always removed unless given here.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::seconds timeout{60};  // killed (SIGKILL) after this
  // Called on a thread of its own with the child's process id while the child runs (to send it
  // signals, say); runProcess returns only after it has returned. Must end in bounded time.
  std::function<void(int pid)> while_running;
  // Run the child with standard error on this descriptor instead of a pipe (a pseudo-terminal's
  // far end, say); ProcessResult::err stays empty. -1: a pipe.
  int stderr_fd = -1;
};

// Runs program with args (no shell), standard input from /dev/null, and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A fresh empty directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// A loopback TCP port that nothing listens on (bound once by the kernel's choice, then closed).
uint16_t closedPort();

}  // namespace fake

#endif  // SUPPORT_PROCESS_H_
