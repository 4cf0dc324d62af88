/*
 * Checks the stamped line that ends or warns a process. formatFatalLine is compared directly with
 * fixed times, while fatal and fatalf end their process and so run in a child, through EXPECT_EXIT
 * or a fork made by hand. Those tests look at both the exit status and the output, with kStamp
 * standing for the part that depends on the clock.
 */
#include "report/fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

// std::tm counts years from 1900 and months from 0, so March 2018 is stored as 118 and 2. The
// weekday and day of the year stay 0, so a formatter under test can't rely on them.
std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatFatalLine, StampsAndEndsWithOneLineFeed) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  // A line feed at the end of the message is not doubled, and one inside it is kept. The year is
  // padded to four digits, and an empty message still leaves the space after the stamp.
  const Case cases[] = {
      {makeTm(2018, 3, 5, 14, 7, 9), "FATAL: boom", "2018/03/05 14:07:09 FATAL: boom\n"},
      {makeTm(2018, 3, 5, 14, 7, 9), "ends in a line feed\n",
       "2018/03/05 14:07:09 ends in a line feed\n"},
      {makeTm(999, 1, 2, 3, 4, 5), "", "0999/01/02 03:04:05 \n"},
      {makeTm(2024, 12, 31, 23, 59, 59), "two\nlines", "2024/12/31 23:59:59 two\nlines\n"},
      {makeTm(2024, 1, 1, 0, 0, 0), "\n", "2024/01/01 00:00:00 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(formatFatalLine(c.time, c.message), c.line);
  }
}

// EXPECT_EXIT searches for its pattern anywhere in standard error, so the ^ here and the $ added
// by the tests are what rule out extra output before or after the line.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(FatalDeathTest, PrintsOneStampedLineAndExitsWithOne) {
  EXPECT_EXIT(fatalf("FATAL: Error uploading object %s: %d", "u/b/Object-1", 7),
              testing::ExitedWithCode(1),
              std::string(kStamp) + "FATAL: Error uploading object u/b/Object-1: 7\n$");
  EXPECT_EXIT(fatal("Missing argument -a for access key.\n"), testing::ExitedWithCode(1),
              std::string(kStamp) + "Missing argument -a for access key\\.\n$");
  // Longer than any fixed buffer a formatter might start with.
  const std::string long_text(3000, 'x');
  EXPECT_EXIT(fatalf("%s|", long_text.c_str()), testing::ExitedWithCode(1),
              std::string(kStamp) + long_text + "\\|\n$");
}

// Many threads failing at the same moment: the first line ends the process, the rest print
// nothing. Repeated, since which thread wins is up to the scheduler.
TEST(FatalDeathTest, ThreadsFailingTogetherPrintOneLine) {
  constexpr int kThreads = 32;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(
        {
          std::latch start(kThreads);
          std::vector<std::thread> threads;
          for (int i = 0; i < kThreads; ++i) {
            // If fatalf returned in every thread, the joins would finish and the block would end
            // normally, which EXPECT_EXIT reports as a failure.
            threads.emplace_back([&start, i] {
              // No thread passes the latch until all 32 have arrived, which brings their calls
              // close together.
              start.arrive_and_wait();
              fatalf("FATAL: worker %d failed", i);
            });
          }
          for (std::thread& t : threads) t.join();
        },
        testing::ExitedWithCode(1), std::string(kStamp) + "FATAL: worker [0-9]+ failed\n$");
  }
}

// A warning has the fatal line's form and the process goes on.
TEST(Warning, PrintsOneStampedLineAndReturns) {
  testing::internal::CaptureStderr();
  warning("WARNING: kept going");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::MatchesRegex(std::string(kStamp) + "WARNING: kept going\n"));
}

// Standard output is flushed before the fatal line, even when it is a fully buffered file.
TEST(FatalDeathTest, FlushesBufferedStandardOutputFirst) {
  fake::TempDir dir;
  const std::string out_path = dir.file("out.txt");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 3 marks a failed setup and can't be mistaken for the 1 that fatal exits with.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) std::_Exit(3);
    // With a 64 KiB buffer the 26 bytes below stay in memory until something flushes them, so the
    // file shows whether fatal did.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::fputs("printed before the failure", stdout);
    fatal("FATAL: gone");
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(fake::readFile(out_path), "printed before the failure");
}

}  // namespace
