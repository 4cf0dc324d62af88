#ifndef BUCKET_SIGNATURE_V4_H_
#define BUCKET_SIGNATURE_V4_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Request;

// Signature Version 4 for the bucket-level requests: always region "us-east-1", service "s3".

inline constexpr const char* kSigningRegion = "us-east-1";
inline constexpr const char* kSigningService = "s3";

// Static keys: no session token, never refreshed.
struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// Header names lower-cased with their canonical values, sorted by name: what a signature covers.
using CanonicalHeaders = std::vector<std::pair<std::string, std::string>>;

// Stamps the request with "X-Amz-Date" (amz_date, "yyyymmddThhmmssZ"), "X-Amz-Content-Sha256" (kept
// when already set, else the SHA-256 of the body) and "Authorization", replacing earlier values.
// Signs host plus every x-amz-* and content-md5 header; call it again for every attempt.
void signV4(Request& request, const Credentials& credentials, std::string_view amz_date);

// The query in canonical form: parameters sorted by encoded name then value, each name and value
// percent-encoded strictly, a parameter without "=" written as "name=".
std::string canonicalQueryV4(std::string_view raw_query);
// A header value as signed: leading and trailing blanks cut, inner runs of blanks made one space.
std::string canonicalHeaderValueV4(std::string_view value);
// "host;x-amz-date;...": the names of headers, joined by ";".
std::string signedHeadersV4(const CanonicalHeaders& headers);
// Method, canonical URI, canonical query, header lines, signed-header list and payload digest,
// separated by line feeds.
std::string canonicalRequestV4(std::string_view method, std::string_view canonical_uri,
                               std::string_view canonical_query, const CanonicalHeaders& headers,
                               std::string_view payload_sha256);
// "AWS4-HMAC-SHA256", the date, the credential scope and the hex digest of the canonical request.
std::string stringToSignV4(std::string_view amz_date, std::string_view canonical_request);
// The lower-case hex signature of string_to_sign under the key derived for the day of amz_date.
std::string signatureV4(std::string_view secret_key, std::string_view amz_date,
                        std::string_view string_to_sign);

#endif  // BUCKET_SIGNATURE_V4_H_
