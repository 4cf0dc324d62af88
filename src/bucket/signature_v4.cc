/*
 * Signs an S3 request in its headers with AWS Signature Version 4. signV4 drives the rest: it sets
 * the date and payload digest headers, gathers the headers to sign, builds the canonical request,
 * hashes it into the string to sign, and signs that with a key derived from the secret, day,
 * region and service. The helpers only compute text from their arguments; signV4 alone changes the
 * request. The store rebuilds the same text, so one differing byte makes the signature fail.
 */
#include "bucket/signature_v4.h"

#include <algorithm>
#include <string>

#include "http/ascii.h"
#include "http/client.h"
#include "http/url.h"
#include "signing/digest.h"

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// A query part as it was written, decoded; a malformed escape is signed as it stands, which is
// also how it goes on the wire.
std::string decodeQueryPart(std::string_view part) {
  std::string decoded;
  if (!percentDecode(part, &decoded)) return std::string(part);
  return decoded;
}

// Only the day of the timestamp goes in: yyyymmddThhmmssZ gives
// yyyymmdd/us-east-1/s3/aws4_request. The string to sign and the Authorization header must carry
// the same scope, so both take it from here.
std::string credentialScope(std::string_view amz_date) {
  std::string scope(amz_date.substr(0, 8));
  scope += '/';
  scope += kSigningRegion;
  scope += '/';
  scope += kSigningService;
  scope += "/aws4_request";
  return scope;
}

// Expects a name already in lower case. host is not matched, because signV4 adds it separately.
bool isSignedHeader(std::string_view lower_name) {
  return lower_name.rfind("x-amz-", 0) == 0 || lower_name == "content-md5";
}

}  // namespace

// For example, b=2&a&b=1 becomes a=&b=1&b=2. Empty pieces, as left by a doubled or trailing
// ampersand, are dropped.
std::string canonicalQueryV4(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view piece = raw_query.substr(start, end - start);
    if (!piece.empty()) {
      // Only the first equals sign splits, so a=b=c has the value b=c.
      const size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding first keeps an existing escape from being encoded twice: %20 stays %20 and does
      // not become %2520.
      params.emplace_back(percentEncodeStrict(decodeQueryPart(name)),
                          percentEncodeStrict(decodeQueryPart(value)));
    }
    start = end + 1;
  }
  // Sorted after encoding, because the canonical order is that of the encoded text.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string canonicalHeaderValueV4(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (isAsciiBlank(c)) {
      // A blank is only remembered, then written once another character follows, so trailing
      // blanks vanish. Leading ones are not even remembered, as out is still empty.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::string signedHeadersV4(const CanonicalHeaders& headers) {
  std::string out;
  for (const auto& header : headers) {
    if (!out.empty()) out += ';';
    out += header.first;
  }
  return out;
}

std::string canonicalRequestV4(std::string_view method, std::string_view canonical_uri,
                               std::string_view canonical_query, const CanonicalHeaders& headers,
                               std::string_view payload_sha256) {
  std::string out(method);
  out += '\n';
  out += canonical_uri;
  out += '\n';
  out += canonical_query;
  out += '\n';
  // Header lines and the name list both follow the order of headers; nothing is sorted here, so
  // the caller must pass them sorted.
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // The last header line already ended in a line feed, so this one makes the blank line that
  // closes the header block.
  out += '\n';
  out += signedHeadersV4(headers);
  out += '\n';
  out += payload_sha256;
  return out;
}

std::string stringToSignV4(std::string_view amz_date, std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out += '\n';
  out += amz_date;
  out += '\n';
  out += credentialScope(amz_date);
  out += '\n';
  out += hexEncode(sha256(canonical_request.data(), canonical_request.size()));
  return out;
}

std::string signatureV4(std::string_view secret_key, std::string_view amz_date,
                        std::string_view string_to_sign) {
  // Four chained HMACs, each keyed with the result before, bind the signing key to one day, region
  // and service; a fifth signs the text.
  const std::string secret = "AWS4" + std::string(secret_key);
  const Sha256Digest date_key = hmacSHA256(secret, amz_date.substr(0, 8));
  // The next key is the digest's raw bytes, not its hex form. The view does not own them, so the
  // digests are kept in named locals.
  const auto as_key = [](const Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const Sha256Digest region_key = hmacSHA256(as_key(date_key), kSigningRegion);
  const Sha256Digest service_key = hmacSHA256(as_key(region_key), kSigningService);
  const Sha256Digest signing_key = hmacSHA256(as_key(service_key), "aws4_request");
  return hexEncode(hmacSHA256(as_key(signing_key), string_to_sign));
}

void signV4(Request& request, const Credentials& credentials, std::string_view amz_date) {
  // Date and digest are set before the headers are gathered, since both begin with x-amz- and must
  // be signed.
  request.headers.set("X-Amz-Date", amz_date);
  if (request.headers.get("X-Amz-Content-Sha256").empty()) {
    const char* body = request.body != nullptr ? request.body : "";
    const uint64_t size = request.body != nullptr ? request.body_size : 0;
    request.headers.set("X-Amz-Content-Sha256", hexEncode(sha256(body, size)));
  }
  request.headers.remove("Authorization");

  // The HTTP layer writes Host from the URL, so that is what the store sees and checks.
  CanonicalHeaders signed_headers;
  const std::string_view host = request.headers.get("Host");
  signed_headers.emplace_back("host", host.empty() ? request.url.hostPort() : std::string(host));
  for (const auto& [name, values] : request.headers) {
    std::string lower = asciiLower(name);
    if (!isSignedHeader(lower)) continue;
    std::string joined;
    // Several values under one name become one line, joined by commas, each normalised first.
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      joined += canonicalHeaderValueV4(values[i]);
    }
    signed_headers.emplace_back(std::move(lower), std::move(joined));
  }
  // host was put in first and the rest in the container's order, while the canonical form needs
  // them sorted by name.
  std::sort(signed_headers.begin(), signed_headers.end());

  std::string uri = request.url.escapedPath();
  if (uri.empty()) uri = "/";
  // The digest is read back from the header, so one set by the caller is also the one signed.
  const std::string canonical =
      canonicalRequestV4(request.method, uri, canonicalQueryV4(request.url.raw_query),
                         signed_headers, request.headers.get("X-Amz-Content-Sha256"));
  const std::string signature =
      signatureV4(credentials.secret_key, amz_date, stringToSignV4(amz_date, canonical));

  std::string authorization(kAlgorithm);
  authorization += " Credential=";
  authorization += credentials.access_key;
  authorization += '/';
  authorization += credentialScope(amz_date);
  authorization += ", SignedHeaders=";
  authorization += signedHeadersV4(signed_headers);
  authorization += ", Signature=";
  authorization += signature;
  request.headers.set("Authorization", authorization);
}
