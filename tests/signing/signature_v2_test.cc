/*
 * Checks S3 signature version 2 signing from the date format up to the finished Authorization
 * header. Tests that fix the time call setSignatureAt with kSignedAt, then compare the header with
 * one that expectedAuthorization builds from a string to sign written out by hand. That helper
 * uses the same hmacSHA1 and base64Encode as the code under test, so a separate test compares
 * those two with signatures read from a JSON vector file. The remaining tests cover header
 * canonicalisation, signing again, path encoding, parallel signing and the wrapper that reads
 * run_parameters and the clock.
 */
#include "signing/signature_v2.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "signing/digest.h"
#include "support/process.h"

namespace {

// 14:07:09 UTC on Monday 5 March 2018.
constexpr std::time_t kSignedAt = 1520258829;

// A refused URL is reported with EXPECT_TRUE, because the ASSERT macros need a function that
// returns void. The test then carries on with whatever request reset left behind.
Request makeRequest(const std::string& method, const std::string& url) {
  Request request;
  std::string error;
  EXPECT_TRUE(request.reset(method, url, &error)) << error;
  return request;
}

std::string expectedAuthorization(std::string_view access_key, std::string_view secret_key,
                                  const std::string& string_to_sign) {
  return "AWS " + std::string(access_key) + ":" +
         base64Encode(hmacSHA1(secret_key, string_to_sign));
}

// The second case is the epoch itself, and the third is the last second of 29 February 2000, a
// leap day in a century year. Each field keeps its leading zeros, so the result has 16 characters.
TEST(AmzDate, IsCompactUtc) {
  EXPECT_EQ(amzDate(kSignedAt), "20180305T140709Z");
  EXPECT_EQ(amzDate(0), "19700101T000000Z");
  EXPECT_EQ(amzDate(951868799), "20000229T235959Z");
}

TEST(SignatureV2, WorkedExampleGivesThe69ByteStringToSign) {
  Request request = makeRequest("GET", "http://s3.amazonaws.com/korvane-benchmark-bucket/Object-1");
  setSignatureAt(request, kSignedAt, "AKID", "secret");
  const std::string expected =
      "GET\n\n\n\nx-amz-date:20180305T140709Z\n/korvane-benchmark-bucket/Object-1";
  // The count is 7 bytes for GET and its four line feeds, 28 for the date header line with its
  // line feed, and 34 for the path.
  ASSERT_EQ(expected.size(), 69u);
  EXPECT_EQ(request.headers.get("X-Amz-Date"), "20180305T140709Z");
  EXPECT_EQ(canonicalAmzHeaders(request.headers), "x-amz-date:20180305T140709Z\n");
  EXPECT_EQ(stringToSignV2(request.headers, request.method, request.url.escapedPath()), expected);
  EXPECT_EQ(request.headers.get("Authorization"),
            expectedAuthorization("AKID", "secret", expected));
  EXPECT_EQ(request.headers.size(), 2u);  // nothing else is added
}

// The lines after the method are Content-MD5, Content-Type and a date line. The date line stays
// empty because the time is signed as x-amz-date instead. Content-Length is set but must not show
// up in the signed text, and content-type is set in lower case to show that its spelling does not
// matter.
TEST(SignatureV2, PutSignsContentMd5AndContentType) {
  Request request = makeRequest("PUT", "http://127.0.0.1:9000/korvane-benchmark-bucket/Object-7");
  request.headers.set("Content-Length", "1024");
  request.headers.set("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
  request.headers.set("content-type", "text/plain");
  setSignatureAt(request, kSignedAt, "AKID", "secret");
  EXPECT_EQ(request.headers.get("Authorization"),
            expectedAuthorization("AKID", "secret",
                                  "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\ntext/plain\n\n"
                                  "x-amz-date:20180305T140709Z\n"
                                  "/korvane-benchmark-bucket/Object-7"));
}

// Pulls every value of `"key": "..."` out of a JSON text, undoing the escapes the file uses.
std::vector<std::string> jsonStrings(std::string_view json, const std::string& key) {
  // The marker has exactly one space after the colon, so a value written with other spacing is not
  // found. A backslash followed by n becomes a line feed; after any other backslash the next
  // character is taken as it is, which turns an escaped quote into a quote without ending the
  // value.
  std::vector<std::string> values;
  const std::string marker = "\"" + key + "\": \"";
  for (size_t at = json.find(marker); at != std::string_view::npos;
       at = json.find(marker, at + 1)) {
    std::string value;
    for (size_t i = at + marker.size(); i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) {
        ++i;
        value.push_back(json[i] == 'n' ? '\n' : json[i]);
      } else {
        value.push_back(json[i]);
      }
    }
    values.push_back(value);
  }
  return values;
}

TEST(SignatureV2, PublishedExampleSignatures) {
  const std::string json = fake::readFile(KB_TEST_VECTORS "/s3-signatures.json");
  ASSERT_FALSE(json.empty());
  const std::vector<std::string> secret = jsonStrings(json, "secret_key");
  ASSERT_EQ(secret.size(), 1u);
  // Both sections use the same key names, so the text is cut from the v2 label up to the v4 label
  // before the strings are collected.
  const size_t v2_begin = json.find("\"v2\"");
  const size_t v2_end = json.find("\"v4\"");
  // A missing v2 label gives npos, the largest size_t, which cannot be less than anything. The
  // test therefore stops here before substr would throw for a start beyond the end.
  ASSERT_LT(v2_begin, v2_end);
  const std::string_view v2 = std::string_view(json).substr(v2_begin, v2_end - v2_begin);
  const std::vector<std::string> strings = jsonStrings(v2, "string_to_sign");
  const std::vector<std::string> signatures = jsonStrings(v2, "signature");
  ASSERT_EQ(strings.size(), 2u);
  // The loop indexes both lists with the same i, so equal lengths have to be settled first.
  ASSERT_EQ(signatures.size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(strings[i]);
    EXPECT_EQ(base64Encode(hmacSHA1(secret[0], strings[i])), signatures[i]);
  }
}

TEST(CanonicalAmzHeaders, QualifyingNamesSortedWithTheirFirstValue) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;  // added in this order
    std::string block;
  };
  // Each expected block ends every header line with a line feed and is empty when no name
  // qualifies. In the line feed case the carriage return, the tab and the outer spaces survive,
  // and only the two line feeds turn into spaces.
  const Case cases[] = {
      {"no header", {}, ""},
      {"no x-amz header", {{"Content-Type", "a"}, {"Amz-X", "b"}, {"X-Am", "c"}}, ""},
      {"the prefix is x-amz without a hyphen",
       {{"X-Amz", "1"}, {"X-Amzfoo", "2"}, {"x-am", "3"}},
       "x-amz:1\nx-amzfoo:2\n"},
      {"sorted by lower-cased name",
       {{"X-Amz-Meta-B", "b"}, {"X-Amz-Date", "d"}, {"x-amz-acl", "private"}},
       "x-amz-acl:private\nx-amz-date:d\nx-amz-meta-b:b\n"},
      {"first value only",
       {{"X-Amz-Meta-Two", "one"}, {"X-Amz-Meta-Two", "two"}},
       "x-amz-meta-two:one\n"},
      {"line feeds become spaces, nothing else changes",
       {{"X-Amz-Meta-Text", " a\nb\r\n\tc "}},
       "x-amz-meta-text: a b\r \tc \n"},
      {"empty value", {{"X-Amz-Meta-Empty", ""}}, "x-amz-meta-empty:\n"},
      // A name with white space is stored as given; trimmed and lower-cased it qualifies, and the
      // lookup by that name finds no value.
      {"name with white space around it", {{" X-Amz-Pad ", "v"}}, "x-amz-pad:\n"},
      // Inside the name a space is no token byte either: stored as given, found by no lookup.
      {"name with white space inside", {{"X-Amz-Meta A", "v"}}, "x-amz-meta a:\n"},
      // Other token bytes canonicalise as letters do, so the value is found.
      {"name with an underscore", {{"X-AMZ-Meta_U", "u"}}, "x-amz-meta_u:u\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderSet headers;
    // Uses add so that the repeated name in the first-value case really carries two values.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    EXPECT_EQ(canonicalAmzHeaders(headers), c.block);
  }
}

TEST(SignatureV2, ResigningReplacesDateAndAuthorization) {
  Request request = makeRequest("DELETE", "http://127.0.0.1:9000/b/Object-3");
  request.headers.set("X-Amz-Meta-B", "kept");
  setSignatureAt(request, kSignedAt, "AKID", "secret");
  // Copied into its own string, since the second signing replaces the header value that is
  // compared later.
  const std::string first = std::string(request.headers.get("Authorization"));
  // One second later the date ends in 10Z instead of 09Z, so the string to sign and with it the
  // signature must change.
  setSignatureAt(request, kSignedAt + 1, "AKID", "secret");
  // The lines below dereference these pointers, so a missing header has to end the test here.
  ASSERT_NE(request.headers.values("X-Amz-Date"), nullptr);
  ASSERT_NE(request.headers.values("Authorization"), nullptr);
  EXPECT_EQ(request.headers.values("X-Amz-Date")->size(), 1u);
  EXPECT_EQ(request.headers.values("Authorization")->size(), 1u);
  EXPECT_EQ(request.headers.get("X-Amz-Date"), "20180305T140710Z");
  EXPECT_NE(request.headers.get("Authorization"), first);
  EXPECT_EQ(request.headers.get("Authorization"),
            expectedAuthorization("AKID", "secret",
                                  "DELETE\n\n\n\nx-amz-date:20180305T140710Z\n"
                                  "x-amz-meta-b:kept\n/b/Object-3"));
}

TEST(SignatureV2, SignsThePathAsItGoesOnTheRequestLine) {
  struct Case {
    const char* url;
    const char* resource;
  };
  // A space is signed as %20, an exclamation mark stays as it is, a base path counts as part of
  // the resource, and the query is left out, even versionId.
  const Case cases[] = {
      {"http://127.0.0.1:9000/my bucket/Object-1", "/my%20bucket/Object-1"},
      {"http://127.0.0.1:9000/b!x/Object-1", "/b!x/Object-1"},
      {"http://127.0.0.1:9000/base/path/bucket/Object-2", "/base/path/bucket/Object-2"},
      {"http://127.0.0.1:9000/bucket/Object-2?versionId=1", "/bucket/Object-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = makeRequest("GET", c.url);
    setSignatureAt(request, kSignedAt, "AKID", "secret");
    EXPECT_EQ(request.headers.get("Authorization"),
              expectedAuthorization(
                  "AKID", "secret",
                  std::string("GET\n\n\n\nx-amz-date:20180305T140709Z\n") + c.resource));
  }
}

// Workers sign at the same time, each its own request; the reused buffers must stay per thread.
TEST(SignatureV2, ConcurrentSigningGivesEachRequestItsOwnSignature) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 300;
  // One counter per thread. Each worker writes only its own element, so no lock is needed, and the
  // totals are read after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> crew;
  for (int t = 0; t < kThreads; ++t) {
    crew.emplace_back([t, &wrong] {
      const std::string access = "AK" + std::to_string(t);
      // The secrets are 10, 40, 70 and 100 bytes long. HMAC-SHA1 has a 64-byte block, so the last
      // two keys are hashed before use and the first two are padded. A buffer shared between
      // threads would mix the two paths.
      const std::string secret = std::string(static_cast<size_t>(10 + t * 30), 'k');
      for (int n = 1; n <= kRequests; ++n) {
        Request request = makeRequest("GET", "http://127.0.0.1:9000/bucket-" + std::to_string(t) +
                                                 "/Object-" + std::to_string(n));
        setSignatureAt(request, kSignedAt + n, access, secret);
        const std::string to_sign = "GET\n\n\n\nx-amz-date:" + amzDate(kSignedAt + n) +
                                    "\n/bucket-" + std::to_string(t) + "/Object-" +
                                    std::to_string(n);
        if (request.headers.get("Authorization") !=
            expectedAuthorization(access, secret, to_sign)) {
          ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& worker : crew) worker.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// setSignature takes the keys of the run and the current time.
TEST(SignatureV2, SetSignatureUsesRunKeysAndTheClock) {
  run_parameters.access_key = "RUNKEY";
  run_parameters.secret_key = "run secret";
  for (int n = 1; n <= 40; ++n) {
    Request request = makeRequest(
        "PUT", "http://127.0.0.1:9000/korvane-benchmark-bucket/Object-" + std::to_string(n));
    // The clock may tick during the call, so the date has to match the second read before it or
    // the one read after it.
    const std::time_t before = std::time(nullptr);
    setSignature(request);
    const std::time_t after = std::time(nullptr);
    const std::string date(request.headers.get("X-Amz-Date"));
    EXPECT_TRUE(date == amzDate(before) || date == amzDate(after)) << date;
    const std::string_view authorization = request.headers.get("Authorization");
    ASSERT_EQ(authorization.substr(0, 11), "AWS RUNKEY:");
    const std::string_view signature = authorization.substr(11);
    // SHA-1 gives 20 bytes, which base64 turns into 28 characters with a single padding sign at
    // the end. The prefix cut off above is 11 characters: AWS, a space, the six of RUNKEY and the
    // colon.
    EXPECT_EQ(signature.size(), 28u);
    EXPECT_EQ(signature.back(), '=');
    // The text to sign is rebuilt from the date already in the request, so this check does not
    // depend on when the clock ticked.
    EXPECT_EQ(authorization, expectedAuthorization("RUNKEY", "run secret",
                                                   stringToSignV2(request.headers, "PUT",
                                                                  request.url.escapedPath())));
  }
}

}  // namespace
