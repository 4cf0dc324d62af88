#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client.h"

namespace {

constexpr const char* kBody = "payload";

Request makeRequest(const char* method, const char* url) {
  Request request;
  std::string error;
  EXPECT_TRUE(request.reset(method, url, &error)) << error;
  request.headers.set("Authorization", "AWS key:signature");
  request.headers.set("X-Amz-Meta-Kept", "yes");
  if (std::string(method) == "PUT") {
    request.body = kBody;
    request.body_size = 7;
    request.has_body = true;
  }
  return request;
}

TEST(RedirectTest, Decisions) {
  struct Case {
    const char* method;
    int status;
    const char* location;
    int followed;
    RedirectStep step;
    const char* next;  // method and URL of the next request, or the error
    bool with_body;
    bool with_authorization;
  };
  const auto kAnswer = RedirectStep::kAnswer;
  const auto kFollow = RedirectStep::kFollow;
  const auto kFail = RedirectStep::kFail;
  const Case cases[] = {
      {"GET", 200, "/elsewhere", 0, kAnswer, "", false, false},
      {"GET", 304, "/elsewhere", 0, kAnswer, "", false, false},
      {"PUT", 301, "", 0, kFail, "301 response missing Location header", false, false},
      {"GET", 302, "", 0, kFail, "302 response missing Location header", false, false},
      {"DELETE", 303, "", 0, kFail, "303 response missing Location header", false, false},
      {"PUT", 307, "", 0, kAnswer, "", false, false},
      {"PUT", 308, "", 0, kAnswer, "", false, false},
      {"PUT", 301, "/b/new", 0, kFollow, "GET http://h.test:9000/b/new", false, true},
      {"DELETE", 302, "new", 0, kFollow, "GET http://h.test:9000/b/new", false, true},
      {"POST", 303, "?uploads", 0, kFollow, "GET http://h.test:9000/b/o?uploads", false, true},
      {"PUT", 307, "/b/again", 0, kFollow, "PUT http://h.test:9000/b/again", true, true},
      {"DELETE", 308, "/b/again", 0, kFollow, "DELETE http://h.test:9000/b/again", false, true},
      // Authorization goes to the same host and its subdomains only; the port does not matter.
      {"GET", 302, "http://h.test:8000/x", 0, kFollow, "GET http://h.test:8000/x", false, true},
      {"GET", 302, "https://eu.h.test/x", 0, kFollow, "GET https://eu.h.test/x", false, true},
      {"GET", 302, "http://other.test/x", 0, kFollow, "GET http://other.test/x", false, false},
      {"GET", 302, "http://evilh.test/x", 0, kFollow, "GET http://evilh.test/x", false, false},
      {"GET", 302, "http://test/x", 0, kFollow, "GET http://test/x", false, false},
      {"GET", 302, "/ten", 9, kFollow, "GET http://h.test:9000/ten", false, true},
      {"GET", 302, "/eleven", 10, kFail, "stopped after 10 redirects", false, false},
      {"GET", 302, "http://h.test:x/", 0, kFail,
       "failed to parse Location header \"http://h.test:x/\": invalid port \":x\" after host",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.location);
    const Request original = makeRequest(c.method, "http://h.test:9000/b/o");
    Response response;
    response.status_code = c.status;
    if (*c.location != '\0') response.headers.set("Location", c.location);
    Request next;
    std::string error;
    EXPECT_EQ(nextRedirect(original, original, response, c.followed, &next, &error), c.step);
    if (c.step == kFail) {
      EXPECT_EQ(error, c.next);
    }
    if (c.step != kFollow) continue;
    EXPECT_EQ(next.method + " " + next.url.scheme + "://" + next.url.hostPort() +
                  next.url.requestTarget(),
              c.next);
    EXPECT_EQ(next.has_body, c.with_body);
    EXPECT_EQ(next.body, c.with_body ? kBody : nullptr);
    EXPECT_EQ(next.body_size, c.with_body ? 7u : 0u);
    EXPECT_EQ(next.headers.has("Authorization"), c.with_authorization);
    EXPECT_EQ(next.headers.get("X-Amz-Meta-Kept"), "yes");
  }
}

// Headers come from the first request, judged against its host: coming back to it from another
// host brings Authorization back; a relative Location resolves against the latest URL.
TEST(RedirectTest, ChainIsJudgedAgainstTheOriginalRequest) {
  const Request original = makeRequest("GET", "http://h.test/a/b");
  Request current = original;
  current.url = *Url::parse("http://other.test/c/d");
  current.headers.remove("Authorization");
  Response response;
  response.status_code = 302;
  response.headers.set("Location", "e");
  Request next;
  std::string error;
  ASSERT_EQ(nextRedirect(original, current, response, 1, &next, &error), RedirectStep::kFollow);
  EXPECT_EQ(next.url.hostPort() + next.url.requestTarget(), "other.test/c/e");
  EXPECT_FALSE(next.headers.has("Authorization"));

  response.headers.set("Location", "http://h.test/back");
  ASSERT_EQ(nextRedirect(original, current, response, 2, &next, &error), RedirectStep::kFollow);
  EXPECT_EQ(next.headers.get("Authorization"), "AWS key:signature");
}

TEST(RedirectTest, DomainOrSubdomain) {
  struct Case {
    const char* host;
    const char* parent;
    bool expected;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"a.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "a.example.com", false},
      {"::1", "::1", true},
      {"a::1", ":1", false},
      {"fe80::1%eth0", "eth0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " of " + c.parent);
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.parent), c.expected);
  }
}

}  // namespace
