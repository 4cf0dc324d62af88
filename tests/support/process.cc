/*
 * Runs a child program, captures what it writes, and gives tests a scratch directory, a file
 * reader and a port with no listener. Everything that allocates (argument list, environment,
 * program path) is built before fork, since the child may not allocate afterwards. The parent then
 * polls the two pipes until both end or the time is up, joins the optional helper thread, and
 * reaps the child last. Failed pipes or forks throw, while a failure inside the child appears as
 * exit status 127.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fake {

namespace {

// Variables a test never inherits by accident: they change where the tool sends its requests.
const char* const kScrubbed[] = {"HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY",      "http_proxy",
                                 "https_proxy", "no_proxy",    "REQUEST_METHOD"};

// The order gives the precedence: the test's environment is copied, the proxy variables are
// dropped, then options.env is applied, so a test can put HTTP_PROXY back by naming it there.
std::map<std::string, std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c"; an entry with no '=' is
    // dropped.
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const char* name : kScrubbed) env.erase(name);
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

// The file that execvp would run, looked up before fork so the child only calls execve.
std::string resolveProgram(const std::string& program) {
  // A name with a slash is already a path and skips the search, as in execvp.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory, so "/bin::/usr/bin" also tries
    // "./program".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// Does one read per call, so neither pipe can starve the other. End of file or a real error closes
// the descriptor and sets it to -1, which takes the stream out of the poll loop; EINTR leaves it
// open for the next round.
void drainInto(int& fd, std::string& out) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  std::string file = resolveProgram(program);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // Pointers are taken only once argv_text is complete: a later insertion could reallocate it and
  // leave them dangling. The same holds for env_text below.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : childEnvironment(options)) {
    env_text.push_back(name);
    env_text.back().append("=").append(value);
  }
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the executed program; the copies dup2
  // makes on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("runProcess: pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("runProcess: pipe failed");
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: async-signal-safe calls only, up to execve.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
        ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1], 2) < 0 ||
        (cwd != nullptr && ::chdir(cwd) != 0)) {
      ::_exit(127);
    }
    // Undo what the test process may have set: an ignored SIGPIPE survives execve.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file.c_str(), argv.data(), envp.data());
    const char message[] = "runProcess: execve failed\n";
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("runProcess: fork failed");
  }

  ProcessResult result;
  std::thread helper;
  if (options.while_running) helper = std::thread(options.while_running, static_cast<int>(pid));
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // After the kill, a grandchild may still hold the pipes open: read for one more second only.
  auto drain_deadline = deadline + std::chrono::seconds(1);
  // Both pipes are read in one loop because a child blocked on a full stderr pipe would never
  // finish its stdout. With stderr_fd in use, nothing writes to the err pipe, so it ends as soon
  // as the child execs.
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto now = std::chrono::steady_clock::now();
    // timed_out makes the kill happen once and switches the wait to drain_deadline: with the
    // default 60 seconds, SIGKILL goes out at 60 and reading stops by 61.
    if (!result.timed_out && now >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
    if (result.timed_out && now >= drain_deadline) break;
    auto until = result.timed_out ? drain_deadline : deadline;
    // The added millisecond rounds up: 0.4 ms left would truncate to 0 and make poll spin until
    // the deadline.
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    pollfd polled[2];
    int stream_of[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polled[count] = {fds[i], POLLIN, 0};
      stream_of[count++] = i;
    }
    int ready = ::poll(polled, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      // Any event counts, not just POLLIN, because a closed pipe may report only POLLHUP and still
      // needs the read that sees end of file.
      if (polled[i].revents != 0) drainInto(fds[stream_of[i]], *sinks[stream_of[i]]);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }

  // Joined before the child is reaped: until then its id cannot be reused, so a late signal from
  // the helper reaches the finished child and nothing else.
  if (helper.joinable()) helper.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Shell convention: a child killed by SIGKILL (9) reports 137.
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path only after success.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("TempDir: mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("readFile: cannot open " + path);
  std::ostringstream content;
  // An empty file sets failbit on content, yet str() still returns the empty string.
  content << file.rdbuf();
  return content.str();
}

uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0 here, which asks the kernel for a free port; getsockname then reads back
  // the one it picked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace fake
