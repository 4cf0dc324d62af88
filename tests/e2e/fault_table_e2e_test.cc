// Hostile answers and routine network events, through the real binary against the fake store's
// fault modes: each row ends with its fatal line and status 1, or completes with the figures the
// store's own answers give, within a time limit (and for gzip bombs a 2 GiB address-space limit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_s3_server.h"
#include "support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The rows supply the rest of the pattern, starting with "FATAL: ", so this ends in the single
// blank after the time. It is joined to a row's fatal text and must match the whole of standard
// error, not a part of it.
constexpr const char* kFatalPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// 2^30, far more answers than a run of this test asks for, so a reply scripted this many times
// lasts to the end of the run. It still fits an int.
constexpr int kAll = 1 << 30;
// The cast comes before the shift because 4 << 30 does not fit a 32-bit int. The value is
// 4294967296, the number the "gzip bomb as a 200 GET" row expects in the output.
constexpr uint64_t kBombSize = uint64_t{4} << 30;  // inflated; about 4 MiB on the wire

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is asked in an #if of its own: a preprocessor that lacks it would fail to parse
// the call, even behind a defined() test on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The newline is dropped from each entry, a last line without one still counts, and empty text
// gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The figures a run must print, taken from what the store itself answered to object requests.
struct Expected {
  int64_t puts = 0;
  int64_t gets = 0;
  // The stored value leads with the total, as in "3 (403: 2, size: 1)". A method without failures
  // has no entry, so an empty map means the run should exit with 0.
  std::map<std::string, std::string> failures;  // method -> "CODE: COUNT, ..." when any failed
  std::map<std::string, int64_t> slowdowns;     // method -> 503s sent
};

Expected fromAnswers(const std::vector<fake::AnswerRecord>& answers, uint64_t object_size) {
  Expected e;
  std::map<std::string, std::map<std::string, int64_t>> failed;  // method -> reason -> count
  for (const auto& a : answers) {
    // Bucket and listing requests are not part of the printed figures, so only targets naming an
    // object are counted.
    if (a.target.find("/e2e-bucket/Object-") == std::string::npos) continue;
    // A 503 is kept apart from failures: it shows up in the slowdown totals and leaves the
    // expected exit status at 0.
    if (a.status == 503) {
      ++e.slowdowns[a.method];
      continue;
    }
    if (a.method == "PUT" && a.status == 200) {
      ++e.puts;
    } else if (a.method == "GET" && a.status == 200 && a.body_size == object_size) {
      // A GET answered 200 with any other body size falls through to the last branch and is
      // counted there as "size". A DELETE that succeeds, or finds nothing (404), is neither
      // counted nor failed.
      ++e.gets;
    } else if (a.method == "DELETE" && ((a.status >= 200 && a.status < 300) || a.status == 404)) {
    } else {
      // Sizes come last: "size" sorts after every status code.
      ++failed[a.method][a.status == 200 ? "size" : std::to_string(a.status)];
    }
  }
  for (const auto& [method, reasons] : failed) {
    int64_t total = 0;
    std::string text;
    // The map yields reasons in string order, which fixes the order of the text: two 403s and one
    // wrong size always give "403: 2, size: 1".
    for (const auto& [reason, count] : reasons) {
      text += (text.empty() ? "" : ", ") + reason + ": " + std::to_string(count);
      total += count;
    }
    e.failures[method] = std::to_string(total) + " (" + text + ")";
  }
  return e;
}

int64_t objectsOf(const std::string& line) {
  std::smatch m;
  static const std::regex objects("objects = ([0-9]+)");
  // -1 stands for a line without an object count. No expected count is negative, so the comparison
  // in the test then fails instead of passing by chance.
  return std::regex_search(line, m, objects) ? std::stoll(m[1]) : -1;
}

struct Row {
  Row(std::string name_, std::vector<int> workers_, std::function<void(fake::FakeS3Server&)> setup_,
      std::string fatal_ = "")
      : name(std::move(name_)),
        workers(std::move(workers_)),
        setup(std::move(setup_)),
        fatal(std::move(fatal_)) {}

  std::string name;
  // Each worker count is a separate run, with its own store, directory and process.
  std::vector<int> workers;
  // Scripts the store's faults; the store is fresh for every run.
  std::function<void(fake::FakeS3Server&)> setup;
  // Empty: the run completes, with exit status 3 when the store refused any request and 0
  // otherwise. Else a regular expression for the fatal message after the time stamp (exit 1).
  std::string fatal;
  std::vector<std::string> reports;  // texts standard output must hold
  // The test turns this text into bytes itself and knows only "20B" and "1K". A row with another
  // size needs that mapping extended, or its GETs are all expected to fail.
  std::string size = "1K";
  bool hooked = false;        // runs korvane-bench-hooked with a 400 ms stall window
  bool memory_limit = false;  // under a 2 GiB address-space limit (not under sanitizers)
  bool must_hang_up = false;  // the store's connection faults must have fired
};

// A reply for every object request of method whose target matches, shaped by shape.
void everyObject(fake::FakeS3Server& server, const std::string& method, fake::Reply reply,
                 int count = kAll) {
  server.replyNext(count, method, "/e2e-bucket/Object-", std::move(reply));
}

fake::Reply ok(std::string body = "") {
  fake::Reply reply = fake::Reply::status_only(200);
  reply.body = std::move(body);
  return reply;
}

fake::Reply withFault(fake::Reply::Fault fault, std::string body = "") {
  fake::Reply reply = ok(std::move(body));
  reply.fault = fault;
  return reply;
}

// Answers are delayed 0 to 30 ms by turns, so 32 workers end a phase at scattered times and the
// connections of those done first lie idle in the pool for a while.
void scatterAnswers(fake::FakeS3Server& server) {
  // The counter is shared through a pointer because the rule may be copied and its call operator
  // is const; copies must go on counting together.
  auto turn = std::make_shared<int>(0);
  server.addRule([turn](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != "PUT" || e.target.find("/Object-") == std::string::npos) return std::nullopt;
    fake::Reply reply = ok();
    // 7 and 31 have no common factor, so 31 answers in a row take every delay from 0 to 30 ms
    // once: 7, 14, 21, 28, then 35 % 31 = 4, and so on.
    reply.delay = std::chrono::milliseconds((++*turn * 7) % 31);
    return reply;
  });
}

std::vector<Row> rows() {
  std::vector<Row> r;
  const std::string object = "http://127\\.0\\.0\\.1:[0-9]+/e2e-bucket/Object-[0-9]+";
  const std::string where = "127\\.0\\.0\\.1:[0-9]+";
  // As long as the default "1K" object, so a GET answered with it counts as complete. The rows
  // capture it by value because their setups run after this function has returned.
  const std::string kilobyte(1024, 'k');

  for (const bool reset : {false, true}) {
    const std::string how = reset ? "reset" : "close";
    for (const int after : {1, 3}) {
      r.push_back({how + " after " + std::to_string(after) + " answers",
                   {1, 32},
                   [reset, after](fake::FakeS3Server& s) {
                     s.setConnectionFaults({.close_after_answers = after, .reset = reset});
                   }});
      // Without this the row would also pass if the store never hung up on a connection.
      r.back().must_hang_up = true;
    }
    // Needs many workers: the scattered answers reach 30 ms, so connections whose workers finish
    // early can sit idle beyond the 5 ms limit.
    r.push_back({how + " after 5 ms idle", {32}, [reset](fake::FakeS3Server& s) {
                   scatterAnswers(s);
                   s.setConnectionFaults(
                       {.idle_close = std::chrono::milliseconds(5), .reset = reset});
                 }});
    r.back().must_hang_up = true;
  }

  r.push_back({"close mid-head",
               {1, 32},
               [](fake::FakeS3Server& s) {
                 everyObject(s, "PUT", withFault(fake::Reply::Fault::kCloseMidHead));
               },
               "FATAL: Error uploading object " + object + ": connection to " + where +
                   " closed before the answer was complete"});
  r.push_back({"close mid-body",
               {1, 32},
               [kilobyte](fake::FakeS3Server& s) {
                 everyObject(s, "GET", withFault(fake::Reply::Fault::kCloseMidBody, kilobyte));
               },
               "FATAL: Error downloading object " + object + ": connection to " + where +
                   " closed before the answer was complete"});
  r.push_back({"close without an answer, also on the fresh connection",
               {1, 32},
               [](fake::FakeS3Server& s) {
                 // The reply is scripted for every DELETE, so a repeat on a new connection meets
                 // the same end and the run has to give up.
                 everyObject(s, "DELETE", withFault(fake::Reply::Fault::kCloseWithoutAnswer));
               },
               "FATAL: Error deleting object " + object + ": connection to " + where +
                   " closed without an answer"});
  r.push_back(
      {"garbage status line",
       {1, 32},
       [](fake::FakeS3Server& s) {
         everyObject(s, "PUT", withFault(fake::Reply::Fault::kMalformed));
       },
       "FATAL: Error uploading object " + object + ": malformed HTTP answer from " + where + ".*"});
  r.push_back({"two different Content-Length values",
               {1},
               [kilobyte](fake::FakeS3Server& s) {
                 fake::Reply reply = ok(kilobyte);
                 // The body really has 1024 bytes, so the first value is right; the answer must be
                 // refused all the same because the two disagree.
                 reply.headers = {{"Content-Length", "1024"}, {"Content-Length", "1025"}};
                 everyObject(s, "GET", reply);
               },
               "FATAL: Error downloading object " + object + ": malformed HTTP answer from " +
                   where + ".*"});
  r.push_back(
      {"Content-Length 2^63",
       {1},
       [](fake::FakeS3Server& s) {
         fake::Reply reply = ok();
         // One more than the largest signed 64-bit value, 9223372036854775807.
         reply.headers = {{"Content-Length", "9223372036854775808"}};
         everyObject(s, "PUT", reply);
       },
       "FATAL: Error uploading object " + object + ": malformed HTTP answer from " + where + ".*"});

  r.push_back({"a 1 MiB header line", {1}, [](fake::FakeS3Server& s) {
                 fake::Reply reply = ok();
                 // This row has no fatal text: a header line of this length must be accepted and
                 // the run must complete.
                 reply.headers = {{"x-amz-meta-big", std::string(1 << 20, 'h')}};
                 everyObject(s, "PUT", reply);
               }});
  r.push_back({"10,000 headers", {1, 32}, [](fake::FakeS3Server& s) {
                 fake::Reply reply = ok();
                 for (int i = 0; i < 10000; ++i) {
                   reply.headers.emplace_back("x-amz-meta-" + std::to_string(i), "v");
                 }
                 // Only the first 200 PUTs get the 10,000 headers; the count is not left at its
                 // default here.
                 everyObject(s, "PUT", reply, 200);
               }});
  r.push_back({"HTTP/1.0 answers ended by close", {1, 32}, [kilobyte](fake::FakeS3Server& s) {
                 fake::Reply reply = ok(kilobyte);
                 // Only the close marks the end of this body, and the GET must still count as
                 // complete, with all 1024 bytes.
                 reply.http10_until_close = true;
                 everyObject(s, "GET", reply);
                 fake::Reply put = ok();
                 put.http10_until_close = true;
                 everyObject(s, "PUT", put);
               }});
  r.push_back({"100 Continue before every answer", {1, 32}, [](fake::FakeS3Server& s) {
                 fake::Reply reply = ok();
                 reply.continue_first = true;
                 everyObject(s, "PUT", reply);
                 // 204 lies in the 200 to 299 range that counts as a successful DELETE.
                 fake::Reply gone = fake::Reply::status_only(204);
                 gone.continue_first = true;
                 everyObject(s, "DELETE", gone);
               }});
  r.push_back({"503 storms, then success", {1, 32}, [](fake::FakeS3Server& s) {
                 const fake::Reply slow = fake::Reply::s3Error(503, "SlowDown", "Slow down.");
                 // If the run makes enough requests to use up each script, the last line must read
                 // upload 300, download 200 and delete 100, with exit status 0.
                 everyObject(s, "PUT", slow, 300);
                 everyObject(s, "GET", slow, 200);
                 everyObject(s, "DELETE", slow, 100);
               }});
  // A body that moves slowly but steadily completes; the stall window ends one that moves
  // fewer than 1024 bytes in it.
  {
    Row drip{"a drip of 20 bytes at one per 40 ms", {1, 32}, [](fake::FakeS3Server& s) {
               fake::Reply reply = ok(std::string(20, 'd'));
               // 20 bytes at 40 ms each make an answer last about 0.8 s, for the first 40 GETs
               // only.
               reply.drip = std::chrono::milliseconds(40);
               everyObject(s, "GET", reply, 40);
             }};
    // Must agree with the 20-byte body above, or those GETs would count as wrong in size.
    drip.size = "20B";
    r.push_back(drip);
    Row stall{"a drip of one byte per 100 ms, 400 ms stall window",
              {1, 32},
              [kilobyte](fake::FakeS3Server& s) {
                fake::Reply reply = ok(kilobyte);
                // About 4 bytes move in a 400 ms window, far below 1024. The whole body would need
                // over 100 s, longer than the 90 s a run may take.
                reply.drip = std::chrono::milliseconds(100);
                everyObject(s, "GET", reply);
              },
              "FATAL: Error downloading object " + object + ": the exchange with " + where +
                  " stalled: fewer than 1024 bytes moved in 400 ms"};
    stall.hooked = true;
    r.push_back(stall);
  }

  // Gzip bombs: 4 MiB that inflate to 4 GiB.
  {
    Row get403{"gzip bomb as a 403 to a GET", {1}, [](fake::FakeS3Server& s) {
                 // Just one GET is refused, so the run goes on to its end and must report "1 (403:
                 // 1)" for GET and exit with 3.
                 everyObject(s, "GET", fake::Reply::gzipBomb(403, kBombSize), 1);
               }};
    // The leading newline ties the text to the start of an output line.
    get403.reports = {"\nDownload status 403 Forbidden: resp: {"};
    // The limit is half of the inflated size, so a tool that kept the whole decoded body in memory
    // could not finish.
    get403.memory_limit = true;
    r.push_back(get403);
    Row put403{"gzip bomb as a 403 to a PUT", {1}, [](fake::FakeS3Server& s) {
                 everyObject(s, "PUT", fake::Reply::gzipBomb(403, kBombSize), 1);
               }};
    put403.reports = {"\nUpload status 403 Forbidden: resp: {"};
    put403.memory_limit = true;
    r.push_back(put403);
    Row get200{"gzip bomb as a 200 GET", {1}, [](fake::FakeS3Server& s) {
                 everyObject(s, "GET", fake::Reply::gzipBomb(200, kBombSize), 1);
               }};
    // The size reported is that of the decoded body, not of the 4 MiB sent. The answer is a 200,
    // so it is expected under "size" in the failed requests.
    get200.reports = {": got 4294967296 of 1024 bytes\n"};
    get200.memory_limit = true;
    r.push_back(get200);
    Row listing{"gzip bomb as the 200 of the version listing",
                {1},
                [](fake::FakeS3Server& s) {
                  // Scripted for every listing, so asking again brings the same oversized answer.
                  // 67108864 bytes in the message below are 64 MiB.
                  s.replyNext(kAll, "GET", "versions", fake::Reply::gzipBomb(200, kBombSize));
                },
                "FATAL: Unable to delete objects from bucket: .*answer body from " + where +
                    " larger than 67108864 bytes once decoded.*"};
    listing.memory_limit = true;
    r.push_back(listing);
  }
  return r;
}

class FaultTableE2E : public ::testing::TestWithParam<Row> {};

// Each run scripts the store, starts the tool and waits for it to end. A fatal row is then judged
// by its error line alone; any other row has its expected figures computed from the answers the
// store recorded and compared with the printed ones.
TEST_P(FaultTableE2E, EndsWithItsFatalLineOrExactCounts) {
  const Row& row = GetParam();
  if (row.memory_limit && kSanitized) {
    GTEST_SKIP() << "sanitizers reserve terabytes of address space: no 2 GiB limit is possible";
  }
  for (const int workers : row.workers) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    fake::FakeS3Server server;
    server.setKeptBodyLimit(0);
    // The faults must be in place before the tool starts, since its first request may already be
    // meant to meet one.
    row.setup(server);
    fake::TempDir dir;
    fake::ProcessOptions options;
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(90);
    if (row.hooked) options.env["KB_TEST_STALL_WINDOW_MS"] = "400";
    const std::string binary = row.hooked ? KB_HOOKED_BINARY : KB_BINARY;
    std::vector<std::string> args = {"-a", "AK",         "-s", "SK", "-u", server.url(),
                                     "-b", "e2e-bucket", "-d", "1",  "-t", std::to_string(workers),
                                     "-z", row.size};
    fake::ProcessResult result;
    if (row.memory_limit) {
      // ulimit -v counts in KiB: 2097152 KiB are 2 GiB. The && keeps the tool from running without
      // the limit, and exec puts it in the shell's place, so the exit status is the tool's own.
      std::string command = "ulimit -v 2097152 && exec " + binary;
      // The shell splits this string again and nothing is quoted, so arguments must stay free of
      // blanks and shell characters.
      for (const auto& arg : args) command += " " + arg;
      result = fake::runProcess("/bin/sh", {"-c", command}, options);
    } else {
      result = fake::runProcess(binary, args, options);
    }
    ASSERT_FALSE(result.timed_out) << result.out << result.err;

    if (!row.fatal.empty()) {
      EXPECT_EQ(result.exit_status, 1) << result.err;
      // One fatal line, however many workers failed at once.
      EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) + row.fatal + "\n"));
      EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Benchmark completed")));
      // A run cut short has no totals to compare, so the checks below are for completed runs only.
      continue;
    }

    const uint64_t object_size = row.size == "20B" ? 20 : 1024;
    // Read only after the process has ended, when no more answers can be added.
    const Expected e = fromAnswers(server.answers(), object_size);
    EXPECT_EQ(result.exit_status, e.failures.empty() ? 0 : 3) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> loop_lines;
    for (const auto& line : lines(result.out)) {
      if (line.rfind("Loop 1: ", 0) == 0) loop_lines.push_back(line);
    }
    // Walks the loop lines in printed order: one time line per method, followed by a failure line
    // only where failures are expected. Ending exactly at the last line proves that nothing extra
    // was printed.
    size_t at = 0;
    for (const std::string method : {"PUT", "GET", "DELETE"}) {
      SCOPED_TRACE(method);
      // Stops the test before the index below could run past the end when a line is missing.
      ASSERT_LT(at, loop_lines.size()) << result.out;
      const std::string& line = loop_lines[at++];
      EXPECT_THAT(line, ::testing::StartsWith("Loop 1: " + method + " time "));
      if (method == "PUT") {
        EXPECT_EQ(objectsOf(line), e.puts);
      } else if (method == "GET") {
        EXPECT_EQ(objectsOf(line), e.gets);
      }
      const auto failed = e.failures.find(method);
      if (failed == e.failures.end()) continue;
      ASSERT_LT(at, loop_lines.size()) << result.out;
      // For the bomb sent as a 200 GET this is "Loop 1: GET failed requests = 1 (size: 1)".
      EXPECT_EQ(loop_lines[at++], "Loop 1: " + method + " failed requests = " + failed->second);
    }
    EXPECT_EQ(at, loop_lines.size()) << result.out;
    EXPECT_GT(server.answers().size(), 2u);  // object requests were answered
    // A method that met no 503 has no map entry and is printed as 0.
    auto slowdowns = [&](const char* method) {
      const auto it = e.slowdowns.find(method);
      return std::to_string(it == e.slowdowns.end() ? 0 : it->second);
    };
    EXPECT_THAT(result.out, HasSubstr("\nBenchmark completed. Slowdowns:  upload: " +
                                      slowdowns("PUT") + "  download: " + slowdowns("GET") +
                                      "  delete: " + slowdowns("DELETE") + "\n"));
    for (const std::string& report : row.reports) EXPECT_THAT(result.out, HasSubstr(report));
    // Every object the run uploaded was deleted again.
    EXPECT_TRUE(server.versions("e2e-bucket").empty());
    if (row.must_hang_up) {
      EXPECT_GT(server.hangUps(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableE2E, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           std::string name;
                           for (char c : param.param.name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "HTTP/1.0 answers" becomes "HTTP_1_0_answers". Row names must still
                             // differ after this change. The cast is needed because isalnum is
                             // undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
