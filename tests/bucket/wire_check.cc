#include "wire_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "signing/digest.h"

void prepareHttpForTests() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
  initHttp();
}

namespace {

// The text between `label` and the next ", " (or the end) in an Authorization value.
std::string field(std::string_view authorization, std::string_view label) {
  const size_t at = authorization.find(label);
  if (at == std::string_view::npos) return {};
  const size_t start = at + label.size();
  const size_t end = authorization.find(", ", start);
  return std::string(
      authorization.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

std::string wireSignatureProblem(const fake::JournalEntry& entry, const Credentials& credentials) {
  const std::string authorization = entry.header("Authorization");
  const std::string date = entry.header("X-Amz-Date");
  const std::string scope = date.substr(0, 8) + "/us-east-1/s3/aws4_request";
  if (authorization.rfind("AWS4-HMAC-SHA256 ", 0) != 0) return "not a V4 Authorization";
  if (field(authorization, "Credential=") != credentials.access_key + "/" + scope) {
    return "wrong credential in " + authorization;
  }
  const std::string payload = entry.header("X-Amz-Content-Sha256");
  if (entry.body_size == entry.body.size() &&
      payload != hexEncode(sha256(entry.body.data(), entry.body.size()))) {
    return "X-Amz-Content-Sha256 does not match the body";
  }

  CanonicalHeaders headers;
  const std::string signed_names = field(authorization, "SignedHeaders=");
  size_t start = 0;
  while (start <= signed_names.size()) {
    size_t end = signed_names.find(';', start);
    if (end == std::string::npos) end = signed_names.size();
    const std::string name = signed_names.substr(start, end - start);
    if (!entry.hasHeader(name)) return "signed header " + name + " was not sent";
    headers.emplace_back(name, canonicalHeaderValueV4(entry.header(name)));
    start = end + 1;
  }
  const std::string canonical = canonicalRequestV4(
      entry.method, entry.path(), canonicalQueryV4(entry.query()), headers, payload);
  const std::string want =
      signatureV4(credentials.secret_key, date, stringToSignV4(date, canonical));
  if (field(authorization, "Signature=") != want) return "signature mismatch:\n" + canonical;
  return {};
}

std::vector<fake::JournalEntry> requestsWithMethod(const fake::FakeS3Server& server,
                                                   const std::string& method) {
  std::vector<fake::JournalEntry> out;
  for (const fake::JournalEntry& e : server.journal()) {
    if (e.method == method) out.push_back(e);
  }
  return out;
}
