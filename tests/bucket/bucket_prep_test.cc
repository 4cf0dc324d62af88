/*
 * Runs the emptying and the creation of a bucket against a fake S3 server and checks both the
 * outcome and the requests that went over the wire. Each test fills the server or scripts its
 * answers, calls emptyBucket, deleteAllObjects or createBucket, and then reads the server's
 * journal, where the number, order and arrival times of GETs and POSTs show how listing and
 * deletion overlap. emptyBucket returns its failure as text, empty for success, while the other
 * two end the process, so their failures are tested as death tests. Rules and scripted replies
 * must be in place before the call they are meant for.
 */
#include "bucket/bucket_prep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bucket/s3_client.h"
#include "bucket/s3_xml.h"
#include "cli/run_parameters.h"
#include "http/client.h"
#include "support/fake_s3_server.h"
#include "wire_check.h"

namespace {

using std::chrono::milliseconds;
using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::ResultOf;
using ::testing::StartsWith;

// The expected request targets and warning texts below spell this name out, so they change with
// it.
constexpr const char* kBucket = "prep-bucket";

// A listing page as a store would send it.
std::string listingXml(const std::vector<std::string>& version_keys, bool truncated,
                       const char* next_key = nullptr, const char* next_version = nullptr) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult>";
  for (const std::string& key : version_keys) {
    xml += "<Version><Key>" + key + "</Key><VersionId>null</VersionId></Version>";
  }
  xml += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
  // A null marker leaves its element out altogether, which is how a test plays a store that says
  // truncated but not where to go on.
  if (next_key != nullptr) xml += std::string("<NextKeyMarker>") + next_key + "</NextKeyMarker>";
  if (next_version != nullptr) {
    xml += std::string("<NextVersionIdMarker>") + next_version + "</NextVersionIdMarker>";
  }
  return xml + "</ListVersionsResult>";
}

fake::Reply xmlReply(std::string body, milliseconds delay = milliseconds(0)) {
  fake::Reply reply;
  reply.headers = {{"Content-Type", "application/xml"}};
  reply.body = std::move(body);
  reply.delay = delay;
  return reply;
}

fake::Reply deniedReply(milliseconds delay = milliseconds(0)) {
  fake::Reply reply = fake::Reply::s3Error(403, "AccessDenied", "Access Denied");
  // These ids come back in kDeniedText as request id and host id. The assignment replaces the
  // whole header list of the reply.
  reply.headers = {{"X-Amz-Request-Id", "REQ"}, {"X-Amz-Id-2", "HOST"}};
  reply.delay = delay;
  return reply;
}

// What the client makes of deniedReply(): its code, message, status and two ids. The two must
// change together.
constexpr const char* kDeniedText =
    "AccessDenied: Access Denied\n\tstatus code: 403, request id: REQ, host id: HOST";

// The message of a fatal line, after checking its "YYYY/MM/DD HH:MM:SS " stamp.
std::string fatalMessage(const std::string& err) {
  // A d stands for one digit; the other characters must match as they are.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // Text shorter than the 20 characters of the stamp would be indexed past its end below. The "<no
  // stamp>" prefix makes the caller's comparison fail while still showing what was printed.
  if (err.size() < shape.size()) return "<no stamp> " + err;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? err[i] >= '0' && err[i] <= '9' : err[i] == shape[i];
    if (!ok) return "<no stamp> " + err;
  }
  return err.substr(shape.size());
}

int objectCount(const fake::JournalEntry& delete_request) {
  int count = 0;
  // The search resumes one character after the start of the last match, so each tag is counted
  // once; find gives npos after the last one and ends the loop.
  for (size_t at = 0; (at = delete_request.body.find("<Object>", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

// The ground for each test: a server of its own, with an empty journal and no rules, and
// run_parameters pointing at it.
class BucketPrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test again in a new process up to its death statement. A bare
    // fork would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    prepareHttpForTests();
    // run_parameters outlives a test, so it is reset before the fields needed here are set.
    run_parameters = RunParameters{};
    run_parameters.access_key = "AKPREP";
    run_parameters.secret_key = "prep-secret";
    run_parameters.url_host = server_.url();
    run_parameters.bucket = kBucket;
    // The same key pair as in run_parameters above; the requests are signed with one and checked
    // against the other.
    server_.requireSignatures("AKPREP", "prep-secret");
  }

  // The client of deleteAllObjects(), with retry waits skipped.
  std::string empty() {
    S3Client client = getS3Client();
    client.setSleep([](milliseconds) {});
    return emptyBucket(client, kBucket);
  }

  std::vector<fake::JournalEntry> sent(const std::string& method) const {
    return requestsWithMethod(server_, method);
  }

  // Numbering from 10000 keeps all keys at five digits, so their text order is their number order
  // and page borders can be computed. With several versions per key, the same key is simply put
  // again.
  void fill(int keys, int versions_per_key) {
    server_.createBucket(kBucket, true);
    for (int k = 0; k < keys; ++k) {
      for (int v = 0; v < versions_per_key; ++v) {
        server_.putObject(kBucket, "key-" + std::to_string(10000 + k), "data");
      }
    }
  }

  fake::FakeS3Server server_;
};

// An empty page must not lead to a deletion: the single journal entry is the listing itself.
TEST_F(BucketPrepTest, EmptyBucketIsListedOnce) {
  server_.createBucket(kBucket, true);
  EXPECT_EQ(empty(), "");
  const auto journal = server_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].target, "/prep-bucket?versions&max-keys=1000");
}

// 1250 keys with 2 versions make 2500 entries, listed as pages of 1000, 1000 and 500, each deleted
// by its own POST.
TEST_F(BucketPrepTest, ThreePagesMakeThreeBatches) {
  fill(1250, 2);
  EXPECT_EQ(empty(), "");
  EXPECT_TRUE(server_.versions(kBucket).empty());
  const auto gets = sent("GET");
  const auto posts = sent("POST");
  ASSERT_EQ(gets.size(), 3u);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_FALSE(gets[0].queryParam("key-marker").has_value());
  EXPECT_FALSE(gets[0].queryParam("version-id-marker").has_value());
  // The first page holds 1000 entries, which is 500 keys of 2 versions, so it ends at key 10000 +
  // 499.
  EXPECT_EQ(gets[1].queryParam("key-marker"), "key-10499");
  EXPECT_TRUE(gets[1].queryParam("version-id-marker").has_value());
  std::vector<int> sizes;
  for (const auto& e : posts) {
    sizes.push_back(objectCount(e));
    EXPECT_EQ(e.target, "/prep-bucket?delete");
    EXPECT_NE(e.body.find("<Quiet>true</Quiet>"), std::string::npos);
  }
  // Batches overlap, so their order of arrival is not fixed; only the set of sizes is compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{500, 1000, 1000}));
}

TEST_F(BucketPrepTest, BatchesRunWhileTheListingGoesOn) {
  // Deletions answered after 2 s: batches run one after another would send each deletion only
  // once the one before was answered, 2 s later.
  constexpr milliseconds kAnswerDelay(2000);
  fill(1250, 2);
  server_.replyNext(3, "POST", "delete", xmlReply("<DeleteResult></DeleteResult>", kAnswerDelay));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(empty(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kAnswerDelay);  // every batch waited for
  const auto gets = sent("GET");
  const auto posts = sent("POST");
  ASSERT_EQ(gets.size(), 3u);
  ASSERT_EQ(posts.size(), 3u);
  // The listing went on, and the later batches were sent, while the first was unanswered.
  EXPECT_LT(gets[2].received, posts[0].received + kAnswerDelay);
  // One after another, the second batch would arrive at least 2 s after the first and the third at
  // least 4 s after it, so both limits tell overlap from a queue.
  EXPECT_LT(posts[2].received, posts[0].received + kAnswerDelay);
}

TEST_F(BucketPrepTest, BatchListsVersionsFirstThenDeleteMarkers) {
  server_.createBucket(kBucket, true);
  server_.putObject(kBucket, "k", "1");
  server_.putObject(kBucket, "k", "2");
  server_.putDeleteMarker(kBucket, "k");
  server_.putDeleteMarker(kBucket, "m");
  server_.putDeleteMarker(kBucket, "m");
  const auto listed = server_.versions(kBucket);  // k: marker, v2, v1; m: marker, marker
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(empty(), "");
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  // The whole body is compared, so order counts: versions at 1 and 2 come before the markers at 0,
  // 3 and 4, although the listing starts with a marker.
  EXPECT_EQ(posts[0].body, buildDeleteDocument({{"k", listed[1].version_id},
                                                {"k", listed[2].version_id},
                                                {"k", listed[0].version_id},
                                                {"m", listed[3].version_id},
                                                {"m", listed[4].version_id}},
                                               true));
  EXPECT_TRUE(server_.versions(kBucket).empty());
}

// A page without a single version still needs its deletion, or the markers would stay and the
// bucket would not be empty.
TEST_F(BucketPrepTest, DeleteMarkersOnlyMakeOneBatch) {
  server_.createBucket(kBucket, true);
  for (const char* key : {"a", "b", "c"}) server_.putDeleteMarker(kBucket, key);
  const auto listed = server_.versions(kBucket);
  EXPECT_EQ(empty(), "");
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, buildDeleteDocument({{"a", listed[0].version_id},
                                                {"b", listed[1].version_id},
                                                {"c", listed[2].version_id}},
                                               true));
}

TEST_F(BucketPrepTest, EmptyTruncatedPageGoesOnFromItsMarkers) {
  server_.createBucket(kBucket);
  server_.putObject(kBucket, "a", "x");
  server_.putObject(kBucket, "z", "x");
  // Only the first listing is scripted; the second reaches the server's own listing and shows that
  // the markers were passed on. Stopping at a page without entries would miss "z".
  server_.replyNext(1, "GET", "versions", xmlReply(listingXml({}, true, "m", "vm")));
  EXPECT_EQ(empty(), "");
  const auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].queryParam("key-marker"), "m");
  EXPECT_EQ(gets[1].queryParam("version-id-marker"), "vm");
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);  // only the page after the markers, which holds "z"
  // The bucket was created without versioning, so its object is listed with the version id "null".
  EXPECT_EQ(posts[0].body, buildDeleteDocument({{"z", "null"}}, true));
}

// The bucket is never created here. The one journal entry shows that the answer is neither retried
// nor followed by a deletion.
TEST_F(BucketPrepTest, MissingBucketIsNoFailure) {
  EXPECT_EQ(empty(), "");
  EXPECT_EQ(server_.journal().size(), 1u);
}

TEST_F(BucketPrepTest, FailureRecordedLastIsReported) {
  // Two pages are listed and deleted, the third listing is refused, and one batch is refused
  // too; which text wins depends only on which failure came last.
  struct Case {
    const char* name;
    milliseconds listing_delay;
    milliseconds batch_delay;
    std::string want;
  };
  // The 300 ms delay sits on the refusal that is to come last, which leaves the other one time to
  // be recorded first.
  const Case cases[] = {
      {"batch fails last", milliseconds(0), milliseconds(300),
       std::string("DeleteObjects unexpected failure: ") + kDeniedText},
      {"listing fails last", milliseconds(300), milliseconds(0),
       std::string("ListObjectVersions unexpected failure: ") + kDeniedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before leaves a rule with used-up counters, a journal and 1500 undeleted entries:
    // the 1000 of its refused batch and the 500 never listed. All must go, or the counts below
    // would be off.
    server_.clearRules();
    server_.clearJournal();
    server_.deleteBucket(kBucket);
    fill(1250, 2);
    // The rule is stored by the server and may be copied, so its counters are shared by pointer;
    // they are atomic because overlapping POSTs can reach it at the same time.
    auto gets = std::make_shared<std::atomic<int>>(0);
    auto posts = std::make_shared<std::atomic<int>>(0);
    server_.addRule([=](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
      // fetch_add gives the count before this request, so 2 means the third GET and, below, 0 the
      // first POST. The method is tested first, so each counter sees only its own kind.
      if (e.method == "GET" && gets->fetch_add(1) == 2) return deniedReply(c.listing_delay);
      if (e.method == "POST" && posts->fetch_add(1) == 0) return deniedReply(c.batch_delay);
      return std::nullopt;
    });
    EXPECT_EQ(empty(), c.want);
    EXPECT_EQ(sent("GET").size(), 3u);
    // Two, not three: the third page was refused and so had nothing to delete. With three GETs
    // above, it also shows that a 403 is not retried.
    EXPECT_EQ(sent("POST").size(), 2u);
  }
}

TEST_F(BucketPrepTest, NoProgressGuardEndsAnEndlessListing) {
  server_.createBucket(kBucket);
  server_.addRule([](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != "GET") return std::nullopt;
    // Truncated, empty and without markers: the next request can only repeat the first, and
    // without a guard the listing would never end.
    return xmlReply(listingXml({}, true));
  });
  EXPECT_EQ(empty(),
            "ListObjectVersions unexpected failure: the listing made no progress after 100 "
            "identical pages");
  const auto gets = sent("GET");
  // The text above names 100 literally, so a change of kNoProgressLimit needs a change there too.
  ASSERT_EQ(gets.size(), static_cast<size_t>(kNoProgressLimit));
  for (const auto& e : gets) EXPECT_FALSE(e.queryParam("key-marker").has_value());
}

TEST_F(BucketPrepTest, RestartedListingThatProgressesIsNotStopped) {
  // A store without markers whose first pages change every time: the listing restarts from the
  // top 120 times, more than the guard's limit, and ends normally.
  server_.createBucket(kBucket);
  auto count = std::make_shared<std::atomic<int>>(0);
  server_.addRule([count](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != "GET") return std::nullopt;
    const int n = count->fetch_add(1);
    // Requests 0 to 119 each get a page with a new key and the 120th count ends the listing, hence
    // 121 GETs but 120 POSTs.
    if (n >= 120) return xmlReply(listingXml({}, false));
    return xmlReply(listingXml({"gone-" + std::to_string(n)}, true));
  });
  EXPECT_EQ(empty(), "");
  EXPECT_EQ(sent("GET").size(), 121u);
  EXPECT_EQ(sent("POST").size(), 120u);
}

TEST_F(BucketPrepTest, IdenticalPagesWithEntriesAreDeletedUntilTheGuard) {
  server_.createBucket(kBucket);
  server_.addRule([](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != "GET") return std::nullopt;
    return xmlReply(listingXml({"stuck"}, true));
  });
  EXPECT_THAT(empty(), StartsWith("ListObjectVersions unexpected failure: the listing made no"));
  EXPECT_EQ(sent("GET").size(), static_cast<size_t>(kNoProgressLimit));
  // The guard stops at the page that reaches the limit before that page's batch is sent: 100
  // listings, 99 deletions.
  EXPECT_EQ(sent("POST").size(), static_cast<size_t>(kNoProgressLimit - 1));
}

// The first <Key> and <VersionId> of a Delete document, as a store would name them in an <Error>.
std::string errorForFirstObject(const std::string& delete_body, const std::string& code) {
  auto inner = [&](const std::string& name) {
    // The 2 covers the angle brackets: "<Key>" is 3 + 2 characters long. The body must hold the
    // tag. The text is taken still escaped, so it can go into the reply's XML as it is.
    const size_t start = delete_body.find("<" + name + ">") + name.size() + 2;
    return delete_body.substr(start, delete_body.find("</" + name + ">", start) - start);
  };
  return "<Error><Key>" + inner("Key") + "</Key><VersionId>" + inner("VersionId") +
         "</VersionId><Code>" + code + "</Code><Message>no</Message></Error>";
}

TEST_F(BucketPrepTest, EntriesTheStoreDidNotDeleteAreCountedAndTheEmptyingGoesOn) {
  server_.createBucket(kBucket, true);
  server_.putObject(kBucket, "k", "1");
  server_.putObject(kBucket, "k\n2", "2");
  server_.putDeleteMarker(kBucket, "m");
  const auto listed = server_.versions(kBucket);  // k, k\n2, m (marker)
  ASSERT_EQ(listed.size(), 3u);
  // An <Error> does not say whether it means a version or a delete marker, so the client has to
  // tell from what it listed. The key's newline arrives as &#10;, the <Deleted> between the errors
  // must not be counted, and the second error has no message.
  const std::string refused =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Error><Key>k&#10;2</Key>"
      "<VersionId>" +
      listed[1].version_id +
      "</VersionId><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "<Deleted><Key>k</Key></Deleted><Error><Key>m</Key><VersionId>" +
      listed[2].version_id + "</VersionId><Code>InternalError</Code></Error></DeleteResult>";
  // The scripted answer takes the place of the deletion, so all three entries are still there for
  // the second round below.
  server_.replyNext(1, "POST", "delete", xmlReply(refused));
  UndeletedEntries undeleted;
  S3Client client = getS3Client();
  EXPECT_EQ(emptyBucket(client, kBucket, &undeleted), "");
  EXPECT_EQ(undeleted.versions, 1);
  EXPECT_EQ(undeleted.delete_markers, 1);
  ASSERT_TRUE(undeleted.first.has_value());
  EXPECT_EQ(undeleted.first->object, (ObjectIdentifier{"k\n2", listed[1].version_id}));
  // The newline in the key is printed as \n, which keeps the warning on one line.
  EXPECT_EQ(undeletedWarning(kBucket, undeleted),
            "WARNING: Bucket prep-bucket is not empty: the store did not delete 1 version and 1 "
            "delete marker; the first: key \"k\\n2\", version \"" +
                listed[1].version_id + "\": AccessDenied");

  // Through deleteAllObjects: one warning line, and the process goes on.
  server_.replyNext(1, "POST", "delete", xmlReply(refused));
  testing::internal::CaptureStderr();
  deleteAllObjects();
  const std::string err = testing::internal::GetCapturedStderr();
  // fatalMessage serves here only to check and strip the stamp. Comparing all that is left, line
  // end included, proves that nothing else was printed.
  EXPECT_EQ(fatalMessage(err), undeletedWarning(kBucket, undeleted) + "\n");
}

TEST_F(BucketPrepTest, FirstUndeletedEntryIsOfTheEarliestPageWhicheverAnswersFirst) {
  fill(1250, 2);
  // Every batch keeps its first entry; the first page's answer comes last.
  auto posts = std::make_shared<std::atomic<int>>(0);
  server_.addRule([posts](const fake::JournalEntry& e) -> std::optional<fake::Reply> {
    if (e.method != "POST") return std::nullopt;
    // Holding back the first batch makes the later ones report their errors before it.
    const milliseconds delay(posts->fetch_add(1) == 0 ? 300 : 0);
    return xmlReply("<DeleteResult>" + errorForFirstObject(e.body, "SlowDown") + "</DeleteResult>",
                    delay);
  });
  UndeletedEntries undeleted;
  EXPECT_EQ(emptyBucket(getS3Client(), kBucket, &undeleted), "");
  EXPECT_EQ(undeleted.versions, 3);
  EXPECT_EQ(undeleted.delete_markers, 0);
  ASSERT_TRUE(undeleted.first.has_value());
  // Taking the first answer to arrive would give a key of a later page, such as key-10500, where
  // the second page begins.
  EXPECT_EQ(undeleted.first->object.key, "key-10000");
  EXPECT_EQ(undeleted.first->code, "SlowDown");
  // A reply that lists no errors leaves nothing to report.
  server_.clearRules();
  fill(3, 1);
  // The same struct is passed again with 3 versions and a first entry still in it, so the zeros
  // below show that a call starts its count afresh.
  EXPECT_EQ(emptyBucket(getS3Client(), kBucket, &undeleted), "");
  EXPECT_EQ(undeleted.versions + undeleted.delete_markers, 0);
  EXPECT_FALSE(undeleted.first.has_value());
}

TEST_F(BucketPrepTest, RefusedDeletionEndsTheRun) {
  fill(3, 1);
  server_.replyNext(1, "POST", "delete", deniedReply());
  // The refusal is set up before this statement because the child process runs the test body again
  // up to here, with a server of its own. The matcher strips the stamp and compares the whole of
  // standard error.
  EXPECT_EXIT(deleteAllObjects(), ExitedWithCode(1),
              ResultOf(fatalMessage,
                       Eq(std::string("FATAL: Unable to delete objects from bucket: DeleteObjects "
                                      "unexpected failure: ") +
                          kDeniedText + "\n")));
}

TEST_F(BucketPrepTest, ListingFailureEndsTheRun) {
  server_.createBucket(kBucket);
  server_.replyNext(1, "GET", "versions", deniedReply());
  EXPECT_EXIT(deleteAllObjects(), ExitedWithCode(1),
              ResultOf(fatalMessage, Eq(std::string("FATAL: Unable to delete objects from bucket: "
                                                    "ListObjectVersions unexpected failure: ") +
                                        kDeniedText + "\n")));
}

TEST_F(BucketPrepTest, CreateBucket) {
  // A failed creation would end the process, so each plain return in this test is itself a check.
  createBucket();
  EXPECT_TRUE(server_.hasBucket(kBucket));
  createBucket();  // this store answers the creation of an existing bucket with success
  server_.setCreateExistingFails(true);
  createBucket();  // and this one with 409 BucketAlreadyOwnedByYou: the bucket is ours
  // One PUT per call: the creation is sent even when the bucket exists, and the 409 is not
  // retried.
  EXPECT_EQ(sent("PUT").size(), 3u);
  deleteAllObjects();  // normal return on an empty bucket
}

TEST_F(BucketPrepTest, ExistingBucketReportedAsAnErrorEndsTheRun) {
  struct Case {
    int status;
    const char* code;
  };
  // Someone else's bucket, our code with a status S3 never gives it, and a plain refusal.
  const Case cases[] = {
      {409, "BucketAlreadyExists"}, {400, "BucketAlreadyOwnedByYou"}, {403, "AccessDenied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The death statement runs in a child process, so this process never uses up its scripted
    // reply. Left in place, it would answer before the next case's reply.
    server_.clearRules();
    server_.createBucket(kBucket);
    fake::Reply exists = fake::Reply::s3Error(c.status, c.code, "Not for you.");
    exists.headers = {{"X-Amz-Request-Id", "R9"}, {"X-Amz-Id-2", "H9"}};
    server_.replyNext(1, "PUT", "", exists);
    EXPECT_EXIT(createBucket(), ExitedWithCode(1),
                ResultOf(fatalMessage,
                         Eq("FATAL: Unable to create bucket prep-bucket (is your access and secret "
                            "correct?): " +
                            std::string(c.code) + ": Not for you.\n\tstatus code: " +
                            std::to_string(c.status) + ", request id: R9, host id: H9\n")));
  }
}

}  // namespace
