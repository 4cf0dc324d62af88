#include "wire_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "support/signature_check.h"

void prepareHttpForTests() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
  initHttp();
}

std::string wireSignatureProblem(const fake::JournalEntry& entry, const Credentials& credentials) {
  if (entry.header("Authorization").rfind("AWS4-HMAC-SHA256 ", 0) != 0) {
    return "not a V4 Authorization";
  }
  const fake::SignatureVerdict verdict =
      fake::checkSignature(entry, {{credentials.access_key, credentials.secret_key}});
  return verdict.ok ? std::string() : verdict.code + ": " + verdict.detail;
}

std::vector<fake::JournalEntry> requestsWithMethod(const fake::FakeS3Server& server,
                                                   const std::string& method) {
  std::vector<fake::JournalEntry> out;
  for (const fake::JournalEntry& e : server.journal()) {
    if (e.method == method) out.push_back(e);
  }
  return out;
}
