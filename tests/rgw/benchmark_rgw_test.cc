// The whole tool against a real S3 store: what an operator sees on a real run.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "rgw/rgw_store.h"

namespace {

const char kBanner[] = "Korvane benchmark program v2.0";
const std::regex kFinalLine(
    R"(Benchmark completed\. Slowdowns:  upload: \d+  download: \d+  delete: \d+)");
const std::regex kLogStamp(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
    R"(\d{4} \d\d:\d\d:\d\d GMT: )");
// The local date and time that open every fatal line.
const char kFatalStamp[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Checks a PUT or GET line of loop and returns its object count (0 when the line is wrong).
long checkTransferLine(const std::string& line, int loop, const std::string& verb) {
  std::smatch m;
  std::regex pattern(
      "Loop " + std::to_string(loop) + ": " + verb +
      R"( time (\d+\.\d) secs, objects = (\d+), speed = (0|\d+(\.\d)?[BKMGT])B/sec, )"
      R"((\d+\.\d) operations/sec\.)");
  if (!std::regex_match(line, m, pattern)) {
    ADD_FAILURE() << "not a " << verb << " line of loop " << loop << ": " << line;
    return 0;
  }
  // A phase lasts its -d seconds plus the requests in flight when it ends; on a store that answers
  // in milliseconds anything much longer means the phase was not stopped on time.
  double secs = std::stod(m[1]);
  EXPECT_GE(secs, 2.0) << line;
  EXPECT_LT(secs, 10.0) << line;
  return std::stol(m[2]);
}

}  // namespace

TEST_F(RealStoreTest, FullBenchmarkReportsEveryPhaseOfEveryLoopAndLeavesTheBucketEmpty) {
  std::string bucket = uniqueBucketName("full");
  std::string log;
  fake::ProcessResult run = runBenchmark(store(), store().access_key, store().secret_key, bucket,
                                         {"-d", "2", "-t", "4", "-l", "2", "-z", "4K"}, &log);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // Any upload answered with another status than 200 would print its dump between these lines.
  std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "Parameters: url=" + store().endpoint + ", bucket=" + bucket +
                          ", duration=2, threads=4, loops=2, size=4K");
  for (int loop = 1; loop <= 2; loop++) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    const size_t first = 2 + 3 * (loop - 1);
    EXPECT_GT(checkTransferLine(lines[first], loop, "PUT"), 0);
    EXPECT_GT(checkTransferLine(lines[first + 1], loop, "GET"), 0);
    EXPECT_TRUE(std::regex_match(
        lines[first + 2], std::regex("Loop " + std::to_string(loop) +
                                     R"(: DELETE time \d+\.\d secs, \d+\.\d deletes/sec\.)")))
        << lines[first + 2];
  }
  EXPECT_TRUE(std::regex_match(lines[8], kFinalLine)) << lines[8];

  // The log holds the parameter line and the six result lines, each behind its UTC stamp.
  std::vector<std::string> entries = splitLines(log);
  ASSERT_EQ(entries.size(), 7u) << log;
  for (size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(entries[i]);
    std::smatch stamp;
    ASSERT_TRUE(
        std::regex_search(entries[i], stamp, kLogStamp, std::regex_constants::match_continuous));
    EXPECT_EQ(entries[i].substr(stamp.length()), lines[i + 1]);
  }

  // Each loop's delete phase removed exactly the objects that loop uploaded, so nothing is left.
  std::vector<ListVersionsPage> pages;
  std::string error;
  ASSERT_TRUE(listAllVersions(store(), bucket, &pages, &error)) << error;
  EXPECT_EQ(listingSummary(pages), "1 pages, 0 versions, 0 delete markers");
  EXPECT_EQ(storeRequest(store(), "DELETE", "/" + bucket).status, 204);
}

TEST_F(RealStoreTest, SecondRunOnTheSameBucketPasses) {
  std::string bucket = uniqueBucketName("again");
  for (int run_number = 1; run_number <= 2; run_number++) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    fake::ProcessResult run = runBenchmark(store(), store().access_key, store().secret_key, bucket,
                                           {"-d", "1", "-t", "2", "-l", "1", "-z", "1K"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_TRUE(std::regex_match(lines[5], kFinalLine)) << lines[5];
  }
  EXPECT_EQ(storeRequest(store(), "DELETE", "/" + bucket).status, 204);
}

TEST_F(RealStoreTest, WrongKeysEndTheRunWithTheCreationMessageAndTheStoresError) {
  struct Case {
    const char* name;
    std::string access_key;
    std::string secret_key;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", store().access_key, store().secret_key + "x", "SignatureDoesNotMatch"},
      {"unknown access key", "KBNOSUCHACCESSKEY", store().secret_key, "InvalidAccessKeyId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bucket = uniqueBucketName("keys");
    fake::ProcessResult run =
        runBenchmark(store(), c.access_key, c.secret_key, bucket, {"-d", "1", "-l", "1"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    // The store's error text: its code and message, then a tab and the status line with the
    // request id that the store sent in its headers.
    std::regex fatal(std::string("^") + kFatalStamp + "FATAL: Unable to create bucket " + bucket +
                     R"( \(is your access and secret correct\?\): )" + c.code +
                     ": [^\n]*\n\tstatus code: 403, request id: [^\\s,]+, host id: [^\n]*\n$");
    EXPECT_TRUE(std::regex_search(run.err, fatal)) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], kBanner);
  }
}
