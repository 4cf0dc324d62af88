#include "http/wire_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/transport.h"
#include "http/transport_settings.h"

namespace {

// The proxy variables are removed once, before any test thread or server thread runs; the
// transport reads them at its first request.
const bool proxy_variables_cleared = [] {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                           "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace

Sent sendRequest(const Outgoing& outgoing) {
  Sent sent;
  Request request;
  if (!request.reset(outgoing.method, outgoing.url, &sent.error)) return sent;
  for (const auto& [name, value] : outgoing.headers) request.headers.add(name, value);
  if (outgoing.body != nullptr) {
    request.body = outgoing.body->data();
    request.body_size = outgoing.body->size();
    request.has_body = true;
  }
  sent.ok = httpClient.send(request, outgoing.mode, &sent.response, &sent.error);
  return sent;
}

Sent get(const std::string& url) {
  Outgoing outgoing;
  outgoing.url = url;
  return sendRequest(outgoing);
}

fake::Rule always(const fake::Reply& reply) {
  return [reply](const fake::JournalEntry&) { return reply; };
}

fake::Reply okReply(std::string body) {
  fake::Reply reply;
  reply.body = std::move(body);
  return reply;
}

std::vector<std::string> headerNames(const fake::JournalEntry& entry) {
  std::vector<std::string> names;
  for (const auto& header : entry.headers) names.push_back(header.first);
  std::sort(names.begin(), names.end());
  return names;
}

std::string loopbackAlias() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    if (!(fields >> address)) continue;
    unsigned char bytes[16];
    const bool loopback =
        (inet_pton(AF_INET, address.c_str(), bytes) == 1 && bytes[0] == 127) || address == "::1";
    std::string name;
    while (loopback && fields >> name) {
      const bool literal = inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
                           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
      // An IPv6-only name would not reach the fake server, which listens on 127.0.0.1.
      if (name != "localhost" && !literal && address != "::1") return name;
    }
  }
  return "";
}

void WireTest::SetUp() {
  ASSERT_TRUE(proxy_variables_cleared);
  setProxyEnvironmentForTesting({});
  setTrustedRootsForTesting({});
}

void WireTest::TearDown() {
  setProxyEnvironmentForTesting({});
  setTrustedRootsForTesting({});
  setIdleConnectionLifetimeForTesting(60'000);
  setStallWindowForTesting(120'000);
  setTlsHandshakeLimitForTesting(10'000);
  setPooledConnectionLimitForTesting(4096);
}

void WireTest::useProxies(const ProxyEnvironment& env) { setProxyEnvironmentForTesting(env); }

void WireTest::trustOnly(const std::string& ca_file) { setTrustedRootsForTesting({ca_file, ""}); }
