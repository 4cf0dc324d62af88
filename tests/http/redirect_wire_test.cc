/*
 * Runs redirects over real connections: the client sends to a fake server, follows redirects
 * within one call, and the server's journal shows which requests arrived. The tests script the
 * answers first, send, and then judge both the final result and the journal. Tests that loop over
 * cases share one server, so they clear its rules and journal before each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/wire_support.h"
#include "support/fake_s3_server.h"
#include "support/text.h"

namespace {

using fake::JournalEntry;
using fake::Reply;

// An empty location gives a redirect status without a Location header.
Reply redirectTo(int status, const std::string& location) {
  Reply reply = Reply::status_only(status);
  if (!location.empty()) reply.headers = {{"Location", location}};
  return reply;
}

class RedirectWireTest : public WireTest {
 protected:
  // gtest builds a new fixture for each test, so a test starts with its own server and an empty
  // journal.
  fake::FakeS3Server server_;
};

TEST_F(RedirectWireTest, AnswersWithoutLocation) {
  server_.replyNext(1, "", "/moved", redirectTo(301, ""));
  const Sent moved = get(server_.url() + "/moved");
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.error, "301 response missing Location header");

  server_.replyNext(1, "", "/temporary", redirectTo(307, ""));
  const Sent temporary = get(server_.url() + "/temporary");
  ASSERT_TRUE(temporary.ok) << temporary.error;
  EXPECT_EQ(temporary.response.status_code, 307);
  // One entry for each get(): neither answer led to a further request.
  EXPECT_EQ(server_.journal().size(), 2u);
}

TEST_F(RedirectWireTest, LoopStopsAfterTenRedirects) {
  server_.addRule(always(redirectTo(302, "/loop")));
  const Sent sent = get(server_.url() + "/start");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, "stopped after 10 redirects");
  const std::vector<JournalEntry> journal = server_.journal();
  // The first request and ten followed ones make 11; the redirect that answers the eleventh is
  // refused.
  ASSERT_EQ(journal.size(), 11u);
  EXPECT_EQ(journal.front().target, "/start");
  EXPECT_EQ(journal.back().target, "/loop");
}

TEST_F(RedirectWireTest, MethodAndBodyOfTheNextRequest) {
  struct Case {
    const char* method;  // of the second request
    int status;
    bool with_body;
  };
  const Case cases[] = {
      {"GET", 301, false}, {"GET", 302, false}, {"GET", 303, false},
      {"PUT", 307, true},  {"PUT", 308, true},
  };
  // Outgoing holds a pointer to this string, so it has to outlive the send.
  const std::string body = "object body";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.clearRules();
    server_.clearJournal();
    // The relative Location replaces the last segment of /b/first, which makes the second target
    // /b/second.
    server_.replyNext(1, "PUT", "/b/first", redirectTo(c.status, "second"));
    server_.addRule(always(Reply::status_only(200)));
    Outgoing outgoing;
    outgoing.method = "PUT";
    outgoing.url = server_.url() + "/b/first";
    outgoing.body = &body;
    // The caller sets Content-Length itself, so the test can see that it goes away together with a
    // dropped body, while the other header stays.
    outgoing.headers = {{"Content-Length", std::to_string(body.size())}, {"X-Amz-Meta-A", "kept"}};
    const Sent sent = sendRequest(outgoing);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.status_code, 200);
    const std::vector<JournalEntry> journal = server_.journal();
    ASSERT_EQ(journal.size(), 2u);
    const JournalEntry& second = journal[1];
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.target, "/b/second");
    EXPECT_EQ(second.header("X-Amz-Meta-A"), "kept");
    EXPECT_EQ(second.hasHeader("Content-Length"), c.with_body);
    EXPECT_EQ(second.body_size, c.with_body ? body.size() : 0u);
    EXPECT_EQ(second.body_md5_base64, fake::md5Base64(c.with_body ? body : ""));
  }
}

// "localhost" and "127.0.0.1" are two hosts to the policy, though one server answers both.
TEST_F(RedirectWireTest, AuthorizationStaysWithTheHost) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string location;
    bool kept;
  };
  const Case cases[] = {
      {"/same-host", true},
      {"http://localhost:" + port + "/same-host-absolute", true},
      {"http://127.0.0.1:" + port + "/other-host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server_.clearRules();
    server_.clearJournal();
    server_.replyNext(1, "", "/start", redirectTo(302, c.location));
    server_.addRule(always(Reply::status_only(200)));
    Outgoing outgoing;
    // Starting from the name makes the numeric address a foreign host, although both reach the
    // same port.
    outgoing.url = "http://localhost:" + port + "/start";
    outgoing.headers = {{"Authorization", "AWS key:sig"}, {"X-Amz-Date", "20180305T140709Z"}};
    const Sent sent = sendRequest(outgoing);
    ASSERT_TRUE(sent.ok) << sent.error;
    const std::vector<JournalEntry> journal = server_.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].header("Authorization"), "AWS key:sig");
    EXPECT_EQ(journal[1].hasHeader("Authorization"), c.kept);
    EXPECT_EQ(journal[1].header("X-Amz-Date"), "20180305T140709Z");
  }
}

}  // namespace
