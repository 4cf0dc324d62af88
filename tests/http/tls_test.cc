/*
 * Sends HTTPS requests to a fake server and checks which handshakes succeed, what error a failed
 * one leaves, and how long a silent peer is waited for. The fixture makes certificates in a
 * temporary directory for each test; a test starts a server with them, then calls trustOnly() with
 * their CA before it expects a request to succeed. Results are read from both ends: the returned
 * Sent and the server's journal and connection count. The trusted root lookup is tested without a
 * server, through a substitute for the environment.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "http/transport_settings.h"
#include "http/wire_support.h"
#include "support/fake_s3_server.h"
#include "support/process.h"

namespace {

class TlsTest : public WireTest {
 protected:
  // Must stay declared above certs_: members are initialised in declaration order, and the
  // certificates are built from this directory's path.
  fake::TempDir dir_;
  fake::TestCertificates certs_ = fake::makeTestCertificates(dir_.path());

  fake::ServerOptions options(bool http2_only = false) const {
    // The values are positional, so they have to follow the field order of ServerOptions.
    return {true, certs_.cert_pem_file, certs_.key_pem_file, http2_only};
  }
};

TEST_F(TlsTest, ServerCertificateMustLeadToATrustedRoot) {
  fake::FakeS3Server server(options());
  server.addRule(always(okReply("over tls")));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/b/o";

  // Has to run before trustOnly() below, while the test CA is still unknown to the transport.
  const Sent untrusted = get(url);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;
  // The handshake failed before any HTTP was sent, so the server recorded no request.
  EXPECT_TRUE(server.journal().empty());

  trustOnly(certs_.ca_pem_file);
  for (int i = 0; i < 3; ++i) {
    const Sent sent = get(url);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "over tls");
    EXPECT_TRUE(sent.response.tls);
    EXPECT_EQ(sent.response.proto, "HTTP/1.1");
  }
  // ASSERT rather than EXPECT, because the lines below index element 0.
  ASSERT_EQ(server.journal().size(), 3u);
  EXPECT_TRUE(server.journal()[0].tls);
  EXPECT_EQ(server.journal()[0].version, "HTTP/1.1");
  EXPECT_EQ(server.journal()[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The untrusted attempt's connection, then one kept for all three requests.
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(TlsTest, CertificateMustNameTheHost) {
  const std::string alias = loopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no name for a loopback address in /etc/hosts";
  fake::FakeS3Server server(options());
  server.addRule(always(okReply("")));
  trustOnly(certs_.ca_pem_file);
  // The control case: same server, same CA, a name the certificate carries. It leaves the alias as
  // the one difference that can make the next request fail.
  ASSERT_TRUE(get("https://localhost:" + std::to_string(server.port()) + "/b/o").ok);
  // The certificate names localhost, 127.0.0.1 and ::1 only.
  const Sent sent = get("https://" + alias + ":" + std::to_string(server.port()) + "/b/o");
  EXPECT_FALSE(sent.ok);
  EXPECT_NE(sent.error.find(alias), std::string::npos) << sent.error;
}

// No ALPN is offered, so a server that insists on "h2" refuses the handshake.
TEST_F(TlsTest, Http2OnlyServerIsNotUsable) {
  fake::FakeS3Server server(options(true));
  server.addRule(always(okReply("")));
  trustOnly(certs_.ca_pem_file);
  const Sent sent = get("https://127.0.0.1:" + std::to_string(server.port()) + "/b/o");
  EXPECT_FALSE(sent.ok);
  EXPECT_FALSE(sent.error.empty());
  EXPECT_TRUE(server.journal().empty());
}

// A listener that never accepts: the kernel completes the TCP connect, and then nothing comes.
TEST_F(TlsTest, HandshakeHasItsOwnTimeLimit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The bind above used port 0, so the kernel chose a free port; this call writes it back into
  // address, where the URL and the expected error read it.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  setTlsHandshakeLimitForTesting(300);
  const auto start = std::chrono::steady_clock::now();
  const Sent sent = get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/b/o");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, "TLS handshake with 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                            " not finished within 300 ms (the server did not answer TLS: is it a "
                            "plain HTTP port? use http://)");
  // The lower bound shows that the limit was really waited out, the upper one that the 300 ms
  // setting ended the wait and not some much longer timeout.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(TrustedRootsTest, ComeFromSslCertFileAndDir) {
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer. The pointers it returns last only until vars is assigned again.
  static std::map<std::string, std::string> vars;
  const auto lookup = [](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  vars = {};
  EXPECT_EQ(readTrustedRoots(lookup).ca_file, "");
  EXPECT_EQ(readTrustedRoots(lookup).ca_dir, "");
  vars = {{"SSL_CERT_FILE", "/tmp/ca.pem"}, {"SSL_CERT_DIR", "/a:/b"}};
  EXPECT_EQ(readTrustedRoots(lookup).ca_file, "/tmp/ca.pem");
  EXPECT_EQ(readTrustedRoots(lookup).ca_dir, "/a:/b");
}

}  // namespace
