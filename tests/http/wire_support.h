#ifndef HTTP_WIRE_SUPPORT_H_
#define HTTP_WIRE_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/proxy.h"
#include "support/fake_s3_server.h"
#include "support/process.h"

// Helpers of the tests that put the HTTP layer on the wire against the fake server.

// One request through httpClient and what came of it.
struct Sent {
  bool ok = false;
  Response response;
  std::string error;
};

struct Outgoing {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added in order
  const std::string* body = nullptr;                         // has_body when given
  BodyMode mode = BodyMode::kCollect;
};

Sent sendRequest(const Outgoing& outgoing);
// A GET of url with the default body mode.
Sent get(const std::string& url);

// A rule that answers every request with reply.
fake::Rule always(const fake::Reply& reply);
fake::Reply okReply(std::string body);

// The names of the headers of a journal entry, sorted.
std::vector<std::string> headerNames(const fake::JournalEntry& entry);

using fake::closedPort;

// A name other than "localhost" that /etc/hosts maps to a loopback address, or empty.
std::string loopbackAlias();

// Base of the wire tests: no proxy from the environment, the system's trusted roots, production
// pool settings; each test that changes one of them puts it back through these helpers.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static void useProxies(const ProxyEnvironment& env);
  static void trustOnly(const std::string& ca_file);
};

#endif  // HTTP_WIRE_SUPPORT_H_
