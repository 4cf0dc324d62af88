// The real binary against the fake S3 server: output lines, the result log, what reached the
// store, and the exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_s3_server.h"
#include "support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kBanner = "Korvane benchmark program v2.0";
constexpr const char* kFatalPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
std::string transferPattern(int loop, const std::string& method) {
  return "Loop " + std::to_string(loop) + ": " + method +
         " time [0-9]+\\.[0-9] secs, objects = ([0-9]+), speed = "
         "(0|[0-9]+(\\.[0-9])?[BKMGT])B/sec, [0-9]+\\.[0-9] operations/sec\\.";
}
std::string deletePattern(int loop) {
  return "Loop " + std::to_string(loop) +
         ": DELETE time [0-9]+\\.[0-9] secs, [0-9]+\\.[0-9] deletes/sec\\.";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int64_t objectsOf(const std::string& line) {
  std::smatch m;
  static const std::regex objects("objects = ([0-9]+)");
  if (!std::regex_search(line, m, objects)) return -1;
  return std::stoll(m[1]);
}

class BenchmarkE2E : public ::testing::Test {
 protected:
  // The store refuses what is not signed with the run's keys, as a real store does.
  BenchmarkE2E() {
    server_.requireSignatures("AKE2E", "e2e-secret");
    server_.requireSignatures("AK", "SK");
  }

  fake::ProcessResult run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-a", "AKE2E",       "-s", "e2e-secret",
                                     "-u", server_.url(), "-b", "e2e-bucket"};
    args.insert(args.end(), extra.begin(), extra.end());
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    options.timeout = std::chrono::seconds(60);
    return fake::runProcess(KB_BINARY, args, options);
  }

  std::multiset<int> objectRequests(const std::string& method, size_t from, size_t to) const {
    std::multiset<int> out;
    const auto journal = server_.journal();
    for (size_t i = from; i < to && i < journal.size(); ++i) {
      const auto& e = journal[i];
      if (e.method == method && e.target.rfind("/e2e-bucket/Object-", 0) == 0) {
        out.insert(std::stoi(e.target.substr(19)));
      }
    }
    return out;
  }

  fake::FakeS3Server server_;
  fake::TempDir dir_;
};

TEST_F(BenchmarkE2E, TwoLoopsPrintEveryLineAndDeleteWhatEachLoopUploaded) {
  const auto result = run({"-d", "1", "-t", "3", "-l", "2", "-z", "1K"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 9u) << result.out;
  EXPECT_EQ(out[0], kBanner);
  EXPECT_EQ(out[1], "Parameters: url=" + server_.url() +
                        ", bucket=e2e-bucket, duration=1, threads=3, loops=2, size=1K");
  for (int loop = 1; loop <= 2; ++loop) {
    const size_t at = 2 + 3 * (loop - 1);
    EXPECT_THAT(out[at], MatchesRegex(transferPattern(loop, "PUT")));
    EXPECT_THAT(out[at + 1], MatchesRegex(transferPattern(loop, "GET")));
    EXPECT_THAT(out[at + 2], MatchesRegex(deletePattern(loop)));
    EXPECT_GT(objectsOf(out[at]), 0);
    EXPECT_GT(objectsOf(out[at + 1]), 0);
  }
  EXPECT_EQ(out[8], "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");

  // The store saw: bucket creation, one listing, then per loop uploads 1..n, downloads among them
  // and deletes of exactly 1..n, each once.
  const auto journal = server_.journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].target, "/e2e-bucket");
  EXPECT_EQ(journal[1].method, "GET");
  EXPECT_THAT(journal[1].target, HasSubstr("versions"));
  size_t loop_start = 2;
  for (int loop = 1; loop <= 2; ++loop) {
    SCOPED_TRACE(loop);
    const int64_t uploaded = objectsOf(out[2 + 3 * (loop - 1)]);
    // This loop's requests end where an upload follows its deletes: the next loop has begun.
    size_t loop_end = journal.size();
    bool deleting = false;
    for (size_t i = loop_start; i < journal.size(); ++i) {
      if (journal[i].method == "DELETE") deleting = true;
      if (deleting && journal[i].method == "PUT") {
        loop_end = i;
        break;
      }
    }
    const auto puts = objectRequests("PUT", loop_start, loop_end);
    const auto deletes = objectRequests("DELETE", loop_start, loop_end);
    ASSERT_EQ(static_cast<int64_t>(puts.size()), uploaded);
    ASSERT_EQ(static_cast<int64_t>(deletes.size()), uploaded);
    int expected = 1;
    for (int n : puts) EXPECT_EQ(n, expected++);
    EXPECT_EQ(deletes, puts);
    for (int n : objectRequests("GET", loop_start, loop_end)) EXPECT_LE(n, uploaded);
    loop_start = loop_end;
  }
  EXPECT_TRUE(server_.versions("e2e-bucket").empty());

  // benchmark.log holds the parameter line and the six result lines, each stamped in UTC.
  const auto log = lines(fake::readFile(dir_.file("benchmark.log")));
  ASSERT_EQ(log.size(), 7u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_THAT(log[i], MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} "
                                     "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT: .*"));
    EXPECT_EQ(log[i].substr(31), out[i + 1]);
  }
}

// What the store itself answered to the object requests of one method: the successes as the
// tool must count them, and the rest as "CODE: COUNT" pairs (with "size: COUNT" last).
struct StoreTally {
  int64_t ok = 0;
  std::string failures;  // "" when none failed
  int64_t failed = 0;
};

StoreTally tally(const std::vector<fake::AnswerRecord>& answers, const std::string& method,
                 uint64_t object_size) {
  StoreTally t;
  std::map<int, int64_t> by_status;
  int64_t wrong_size = 0;
  for (const auto& a : answers) {
    if (a.method != method || a.target.find("/e2e-bucket/Object-") == std::string::npos) continue;
    if (a.status == 503) continue;  // repeated by the tool, not a final answer
    const bool ok = method == "PUT"   ? a.status == 200
                    : method == "GET" ? a.status == 200 && a.body_size == object_size
                                      : (a.status >= 200 && a.status < 300) || a.status == 404;
    if (ok) {
      ++t.ok;
    } else if (a.status == 200) {
      ++wrong_size;
    } else {
      ++by_status[a.status];
    }
  }
  for (const auto& [status, count] : by_status) {
    t.failures +=
        (t.failures.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
    t.failed += count;
  }
  if (wrong_size > 0) {
    t.failures +=
        (t.failures.empty() ? "" : ", ") + std::string("size: ") + std::to_string(wrong_size);
    t.failed += wrong_size;
  }
  return t;
}

TEST_F(BenchmarkE2E, FailedRequestsCountInNoFigureAndEndTheRunWithStatus3) {
  constexpr int kAll = 1 << 30;
  fake::Reply short_body = fake::Reply::status_only(200);
  short_body.body = "abc";
  struct Case {
    const char* name;
    std::vector<std::tuple<int, std::string, fake::Reply>> rules;  // count, method, reply
    std::vector<std::string> reports;  // texts that standard output must hold
  };
  const Case cases[] = {
      {"every PUT refused: quota",
       {{kAll, "PUT", fake::Reply::s3Error(403, "QuotaExceeded", "Quota exceeded.")}},
       {"\nUpload status 403 Forbidden: resp: {", "<Code>QuotaExceeded</Code>",
        "\nDownload status 404 Not Found: resp: {"}},
      {"some PUTs refused, a trailing slash",
       {{5, "PUT", fake::Reply::s3Error(405, "MethodNotAllowed", "Not allowed.")}},
       {"Upload status 405 Method Not Allowed: resp: {"}},
      {"GETs answered 500 and 404",
       {{3, "GET", fake::Reply::s3Error(500, "InternalError", "Oops.")},
        {4, "GET", fake::Reply::s3Error(404, "NoSuchKey", "No such key.")}},
       {"Download status 500 Internal Server Error: resp: {"}},
      {"GETs answered 200 with a short and an empty body",
       {{2, "GET", short_body}, {1, "GET", fake::Reply::status_only(200)}},
       {"\nDownload size mismatch: " + server_.url() + "/e2e-bucket/Object-",
        ": got 3 of 1024 bytes\n", ": got 0 of 1024 bytes\n"}},
      {"every DELETE refused",
       {{kAll, "DELETE", fake::Reply::s3Error(403, "AccessDenied", "No.")}},
       {"\nDelete status 403 Forbidden: resp: {", "<Code>AccessDenied</Code>"}},
      {"some DELETEs refused, 503 repeated first",
       {{2, "DELETE", fake::Reply::s3Error(503, "SlowDown", "Slow down.")},
        {3, "DELETE", fake::Reply::s3Error(405, "MethodNotAllowed", "No.")}},
       {"Delete status 405 Method Not Allowed: resp: {"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRules();
    server_.clearJournal();
    for (const auto& [count, method, reply] : c.rules) {
      // Object requests only: bucket preparation must go through.
      server_.replyNext(count, method, "/e2e-bucket/Object-", reply);
    }
    fake::TempDir dir;
    fake::ProcessOptions options;
    options.cwd = dir.path();
    const auto before = server_.answers().size();
    const auto result = fake::runProcess(KB_BINARY,
                                         {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b",
                                          "e2e-bucket", "-d", "1", "-t", "2", "-z", "1K"},
                                         options);
    const auto all = server_.answers();
    const std::vector<fake::AnswerRecord> answers(all.begin() + static_cast<long>(before),
                                                  all.end());
    EXPECT_EQ(result.exit_status, 3) << result.err;
    std::vector<std::string> loop_lines;
    for (const auto& line : lines(result.out)) {
      if (line.rfind("Loop ", 0) == 0) loop_lines.push_back(line);
    }
    const auto log = lines(fake::readFile(dir.file("benchmark.log")));
    ASSERT_EQ(log.size(), 1 + loop_lines.size());
    for (size_t i = 0; i < loop_lines.size(); ++i) EXPECT_EQ(log[i + 1].substr(31), loop_lines[i]);

    size_t at = 0;
    for (const char* method : {"PUT", "GET", "DELETE"}) {
      SCOPED_TRACE(method);
      const StoreTally t = tally(answers, method, 1024);
      ASSERT_LT(at, loop_lines.size());
      const std::string& line = loop_lines[at++];
      if (std::string(method) == "DELETE") {
        ASSERT_THAT(line, MatchesRegex(deletePattern(1)));
        // The rate counts the objects the store really removed.
        EXPECT_EQ(line.find(" 0.0 deletes/sec.") != std::string::npos, t.ok == 0) << line;
      } else {
        ASSERT_THAT(line, MatchesRegex(transferPattern(1, method)));
        EXPECT_EQ(objectsOf(line), t.ok);
        EXPECT_EQ(line.find("speed = 0B/sec, 0.0 operations/sec.") != std::string::npos, t.ok == 0)
            << line;
      }
      if (t.failed == 0) continue;
      ASSERT_LT(at, loop_lines.size());
      EXPECT_EQ(loop_lines[at++], "Loop 1: " + std::string(method) + " failed requests = " +
                                      std::to_string(t.failed) + " (" + t.failures + ")");
    }
    EXPECT_EQ(at, loop_lines.size());
    for (const std::string& report : c.reports) EXPECT_THAT(result.out, HasSubstr(report));
    EXPECT_THAT(result.out, HasSubstr("\nBenchmark completed. Slowdowns:  upload: 0  download: 0"));
  }
}

TEST_F(BenchmarkE2E, SlowdownsAddUpOverLoops) {
  server_.replyNext(2, "PUT", "/Object-", fake::Reply::s3Error(503, "SlowDown", "Slow down"));
  const auto result = run({"-d", "1", "-t", "1", "-l", "2", "-z", "100B"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Benchmark completed. Slowdowns:  upload: 2  download: 0  "
                                    "delete: 0\n"));
}

TEST_F(BenchmarkE2E, ZeroLoopsStillPrepareTheBucket) {
  server_.createBucket("e2e-bucket");
  server_.setCreateExistingFails(true);  // 409 BucketAlreadyOwnedByYou: a second run goes on
  server_.putObject("e2e-bucket", "left-over", "x");
  const auto result = run({"-l", "0"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");
  EXPECT_TRUE(server_.versions("e2e-bucket").empty());
  for (const auto& e : server_.journal()) EXPECT_EQ(e.target.find("/Object-"), std::string::npos);
}

// A log that reaches the file-size limit (as a full disk would) keeps its whole entries only, and
// the run completes after one warning.
TEST_F(BenchmarkE2E, LogPastTheFileSizeLimitKeepsWholeEntriesAndTheRunGoesOn) {
  const std::string earlier(480, '#');
  {
    FILE* f = std::fopen(dir_.file("benchmark.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((earlier + "\n").c_str(), f);
    std::fclose(f);
  }
  fake::ProcessOptions options;
  options.cwd = dir_.path();
  // One block of 512 bytes: the parameter entry starts inside it and does not fit.
  const std::string command = std::string("ulimit -f 1 && exec ") + KB_BINARY + " -a AK -s SK -u " +
                              server_.url() + " -b e2e-bucket -l 0";
  const auto result = fake::runProcess("/bin/sh", {"-c", command}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                       "WARNING: Unable to write to benchmark\\.log: File too "
                                       "large \\(.*\\)\n"));
  EXPECT_THAT(result.out, HasSubstr("Benchmark completed."));
  EXPECT_EQ(fake::readFile(dir_.file("benchmark.log")), earlier + "\n");
}

// A password in the endpoint: starred out of the running process's command line, masked in the
// parameter line and the log, absent from the fatal line that names an object, never sent.
TEST_F(BenchmarkE2E, EndpointPasswordIsNeverShownNorSent) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Bucket creation waits until the test has read the command line; every upload then fails.
  server_.addRule([released](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method == "PUT" && e.target == "/e2e-bucket") {
      released.wait_for(std::chrono::seconds(60));
    }
    return std::nullopt;
  });
  fake::Reply malformed;
  malformed.fault = fake::Reply::Fault::kMalformed;
  server_.replyNext(1000, "PUT", "/Object-", malformed);

  const std::string port = std::to_string(server_.port());
  const std::string endpoint = "http://kbuser:pa55-w0rd@127.0.0.1:" + port;
  fake::ProcessOptions options;
  options.cwd = dir_.path();
  options.timeout = std::chrono::seconds(90);
  // The shell's process id is the binary's after exec.
  const std::string command = std::string("echo $$ > pid && exec ") + KB_BINARY +
                              " -a AK -s SK -u " + endpoint + " -b e2e-bucket -d 1";
  fake::ProcessResult result;
  std::thread runner([&] { result = fake::runProcess("/bin/sh", {"-c", command}, options); });

  std::string cmdline;
  bool created = false;
  for (int i = 0; i < 3000 && !created; ++i) {
    for (const auto& e : server_.journal()) created = created || e.target == "/e2e-bucket";
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (created) {
    const std::string pid = fake::readFile(dir_.file("pid"));
    cmdline = fake::readFile("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  }
  release.set_value();
  runner.join();

  ASSERT_TRUE(created) << result.err;
  EXPECT_THAT(cmdline, HasSubstr(" -u http://kbuser:*********@127.0.0.1:" + port + " -b "));
  EXPECT_EQ(result.exit_status, 1);
  const std::string shown = "Parameters: url=http://kbuser:***@127.0.0.1:" + port + ", bucket=";
  EXPECT_THAT(result.out, HasSubstr(shown));
  EXPECT_THAT(fake::readFile(dir_.file("benchmark.log")), HasSubstr(shown));
  EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                       "FATAL: Error uploading object http://127\\.0\\.0\\.1:" +
                                       port + "/e2e-bucket/Object-1: .*\n"));
  for (const std::string& text : {cmdline, result.out, result.err}) {
    EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
  }
  for (const auto& e : server_.journal()) {
    EXPECT_EQ(e.target.find("kbuser"), std::string::npos) << e.target;
    for (const auto& [name, value] : e.headers) {
      EXPECT_EQ(value.find("kbuser"), std::string::npos) << name << ": " << value;
      EXPECT_EQ(value.find("Basic"), std::string::npos) << name << ": " << value;
    }
  }
}

TEST_F(BenchmarkE2E, ZeroDurationGivesTheZeroLines) {
  const auto result = run({"-d", "0", "-t", "2"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_THAT(out[2], MatchesRegex("Loop 1: PUT time 0\\.0 secs, objects = 0, speed = 0B/sec, "
                                   "0\\.0 operations/sec\\."));
  EXPECT_THAT(out[3], MatchesRegex("Loop 1: GET time 0\\.0 secs, objects = 0, speed = 0B/sec, "
                                   "0\\.0 operations/sec\\."));
  EXPECT_EQ(out[4], "Loop 1: DELETE time 0.0 secs, 0.0 deletes/sec.");
}

TEST_F(BenchmarkE2E, EndpointWithoutSchemeFailsTheFirstUpload) {
  // Bucket preparation takes a scheme-less endpoint as https, so it needs a TLS store it trusts;
  // the object requests use the text as typed and fail on the missing scheme.
  const auto certs = fake::makeTestCertificates(dir_.path());
  fake::ServerOptions tls;
  tls.tls = true;
  tls.cert_pem_file = certs.cert_pem_file;
  tls.key_pem_file = certs.key_pem_file;
  fake::FakeS3Server https_server(tls);
  const std::string endpoint = "127.0.0.1:" + std::to_string(https_server.port());
  fake::ProcessOptions options;
  options.cwd = dir_.path();
  options.env["SSL_CERT_FILE"] = certs.ca_pem_file;
  const auto result = fake::runProcess(
      KB_BINARY, {"-a", "AK", "-s", "SK", "-u", endpoint, "-b", "e2e-bucket", "-d", "1"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err,
              MatchesRegex(std::string(kFatalPrefix) + "FATAL: Error uploading object " + endpoint +
                           "/e2e-bucket/Object-1: unsupported protocol scheme \"\"\n"));
  EXPECT_TRUE(https_server.hasBucket("e2e-bucket"));
}

TEST_F(BenchmarkE2E, CommandLineErrorsAndHelp) {
  fake::ProcessOptions options;
  options.cwd = dir_.path();
  const auto help = fake::runProcess(KB_BINARY, {"-h"}, options);
  EXPECT_EQ(help.exit_status, 2);
  EXPECT_EQ(help.out, std::string(kBanner) + "\n");
  EXPECT_EQ(
      help.err,
      "Usage of myflag:\n"
      "  -a string\n    \tAccess key\n"
      "  -b string\n    \tBucket for testing (default \"korvane-benchmark-bucket\")\n"
      "  -d int\n    \tDuration of each test in seconds (default 60)\n"
      "  -l int\n    \tNumber of times to repeat test (default 1)\n"
      "  -s string\n    \tSecret key\n"
      "  -t int\n    \tNumber of threads to run (default 1)\n"
      "  -u string\n    \tURL for host with method prefix (default \"http://s3.amazonaws.com\")\n"
      "  -z string\n    \tSize of objects in bytes with postfix K, M, and G (default \"1M\")\n");

  const auto none = fake::runProcess(KB_BINARY, {}, options);
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.out, std::string(kBanner) + "\n");
  EXPECT_THAT(none.err,
              MatchesRegex(std::string(kFatalPrefix) + "Missing argument -a for access key\\.\n"));

  const auto bad = fake::runProcess(KB_BINARY, {"-t", "08"}, options);
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.err, MatchesRegex("invalid value \"08\" for flag -t: .*invalid syntax\nUsage of "
                                    "myflag:\n(.|\n)*"));
  EXPECT_TRUE(server_.journal().empty());
  EXPECT_NE(access(dir_.file("benchmark.log").c_str(), F_OK), 0);  // the log was never touched
}

TEST_F(BenchmarkE2E, LeftoverWordsAndUnsafeBucketNamesSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // regular expression for the whole of standard error
  };
  const Case cases[] = {
      {{"extra", "-b", "mine", "-d", "1", "-z", "4K"},
       2,
       "korvane-bench: unexpected argument \"extra\": all options come before any other word, "
       "and korvane-bench takes none\nUsage of myflag:\n(.|\n)*"},
      {{"-b", "a/b"},
       1,
       std::string(kFatalPrefix) + "FATAL: Invalid -b argument for bucket name "
                                   "\"a/b\": a bucket name may not contain .*\n"},
      {{"-b", "a b"}, 1, std::string(kFatalPrefix) + "FATAL: Invalid -b argument .*\n"},
      {{"-b", "a?versions"}, 1, std::string(kFatalPrefix) + "FATAL: Invalid -b argument .*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"-a", "AK", "-s", "SK", "-u", server_.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    const auto result = fake::runProcess(KB_BINARY, args, options);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_THAT(result.err, MatchesRegex(c.err));
    EXPECT_EQ(result.out, std::string(kBanner) + "\n");
  }
  EXPECT_TRUE(server_.journal().empty());
  EXPECT_NE(access(dir_.file("benchmark.log").c_str(), F_OK), 0);
}

// Waits (in bounded time) until the store has seen `count` requests matching method and target.
bool awaitRequests(const fake::FakeS3Server& server, const std::string& method,
                   const std::string& target_part, size_t count) {
  for (int i = 0; i < 3000; ++i) {
    size_t seen = 0;
    for (const auto& e : server.journal()) {
      if (e.method == method && e.target.find(target_part) != std::string::npos) ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(BenchmarkE2E, ASignalEndsThePhaseAndTheRunDeletesWhatItUploaded) {
  const std::string notice =
      ": ending the PUT phase of loop 1 now, then deleting this loop's objects; a second signal "
      "exits at once\n";
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    server_.clearJournal();
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    bool sent = false;
    options.while_running = [&](int pid) {
      sent = awaitRequests(server_, "PUT", "/Object-", 5) && ::kill(pid, signal_number) == 0;
    };
    // The phase would last a minute; the signal ends it.
    const auto result = fake::runProcess(KB_BINARY,
                                         {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b",
                                          "e2e-bucket", "-d", "60", "-t", "2", "-z", "1K"},
                                         options);
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exit_status, 128 + signal_number);
    EXPECT_EQ(result.err, std::string("korvane-bench: ") +
                              (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + notice);
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 5u) << result.out;
    EXPECT_THAT(out[2], MatchesRegex(transferPattern(1, "PUT")));
    EXPECT_THAT(out[3], MatchesRegex(deletePattern(1)));
    EXPECT_EQ(out[4], "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");
    const auto journal = server_.journal();
    const auto puts = objectRequests("PUT", 0, journal.size());
    EXPECT_EQ(static_cast<int64_t>(puts.size()), objectsOf(out[2]));
    EXPECT_EQ(objectRequests("DELETE", 0, journal.size()), puts);
    EXPECT_TRUE(objectRequests("GET", 0, journal.size()).empty());
    EXPECT_TRUE(server_.versions("e2e-bucket").empty());
  }
}

TEST_F(BenchmarkE2E, ASecondSignalOrOneDuringPreparationExitsAtOnce) {
  // Deletions and bucket creation answered slowly, so that the signals land in them.
  fake::Reply slow = fake::Reply::status_only(204);
  slow.delay = std::chrono::milliseconds(500);
  server_.replyNext(1 << 30, "DELETE", "/Object-", slow);
  fake::Reply slow_create = fake::Reply::status_only(200);
  slow_create.delay = std::chrono::milliseconds(2000);
  fake::FakeS3Server slow_store;
  slow_store.replyNext(1, "PUT", "/e2e-bucket", slow_create);

  fake::ProcessOptions options;
  options.cwd = dir_.path();
  bool sent = false;
  options.while_running = [&](int pid) {
    sent = awaitRequests(server_, "PUT", "/Object-", 5) && ::kill(pid, SIGINT) == 0 &&
           awaitRequests(server_, "DELETE", "/Object-", 1) && ::kill(pid, SIGINT) == 0;
  };
  auto result = fake::runProcess(KB_BINARY,
                                 {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b", "e2e-bucket",
                                  "-d", "60", "-t", "2", "-z", "1K"},
                                 options);
  ASSERT_TRUE(sent);
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_THAT(result.err, MatchesRegex("korvane-bench: SIGINT: ending the PUT phase .*\n"
                                       "korvane-bench: SIGINT again: exiting at once; objects of "
                                       "this loop may be left in the bucket\n"));
  auto out = lines(result.out);
  ASSERT_EQ(out.size(), 3u) << result.out;
  EXPECT_THAT(out[2], MatchesRegex(transferPattern(1, "PUT")));

  options.while_running = [&](int pid) {
    sent = awaitRequests(slow_store, "PUT", "/e2e-bucket", 1) && ::kill(pid, SIGINT) == 0;
  };
  result = fake::runProcess(
      KB_BINARY, {"-a", "AK", "-s", "SK", "-u", slow_store.url(), "-b", "e2e-bucket", "-d", "1"},
      options);
  ASSERT_TRUE(sent);
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_EQ(result.err, "korvane-bench: SIGINT during bucket preparation: exiting at once\n");
  EXPECT_EQ(lines(result.out).size(), 2u) << result.out;
  for (const auto& e : slow_store.journal())
    EXPECT_EQ(e.target.find("/Object-"), std::string::npos);
}

// A pseudo-terminal for the child's standard error: what the tool draws there, read as it comes.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int slave() const { return slave_; }
  // Closes this process's copy of the far end and reads until the child has closed its copy too
  // (the read then fails with EIO), for at most a minute.
  std::string readUntilClosed() {
    ::close(slave_);
    slave_ = -1;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(BenchmarkE2E, ProgressIsDrawnOnATerminalOnlyAndLeavesStandardOutputAlone) {
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    options.stderr_fd = terminal.slave();
    if (!wanted) options.env["KORVANE_BENCH_PROGRESS"] = "0";
    std::string drawn;
    options.while_running = [&](int) { drawn = terminal.readUntilClosed(); };
    const auto result = fake::runProcess(KB_BINARY,
                                         {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b",
                                          "e2e-bucket", "-d", "2", "-t", "2", "-z", "1K"},
                                         options);
    ASSERT_EQ(result.exit_status, 0) << drawn;
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 6u) << result.out;
    EXPECT_THAT(out[2], MatchesRegex(transferPattern(1, "PUT")));
    EXPECT_THAT(out[3], MatchesRegex(transferPattern(1, "GET")));
    EXPECT_THAT(out[4], MatchesRegex(deletePattern(1)));
    EXPECT_EQ(out[5], "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");
    if (wanted) {
      EXPECT_THAT(drawn, MatchesRegex("\r(.|\r|\n)*Loop 1 PUT [0-9]+s of 2s: [0-9]+ objects, "
                                      "[0-9]+\\.[0-9]/sec now, slowdowns 0, failed 0"
                                      "\x1b\\[K(.|\r|\n)*"));
      // Every line drawn is erased again before the run ends.
      EXPECT_THAT(drawn, ::testing::EndsWith("\r\x1b[K"));
    } else {
      EXPECT_EQ(drawn, "");
    }
  }
}

TEST_F(BenchmarkE2E, WrongStoreAnswersEndTheRunWithTheBucketMessage) {
  server_.replyNext(4, "PUT", "/e2e-bucket",
                    fake::Reply::s3Error(403, "InvalidAccessKeyId", "The key does not exist."));
  const auto result = run({"-d", "1"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err,
              MatchesRegex(std::string(kFatalPrefix) +
                           "FATAL: Unable to create bucket e2e-bucket \\(is your access and secret "
                           "correct\\?\\): InvalidAccessKeyId: The key does not exist\\.\n\tstatus "
                           "code: 403, request id: .*, host id: .*\n"));
  // 403 is not retried, and nothing else was asked.
  EXPECT_EQ(server_.journal().size(), 1u);
}

TEST_F(BenchmarkE2E, WorkersBeyondTheMachinesLimitEndTheRunWithTheReason) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot lay out its memory under a stack limit this large";
#endif
  // Thread stacks take the size of the stack limit: at 4 TiB each, no machine has room for the
  // first one (or, where address space is handed out freely, for more than a few dozen), and
  // a stack that is refused is refused before its worker could send or allocate anything.
  fake::ProcessOptions options;
  options.cwd = dir_.path();
  const std::string command = std::string("ulimit -s 4294967296 && exec ") + KB_BINARY +
                              " -a AK -s SK -u " + server_.url() + " -b e2e-bucket -d 1 -t 5000";
  const auto result = fake::runProcess("/bin/sh", {"-c", command}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                       "FATAL: Unable to start worker [0-9]+ of 5000: .+\n"));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Loop 1")));
}

}  // namespace
