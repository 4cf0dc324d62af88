// The results file of a real run against the fake S3 server: its records against the printed
// lines and against what the store itself answered, measured latencies, and the runs that end
// early (a file that cannot be opened, a fatal error, a signal).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_s3_server.h"
#include "support/process.h"

namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The tests run the benchmark binary as a child process against a fake S3 server and compare up to
// three accounts of one run: its printed output, its results file of one JSON object per line, and
// what the server received or answered. The fixture's run() sets the command line and environment,
// records() turns the file into JSON values, and linePattern() and answersByPhase() recast one
// account so that it can be matched with another. Records are addressed by position: the run
// record first, then the phase records in order, then the end record. The last test starts its
// processes itself because it has to act while they run.
constexpr const char* kBanner = "Korvane benchmark program v2.0\n";
// The date, the time and one space that start a fatal line. MatchesRegex must match the whole
// text, so the tests join this with the full rest of the message, line feed included.
constexpr const char* kFatalPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// std::getline drops the line feeds, and a closing line feed adds no empty element: "a\nb\n" gives
// two lines, an empty text none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every record of a results file; a line that is no JSON object fails the test.
std::vector<Json> records(const std::string& path) {
  std::vector<Json> out;
  const std::string text = fake::readFile(path);
  // A record cut off in the middle of a write shows here as a last line without its line feed. An
  // empty file passes, so callers check the number of records themselves.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  for (const std::string& line : lines(text)) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which is no object.
    // The check below then fails and shows the line, and the value is still added so that
    // positions keep matching line numbers.
    Json record = Json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << line;
    out.push_back(std::move(record));
  }
  return out;
}

// Rounds to one decimal, so 12.34 gives "12.3". An overlong number would be cut to the buffer, not
// written past it.
std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The phase's result line as its record's figures print: time, objects and rate to one decimal.
std::string linePattern(const Json& phase) {
  const std::string loop = std::to_string(phase["loop"].get<int>());
  const std::string time = oneDecimal(phase["seconds"].get<double>());
  const std::string rate = oneDecimal(phase["ops_per_sec"].get<double>());
  // A DELETE line is given in full with its rate. The other phases stop before the speed figure,
  // which the caller's substring match leaves unchecked: loop 1, PUT, 1.04 seconds and 57 objects
  // give "Loop 1: PUT time 1.0 secs, objects = 57, speed = ".
  if (phase["phase"] == "DELETE") {
    return "Loop " + loop + ": DELETE time " + time + " secs, " + rate + " deletes/sec.";
  }
  return "Loop " + loop + ": " + phase["phase"].get<std::string>() + " time " + time +
         " secs, objects = " + std::to_string(phase["objects"].get<int64_t>()) + ", speed = ";
}

// The store's answers to object requests, cut where the method changes: one group per phase.
std::vector<std::map<std::string, int64_t>> answersByPhase(const fake::FakeS3Server& server) {
  std::vector<std::map<std::string, int64_t>> groups;
  std::string method;
  for (const fake::AnswerRecord& a : server.answers()) {
    // Requests for anything but objects are passed over without ending the current group.
    if (a.target.find("/Object-") == std::string::npos) continue;
    // The method starts out empty, so the first object request opens a group and back() below has
    // an element. Two phases of the same method in a row would merge, but PUT, GET and DELETE take
    // turns here.
    if (a.method != method) groups.emplace_back();
    method = a.method;
    // The status is kept as text because the keys of the record's "statuses" object are text too,
    // which lets the two maps be compared directly.
    groups.back()[std::to_string(a.status)] += 1;
  }
  return groups;
}

class ResultsE2E : public ::testing::Test {
 protected:
  // These are the same keys that run() and the last test pass with -a and -s, so a change must be
  // made in all three places.
  ResultsE2E() { server_.requireSignatures("AK", "SK"); }

  fake::ProcessResult run(std::vector<std::string> extra, std::optional<std::string> results,
                          const std::string& cwd) {
    std::vector<std::string> args = {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b", "rec"};
    args.insert(args.end(), extra.begin(), extra.end());
    fake::ProcessOptions options;
    options.cwd = cwd;
    // std::nullopt stands for a run without the variable; the test that expects no results file
    // passes it.
    options.env["KORVANE_BENCH_RESULTS"] = results;
    options.env["KORVANE_BENCH_CLIENT"] = "client-7";
    return fake::runProcess(KB_BINARY, args, options);
  }

  // GoogleTest builds a new fixture for each test, so rules, answers and files do not carry over
  // from one test to the next. Several runs inside one test do share them.
  fake::FakeS3Server server_;
  fake::TempDir dir_;
};

TEST_F(ResultsE2E, RecordsHoldThePrintedFiguresAndTheStoresAnswers) {
  server_.replyNext(2, "PUT", "/rec/Object-", fake::Reply::s3Error(503, "SlowDown", "Slow down."));
  server_.replyNext(3, "GET", "/rec/Object-", fake::Reply::s3Error(403, "AccessDenied", "No."));
  const std::string path = dir_.file("results.jsonl");
  const auto result = run({"-d", "1", "-t", "3", "-l", "2", "-z", "1K"}, path, dir_.path());
  // The run goes through both loops and still exits with 3. The end record checked last must say
  // the same: completed is true and the exit status is 3.
  ASSERT_EQ(result.exit_status, 3) << result.err;
  std::vector<std::string> result_lines;
  for (const std::string& line : lines(result.out)) {
    // Lines about failed requests also begin with "Loop ". Leaving them out keeps one line per
    // phase, so that result_lines[i] belongs to the record all[1 + i].
    if (line.rfind("Loop ", 0) == 0 && line.find("failed requests") == std::string::npos)
      result_lines.push_back(line);
  }
  ASSERT_EQ(result_lines.size(), 6u) << result.out;

  const std::vector<Json> all = records(path);
  // One run record, two loops of three phases, and one end record.
  ASSERT_EQ(all.size(), 8u);
  const Json& run_record = all[0];
  EXPECT_EQ(run_record["type"], "run");
  EXPECT_EQ(run_record["format"], 1);
  EXPECT_EQ(run_record["client"], "client-7");
  EXPECT_THAT(run_record["run_id"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  // The whole object is compared, so a parameter too many fails as well as a missing one, and the
  // keys given with -a and -s must not appear. The argument 1K has to arrive as the number 1024.
  EXPECT_EQ(run_record["params"],
            Json::parse(R"({"url":")" + server_.url() +
                        R"(","bucket":"rec","duration":1,"threads":3,"loops":2,)"
                        R"("object_size":1024})"));

  const auto store = answersByPhase(server_);
  // The groups line up with the phase records only if each phase sent at least one object request.
  // The loop below indexes by that, so the test stops here otherwise.
  ASSERT_EQ(store.size(), 6u);
  const char* phases[] = {"PUT", "GET", "DELETE"};
  for (size_t i = 0; i < 6; ++i) {
    const Json& p = all[1 + i];
    SCOPED_TRACE(p.dump());
    ASSERT_EQ(p["type"], "phase");
    EXPECT_EQ(p["run_id"], run_record["run_id"]);
    // Integer division gives the loop and the remainder the phase: i = 4 is loop 2 and GET, held
    // in all[5].
    EXPECT_EQ(p["loop"], 1 + i / 3);
    EXPECT_EQ(p["phase"], phases[i % 3]);
    EXPECT_THAT(result_lines[i], HasSubstr(linePattern(p)));
    const auto objects = p["objects"].get<int64_t>();
    const auto seconds = p["seconds"].get<double>();
    // The comparison is exact on purpose: it holds only if the seconds and the rate are written
    // with enough digits to read back as the same doubles. Figures rounded for display would fail.
    EXPECT_EQ(p["ops_per_sec"].get<double>(), static_cast<double>(objects) / seconds);
    if (i % 3 == 2) {
      EXPECT_EQ(p["bytes"], 0);
      EXPECT_EQ(p["bytes_per_sec"], 0);
      // For i = 5 this is all[4], the PUT record of the same loop.
      EXPECT_EQ(objects, all[1 + i - 2]["objects"].get<int64_t>());  // every upload deleted
    } else {
      EXPECT_EQ(p["bytes"].get<uint64_t>(), static_cast<uint64_t>(objects) * 1024);
      EXPECT_EQ(p["bytes_per_sec"].get<double>(), static_cast<double>(objects) * 1024 / seconds);
      EXPECT_GT(objects, 0);
    }
    const auto ms = p["end_ms"].get<int64_t>() - p["start_ms"].get<int64_t>();
    // The two stamps are whole milliseconds while the seconds are finer, so cutting off fractions
    // can shift the difference by just under one. From 10.9 to 1011.1 ms is 1000.2 ms, but the
    // stamps 10 and 1011 give 1001.
    EXPECT_NEAR(static_cast<double>(ms), seconds * 1000, 1.0);
    // Every answer the store gave in this phase, 503s included, and nothing else.
    const auto statuses = p["statuses"].get<std::map<std::string, int64_t>>();
    EXPECT_EQ(statuses, store[i]);
    int64_t answered = 0;
    for (const auto& [status, n] : statuses) answered += n;
    uint64_t histogram = 0;
    // Each bucket is an array whose second element is its count. The buckets together must hold
    // one entry per answer, whatever its status, and so must the interval counts below.
    for (const Json& bucket : p["histogram"]["buckets"]) histogram += bucket[1].get<uint64_t>();
    EXPECT_EQ(histogram, static_cast<uint64_t>(answered));
    uint64_t completions = 0;
    for (const Json& n : p["intervals"]["counts"]) completions += n.get<uint64_t>();
    EXPECT_EQ(completions, static_cast<uint64_t>(answered));
    EXPECT_EQ(p["intervals"]["width_ms"], 1000);
    const Json& latency = p["latency_ms"];
    EXPECT_GT(latency["p50"].get<double>(), 0);
    EXPECT_LE(latency["p50"].get<double>(), latency["p99"].get<double>());
    EXPECT_LE(latency["p999"].get<double>(), latency["max"].get<double>());
  }
  // The 503 repeats are slowdowns of the first loop's uploads; the 403s its failed downloads.
  EXPECT_EQ(all[1]["slowdowns"], 2);
  EXPECT_EQ(all[1]["statuses"]["503"], 2);
  EXPECT_EQ(all[1]["failed"], Json::object());
  EXPECT_EQ(all[2]["failed"], Json::parse(R"({"403":3})"));
  EXPECT_EQ(all[4]["slowdowns"], 0);
  EXPECT_EQ(all[7], Json::parse(R"({"type":"end","run_id":)" + run_record["run_id"].dump() +
                                R"(,"client":"client-7","completed":true,"exit_status":3,)"
                                R"("slowdowns":{"upload":2,"download":0,"delete":0}})"));
}

TEST_F(ResultsE2E, WithoutTheVariableNothingIsWrittenAndTheOutputIsTheSame) {
  // Phases of no time print the same figures every run, so the two outputs can be compared whole.
  fake::TempDir with;
  // The first run writes its results into the directory where the second run works. Reading them
  // after both runs shows that the plain run left them alone, while the separate working
  // directories keep the two logs apart.
  const std::string path = dir_.file("results.jsonl");
  const auto recorded = run({"-d", "0", "-t", "2", "-l", "2"}, path, with.path());
  const auto plain = run({"-d", "0", "-t", "2", "-l", "2"}, std::nullopt, dir_.path());
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(recorded.exit_status, plain.exit_status);
  EXPECT_EQ(recorded.out, plain.out);
  EXPECT_EQ(recorded.err, plain.err);
  const auto log_with = lines(fake::readFile(with.file("benchmark.log")));
  const auto log_plain = lines(fake::readFile(dir_.file("benchmark.log")));
  ASSERT_EQ(log_with.size(), log_plain.size());
  // The first 31 characters of each log line are left out of the comparison. A shorter line would
  // make substr() throw.
  for (size_t i = 0; i < log_plain.size(); ++i)
    EXPECT_EQ(log_with[i].substr(31), log_plain[i].substr(31));
  // The plain run's directory holds its log, the results file of the other run, and nothing else.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"benchmark.log", "results.jsonl"}));
  const auto all = records(path);
  ASSERT_EQ(all.size(), 8u);
  // A phase without requests has no latency summary and empty counts.
  for (size_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE(all[i].dump());
    EXPECT_FALSE(all[i].contains("latency_ms"));
    EXPECT_EQ(all[i]["objects"], 0);
    EXPECT_EQ(all[i]["statuses"], Json::object());
    EXPECT_EQ(all[i]["histogram"]["buckets"], Json::array());
  }
}

TEST_F(ResultsE2E, LatenciesOfADelayedStoreAreAtLeastTheDelay) {
  // The rule sleeps and then returns no reply of its own, so the store answers as usual, only
  // later. Requests that are not for objects are not held up.
  server_.addRule([](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.target.find("/Object-") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  });
  const std::string path = dir_.file("results.jsonl");
  const auto result = run({"-d", "1", "-t", "2", "-z", "1K"}, path, dir_.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto all = records(path);
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) {
    const Json& latency = all[i]["latency_ms"];
    SCOPED_TRACE(all[i]["phase"].get<std::string>() + " " + latency.dump());
    // The upper bound only catches a clock gone wrong: a loaded machine may stall any request.
    for (const char* figure : {"mean", "p50", "p90", "p99", "p999", "max"}) {
      // sleep_for() blocks for at least the time given, so no object request can take less than 20
      // ms. A percentile reported below the latencies it stands for would fail here.
      EXPECT_GE(latency[figure].get<double>(), 20.0) << figure;
      EXPECT_LT(latency[figure].get<double>(), 1020.0) << figure;
    }
  }
}

TEST_F(ResultsE2E, AFileThatCannotBeOpenedEndsTheRunBeforeAnyRequest) {
  // One path lacks its parent directory, the other is a directory itself. Both must end the run
  // with the system's reason in the message.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {{dir_.file("no/such/dir/results.jsonl"), "No such file or directory"},
               {dir_.path(), "Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = run({"-d", "1"}, c.path, dir_.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kBanner);
    EXPECT_THAT(result.err,
                MatchesRegex(std::string(kFatalPrefix) + "FATAL: Unable to open results file " +
                             c.path + " \\(KORVANE_BENCH_RESULTS\\): " + c.reason + "\n"));
  }
  // Checked after both cases: neither sent a request, nor left a log in the working directory. The
  // results file therefore has to be opened before either happens.
  EXPECT_TRUE(server_.journal().empty());
  EXPECT_NE(::access(dir_.file("benchmark.log").c_str(), F_OK), 0);
}

// Waits (in bounded time) until the store has seen a request whose target holds target_part.
bool awaitRequest(const fake::FakeS3Server& server, const std::string& target_part) {
  // At most 3000 rounds with a 10 ms pause each, about 30 seconds, after which the caller gets
  // false instead of hanging.
  for (int i = 0; i < 3000; ++i) {
    for (const auto& e : server.journal()) {
      if (e.target.find(target_part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ResultsE2E, RunsThatEndEarlyStillEndTheirRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Also tells the cases apart in the loop below and names the results file. For the signals it
    // is 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    int status;
    size_t phases;  // phase records before the end record
  };
  const Case cases[] = {
      {"fatal error in the upload phase", {"-d", "1"}, 1, 0},
      {"SIGINT during bucket preparation", {"-d", "1"}, 130, 0},
      {"SIGTERM in the upload phase", {"-d", "60", "-t", "2"}, 143, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRules();
    // The cases share one server. With the journal of the case before still there, awaitRequest()
    // would return at once and the signal would go out too early.
    server_.clearJournal();
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    const std::string path = dir_.file(std::to_string(c.status) + ".jsonl");
    options.env["KORVANE_BENCH_RESULTS"] = path;
    if (c.status == 1) {
      fake::Reply malformed;
      malformed.fault = fake::Reply::Fault::kMalformed;
      // The count of 1048576 is there so that repeated attempts keep meeting the malformed reply
      // and do not run on into a normal one.
      server_.replyNext(1 << 20, "PUT", "/Object-", malformed);
    } else if (c.status == 130) {
      fake::Reply slow = fake::Reply::status_only(200);
      // Holds the bucket request open for two seconds, so the signal, sent within about 10 ms of
      // its arrival, falls into the preparation.
      slow.delay = std::chrono::milliseconds(2000);
      server_.replyNext(1, "PUT", "/rec", slow);
    }
    // The fatal case needs no signal and counts as sent from the start. In the others the callback
    // sets it, and a request that never came or a failed kill() stops the test before its results
    // are judged.
    bool sent = c.status == 1;
    options.while_running = [&](int pid) {
      if (c.status == 130) sent = awaitRequest(server_, "/rec") && ::kill(pid, SIGINT) == 0;
      // Waiting for this object means that uploads are under way, and the 60 second duration keeps
      // the phase from ending by itself first.
      if (c.status == 143) sent = awaitRequest(server_, "/Object-5") && ::kill(pid, SIGTERM) == 0;
    };
    std::vector<std::string> args = {"-a", "AK", "-s", "SK", "-u", server_.url(), "-b", "rec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = fake::runProcess(KB_BINARY, args, options);
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    if (c.status == 1) {
      // Exactly the one fatal line.
      EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                           "FATAL: Error uploading object [^\n]*\n"));
    }
    const auto all = records(path);
    // The run and end records are there in each case. A fatal error or a signal before the uploads
    // leaves no phase record between them.
    ASSERT_EQ(all.size(), 2 + c.phases);
    EXPECT_EQ(all[0]["type"], "run");
    if (c.phases == 2) {
      EXPECT_EQ(all[1]["phase"], "PUT");
      EXPECT_EQ(all[2]["phase"], "DELETE");
      // After SIGTERM the downloads are skipped, but as many objects are deleted as were uploaded.
      EXPECT_EQ(all[2]["objects"], all[1]["objects"]);
    }
    const Json& end = all.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["completed"], false);
    EXPECT_EQ(end["exit_status"], c.status);
    EXPECT_EQ(end["run_id"], all[0]["run_id"]);
  }
}

}  // namespace
