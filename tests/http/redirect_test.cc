/*
 * Checks the redirect policy without a network. nextRedirect() gets the original request, the
 * latest one, a response and the count of redirects already followed; the tests judge the step it
 * returns and the next request or error it fills in. One test walks a table of single decisions,
 * one covers a chain whose latest request differs from the original, and one covers the host
 * comparison behind the Authorization rule.
 */
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client.h"

namespace {

// Decisions compares this pointer and not the text, so a followed request that keeps its body has
// to point at these same bytes.
constexpr const char* kBody = "payload";

// Reports a bad URL with EXPECT_TRUE, as gtest's ASSERT macros cannot be used in a function that
// returns a value. A body goes with PUT alone, so the DELETE row with 308 keeps its method and
// still expects no body.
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
    int followed;  // redirects before this one
    RedirectStep step;
    bool with_body;
    bool with_authorization;
    const char* location;
    const char* next;  // method and URL of the next request, or the error
  };
  const auto kAnswer = RedirectStep::kAnswer;
  const auto kFollow = RedirectStep::kFollow;
  const auto kFail = RedirectStep::kFail;
  // The request is for /b/o, so "new" replaces the last segment and gives /b/new, while "?uploads"
  // keeps the path and gives /b/o?uploads. Without a Location, 301 to 303 fail but 307 and 308 are
  // answers. With 9 redirects followed the tenth still goes ahead; with 10 the next one fails.
  const Case cases[] = {
      {"GET", 200, 0, kAnswer, false, false, "/elsewhere", ""},
      {"GET", 304, 0, kAnswer, false, false, "/elsewhere", ""},
      {"PUT", 301, 0, kFail, false, false, "", "301 response missing Location header"},
      {"GET", 302, 0, kFail, false, false, "", "302 response missing Location header"},
      {"DELETE", 303, 0, kFail, false, false, "", "303 response missing Location header"},
      {"PUT", 307, 0, kAnswer, false, false, "", ""},
      {"PUT", 308, 0, kAnswer, false, false, "", ""},
      {"PUT", 301, 0, kFollow, false, true, "/b/new", "GET http://h.test:9000/b/new"},
      {"DELETE", 302, 0, kFollow, false, true, "new", "GET http://h.test:9000/b/new"},
      {"POST", 303, 0, kFollow, false, true, "?uploads", "GET http://h.test:9000/b/o?uploads"},
      {"PUT", 307, 0, kFollow, true, true, "/b/again", "PUT http://h.test:9000/b/again"},
      {"DELETE", 308, 0, kFollow, false, true, "/b/again", "DELETE http://h.test:9000/b/again"},
      // Authorization goes to the same host and its subdomains only; the port does not matter.
      {"GET", 302, 0, kFollow, false, true, "http://h.test:8000/x", "GET http://h.test:8000/x"},
      {"GET", 302, 0, kFollow, false, true, "https://eu.h.test/x", "GET https://eu.h.test/x"},
      {"GET", 302, 0, kFollow, false, false, "http://other.test/x", "GET http://other.test/x"},
      {"GET", 302, 0, kFollow, false, false, "http://evilh.test/x", "GET http://evilh.test/x"},
      {"GET", 302, 0, kFollow, false, false, "http://test/x", "GET http://test/x"},
      {"GET", 302, 9, kFollow, false, true, "/ten", "GET http://h.test:9000/ten"},
      {"GET", 302, 10, kFail, false, false, "/eleven", "stopped after 10 redirects"},
      {"GET", 302, 0, kFail, false, false, "http://h.test:x/",
       "failed to parse Location header \"http://h.test:x/\": invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.location);
    const Request original = makeRequest(c.method, "http://h.test:9000/b/o");
    Response response;
    response.status_code = c.status;
    // An empty location in the table stands for a response without the header.
    if (*c.location != '\0') response.headers.set("Location", c.location);
    Request next;
    std::string error;
    EXPECT_EQ(nextRedirect(original, original, response, c.followed, &next, &error), c.step);
    if (c.step == kFail) {
      EXPECT_EQ(error, c.next);
    }
    // The next request is judged for kFollow alone; in kAnswer rows the expected text is empty and
    // not compared.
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
  // Builds by hand the state after one redirect to a foreign host, where Authorization was
  // dropped.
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

  // The current request carries no Authorization, so the value found below can come from the
  // original alone.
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
  // Three of the false rows end in the parent's text without a dot before it: the character there
  // is "d" in "badexample.com", ":" in "a::1" and "%" in "fe80::1%eth0".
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
