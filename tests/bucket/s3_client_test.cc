/*
 * Drives the S3 client over real HTTP against a fake store on the loopback address and checks what
 * arrived there. The store demands signatures and keeps a journal of requests; the tests read
 * entries back from it and verify each signature against the request as received. Scripted replies
 * force failures, while a replaced sleep function records the waits, so most retry tests finish
 * without sleeping. Two later tests keep the real sleep and measure the gap between arrivals. The
 * URL tests at the top need no server.
 */
#include "bucket/s3_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "signing/digest.h"
#include "support/fake_s3_server.h"
#include "wire_check.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kAccess = "AKBUCKETTEST";
constexpr const char* kSecret = "bucket/secret+key";
constexpr const char* kBucket = "bkt";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The scheme defaults to https, and a port is dropped only when it is the default of its own
// scheme: 80 goes with http but stays with https. The host is lowercased while the path keeps its
// case.
TEST(BucketUrlTest, EndpointForms) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* url;
  };
  // The bucket is appended as one escaped segment, so a slash in it becomes %2F and the name ".."
  // becomes %2E%2E instead of climbing out of the endpoint's path. The endpoint's own path is
  // normalised first: //s3/./x/../y// shrinks to /s3/y before /b is added.
  const Case cases[] = {
      {"http://127.0.0.1:9000", "b", "http://127.0.0.1:9000/b"},
      {"127.0.0.1:9000", "b", "https://127.0.0.1:9000/b"},
      {"s3.example.com", "b", "https://s3.example.com/b"},
      {"http://h/", "b", "http://h/b"},
      {"http://h//", "b", "http://h/b"},
      {"http://h:80/", "b", "http://h/b"},
      {"https://h:443", "b", "https://h/b"},
      {"http://h:443", "b", "http://h:443/b"},
      {"https://h:80", "b", "https://h:80/b"},
      {"HTTP://H.Example:8080/Store", "b", "http://h.example:8080/Store/b"},
      {"http://h/s3/x", "b", "http://h/s3/x/b"},
      {"http://h//s3/./x/../y//", "b", "http://h/s3/y/b"},
      {"http://h/a%20b/", "b", "http://h/a%20b/b"},
      {"http://[::1]:8080/", "b", "http://[::1]:8080/b"},
      {"http://h", "my bucket/with+odd%", "http://h/my%20bucket%2Fwith%2Bodd%25"},
      {"http://h", "..", "http://h/%2E%2E"},
      {"http://h/p", "", "http://h/p/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " + " + c.bucket);
    std::string url;
    std::string error;
    ASSERT_TRUE(bucketUrl(c.endpoint, c.bucket, &url, &error)) << error;
    EXPECT_EQ(url, c.url);
  }
}

// Unlike bucketUrl, which joins the bucket with a single slash, this step keeps a trailing slash,
// and a final "." or ".." leaves one behind: /a/b/.. becomes /a/. A ".." at the root has nothing
// to remove and is dropped.
TEST(BucketUrlTest, PathNormalisation) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a///b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/../../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalizeUrlPath(c.path), c.normal);
  }
}

class S3ClientTest : public ::testing::Test {
 protected:
  // The store gets the same key pair that the recording clients sign with; a test that needs other
  // keys has to call requireSignatures again.
  void SetUp() override {
    prepareHttpForTests();
    server_.requireSignatures(kAccess, kSecret);
  }

  // A client on the fake store whose waits are recorded instead of slept.
  S3Client recordingClient(const std::string& endpoint) {
    S3Client client(HTTPTransport, endpoint, Credentials{kAccess, kSecret});
    // The callback holds a pointer to the fixture, so the client must not outlive the test. The
    // waits are appended in order, which lets tests match delays_[n] to retry n.
    client.setSleep([this](milliseconds delay) { delays_.push_back(delay); });
    return client;
  }
  S3Client recordingClient() { return recordingClient(server_.url()); }

  std::vector<fake::JournalEntry> sent(const std::string& method) const {
    return requestsWithMethod(server_, method);
  }

  // Signature checks use the fixture's key pair, so this helper does not fit requests signed with
  // other keys. The credentials here have no session token, hence no token header may appear.
  static void expectSignedAsSent(const fake::JournalEntry& e) {
    EXPECT_EQ(wireSignatureProblem(e, Credentials{kAccess, kSecret}), "");
    EXPECT_EQ(e.header("User-Agent"), kS3UserAgent);
    EXPECT_FALSE(e.hasHeader("Expect"));
    EXPECT_FALSE(e.hasHeader("X-Amz-Security-Token"));
  }

  // No marker is set, so the listing starts at the beginning.
  static ListObjectVersionsInput listing() {
    ListObjectVersionsInput input;
    input.bucket = kBucket;
    input.max_keys = 1000;
    return input;
  }

  fake::FakeS3Server server_;
  std::vector<milliseconds> delays_;  // written by the calling thread only
};

TEST_F(S3ClientTest, CreateBucketIsAnEmptySignedPut) {
  std::string error;
  ASSERT_TRUE(recordingClient().CreateBucket(CreateBucketInput{kBucket}, &error)) << error;
  EXPECT_TRUE(server_.hasBucket(kBucket));
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  const fake::JournalEntry& e = puts[0];
  EXPECT_EQ(e.target, "/bkt");
  EXPECT_EQ(e.body_size, 0u);
  EXPECT_FALSE(e.hasHeader("Transfer-Encoding"));
  // The port is not a default one, so it must stay in Host; the header is part of what gets
  // signed.
  EXPECT_EQ(e.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(e.header("X-Amz-Content-Sha256"), kEmptySha256);
  expectSignedAsSent(e);
}

TEST_F(S3ClientTest, ListObjectVersionsSendsMarkersAndReadsThePage) {
  server_.createBucket(kBucket, true);
  server_.putObject(kBucket, "a key", "1");
  server_.putObject(kBucket, "a key", "2");
  server_.putDeleteMarker(kBucket, "b+key");
  const auto model = server_.versions(kBucket);
  ASSERT_EQ(model.size(), 3u);

  ListObjectVersionsInput input = listing();
  // Three entries with a page size of two split the listing: both versions of "a key" fill the
  // first page, and the delete marker is left for the second.
  input.max_keys = 2;
  ListVersionsPage page;
  std::string error;
  const S3Client client = recordingClient();
  ASSERT_TRUE(client.ListObjectVersions(input, &page, &error)) << error;
  ASSERT_EQ(page.versions.size(), 2u);
  EXPECT_EQ(page.versions[0], (ObjectIdentifier{"a key", model[0].version_id}));
  EXPECT_TRUE(page.delete_markers.empty());
  ASSERT_TRUE(page.is_truncated);
  ASSERT_TRUE(page.next_key_marker && page.next_version_id_marker);

  // Both markers go back together, because a page may end between two versions of the same key and
  // the key alone could not name that place.
  input.key_marker = page.next_key_marker;
  input.version_id_marker = page.next_version_id_marker;
  // The same page object is passed again while it still holds two versions, so the checks below
  // also prove that a call replaces the old contents instead of appending to them.
  ASSERT_TRUE(client.ListObjectVersions(input, &page, &error)) << error;
  EXPECT_TRUE(page.versions.empty());
  EXPECT_EQ(page.delete_markers, (std::vector<ObjectIdentifier>{{"b+key", model[2].version_id}}));
  EXPECT_FALSE(page.is_truncated);

  const auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target, "/bkt?versions&max-keys=2");
  EXPECT_EQ(gets[1].queryParam("key-marker"), "a key");
  // The raw target is checked besides the decoded parameter: a space must travel as %20, since the
  // form-style plus sign would not match the encoding that is signed.
  EXPECT_THAT(gets[1].target, HasSubstr("key-marker=a%20key&"));
  EXPECT_EQ(gets[1].queryParam("version-id-marker"), *input.version_id_marker);
  for (const auto& e : gets) expectSignedAsSent(e);
}

TEST_F(S3ClientTest, DeleteObjectsBodyCarriesMatchingDigests) {
  server_.createBucket(kBucket, true);
  DeleteObjectsInput input;
  input.bucket = kBucket;
  input.quiet = true;
  // The keys contain & and <, which XML must escape. The store ends up empty only if each of the
  // 300 keys survives the trip through the document unchanged.
  for (int i = 0; i < 300; ++i) server_.putObject(kBucket, "k&<" + std::to_string(i), "x");
  for (const fake::ObjectVersion& v : server_.versions(kBucket)) {
    input.objects.push_back({v.key, v.version_id});
  }
  std::string error;
  ASSERT_TRUE(recordingClient().DeleteObjects(input, &error)) << error;
  EXPECT_TRUE(server_.versions(kBucket).empty());

  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  const fake::JournalEntry& e = posts[0];
  EXPECT_EQ(e.target, "/bkt?delete");
  ASSERT_GT(e.body_size, 1024u);  // large enough that a client could think of 100-continue
  // Both digests are compared with values computed from the bytes that arrived, not from what the
  // client meant to send.
  EXPECT_EQ(e.header("Content-MD5"), e.body_md5_base64);
  EXPECT_EQ(e.header("X-Amz-Content-Sha256"), hexEncode(sha256(e.body.data(), e.body.size())));
  EXPECT_EQ(e.body, buildDeleteDocument(input.objects, true));
  expectSignedAsSent(e);
}

TEST_F(S3ClientTest, EndpointWithTrailingSlashOrPathPrefix) {
  struct Case {
    std::string endpoint;
    std::string prefix;
    std::string target;
  };
  // The second endpoint normalises to /s3/store, and the bucket follows it. The signature has to
  // cover that shortened path, because it is the one on the wire.
  const Case cases[] = {
      {server_.url() + "/", "", "/bkt"},
      {server_.url() + "/s3//store/./", "/s3/store", "/s3/store/bkt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    server_.setPathPrefix(c.prefix);
    // Entries from the previous case would otherwise break the count of three, one for each call
    // below.
    server_.clearJournal();
    const S3Client client = recordingClient(c.endpoint);
    std::string error;
    ASSERT_TRUE(client.CreateBucket(CreateBucketInput{kBucket}, &error)) << error;
    ListVersionsPage page;
    ASSERT_TRUE(client.ListObjectVersions(listing(), &page, &error)) << error;
    // No object named "k" was ever stored here; deleting it still counts as success. "null" is the
    // version id S3 uses for objects written without versioning.
    ASSERT_TRUE(client.DeleteObjects(DeleteObjectsInput{kBucket, {{"k", "null"}}, true}, &error))
        << error;
    const auto journal = server_.journal();
    ASSERT_EQ(journal.size(), 3u);
    for (const auto& e : journal) {
      // path() is compared rather than the target, because the three calls share the path and
      // differ in their query.
      EXPECT_EQ(e.path(), c.target);
      expectSignedAsSent(e);
    }
  }
}

TEST_F(S3ClientTest, EndpointWithoutSchemeIsReachedOverHttps) {
  // The fake store speaks plain HTTP, so a TLS handshake with it fails: proof that https was used.
  const S3Client client = recordingClient("127.0.0.1:" + std::to_string(server_.port()));
  std::string error;
  EXPECT_FALSE(client.CreateBucket(CreateBucketInput{kBucket}, &error));
  EXPECT_THAT(error, StartsWith("RequestError: send request failed\ncaused by: "));
  // The wording and its case come from the TLS library, so the text is lowered before the search.
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  const std::string lower = [&] {
    std::string s = error;
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  EXPECT_TRUE(lower.find("ssl") != std::string::npos || lower.find("tls") != std::string::npos)
      << error;
  EXPECT_FALSE(server_.hasBucket(kBucket));
  EXPECT_EQ(delays_.size(), 3u);  // a failed handshake is a send failure, retried
}

// The port is not a number, so the call fails before a connection is opened. No wait is recorded
// either: a bad endpoint cannot improve by trying again.
TEST_F(S3ClientTest, UnparsableEndpointSendsNothing) {
  const S3Client client = recordingClient("http://127.0.0.1:port/");
  std::string error;
  EXPECT_FALSE(client.CreateBucket(CreateBucketInput{kBucket}, &error));
  EXPECT_THAT(error, StartsWith("InvalidEndpointURL: invalid endpoint uri\ncaused by: "));
  // Strictly longer than the prefix means that a reason follows "caused by: ".
  EXPECT_GT(error.size(),
            std::string("InvalidEndpointURL: invalid endpoint uri\ncaused by: ").size());
  EXPECT_TRUE(delays_.empty());
  EXPECT_EQ(server_.connectionCount(), 0);
}

TEST_F(S3ClientTest, ThrottledRetriesWaitWithinTheirWindowsThenSucceed) {
  server_.createBucket(kBucket);
  // Three scripted 503s use up the three retries; the fourth request finds no script left and gets
  // the store's real answer.
  server_.replyNext(3, "GET", "versions", fake::Reply::status_only(503));
  ListVersionsPage page;
  std::string error;
  ASSERT_TRUE(recordingClient().ListObjectVersions(listing(), &page, &error)) << error;
  const auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 4u);
  for (const auto& e : gets) expectSignedAsSent(e);
  // The count is asserted before indexing. Each window is 500 to 1000 shifted by the retry number,
  // so the third wait runs from 500 x 4 = 2000 up to, but not including, 4000.
  ASSERT_EQ(delays_.size(), 3u);
  EXPECT_GE(delays_[0], milliseconds(500));
  EXPECT_LT(delays_[0], milliseconds(1000));
  EXPECT_GE(delays_[1], milliseconds(1000));
  EXPECT_LT(delays_[1], milliseconds(2000));
  EXPECT_GE(delays_[2], milliseconds(2000));
  EXPECT_LT(delays_[2], milliseconds(4000));
}

TEST_F(S3ClientTest, ResentDeletionCarriesTheWholeBodyAgain) {
  // A connection dropped without an answer is a send failure (short wait), then a 503 (long wait).
  server_.createBucket(kBucket);
  fake::Reply dropped;
  dropped.fault = fake::Reply::Fault::kCloseWithoutAnswer;
  // The scripted replies are used in the order they were added: first the dropped connection, then
  // the 503, after which the store answers for itself.
  server_.replyNext(1, "POST", "delete", dropped);
  server_.replyNext(1, "POST", "delete", fake::Reply::status_only(503));
  std::string error;
  ASSERT_TRUE(recordingClient().DeleteObjects(
      DeleteObjectsInput{kBucket, {{"a", "1"}, {"b", std::nullopt}}, true}, &error))
      << error;
  const auto posts = sent("POST");
  // The dropped request counts as well, since the store journals it even though it never answers.
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& e : posts) {
    // Equal bodies on all three sends show that the body is sent from its start each time, not
    // from where the broken attempt stopped.
    EXPECT_EQ(e.body, posts[0].body);
    EXPECT_EQ(e.header("Content-MD5"), e.body_md5_base64);
    expectSignedAsSent(e);
  }
  ASSERT_EQ(delays_.size(), 2u);
  EXPECT_GE(delays_[0], milliseconds(30));
  EXPECT_LT(delays_[0], milliseconds(60));
  // This is the first throttled wait but the second retry. The attempt number is shared by both
  // kinds of failure, so the base 500 is already doubled to 1000.
  EXPECT_GE(delays_[1], milliseconds(1000));
  EXPECT_LT(delays_[1], milliseconds(2000));
}

TEST_F(S3ClientTest, AFourth503FailsWithTheStoresText) {
  server_.createBucket(kBucket);
  fake::Reply slow_down = fake::Reply::s3Error(503, "SlowDown", "Please reduce your request rate.");
  slow_down.headers = {{"X-Amz-Request-Id", "REQ4"}, {"X-Amz-Id-2", "HOST4"}};
  // Exactly four replies are scripted. A fifth request would reach the real store and succeed, so
  // the failure below proves that the client gives up after the fourth.
  server_.replyNext(4, "GET", "versions", slow_down);
  ListVersionsPage page;
  std::string error;
  EXPECT_FALSE(recordingClient().ListObjectVersions(listing(), &page, &error));
  EXPECT_EQ(error,
            "SlowDown: Please reduce your request rate.\n"
            "\tstatus code: 503, request id: REQ4, host id: HOST4");
  EXPECT_EQ(sent("GET").size(), 4u);
  // Four requests have three waits between them; nothing is waited for after the last failure.
  EXPECT_EQ(delays_.size(), 3u);
}

TEST_F(S3ClientTest, AnswersThatAreNotRetried) {
  server_.createBucket(kBucket);
  struct Case {
    fake::Reply reply;
    const char* text;
  };
  fake::Reply not_implemented = fake::Reply::s3Error(501, "NotImplemented", "Not here");
  // Without headers the error text keeps its fixed shape and leaves both ids blank.
  not_implemented.headers.clear();
  fake::Reply denied = fake::Reply::s3Error(403, "InvalidAccessKeyId", "No such key id");
  // The request id is also accepted under this second header name, as the expected text with AMZN
  // shows.
  denied.headers = {{"X-Amzn-RequestId", "AMZN"}, {"X-Amz-Id-2", "H"}};
  // The 404 is built from a status alone, so its "NotFound: Not Found" has to be derived from the
  // status rather than read from an error document.
  const Case cases[] = {
      {not_implemented, "NotImplemented: Not here\n\tstatus code: 501, request id: , host id: "},
      {denied,
       "InvalidAccessKeyId: No such key id\n\tstatus code: 403, request id: AMZN, host id: H"},
      {fake::Reply::status_only(404),
       "NotFound: Not Found\n\tstatus code: 404, request id: , host id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixture lives through the whole loop, so the journal and the waits are emptied to keep
    // the counts separate for each case.
    server_.clearJournal();
    delays_.clear();
    server_.replyNext(1, "GET", "versions", c.reply);
    ListVersionsPage page;
    std::string error;
    EXPECT_FALSE(recordingClient().ListObjectVersions(listing(), &page, &error));
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(server_.journal().size(), 1u);
    EXPECT_TRUE(delays_.empty());
  }
}

TEST_F(S3ClientTest, RefusedConnectionIsTriedFourTimes) {
  const S3Client client = recordingClient("http://127.0.0.1:" + std::to_string(closedPort()));
  std::string error;
  EXPECT_FALSE(client.CreateBucket(CreateBucketInput{kBucket}, &error));
  EXPECT_THAT(error, StartsWith("RequestError: send request failed\ncaused by: "));
  EXPECT_GT(error.size(), std::string("RequestError: send request failed\ncaused by: ").size());
  ASSERT_EQ(delays_.size(), 3u);
  // A refused connection is a send failure and takes the short base: the windows start at 30, 60
  // and 120 ms and each ends before twice its start.
  for (int n = 0; n < 3; ++n) {
    EXPECT_GE(delays_[n], milliseconds(30 << n));
    EXPECT_LT(delays_[n], milliseconds(60 << n));
  }
}

// The two tests below sleep for real and measure the gap on the server's side.

TEST_F(S3ClientTest, RequestTimeoutIsRetriedAfterAShortWait) {
  server_.createBucket(kBucket);
  server_.replyNext(
      1, "GET", "versions",
      fake::Reply::s3Error(400, "RequestTimeout", "Your socket connection timed out"));
  // Built without setSleep, so the client really waits between the attempts.
  S3Client client(HTTPTransport, server_.url(), Credentials{kAccess, kSecret});
  ListVersionsPage page;
  std::string error;
  ASSERT_TRUE(client.ListObjectVersions(listing(), &page, &error)) << error;
  const auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  // The wait lies wholly between the two arrivals, so the measured gap can exceed it but not fall
  // below it.
  const auto gap = std::chrono::duration_cast<milliseconds>(gets[1].received - gets[0].received);
  EXPECT_GE(gap, milliseconds(30));
  // The upper bounds leave a second of slack: a loaded 2-core machine running a sanitizer build
  // may be that slow, while a wrong wait is far longer.
  EXPECT_LT(gap, milliseconds(60 + 1000));
}

TEST_F(S3ClientTest, RetryAfterIsHonouredOn503) {
  server_.createBucket(kBucket);
  fake::Reply busy = fake::Reply::s3Error(503, "SlowDown", "Reduce your request rate.");
  busy.headers.emplace_back("Retry-After", "2");
  server_.replyNext(1, "PUT", "", busy);
  S3Client client(HTTPTransport, server_.url(), Credentials{kAccess, kSecret});
  std::string error;
  ASSERT_TRUE(client.CreateBucket(CreateBucketInput{kBucket}, &error)) << error;
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  const auto gap = std::chrono::duration_cast<milliseconds>(puts[1].received - puts[0].received);
  // Without the header, a first throttled wait would stay below 1000 ms; a gap of 2000 or more can
  // therefore only come from Retry-After.
  EXPECT_GE(gap, milliseconds(2000));
  EXPECT_LT(gap, milliseconds(2000 + 1000));
  expectSignedAsSent(puts[1]);
}

TEST_F(S3ClientTest, GetS3ClientReadsTheRunParametersAtTheCall) {
  // run_parameters is global, so it is reset first to drop whatever was set before this test.
  run_parameters = RunParameters{};
  run_parameters.access_key = "AKOTHER";
  run_parameters.secret_key = "other-secret";
  run_parameters.url_host = server_.url() + "/";
  server_.requireSignatures("AKOTHER", "other-secret");
  const S3Client client = getS3Client();
  // A client that looked the host up at send time would go to this address instead, and the store
  // would journal no PUT.
  run_parameters.url_host = "http://127.0.0.1:1";  // later changes do not reach the client
  std::string error;
  ASSERT_TRUE(client.CreateBucket(CreateBucketInput{kBucket}, &error)) << error;
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // expectSignedAsSent is not used here because it verifies against the fixture's own keys.
  EXPECT_EQ(wireSignatureProblem(puts[0], Credentials{"AKOTHER", "other-secret"}), "");
}

}  // namespace
