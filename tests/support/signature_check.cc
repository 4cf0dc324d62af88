/*
 * Recomputes the signature of a journalled request and compares it with the one the client sent.
 * The scheme prefix of the single Authorization header selects the Version 2 or Version 4 check.
 * Each check finds the secret by access key, rebuilds the string to sign from the method, path,
 * query and headers as received, and runs HMAC over it. The first failed test ends the check with
 * an S3 error code, so the order of the tests decides which code a request with several faults
 * gets.
 */
#include "support/signature_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"

namespace fake {
namespace {

// Returns the raw digest, not hex: 20 bytes for SHA-1, 32 for SHA-256. It may contain zero bytes,
// so the string is built with its size, and it can serve directly as the key of a further HMAC.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// A header value as S3 canonicalises it: blanks trimmed, inner runs of blanks made one space.
std::string squeezed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Every value of a header by case-insensitive name, in arrival order.
std::vector<std::string> values(const JournalEntry& entry, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : entry.headers) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

SignatureVerdict refuse(std::string code, std::string detail) {
  return SignatureVerdict{false, std::move(code), std::move(detail)};
}

// The sub-resources that S3 signs in Signature Version 2 with the path.
constexpr std::string_view kSubResources[] = {"acl",      "delete",     "location",  "uploads",
                                              "uploadId", "partNumber", "versionId", "versioning",
                                              "versions", "tagging"};

// The credential is what follows "AWS ", in the form key:signature. The string to sign is the
// method, Content-MD5, Content-Type and date lines, the x-amz headers, then the path with its
// signed sub-resources.
SignatureVerdict checkV2(const JournalEntry& entry, std::string_view credential,
                         const std::map<std::string, std::string>& keys) {
  // The last colon is the separator, since base64 text contains none; an access key with a colon
  // in it would still split correctly.
  const size_t colon = credential.rfind(':');
  if (colon == std::string_view::npos) return refuse("AccessDenied", "no ':' in AWS credential");
  const auto key = keys.find(std::string(credential.substr(0, colon)));
  if (key == keys.end()) return refuse("InvalidAccessKeyId", std::string(credential));

  // x-amz headers: lower-cased names, sorted, values of one name joined by ",".
  std::map<std::string, std::string> amz;
  // The map does the sorting by name, while values of a repeated header keep their arrival order.
  for (const auto& [name, value] : entry.headers) {
    const std::string lowered = lower(name);
    if (lowered.rfind("x-amz-", 0) != 0) continue;
    std::string& joined = amz[lowered];
    if (!joined.empty()) joined += ',';
    joined += squeezed(value);
  }
  // With x-amz-date present the date is already signed among the x-amz headers, so the Date line
  // stays empty but its newline remains.
  const bool amz_date = amz.count("x-amz-date") != 0;
  std::string to_sign = entry.method + "\n";
  to_sign += entry.header("Content-MD5") + "\n";
  to_sign += entry.header("Content-Type") + "\n";
  to_sign += (amz_date ? std::string() : entry.header("Date")) + "\n";
  for (const auto& [name, value] : amz) to_sign += name + ":" + value + "\n";
  to_sign += entry.path();
  std::string query = entry.query();
  std::vector<std::string> signed_params;
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // Without '=' find gives npos and the whole parameter is the name, so a bare "acl" matches.
    const std::string_view name = param.substr(0, param.find('='));
    for (std::string_view sub : kSubResources) {
      if (name == sub) signed_params.emplace_back(param);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Sorted and still encoded as sent: "uploadId=x&prefix=a&partNumber=2" adds
  // "?partNumber=2&uploadId=x" to the path, and prefix stays unsigned.
  std::sort(signed_params.begin(), signed_params.end());
  for (size_t i = 0; i < signed_params.size(); ++i)
    to_sign += (i == 0 ? "?" : "&") + signed_params[i];

  const std::string mac = hmac(EVP_sha1(), key->second, to_sign);
  const std::string want = base64(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  if (credential.substr(colon + 1) != want) {
    // The detail carries the full string to sign, so a failing test can be compared line by line
    // with the client's own.
    return refuse("SignatureDoesNotMatch", "the store signed:\n" + to_sign);
  }
  return SignatureVerdict{true, {}, {}};
}

// "Name=value" of a comma-separated V4 Authorization parameter list.
std::string v4Field(std::string_view parameters, std::string_view name) {
  std::string_view rest = parameters;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps part[name.size()] in range, and the '=' test stops a name from matching
    // a longer one that merely starts with it.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

// RFC 3986 encoding of the canonical query: unreserved bytes kept, everything else %XX.
std::string uriEncode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Decoding before encoding gives one spelling to equivalent input, so "%2f", "%2F" and "/" all end
// as "%2F". A parameter without '=' gains one: "prefix=a/b&acl" becomes "acl=&prefix=a%2Fb".
std::string canonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const size_t equals = param.find('=');
    params.emplace_back(
        uriEncode(percentDecode(param.substr(0, equals))),
        equals == std::string_view::npos ? "" : uriEncode(percentDecode(param.substr(equals + 1))));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Sorted after encoding, by name and then by value, because the order has to be that of the
  // encoded text.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Tests run from cheap to costly: credential, scope, payload digest, signed headers, and the
// signature itself last.
SignatureVerdict checkV4(const JournalEntry& entry, std::string_view parameters,
                         const std::map<std::string, std::string>& keys) {
  const std::string credential = v4Field(parameters, "Credential");
  const std::string signed_headers = v4Field(parameters, "SignedHeaders");
  const std::string signature = v4Field(parameters, "Signature");
  // Credential=AK/20130524/us-east-1/s3/aws4_request
  const size_t slash = credential.find('/');
  if (slash == std::string::npos) return refuse("AccessDenied", "no scope in " + credential);
  const auto key = keys.find(credential.substr(0, slash));
  if (key == keys.end()) return refuse("InvalidAccessKeyId", credential);
  const std::string scope = credential.substr(slash + 1);
  const std::string day = scope.substr(0, scope.find('/'));
  const std::string date = entry.header("X-Amz-Date");
  // For 20130524 the date must start with those eight characters, as "20130524T000000Z" does. The
  // length test is needed because any date starts with an empty day.
  if (date.rfind(day, 0) != 0 || day.size() != 8) {
    return refuse("SignatureDoesNotMatch", "scope " + scope + " does not match date " + date);
  }
  if (scope != day + "/us-east-1/s3/aws4_request") {
    return refuse("SignatureDoesNotMatch", "unexpected scope " + scope);
  }
  const std::string payload = entry.header("X-Amz-Content-Sha256");
  if (payload.empty()) return refuse("InvalidRequest", "no X-Amz-Content-Sha256");
  // A body that was journalled only in part cannot be hashed, so its digest is not compared here.
  // The digest text still enters the canonical request, and the signature covers it.
  if (payload != "UNSIGNED-PAYLOAD" && entry.body.size() == entry.body_size &&
      payload != sha256Hex(entry.body)) {
    return refuse("XAmzContentSHA256Mismatch", "payload digest " + payload);
  }

  std::string canonical_headers;
  std::string_view names = signed_headers;
  bool host_signed = false;
  // Headers are taken in the order SignedHeaders lists them, and one that did not arrive ends the
  // check. An empty list falls through to the host test below.
  while (!names.empty()) {
    const size_t semi = names.find(';');
    const std::string name(names.substr(0, semi));
    host_signed = host_signed || name == "host";
    const std::vector<std::string> all = values(entry, name);
    if (all.empty()) return refuse("SignatureDoesNotMatch", "signed header " + name + " not sent");
    std::string joined;
    for (const std::string& v : all) joined += (joined.empty() ? "" : ",") + squeezed(v);
    canonical_headers += name + ":" + joined + "\n";
    if (semi == std::string_view::npos) break;
    names.remove_prefix(semi + 1);
  }
  if (!host_signed) return refuse("SignatureDoesNotMatch", "host is not signed");
  // canonical_headers already ends in a newline, so the extra one makes the blank line that the
  // format requires before the signed header names.
  const std::string canonical = entry.method + "\n" + entry.path() + "\n" +
                                canonicalQuery(entry.query()) + "\n" + canonical_headers + "\n" +
                                signed_headers + "\n" + payload;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256Hex(canonical);
  // The key is derived in four steps, each raw digest keying the next: day, region, service,
  // terminator. The literals must agree with the scope accepted above.
  std::string signing_key = hmac(EVP_sha256(), "AWS4" + key->second, day);
  signing_key = hmac(EVP_sha256(), signing_key, "us-east-1");
  signing_key = hmac(EVP_sha256(), signing_key, "s3");
  signing_key = hmac(EVP_sha256(), signing_key, "aws4_request");
  if (signature != hex(hmac(EVP_sha256(), signing_key, to_sign))) {
    return refuse("SignatureDoesNotMatch", "the store's canonical request:\n" + canonical);
  }
  return SignatureVerdict{true, {}, {}};
}

}  // namespace

SignatureVerdict checkSignature(const JournalEntry& entry,
                                const std::map<std::string, std::string>& keys) {
  // All values are collected, not just the first, so that a duplicated header can be refused.
  const std::vector<std::string> authorizations = values(entry, "Authorization");
  if (authorizations.empty()) return refuse("AccessDenied", "no Authorization header");
  if (authorizations.size() > 1) return refuse("InvalidArgument", "two Authorization headers");
  const std::string_view authorization = authorizations.front();
  // The trailing space separates the schemes: "AWS4-HMAC-SHA256" has a '4' where "AWS " has its
  // blank.
  if (authorization.rfind("AWS ", 0) == 0) return checkV2(entry, authorization.substr(4), keys);
  constexpr std::string_view kV4 = "AWS4-HMAC-SHA256 ";
  if (authorization.rfind(kV4, 0) == 0) {
    return checkV4(entry, authorization.substr(kV4.size()), keys);
  }
  return refuse("InvalidArgument", "unsupported Authorization " + std::string(authorization));
}

}  // namespace fake
