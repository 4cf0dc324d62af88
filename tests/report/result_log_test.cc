/*
 * Checks that a result line goes to standard output as given and to a log file with a UTC stamp in
 * front. Most tests pass logitAt a fixed time and a path in the fixture's temporary directory, so
 * the expected bytes can be written out in full. Tests that need a write to fail run in a child
 * made by runInChild, which keeps a file-size limit, an ignored signal and the warnings out of the
 * test process. The last test covers logit, which picks the path and the time itself.
 */
#include "report/result_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

// Monday 5 March 2018, 14:07:09 UTC; std::time drops the .999 of 14:07:09.999.
constexpr std::time_t kMonday = 1520258829;

// Runs logitAt and returns what it printed on standard output.
std::string logged(std::string_view text, std::time_t now, const std::string& path) {
  testing::internal::CaptureStdout();
  logitAt(text, now, path.c_str());
  return testing::internal::GetCapturedStdout();
}

TEST(HttpDate, IsUtcImfFixdateWithEnglishNames) {
  struct Case {
    std::time_t t;
    const char* date;
  };
  // The cases cover the epoch, a leap day in a century year, the last second of a year and an
  // afternoon hour that a 12-hour clock would get wrong.
  const Case cases[] = {
      {kMonday, "Mon, 05 Mar 2018 14:07:09 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {1718409600 + 12 * 3600 + 34 * 60 + 56, "Sat, 15 Jun 2024 12:34:56 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(httpDate(c.t), c.date);
    // The form has a fixed width because the day and the time fields are zero-padded: 5 March is
    // written as 05.
    EXPECT_EQ(httpDate(c.t).size(), 29u);
  }
}

class ResultLogTest : public testing::Test {
 protected:
  std::string logFile() const { return dir_.file("benchmark.log"); }
  fake::TempDir dir_;
};

TEST_F(ResultLogTest, PrintsTheLineAndAppendsAStampedEntry) {
  EXPECT_EQ(logged("abc", kMonday, logFile()), "abc\n");
  EXPECT_EQ(fake::readFile(logFile()), "Mon, 05 Mar 2018 14:07:09 GMT: abc\n");
  struct stat st {};
  ASSERT_EQ(stat(logFile().c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the log must have mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ResultLogTest, AppendsAfterExistingEntriesAndKeepsTextAsGiven) {
  const std::string earlier = "Sun, 04 Mar 2018 10:00:00 GMT: an earlier run\n";
  {
    FILE* f = std::fopen(logFile().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(earlier.c_str(), f);
    std::fclose(f);
  }
  // An empty text still makes an entry: the stamp, a colon, a space and a line feed.
  EXPECT_EQ(logged("", kMonday, logFile()), "\n");
  EXPECT_EQ(logged("first\nsecond", kMonday + 1, logFile()), "first\nsecond\n");
  EXPECT_EQ(fake::readFile(logFile()), earlier +
                                           "Mon, 05 Mar 2018 14:07:09 GMT: \n"
                                           "Mon, 05 Mar 2018 14:07:10 GMT: first\nsecond\n");
}

TEST_F(ResultLogTest, StaysUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may overwrite or move the string that getenv points to.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "KBT5", 1);  // five hours behind UTC
  tzset();
  // Shows that the zone really changed: 14:07 UTC must read as hour 9. Without this a system that
  // ignored TZ would pass the test for no reason.
  std::tm local{};
  localtime_r(&kMonday, &local);
  const std::string out = logged("abc", kMonday, logFile());
  // The zone is restored before the first assertion, since a failing ASSERT returns at once and
  // would leave later tests in the wrong zone.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(local.tm_hour, 9) << "the zone did not take effect";
  EXPECT_EQ(out, "abc\n");
  EXPECT_EQ(fake::readFile(logFile()), "Mon, 05 Mar 2018 14:07:09 GMT: abc\n");
}

TEST_F(ResultLogTest, SkipsALogThatCannotBeOpened) {
  ASSERT_EQ(mkdir(logFile().c_str(), 0755), 0);  // a directory in the file's place
  EXPECT_EQ(logged("still printed", kMonday, logFile()), "still printed\n");
  const std::string orphan = dir_.file("missing-dir/benchmark.log");
  EXPECT_EQ(logged("and again", kMonday, orphan), "and again\n");
  // The missing directory must not have been created on the way to opening the log.
  EXPECT_NE(access(dir_.file("missing-dir").c_str(), F_OK), 0);
}

struct ChildOutput {
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only when every copy of the pipe's write end is closed. The
// caller must therefore close its own copy first, or this would wait forever.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs body in a child process and returns what it printed. Pipes, not files: a file-size limit
// set in the child applies to every file it writes. The output stays far below a pipe's buffer.
ChildOutput runInChild(const std::function<void()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {"", "<no pipe>"};
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out_pipe[1], STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0) {
      std::_Exit(3);
    }
    body();
    // _Exit does not flush stdio, so text still buffered by body would be lost without this.
    std::fflush(stdout);
    std::_Exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int status = -1;
  // The child is waited for before its pipes are read. That works only while the output fits in
  // the pipes; with more, the child would block in write and the parent here.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) status = -1;
  ChildOutput output{drain(out_pipe[0]), drain(err_pipe[0])};
  // A bad end is added to err, where the callers' patterns then fail to match. An exit with 4
  // shows on Linux as <child status 1024>.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    output.err += "<child status " + std::to_string(status) + ">";
  }
  return output;
}

constexpr const char* kWarningStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A file-size limit stands in for a full disk: the kernel takes part of a write, then refuses
// the rest. The log keeps whole entries only, and the operator hears of it once.
TEST_F(ResultLogTest, EntryThatDoesNotFitIsLeftOutWholeAndNotedOnce) {
  const std::string earlier = "Sun, 04 Mar 2018 10:00:00 GMT: an earlier run\n";
  {
    FILE* f = std::fopen(logFile().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(earlier.c_str(), f);
    std::fclose(f);
  }
  const std::string long_text(60, 'x');  // 91 bytes with its stamp: only 40 fit
  const ChildOutput child = runInChild([&] {
    // By default SIGXFSZ kills the process. When it is ignored, the write fails with EFBIG
    // instead, which is the "File too large" in the warning.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = earlier.size() + 40;
    const rlimit fsize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) std::_Exit(4);
    logitAt(long_text, kMonday, logFile().c_str());
    logitAt(long_text, kMonday, logFile().c_str());
    // This entry tells whether the partial ones were removed: it needs 36 of the 40 bytes, so a
    // 40-byte fragment left behind would give it no room.
    logitAt("fits", kMonday + 1, logFile().c_str());  // 36 bytes
  });
  EXPECT_EQ(fake::readFile(logFile()), earlier + "Mon, 05 Mar 2018 14:07:10 GMT: fits\n");
  EXPECT_EQ(child.out, long_text + "\n" + long_text + "\nfits\n");
  // MatchesRegex must match the whole of err, so a second warning for the second long entry would
  // fail here.
  EXPECT_THAT(child.err,
              testing::MatchesRegex(std::string(kWarningStamp) + "WARNING: Unable to write to " +
                                    logFile() +
                                    ": File too large \\(this entry and any "
                                    "later one that cannot be written are left out\\)\n"));
}

TEST_F(ResultLogTest, FullDeviceIsNotedOnceAndTheLinesStillPrinted) {
  // On Linux this device opens normally and then refuses each write with ENOSPC, so the failure
  // comes at the write and not at the open.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const ChildOutput child = runInChild([] {
    logitAt("one", kMonday, "/dev/full");
    logitAt("two", kMonday, "/dev/full");
  });
  EXPECT_THAT(child.err,
              testing::MatchesRegex(std::string(kWarningStamp) +
                                    "WARNING: Unable to write to /dev/full: No space left on "
                                    "device \\(.*\\)\n"));
  EXPECT_EQ(child.out, "one\ntwo\n");
}

// The real entry point writes benchmark.log in the working directory, stamped with the clock.
TEST_F(ResultLogTest, LogitUsesTheWorkingDirectoryAndTheClock) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // The clock may tick during the call, so the times before and after bracket it and the loop
  // below accepts a stamp from any second between them.
  const std::time_t before = std::time(nullptr);
  testing::internal::CaptureStdout();
  logit("Parameters: x");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::time_t after = std::time(nullptr);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(out, "Parameters: x\n");
  const std::string entry = fake::readFile(logFile());
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    matched = matched || entry == httpDate(t) + ": Parameters: x\n";
  }
  EXPECT_TRUE(matched) << entry;
}

}  // namespace
