#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/wire_support.h"
#include "support/fake_s3_server.h"
#include "support/process.h"
#include "support/socks5_proxy.h"

namespace {

using fake::JournalEntry;

class ProxyWireTest : public WireTest {
 protected:
  fake::FakeS3Server server_;
};

TEST_F(ProxyWireTest, HttpTargetsGoToTheProxyInAbsoluteForm) {
  fake::FakeS3Server proxy;
  proxy.addRule(always(okReply("via proxy")));
  const std::string port = std::to_string(proxy.port());
  struct Case {
    std::string value;
    const char* proxy_authorization;  // "" for none
  };
  const Case cases[] = {
      {proxy.url(), ""},
      {"127.0.0.1:" + port, ""},
      // "user:pa:ss" in base64.
      {"http://user:pa%3Ass@127.0.0.1:" + port, "Basic dXNlcjpwYTpzcw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    proxy.clearJournal();
    useProxies({"", c.value, "", false});
    const Sent sent = get("http://bucket-host.test/b/Object-1?x=1");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "via proxy");
    const std::vector<JournalEntry> journal = proxy.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].target, "http://bucket-host.test/b/Object-1?x=1");
    EXPECT_EQ(journal[0].header("Host"), "bucket-host.test");
    EXPECT_EQ(journal[0].header("Proxy-Authorization"), c.proxy_authorization);
    std::vector<std::string> expected = {"Accept-Encoding", "Host", "User-Agent"};
    if (*c.proxy_authorization != '\0')
      expected.insert(expected.begin() + 2, "Proxy-Authorization");
    EXPECT_EQ(headerNames(journal[0]), expected);
  }
  EXPECT_TRUE(server_.journal().empty());
}

// The fixture as a CONNECT proxy tunnels to the TLS store on loopback whatever name the client
// asked for; the store's certificate carries that name.
TEST_F(ProxyWireTest, HttpsTargetsAreTunnelled) {
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path(), {"bucket-host.test"});
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.addRule(always(okReply("secret object")));
  fake::FakeS3Server proxy;  // no rules: CONNECT requests become tunnels
  trustOnly(certs.ca_pem_file);
  useProxies({"http://user:pw@127.0.0.1:" + std::to_string(proxy.port()), "", "", false});

  const std::string authority = "bucket-host.test:" + std::to_string(store.port());
  for (int i = 0; i < 3; ++i) {
    const Sent sent = get("https://" + authority + "/b/Object-" + std::to_string(i));
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "secret object");
    EXPECT_TRUE(sent.response.tls);
  }
  const std::vector<JournalEntry> tunnels = proxy.journal();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, authority);
  EXPECT_EQ(tunnels[0].header("Host"), authority);
  EXPECT_EQ(tunnels[0].header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  // No other header on the tunnel request.
  EXPECT_EQ(headerNames(tunnels[0]), (std::vector<std::string>{"Host", "Proxy-Authorization"}));
  const std::vector<JournalEntry> requests = store.journal();
  ASSERT_EQ(requests.size(), 3u);
  for (const JournalEntry& entry : requests) {
    EXPECT_TRUE(entry.tls);
    EXPECT_EQ(entry.target.substr(0, 10), "/b/Object-");
    EXPECT_EQ(entry.header("Host"), authority);
    EXPECT_FALSE(entry.hasHeader("Proxy-Authorization"));
  }
  EXPECT_EQ(store.connectionCount(), 1);
}

TEST_F(ProxyWireTest, LoopbackAndNoProxyTargetsGoDirect) {
  server_.addRule(always(okReply("direct")));
  const std::string port = std::to_string(server_.port());
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  useProxies({dead_proxy, dead_proxy, "", false});
  const std::string urls[] = {server_.url() + "/b/o", "http://localhost:" + port + "/b/o",
                              "http://[::1]:1/b/o"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const Sent sent = get(url);
    if (url.find("[::1]") != std::string::npos) {
      // Nothing listens there: the failure must be the direct connection's, not the proxy's.
      EXPECT_NE(sent.error.find("[::1]:1 "), std::string::npos) << sent.error;
      continue;
    }
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "direct");
  }

  const std::string alias = loopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no name for a loopback address in /etc/hosts";
  const std::string aliased = "http://" + alias + ":" + port + "/b/o";
  EXPECT_FALSE(get(aliased).ok) << "through the dead proxy";
  useProxies({dead_proxy, dead_proxy, "other.test, " + alias, false});
  const Sent sent = get(aliased);
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(server_.journal().back().header("Host"), alias + ":" + port);
}

TEST_F(ProxyWireTest, RefusedProxySettingsFailTheRequest) {
  struct Case {
    ProxyEnvironment env;
    const char* error;
  };
  const Case cases[] = {
      {{"", "http://127.0.0.1:3128", "", true},
       "refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD is set)"},
      {{"", "http://user:s3cret@proxy.test:port", "", false},
       "invalid proxy address \"http://user:***@proxy.test:port\": invalid port \":port\" after "
       "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    useProxies(c.env);
    const Sent sent = get(server_.url() + "/b/o");
    if (!c.env.cgi) {
      // Loopback goes direct before the value is read; another host meets the bad value.
      EXPECT_TRUE(sent.ok) << sent.error;
      const Sent other = get("http://bucket-host.test/b/o");
      EXPECT_FALSE(other.ok);
      EXPECT_EQ(other.error, c.error);
      continue;
    }
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, c.error);
  }
}

// Debian's tinyproxy on a loopback port, as an independent CONNECT proxy.
class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  explicit Tinyproxy(const std::string& dir) : port_(closedPort()) {
    const std::string config = dir + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                          << "MaxClients 16\nAllow 127.0.0.1\nLogLevel Critical\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(kBinary, kBinary, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Tinyproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Waits, at most 5 s, until the proxy accepts connections.
  bool ready() const {
    for (int attempt = 0; attempt < 250; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

TEST_F(ProxyWireTest, HttpsThroughTinyproxy) {
  if (::access(Tinyproxy::kBinary, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  // tinyproxy resolves the target itself, so it needs a name that /etc/hosts maps to loopback
  // and that is not "localhost" (which never goes through a proxy).
  const std::string alias = loopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no name for a loopback address in /etc/hosts";
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path(), {alias});
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.addRule(always(okReply("through tinyproxy")));
  Tinyproxy tinyproxy(dir.path());
  ASSERT_TRUE(tinyproxy.ready()) << "tinyproxy did not start on port " << tinyproxy.port();
  trustOnly(certs.ca_pem_file);
  useProxies({"127.0.0.1:" + std::to_string(tinyproxy.port()), "", "", false});

  const std::string url = "https://" + alias + ":" + std::to_string(store.port()) + "/b/o";
  for (int i = 0; i < 2; ++i) {
    const Sent sent = get(url);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "through tinyproxy");
    EXPECT_TRUE(sent.response.tls);
  }
  EXPECT_EQ(store.journal().size(), 2u);
  EXPECT_EQ(store.connectionCount(), 1);
}

// tinyproxy closes its client connection after each answer without saying so beforehand; every
// request still gets its answer, from 1, 4 and 16 threads at once.
TEST_F(ProxyWireTest, HttpThroughTinyproxy) {
  if (::access(Tinyproxy::kBinary, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string alias = loopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no name for a loopback address in /etc/hosts";
  fake::TempDir dir;
  server_.addRule(always(okReply("through tinyproxy")));
  Tinyproxy tinyproxy(dir.path());
  ASSERT_TRUE(tinyproxy.ready()) << "tinyproxy did not start on port " << tinyproxy.port();
  useProxies({"", "127.0.0.1:" + std::to_string(tinyproxy.port()), "", false});
  const std::string base = "http://" + alias + ":" + std::to_string(server_.port()) + "/b/Object-";
  int expected = 0;
  for (int threads : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    constexpr int kRequests = 10;
    std::vector<std::thread> workers;
    std::atomic<int> answered{0};
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::string body = "object";
        for (int i = 0; i < kRequests; ++i) {
          Outgoing outgoing;
          outgoing.method = i % 2 == 0 ? "PUT" : "GET";
          outgoing.url = base + std::to_string(t * kRequests + i);
          if (i % 2 == 0) outgoing.body = &body;
          const Sent sent = sendRequest(outgoing);
          EXPECT_TRUE(sent.ok) << sent.error;
          if (sent.ok && sent.response.body == "through tinyproxy") ++answered;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(answered.load(), threads * kRequests);
    expected += threads * kRequests;
    EXPECT_EQ(static_cast<int>(server_.journal().size()), expected);
  }
}

// SOCKS5 carries http and https targets, with the credentials of the proxy URL and the target
// by name; a refusal names the proxy and its reply.
TEST_F(ProxyWireTest, Socks5TunnelsHttpAndHttpsTargets) {
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path(), {"bucket-host.test"});
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.addRule(always(okReply("secret object")));
  server_.addRule(always(okReply("plain object")));
  trustOnly(certs.ca_pem_file);
  fake::Socks5Proxy socks({"user", "pa:ss", 0});
  const std::string value = "socks5://user:pa%3Ass@127.0.0.1:" + std::to_string(socks.port());
  useProxies({value, value, "", false});
  for (int i = 0; i < 2; ++i) {
    const Sent plain = get("http://bucket-host.test:" + std::to_string(server_.port()) + "/b/o");
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.response.body, "plain object");
    const Sent secret = get("https://bucket-host.test:" + std::to_string(store.port()) + "/b/o");
    ASSERT_TRUE(secret.ok) << secret.error;
    EXPECT_EQ(secret.response.body, "secret object");
    EXPECT_TRUE(secret.response.tls);
  }
  // One tunnel per target, kept for the second request.
  const std::vector<fake::Socks5Journal> tunnels = socks.journal();
  ASSERT_EQ(tunnels.size(), 2u);
  for (const fake::Socks5Journal& tunnel : tunnels) {
    EXPECT_TRUE(tunnel.complete);
    EXPECT_EQ(tunnel.user, "user");
    EXPECT_EQ(tunnel.password, "pa:ss");
    EXPECT_EQ(tunnel.address_type, 3);
    EXPECT_EQ(tunnel.host, "bucket-host.test");
  }
  EXPECT_EQ(server_.journal().at(0).target, "/b/o");
  EXPECT_EQ(server_.connectionCount(), 1);
  EXPECT_EQ(store.connectionCount(), 1);

  fake::Socks5Proxy refusing({"", "", 5});
  const std::string refused_at = "127.0.0.1:" + std::to_string(refusing.port());
  useProxies({"", "socks5://" + refused_at, "", false});
  const Sent refused = get("http://bucket-host.test:" + std::to_string(server_.port()) + "/b/o");
  EXPECT_FALSE(refused.ok);
  const std::string expected =
      "the proxy " + refused_at + " refused the tunnel to bucket-host.test:";
  EXPECT_EQ(refused.error.substr(0, expected.size()), expected);
  EXPECT_NE(refused.error.find("SOCKS5 reply 5"), std::string::npos) << refused.error;
}

// An https proxy: TLS to the proxy, then absolute-form requests for http targets, and for https
// targets a CONNECT inside that TLS and the target's own TLS inside the tunnel (TLS in TLS).
TEST_F(ProxyWireTest, HttpsProxyIsReachedOverTls) {
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path(), {"bucket-host.test"});
  fake::FakeS3Server proxy({true, certs.cert_pem_file, certs.key_pem_file, false});
  // No rules, so an absolute-form GET is answered from the model.
  proxy.createBucket("b");
  proxy.putObject("b", "Object-1", "via https proxy");
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.createBucket("b");
  store.putObject("b", "o", "inside two TLS layers");
  trustOnly(certs.ca_pem_file);
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  useProxies({"https://" + proxy_at, "https://user:pw@" + proxy_at, "", false});
  for (int i = 0; i < 2; ++i) {
    const Sent plain = get("http://bucket-host.test/b/Object-1");
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.response.body, "via https proxy");
  }
  // Large enough that the inner records span several outer ones, twice on the kept tunnel.
  const std::string big(300 * 1024, 'z');
  store.putObject("b", "big", big);
  const std::string target = "https://bucket-host.test:" + std::to_string(store.port());
  for (const char* key : {"o", "big", "o"}) {
    SCOPED_TRACE(key);
    const Sent secret = get(target + "/b/" + key);
    ASSERT_TRUE(secret.ok) << secret.error;
    EXPECT_TRUE(secret.response.tls);
    EXPECT_EQ(secret.response.body, std::string(key) == "big" ? big : "inside two TLS layers");
  }
  const std::vector<JournalEntry> seen = proxy.journal();
  ASSERT_EQ(seen.size(), 3u);
  for (const JournalEntry& entry : seen) EXPECT_TRUE(entry.tls);
  EXPECT_EQ(seen[0].target, "http://bucket-host.test/b/Object-1");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(seen[2].method, "CONNECT");
  EXPECT_EQ(seen[2].target, "bucket-host.test:" + std::to_string(store.port()));
  EXPECT_FALSE(seen[2].hasHeader("Proxy-Authorization"));  // HTTPS_PROXY names no user
  EXPECT_EQ(proxy.connectionCount(), 2);  // one kept for the GETs, one for the tunnel
  const std::vector<JournalEntry> inside = store.journal();
  ASSERT_EQ(inside.size(), 3u);
  for (const JournalEntry& entry : inside) {
    EXPECT_TRUE(entry.tls);
    EXPECT_EQ(entry.target.rfind("/b/", 0), 0u);  // origin form inside the tunnel
    EXPECT_FALSE(entry.hasHeader("Proxy-Authorization"));
  }
  EXPECT_EQ(store.connectionCount(), 1);  // the tunnel kept for all three
}

}  // namespace
