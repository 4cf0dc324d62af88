#include "workers/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "results/recording.h"
#include "signing/digest.h"
#include "signing/signature_v2.h"
#include "support/fake_s3_server.h"
#include "support/signature_check.h"
#include "workers/phase.h"
#include "workers/random.h"
#include "workers/state.h"
#include "workers/worker_loop.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kAccess = "AKWORKERTEST";
constexpr const char* kSecret = "worker/secret+key";
constexpr const char* kBucket = "wbucket";

// Runs `threads` workers of one kind through the driver's own phase runner.
void runCrew(WorkerFunction worker, int threads, std::chrono::milliseconds duration) {
  runPhase(worker, threads, duration, &upload_finish);
  EXPECT_EQ(running_threads.load(), 0);
}

// What the store makes of a request's signature: empty when it accepts it.
std::string signatureProblem(const fake::JournalEntry& e) {
  const fake::SignatureVerdict verdict = fake::checkSignature(e, {{kAccess, kSecret}});
  return verdict.ok ? std::string() : verdict.code + ": " + verdict.detail;
}

int objectNumber(const fake::JournalEntry& e) {
  const std::string prefix = std::string("/") + kBucket + "/Object-";
  if (e.target.rfind(prefix, 0) != 0) return -1;
  return std::atoi(e.target.c_str() + prefix.size());
}

// Answers the first request of method for exactly Object-n with reply (replyNext would also match
// Object-n0 and up).
fake::Rule onceForObject(std::string method, int n, fake::Reply reply) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  const std::string target = std::string("/") + kBucket + "/Object-" + std::to_string(n);
  return [=](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != method || e.target != target || used->exchange(true)) return std::nullopt;
    return reply;
  };
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD"}) {
      unsetenv(v);
    }
    initHttp();
    run_parameters = RunParameters{};
    run_parameters.access_key = kAccess;
    run_parameters.secret_key = kSecret;
    run_parameters.url_host = server_.url();
    run_parameters.bucket = kBucket;
    run_parameters.object_size = 1000;
    makeTestObject(1000);
    server_.createBucket(kBucket);
    server_.requireSignatures(kAccess, kSecret);
    resetLoopCounters();
    upload_slowdown_count = 0;
    download_slowdown_count = 0;
    delete_slowdown_count = 0;
  }

  std::vector<fake::JournalEntry> requests(const std::string& method) const {
    std::vector<fake::JournalEntry> out;
    for (const auto& e : server_.journal()) {
      if (e.method == method) out.push_back(e);
    }
    return out;
  }

  fake::FakeS3Server server_;
};

TEST_F(WorkersTest, UploadsAreNumberedWithoutGapAndSignedOnTheWire) {
  runCrew(runUpload, 4, std::chrono::milliseconds(300));
  const auto puts = requests("PUT");
  ASSERT_GT(upload_count.load(), 0);
  ASSERT_EQ(static_cast<int64_t>(puts.size()), upload_count.load());
  std::set<int> numbers;
  for (const auto& e : puts) {
    numbers.insert(objectNumber(e));
    EXPECT_EQ(e.header("Content-Length"), "1000");
    EXPECT_EQ(e.header("Content-Md5"), object_data_md5);
    EXPECT_EQ(e.body_md5_base64, object_data_md5);
    EXPECT_FALSE(e.hasHeader("Content-Type"));
    EXPECT_FALSE(e.hasHeader("Expect"));
    EXPECT_EQ(e.headerCount("X-Amz-Date"), 1);
    EXPECT_EQ(signatureProblem(e), "");
  }
  EXPECT_EQ(static_cast<int64_t>(numbers.size()), upload_count.load());
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), upload_count.load());
  EXPECT_EQ(upload_slowdown_count.load(), 0);
}

TEST_F(WorkersTest, UploadAnswered503IsRebuiltAndSignedAnew) {
  // The delays push each repeat into a later second, so a reused signature would show.
  fake::Reply slow_down = fake::Reply::s3Error(503, "SlowDown", "Please reduce your request rate.");
  slow_down.delay = std::chrono::milliseconds(1000);
  server_.replyNext(2, "PUT", "", slow_down);
  // The repeats outlast the phase, so the worker stops after this one object.
  runCrew(runUpload, 1, std::chrono::milliseconds(500));
  const auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& e : puts) {
    EXPECT_EQ(objectNumber(e), 1);
    EXPECT_EQ(signatureProblem(e), "");
    EXPECT_EQ(e.body_size, 1000u);
  }
  EXPECT_NE(puts[0].header("X-Amz-Date"), puts[2].header("X-Amz-Date"));
  EXPECT_EQ(upload_count.load(), 1);
  EXPECT_EQ(upload_slowdown_count.load(), 2);
}

TEST_F(WorkersTest, DownloadAndDeleteRepeatTheVerySameSignedRequest) {
  server_.putObject(kBucket, "Object-1", std::string(1000, 'x'));
  upload_count = 1;
  fake::Reply slow_down = fake::Reply::s3Error(503, "SlowDown", "Reduce your rate.");
  slow_down.delay = std::chrono::milliseconds(600);
  server_.replyNext(2, "GET", "", slow_down);
  server_.replyNext(2, "DELETE", "", slow_down);
  runCrew(runDownload, 1, std::chrono::milliseconds(300));  // one GET outlasts the phase
  runCrew(runDelete, 1, std::chrono::milliseconds(0));
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto sent = requests(method);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& e : sent) {
      EXPECT_EQ(e.target, std::string("/") + kBucket + "/Object-1");
      EXPECT_EQ(e.header("X-Amz-Date"), sent[0].header("X-Amz-Date"));
      EXPECT_EQ(e.header("Authorization"), sent[0].header("Authorization"));
      EXPECT_FALSE(e.hasHeader("Content-Length"));
      EXPECT_FALSE(e.hasHeader("Content-Md5"));
    }
    EXPECT_EQ(signatureProblem(sent[0]), "");
  }
  EXPECT_EQ(download_slowdown_count.load(), 2);
  EXPECT_EQ(delete_slowdown_count.load(), 2);
  EXPECT_EQ(delete_count.load(), 2);  // one ticket used, one that found nothing left
}

TEST_F(WorkersTest, UnexpectedUploadStatusIsReportedAndTheWorkerGoesOn) {
  server_.replyNext(1, "PUT", "", fake::Reply::s3Error(403, "AccessDenied", "Access Denied"));
  testing::internal::CaptureStdout();
  runCrew(runUpload, 1, std::chrono::milliseconds(200));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              StartsWith("Upload status 403 Forbidden: resp: {Status:403 Forbidden "
                         "StatusCode:403 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map["));
  EXPECT_THAT(out, HasSubstr("\nBody: <?xml"));
  EXPECT_THAT(out, HasSubstr("<Code>AccessDenied</Code>"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Authorization")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(kSecret)));
  EXPECT_GT(upload_count.load(), 1);  // went on after the refusal, the numbering unchanged
  EXPECT_EQ(upload_failures.by_status[403].load(), 1);
  EXPECT_EQ(upload_failures.total.load(), 1);
}

TEST_F(WorkersTest, DownloadsPickOnlyObjectsThatWereUploaded) {
  for (int i = 1; i <= 3; ++i) server_.putObject(kBucket, "Object-" + std::to_string(i), "data");
  upload_count = 3;
  runCrew(runDownload, 1, std::chrono::milliseconds(300));
  const auto gets = requests("GET");
  ASSERT_GT(gets.size(), 3u);
  EXPECT_EQ(objectNumber(gets[0]), 1);  // with one worker the first pick is always Object-1
  std::set<int> picked;
  for (const auto& e : gets) {
    const int n = objectNumber(e);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);
    picked.insert(n);
  }
  EXPECT_EQ(picked.size(), 3u);
  EXPECT_EQ(download_count.load(), static_cast<int64_t>(gets.size()));
}

TEST_F(WorkersTest, NothingUploadedMeansNothingDownloadedOrDeleted) {
  runCrew(runDownload, 3, std::chrono::milliseconds(100));
  runCrew(runDelete, 3, std::chrono::milliseconds(0));
  EXPECT_TRUE(server_.journal().empty());
  EXPECT_EQ(download_count.load(), 0);
  EXPECT_EQ(delete_count.load(), 3);
}

TEST_F(WorkersTest, UnexpectedDownloadStatusIsReported) {
  upload_count = 1;  // Object-1 does not exist on the server: every GET is answered 404
  testing::internal::CaptureStdout();
  runCrew(runDownload, 1, std::chrono::milliseconds(50));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Download status 404 Not Found: resp: {Status:404 Not Found"));
  EXPECT_THAT(out, HasSubstr("<Code>NoSuchKey</Code>"));
  EXPECT_EQ(download_failures.by_status[404].load(), download_count.load());
  EXPECT_EQ(download_failures.total.load(), download_count.load());
}

TEST_F(WorkersTest, DeletesCountAsDoneWhenTheObjectIsGoneAndFailOtherwise) {
  upload_count = 3;  // Object-1 exists, Object-2 is refused, Object-3 is missing (404)
  server_.putObject(kBucket, "Object-1", "data");
  server_.replyNext(1, "DELETE", "/Object-2", fake::Reply::s3Error(403, "AccessDenied", "No."));
  server_.replyNext(1, "DELETE", "/Object-3", fake::Reply::s3Error(404, "NoSuchKey", "No."));
  testing::internal::CaptureStdout();
  runCrew(runDelete, 1, std::chrono::milliseconds(0));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Delete status 403 Forbidden: resp: {Status:403 Forbidden"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("404")));
  EXPECT_EQ(delete_failures.by_status[403].load(), 1);
  EXPECT_EQ(delete_failures.total.load(), 1);
}

TEST_F(WorkersTest, DeletesRemoveEveryUploadedObjectExactlyOnce) {
  upload_count = 50;
  runCrew(runDelete, 4, std::chrono::milliseconds(0));
  std::multiset<int> deleted;
  for (const auto& e : requests("DELETE")) deleted.insert(objectNumber(e));
  ASSERT_EQ(deleted.size(), 50u);
  for (int n = 1; n <= 50; ++n) EXPECT_EQ(deleted.count(n), 1u) << n;
  EXPECT_EQ(delete_count.load(), 54);  // each stopping worker used up one ticket
}

TEST_F(WorkersTest, ZeroDurationSendsNothingButStampsTheFinish) {
  const PhaseClock::time_point before = PhaseClock::now();
  runCrew(runUpload, 2, std::chrono::milliseconds(0));
  EXPECT_TRUE(server_.journal().empty());
  std::lock_guard<std::mutex> lock(finish_time_lock);
  EXPECT_GE(upload_finish, before);
}

TEST_F(WorkersTest, UploadRedirectedBy307IsFollowedWithTheSameSignedBody) {
  fake::Reply moved = fake::Reply::status_only(307);
  // Back to the very same place, where the store then takes it: the signature still fits.
  moved.headers.emplace_back("Location", server_.url() + "/" + kBucket + "/Object-1");
  server_.replyNext(1, "PUT", "/Object-1", moved);
  runCrew(runUpload, 1, std::chrono::milliseconds(100));
  const auto puts = requests("PUT");
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(objectNumber(puts[0]), 1);
  EXPECT_EQ(objectNumber(puts[1]), 1);
  EXPECT_EQ(puts[1].body_md5_base64, object_data_md5);
  // The same host: the signature goes along, untouched.
  EXPECT_EQ(puts[1].header("Authorization"), puts[0].header("Authorization"));
  EXPECT_EQ(upload_failures.total.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(puts.size()), upload_count.load() + 1);
}

// One loop thread carries every worker of these tests.
class OneLoopTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    setLoopThreadLimitForTesting(1);
  }
  void TearDown() override { setLoopThreadLimitForTesting(0); }
};

TEST_F(OneLoopTest, AWorkerWaitingForItsAnswerHoldsUpNoneOfTheOthersOnItsLoop) {
  upload_count = 20;
  fake::Reply slow = fake::Reply::status_only(204);
  slow.delay = std::chrono::milliseconds(2000);
  server_.addRule(onceForObject("DELETE", 1, slow));
  runCrew(runDelete, 4, std::chrono::milliseconds(0));
  const auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 20u);
  const auto first = std::find_if(deletes.begin(), deletes.end(),
                                  [](const fake::JournalEntry& e) { return objectNumber(e) == 1; });
  ASSERT_NE(first, deletes.end());
  // Objects 2..20 went out while Object-1 waited for its answer, on the same loop.
  for (const auto& e : deletes) EXPECT_LT(e.received, first->received + slow.delay) << e.target;
  EXPECT_EQ(delete_count.load(), 24);
}

TEST_F(OneLoopTest, RequestsInFlightAtTheDeadlineCompleteAndTheLastOneIsTheFinish) {
  fake::Reply slow = fake::Reply::status_only(200);
  slow.delay = std::chrono::milliseconds(1000);
  server_.addRule(onceForObject("PUT", 1, slow));
  const PhaseClock::time_point before = PhaseClock::now();
  const int64_t nanoseconds =
      runPhase(runUpload, 3, std::chrono::milliseconds(100), &upload_finish);
  EXPECT_EQ(running_threads.load(), 0);
  const auto puts = requests("PUT");
  // Every claimed number went out and was answered; none failed or was left behind.
  ASSERT_EQ(static_cast<int64_t>(puts.size()), upload_count.load());
  EXPECT_EQ(upload_failures.total.load(), 0);
  const auto first = std::find_if(puts.begin(), puts.end(),
                                  [](const fake::JournalEntry& e) { return objectNumber(e) == 1; });
  ASSERT_NE(first, puts.end());
  // The phase lasted until the slow answer came, well past its deadline.
  EXPECT_GE(nanoseconds, std::chrono::nanoseconds(slow.delay).count());
  std::lock_guard<std::mutex> lock(finish_time_lock);
  EXPECT_GE(upload_finish, first->received + slow.delay);
  EXPECT_GE(upload_finish - before, slow.delay);
}

TEST_F(WorkersTest, FourThousandWorkersNumberEveryObjectOnceAndDeleteEachOnce) {
  // Each worker holds a connection, and the fake store one more per connection.
  constexpr int kWorkers = 4096;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = 3 * kWorkers;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) GTEST_SKIP() << "the hard limit on open files is too low";
    files.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  server_.setKeptBodyLimit(0);
  runCrew(runUpload, kWorkers, std::chrono::milliseconds(1000));
  const auto puts = requests("PUT");
  ASSERT_EQ(static_cast<int64_t>(puts.size()), upload_count.load());
  std::vector<int> numbers;
  numbers.reserve(puts.size());
  for (const auto& e : puts) numbers.push_back(objectNumber(e));
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i) + 1);
  EXPECT_EQ(upload_failures.total.load(), 0);
  server_.clearJournal();
  runCrew(runDelete, kWorkers, std::chrono::milliseconds(0));
  std::vector<int> deleted;
  for (const auto& e : requests("DELETE")) deleted.push_back(objectNumber(e));
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, numbers);
  EXPECT_EQ(delete_count.load(), upload_count.load() + kWorkers);
  EXPECT_EQ(delete_failures.total.load(), 0);
  EXPECT_TRUE(server_.versions(kBucket).empty());
}

TEST(StopWorker, ThePhaseEndsAtTheLatestStopWhateverTheOrderOfTheStores) {
  const PhaseClock::time_point start = PhaseClock::now();
  PhaseClock::time_point finish{};
  running_threads.store(2);
  // The later instant is stored first: a worker that read the clock earlier reached the lock last.
  stopWorker(start + std::chrono::seconds(2), &finish);
  stopWorker(start + std::chrono::seconds(1), &finish);
  EXPECT_EQ(finish, start + std::chrono::seconds(2));
  EXPECT_EQ(running_threads.load(), 0);
}

// A worker's request is rebuilt in place from one object to the next; whatever it held before,
// it ends as a fresh parse of the object's URL text, headers and body cleared.
TEST(BuildRequest, InPlaceMatchesAFreshParse) {
  struct Step {
    const char* method;
    int64_t n;
    const char* host;
    const char* bucket;
    const char* preset;  // a URL the request held before, or null for the last step's
  };
  const Step steps[] = {
      {"PUT", 10, "http://127.0.0.1:9000", "b", nullptr},
      {"PUT", 9, "http://127.0.0.1:9000", "b", nullptr},
      {"PUT", 1234567890123, "http://127.0.0.1:9000", "b", nullptr},
      {"GET", 7, "http://127.0.0.1:9000", "b", nullptr},
      {"GET", 8, "http://127.0.0.1:9000", "b2", nullptr},
      {"DELETE", 1, "https://[::1]:9001/base", "b2", nullptr},
      {"DELETE", 2, "https://[::1]:9001/base", "my bucket", nullptr},
      // Texts that begin as the object's URL but are not an object's URL of this prefix.
      {"PUT", 3, "http://127.0.0.1:9000", "b", "http://127.0.0.1:9000/b/Object-%31"},
      {"PUT", 4, "http://127.0.0.1:9000", "b", "http://127.0.0.1:9000/b/Object-1?x"},
      {"PUT", 5, "http://127.0.0.1:9000", "b", "http://127.0.0.1:9000/b/Object-"},
  };
  Request request;
  for (const Step& step : steps) {
    const std::string text =
        std::string(step.host) + "/" + step.bucket + "/Object-" + std::to_string(step.n);
    SCOPED_TRACE(text);
    run_parameters.url_host = step.host;
    run_parameters.bucket = step.bucket;
    std::string error;
    if (step.preset != nullptr) {
      ASSERT_TRUE(request.reset(step.method, step.preset, &error)) << error;
    }
    request.headers.set("X-Amz-Meta-Stale", "1");
    request.has_body = true;
    buildRequest(step.method, step.n, &request);
    Request fresh;
    ASSERT_TRUE(fresh.reset(step.method, text, &error)) << error;
    EXPECT_EQ(request.method, fresh.method);
    const Url& got = request.url;
    const Url& want = fresh.url;
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.scheme, want.scheme);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.raw_path, want.raw_path);
    EXPECT_EQ(got.has_query, want.has_query);
    EXPECT_EQ(got.requestTarget(), want.requestTarget());
    EXPECT_TRUE(request.headers.empty());
    EXPECT_FALSE(request.has_body);
  }
}

PhaseClock::time_point stop_base;

// Stops at once with an instant set in the future, the first worker later than the second.
WorkerTask stopOutOfOrder(WorkerLoop& /*loop*/, int64_t ordinal) {
  stopWorker(stop_base + std::chrono::seconds(ordinal == 1 ? 3 : 2), &download_finish);
  co_return;
}

TEST(PhaseRunner, MeasuresFromItsStartToTheLastWorkersStop) {
  running_threads.store(0);
  // The runner must report the later instant, relative to its own start.
  stop_base = PhaseClock::now() + std::chrono::hours(1);
  const int64_t nanoseconds =
      runPhase(stopOutOfOrder, 2, std::chrono::seconds(0), &download_finish);
  EXPECT_LE(nanoseconds,
            std::chrono::nanoseconds(std::chrono::hours(1) + std::chrono::seconds(3)).count());
  EXPECT_GT(nanoseconds,
            std::chrono::nanoseconds(std::chrono::hours(1) + std::chrono::seconds(2)).count());
  EXPECT_EQ(running_threads.load(), 0);
  std::lock_guard<std::mutex> lock(finish_time_lock);
  download_finish = {};
}

// Each loop thread records into a recording of its own, and the runner adds them all up after
// the phase; a run that records nothing hands the loops none.
PhaseRecording* seen_recording[5];
WorkerTask recordOrdinal(WorkerLoop& /*loop*/, int64_t ordinal) {
  seen_recording[ordinal] = worker_recording;
  for (int64_t i = 0; i < ordinal; ++i) {
    if (worker_recording != nullptr) worker_recording->record(1000000 * ordinal, 0, 200);
  }
  stopWorker(PhaseClock::now(), &download_finish);
  co_return;
}

TEST(PhaseRunner, GivesEachLoopThreadItsOwnRecordingAndAddsThemUp) {
  PhaseRecording total(1);
  runPhase(recordOrdinal, 4, std::chrono::seconds(0), &download_finish, &total);
  EXPECT_EQ(total.latency.count(), 1u + 2 + 3 + 4);
  EXPECT_EQ(total.statuses.count(200), 10u);
  EXPECT_EQ(total.latency.maxNanoseconds(), 4000000);
  const std::set<PhaseRecording*> distinct(seen_recording + 1, seen_recording + 5);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(loopThreadCount(4)));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  EXPECT_EQ(distinct.count(&total), 0u);
  runPhase(recordOrdinal, 4, std::chrono::seconds(0), &download_finish);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(seen_recording[i], nullptr);
  std::lock_guard<std::mutex> lock(finish_time_lock);
  download_finish = {};
}

using WorkersDeathTest = WorkersTest;

TEST_F(WorkersDeathTest, FailuresToGetAnAnswerAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  run_parameters.url_host = "http://127.0.0.1:1";
  EXPECT_EXIT(runCrew(runUpload, 1, std::chrono::milliseconds(100)), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FATAL: Error uploading "
              "object http://127.0.0.1:1/wbucket/Object-1: .+\n$");
  run_parameters.url_host = "127.0.0.1:1";
  EXPECT_EXIT(runCrew(runUpload, 1, std::chrono::milliseconds(100)), ::testing::ExitedWithCode(1),
              "FATAL: Error uploading object 127.0.0.1:1/wbucket/Object-1: unsupported protocol "
              "scheme \"\"");
  upload_count = 1;
  run_parameters.url_host = "http://127.0.0.1:1";
  EXPECT_EXIT(runCrew(runDelete, 1, std::chrono::milliseconds(0)), ::testing::ExitedWithCode(1),
              "FATAL: Error deleting object http://127.0.0.1:1/wbucket/Object-1: ");
}

using OneLoopDeathTest = OneLoopTest;

TEST_F(OneLoopDeathTest, AConnectionLostByOneWorkerOnASharedLoopEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child of a death test runs a store of its own, on a port of its own.
  const std::string object2 = std::string("http://127\\.0\\.0\\.1:[0-9]+/") + kBucket + "/Object-2";
  struct Case {
    const char* name;
    bool slow_down_first;  // a 503 first: the lost answer is that of the repeat
    const char* message;
  };
  const Case cases[] = {
      {"first send", false, "FATAL: Error uploading object "},
      {"repeat after 503", true, "FATAL: Error retry of uploading object "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRules();
    // The server runs copies of its rules: the count of answers lives outside the rule.
    auto seen = std::make_shared<std::atomic<int>>(0);
    server_.addRule([&c, seen](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
      if (e.method != "PUT" || e.target != std::string("/") + kBucket + "/Object-2") {
        return std::nullopt;
      }
      if (c.slow_down_first && seen->fetch_add(1) == 0) {
        return fake::Reply::s3Error(503, "SlowDown", "Reduce your rate.");
      }
      fake::Reply lost;
      lost.fault = fake::Reply::Fault::kCloseWithoutAnswer;
      return lost;
    });
    EXPECT_EXIT(runCrew(runUpload, 3, std::chrono::milliseconds(2000)),
                ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(c.message) +
                    object2 + ": .+\n$");
  }
}

TEST(TestObject, SameBytesAndDigestInEveryRun) {
  resetRandomForTesting();
  makeTestObject(4096);
  const std::string first(object_data.get(), 4096);
  const std::string first_md5 = object_data_md5;
  resetRandomForTesting();
  makeTestObject(4096);
  EXPECT_EQ(std::string(object_data.get(), 4096), first);
  EXPECT_EQ(object_data_md5, first_md5);
  EXPECT_EQ(first_md5.size(), 24u);
  EXPECT_EQ(first_md5.substr(22), "==");
  // An odd size fills its tail too, and the prefix matches the whole-word fill.
  resetRandomForTesting();
  makeTestObject(4093);
  EXPECT_EQ(std::string(object_data.get(), 4093), first.substr(0, 4093));
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(randomBelow(1), 0u);
  int seen[7] = {};
  for (int i = 0; i < 7000; ++i) {
    const uint64_t k = randomBelow(7);
    ASSERT_LT(k, 7u);
    ++seen[k];
  }
  for (int count : seen) {
    EXPECT_GT(count, 800);  // 1000 expected each; far outside noise if the pick were skewed
    EXPECT_LT(count, 1200);
  }
}

}  // namespace
