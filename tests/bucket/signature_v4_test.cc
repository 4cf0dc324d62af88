#include "bucket/signature_v4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client.h"

namespace {

constexpr const char* kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kDate = "20130524T000000Z";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct VectorCase {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  CanonicalHeaders headers;  // lower-cased and sorted, as the vector file lists them
  const char* payload_sha256;
  const char* signed_headers;
  const char* signature;
};

// The "v4" cases of test-vectors/s3-signatures.json (keys, date, region and service as there).
const std::vector<VectorCase>& vectorCases() {
  static const std::vector<VectorCase> cases = {
      {"GET object with Range",
       "GET",
       "/test.txt",
       "",
       {{"host", "examplebucket.s3.amazonaws.com"},
        {"range", "bytes=0-9"},
        {"x-amz-content-sha256", kEmptySha256},
        {"x-amz-date", kDate}},
       kEmptySha256,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with body and an escaped key",
       "PUT",
       "/test%24file.text",
       "",
       {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-content-sha256",
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
        {"x-amz-date", kDate},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket sub-resource without value",
       "GET",
       "/",
       "lifecycle=",
       {{"host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-content-sha256", kEmptySha256},
        {"x-amz-date", kDate}},
       kEmptySha256,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing with sorted query",
       "GET",
       "/",
       "max-keys=2&prefix=J",
       {{"host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-content-sha256", kEmptySha256},
        {"x-amz-date", kDate}},
       kEmptySha256,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  return cases;
}

std::string expectedAuthorization(const char* signed_headers, const char* signature) {
  return std::string("AWS4-HMAC-SHA256 Credential=") + kAccess +
         "/20130524/us-east-1/s3/aws4_request, SignedHeaders=" + signed_headers +
         ", Signature=" + signature;
}

TEST(SignatureV4Test, PublishedExamplesFromTheirParts) {
  for (const VectorCase& c : vectorCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedHeadersV4(c.headers), c.signed_headers);
    const std::string canonical =
        canonicalRequestV4(c.method, c.path, c.query, c.headers, c.payload_sha256);
    EXPECT_EQ(signatureV4(kSecret, kDate, stringToSignV4(kDate, canonical)), c.signature);
  }
}

TEST(SignatureV4Test, SignedRequestsMatchThePublishedExamples) {
  // The two examples that sign only host and x-amz headers, which is what signV4 selects; the
  // query is given unsorted and the sub-resource without "=", as it goes on the wire.
  struct Case {
    const char* url;
    const VectorCase& vector;
  };
  const Case cases[] = {
      {"http://examplebucket.s3.amazonaws.com/?lifecycle", vectorCases()[2]},
      {"http://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2", vectorCases()[3]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    std::string error;
    ASSERT_TRUE(request.reset("GET", c.url, &error)) << error;
    request.headers.set("User-Agent", "korvane-s3/2.0");  // never signed
    signV4(request, Credentials{kAccess, kSecret}, kDate);
    EXPECT_EQ(request.headers.get("X-Amz-Date"), kDate);
    EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), kEmptySha256);
    EXPECT_EQ(request.headers.get("Authorization"),
              expectedAuthorization(c.vector.signed_headers, c.vector.signature));
  }
}

TEST(SignatureV4Test, SignsHostAmzHeadersAndContentMd5AndReplacesEarlierStamps) {
  Request request;
  std::string error;
  ASSERT_TRUE(request.reset("POST", "http://127.0.0.1:9000/b?delete", &error)) << error;
  const std::string body = "<Delete/>";
  request.body = body.data();
  request.body_size = body.size();
  request.has_body = true;
  request.headers.set("Content-MD5", "bWQ1");
  request.headers.set("X-Amz-Meta-Thing", "  two   words ");
  request.headers.set("X-Amz-Content-Sha256", "given");
  request.headers.set("Accept-Encoding", "gzip");
  request.headers.set("User-Agent", "korvane-s3/2.0");
  signV4(request, Credentials{kAccess, kSecret}, "20240101T000000Z");
  signV4(request, Credentials{kAccess, kSecret}, kDate);

  EXPECT_EQ(request.headers.values("X-Amz-Date")->size(), 1u);
  EXPECT_EQ(request.headers.values("Authorization")->size(), 1u);
  EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), "given");
  const CanonicalHeaders headers = {{"content-md5", "bWQ1"},
                                    {"host", "127.0.0.1:9000"},
                                    {"x-amz-content-sha256", "given"},
                                    {"x-amz-date", kDate},
                                    {"x-amz-meta-thing", "two words"}};
  const std::string canonical = canonicalRequestV4("POST", "/b", "delete=", headers, "given");
  EXPECT_EQ(
      request.headers.get("Authorization"),
      expectedAuthorization("content-md5;host;x-amz-content-sha256;x-amz-date;"
                            "x-amz-meta-thing",
                            signatureV4(kSecret, kDate, stringToSignV4(kDate, canonical)).c_str()));
}

TEST(SignatureV4Test, PayloadDigestIsComputedFromTheBody) {
  Request request;
  std::string error;
  ASSERT_TRUE(request.reset("PUT", "http://examplebucket.s3.amazonaws.com/x", &error)) << error;
  const std::string body = "Welcome to Amazon S3.";
  request.body = body.data();
  request.body_size = body.size();
  request.has_body = true;
  signV4(request, Credentials{kAccess, kSecret}, kDate);
  EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), vectorCases()[1].payload_sha256);
}

TEST(SignatureV4Test, CanonicalQuery) {
  struct Case {
    const char* raw;
    const char* canonical;
  };
  const Case cases[] = {
      {"", ""},
      {"versions", "versions="},
      {"versions&max-keys=1000&key-marker=a%20b", "key-marker=a%20b&max-keys=1000&versions="},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"k=a+b", "k=a%2Bb"},    // "+" is a plus sign, not a space
      {"k=%7e%2f", "k=~%2F"},  // strict encoding, upper-case hex
      {"key-marker=%E2%82%AC", "key-marker=%E2%82%AC"},
      {"a&&b=", "a=&b="},
      {"k=%zz", "k=%25zz"},  // a malformed escape is signed as it was written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(canonicalQueryV4(c.raw), c.canonical);
  }
}

TEST(SignatureV4Test, CanonicalHeaderValue) {
  EXPECT_EQ(canonicalHeaderValueV4("  a   b\t c  "), "a b c");
  EXPECT_EQ(canonicalHeaderValueV4("plain"), "plain");
  EXPECT_EQ(canonicalHeaderValueV4("   "), "");
}

}  // namespace
