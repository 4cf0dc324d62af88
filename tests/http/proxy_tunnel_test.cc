// ProxyTunnel: the CONNECT request and reply and the SOCKS5 exchange, first on canned bytes, then
// over loopback against the fake server as CONNECT proxy and the SOCKS5 fixture, with the
// target's bytes flowing through the tunnel afterwards.

#include "http/proxy_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "http/tls.h"
#include "http/transport_settings.h"
#include "support/fake_s3_server.h"
#include "support/process.h"
#include "support/socks5_proxy.h"

namespace {

constexpr int kRoundLimit = 1000;

ProxyRoute route(const char* scheme, const char* user = nullptr, const char* password = "") {
  ProxyRoute r;
  r.scheme = scheme;
  r.url = std::string(scheme) + "://127.0.0.1:3128";
  if (user != nullptr) {
    r.has_user = true;
    r.user = user;
    r.password = password;
  }
  return r;
}

struct Fed {
  TunnelStatus status = TunnelStatus::kNeedInput;
  size_t used = 0;
};

// Feeds bytes to the tunnel whole, or one byte per call, until it stops taking them.
Fed feed(ProxyTunnel& tunnel, std::string_view bytes, bool bytewise) {
  Fed fed;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t piece = bytewise ? 1 : bytes.size() - at;
    size_t used = 0;
    fed.status = tunnel.input(bytes.data() + at, piece, &used);
    fed.used += used;
    at += piece;
    if (fed.status != TunnelStatus::kNeedInput) break;
  }
  return fed;
}

TEST(ProxyTunnelTest, ConnectRequestHasItsExactShape) {
  struct Case {
    ProxyRoute route;
    const char* host;
    uint16_t port;
    const char* request;
  };
  const Case cases[] = {
      {route("http"), "bucket-host.test", 443,
       "CONNECT bucket-host.test:443 HTTP/1.1\r\nHost: bucket-host.test:443\r\n\r\n"},
      {route("https"), "10.0.0.1", 8443,
       "CONNECT 10.0.0.1:8443 HTTP/1.1\r\nHost: 10.0.0.1:8443\r\n\r\n"},
      {route("http"), "::1", 443, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
      {route("http"), "[fe80::1]", 9000,
       "CONNECT [fe80::1]:9000 HTTP/1.1\r\nHost: [fe80::1]:9000\r\n\r\n"},
      // "user:pa:ss" and "user:" in base64.
      {route("http", "user", "pa:ss"), "s3.test", 443,
       "CONNECT s3.test:443 HTTP/1.1\r\nHost: s3.test:443\r\nProxy-Authorization: Basic "
       "dXNlcjpwYTpzcw==\r\n\r\n"},
      {route("http", "user"), "s3.test", 443,
       "CONNECT s3.test:443 HTTP/1.1\r\nHost: s3.test:443\r\nProxy-Authorization: Basic "
       "dXNlcjo=\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ProxyTunnel tunnel;
    tunnel.start(c.route, c.host, c.port);
    EXPECT_EQ(tunnel.status(), TunnelStatus::kNeedInput);
    EXPECT_EQ(tunnel.output(), c.request);
    tunnel.consumed(7);
    EXPECT_EQ(tunnel.output(), std::string_view(c.request).substr(7));
    tunnel.consumed(1000);
    EXPECT_EQ(tunnel.output(), "");
  }
}

TEST(ProxyTunnelTest, ConnectRepliesAreReadUpToTheirHead) {
  struct Case {
    std::string reply;  // the reply head, then the target's bytes
    std::string after;
    TunnelStatus status;
    TunnelFailure failure;
    std::string detail;
  };
  const std::string tls_hello("\x16\x03\x01\x00\x05", 5);
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", TunnelStatus::kDone, TunnelFailure::kNone,
       ""},
      {"HTTP/1.1 200 Connection established\r\n\r\n", tls_hello, TunnelStatus::kDone,
       TunnelFailure::kNone, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\nContent-Length: 12\r\n\r\n", "target bytes",
       TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"HTTP/1.1 200 OK\n\n", "\r\n", TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"HTTP/1.1 200\r\n\r\n", "", TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "x", TunnelStatus::kDone,
       TunnelFailure::kNone, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "<html>",
       TunnelStatus::kFailed, TunnelFailure::kAuth, "407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "", TunnelStatus::kFailed, TunnelFailure::kRefused,
       "403 Forbidden"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\n", "bad", TunnelStatus::kFailed,
       TunnelFailure::kRefused, "502 Bad Gateway"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "", TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "no HTTP reply: \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 20x OK\r\n\r\n", "", TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "no HTTP reply"},
      {"THIS IS NOT HTTP\r\n\r\n", "", TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "no HTTP reply: \"T"},
      // A SOCKS5 proxy answering a CONNECT: refused at its first byte, without waiting for more.
      {std::string("\x05\xff", 2), "", TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "no HTTP reply: bytes 05"},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.reply + (bytewise ? " (byte by byte)" : ""));
      ProxyTunnel tunnel;
      tunnel.start(route("http"), "s3.test", 443);
      const Fed fed = feed(tunnel, c.reply + c.after, bytewise);
      EXPECT_EQ(fed.status, c.status);
      EXPECT_EQ(tunnel.failure(), c.failure);
      EXPECT_NE(tunnel.failureDetail().find(c.detail), std::string::npos) << tunnel.failureDetail();
      if (c.status == TunnelStatus::kDone) {
        EXPECT_EQ(tunnel.connectStatus(), 200);
      }
      // What follows the head is never taken: the target's bytes, or an error page.
      if (c.failure != TunnelFailure::kProtocol) {
        EXPECT_EQ(fed.used, c.reply.size());
      }
      size_t used = 99;
      EXPECT_EQ(tunnel.input("more", 4, &used), c.status);
      EXPECT_EQ(used, 0u);
    }
  }
}

TEST(ProxyTunnelTest, ConnectReplyHeadIsBoundedAt1MiB) {
  const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  struct Case {
    size_t lines;
    TunnelStatus status;
  };
  // 1011 lines of 1013 bytes stay under 1 MiB with the status line; 1040 do not.
  for (const Case& c : {Case{1011, TunnelStatus::kDone}, Case{1040, TunnelStatus::kFailed}}) {
    SCOPED_TRACE(c.lines);
    ProxyTunnel tunnel;
    tunnel.start(route("http"), "s3.test", 443);
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < c.lines; ++i) head += line;
    head += "\r\n";
    // In pieces of 64 KiB, as a connection would read them.
    Fed fed;
    for (size_t at = 0; at < head.size() && fed.status == TunnelStatus::kNeedInput;
         at += 64 * 1024) {
      size_t used = 0;
      fed.status =
          tunnel.input(head.data() + at, std::min<size_t>(64 * 1024, head.size() - at), &used);
      fed.used += used;
    }
    EXPECT_EQ(fed.status, c.status);
    if (c.status == TunnelStatus::kFailed) {
      EXPECT_EQ(tunnel.failure(), TunnelFailure::kProtocol);
      EXPECT_EQ(tunnel.failureDetail(), "the proxy's reply head to CONNECT exceeds 1 MiB");
    } else {
      EXPECT_EQ(fed.used, head.size());
    }
  }
  // A proxy that sends megabytes without a line end fails as soon as the bound is passed.
  ProxyTunnel tunnel;
  tunnel.start(route("http"), "s3.test", 443);
  const std::string flood = "HTTP/1.1 200 " + std::string(4 << 20, 'x');
  size_t used = 0;
  EXPECT_EQ(tunnel.input(flood.data(), flood.size(), &used), TunnelStatus::kFailed);
  EXPECT_EQ(tunnel.failure(), TunnelFailure::kProtocol);
}

TEST(ProxyTunnelTest, SocksMessagesAreExact) {
  struct Case {
    const char* name;
    ProxyRoute route;
    const char* host;
    uint16_t port;
    std::string greeting;
    std::string method_reply;
    std::string second;  // the authentication or CONNECT request that follows
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"domain", route("socks5"), "bucket-host.test", 443, "\x05\x01\x00"s, "\x05\x00"s,
       "\x05\x01\x00\x03\x10"s + "bucket-host.test" + "\x01\xbb"s},
      {"IPv4", route("socks5"), "192.168.1.20", 9000, "\x05\x01\x00"s, "\x05\x00"s,
       "\x05\x01\x00\x01\xc0\xa8\x01\x14\x23\x28"s},
      {"IPv6", route("socks5"), "[2001:db8::7]", 80, "\x05\x01\x00"s, "\x05\x00"s,
       "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x00\x50"s},
      {"user and password", route("socks5", "kb", "s3cret"), "s3.test", 443, "\x05\x02\x00\x02"s,
       "\x05\x02"s, "\x01\x02kb\x06s3cret"s},
      {"user offered, no authentication chosen", route("socks5", "kb", "s3cret"), "s3.test", 1,
       "\x05\x02\x00\x02"s, "\x05\x00"s, "\x05\x01\x00\x03\x07s3.test\x00\x01"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyTunnel tunnel;
    tunnel.start(c.route, c.host, c.port);
    EXPECT_EQ(tunnel.output(), c.greeting);
    tunnel.consumed(tunnel.output().size());
    size_t used = 0;
    EXPECT_EQ(tunnel.input(c.method_reply.data(), c.method_reply.size(), &used),
              TunnelStatus::kNeedInput);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(tunnel.output(), c.second);
  }
}

TEST(ProxyTunnelTest, SocksRepliesAreRead) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    ProxyRoute route;
    std::string replies;  // to the greeting, the authentication and the CONNECT
    std::string after;    // the target's first bytes
    TunnelStatus status;
    TunnelFailure failure;
    const char* detail;
  };
  const std::string ok4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s;
  const Case cases[] = {
      {"IPv4 bound address", route("socks5"), "\x05\x00"s + ok4, "\x16\x03"s, TunnelStatus::kDone,
       TunnelFailure::kNone, ""},
      {"domain bound address", route("socks5"), "\x05\x00"s + "\x05\x00\x00\x03\x05proxy\x04\x38"s,
       "HTTP", TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"IPv6 bound address", route("socks5"),
       "\x05\x00"s + "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x00"s, "",
       TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"authenticated", route("socks5", "kb", "pw"), "\x05\x02\x01\x00"s + ok4, "x",
       TunnelStatus::kDone, TunnelFailure::kNone, ""},
      {"authentication refused", route("socks5", "kb", "pw"), "\x05\x02\x01\x01"s, "",
       TunnelStatus::kFailed, TunnelFailure::kAuth,
       "the SOCKS5 proxy refused the user name and password (status 1)"},
      {"no acceptable method without a user", route("socks5"), "\x05\xff"s, "",
       TunnelStatus::kFailed, TunnelFailure::kAuth,
       "the SOCKS5 proxy wants authentication and no user name was given"},
      {"no acceptable method with a user", route("socks5", "kb", "pw"), "\x05\xff"s, "",
       TunnelStatus::kFailed, TunnelFailure::kAuth,
       "the SOCKS5 proxy accepts neither no authentication nor user/password"},
      {"method not offered", route("socks5"), "\x05\x02"s, "", TunnelStatus::kFailed,
       TunnelFailure::kProtocol,
       "the SOCKS5 proxy chose authentication method 2, which was not "
       "offered"},
      {"connection refused", route("socks5"), "\x05\x00\x05\x05\x00\x01"s, "",
       TunnelStatus::kFailed, TunnelFailure::kRefused, "SOCKS5 reply 5 (connection refused)"},
      {"not allowed", route("socks5"), "\x05\x00\x05\x02"s, "", TunnelStatus::kFailed,
       TunnelFailure::kRefused, "SOCKS5 reply 2 (connection not allowed by ruleset)"},
      {"unassigned code", route("socks5"), "\x05\x00\x05\x42"s, "", TunnelStatus::kFailed,
       TunnelFailure::kRefused, "SOCKS5 reply 66 (unassigned code)"},
      {"an HTTP proxy", route("socks5"), "HTTP/1.1 400 Bad Request\r\n\r\n", "",
       TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "the proxy's answer is no SOCKS5 reply: \"HT\""},
      {"unknown address type", route("socks5"), "\x05\x00\x05\x00\x00\x09"s, "",
       TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "the SOCKS5 proxy's reply has address type 9"},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      ProxyTunnel tunnel;
      tunnel.start(c.route, "s3.test", 443);
      const Fed fed = feed(tunnel, c.replies + c.after, bytewise);
      EXPECT_EQ(fed.status, c.status);
      EXPECT_EQ(tunnel.failure(), c.failure);
      EXPECT_EQ(tunnel.failureDetail(), c.detail);
      if (c.status == TunnelStatus::kDone) {
        EXPECT_EQ(fed.used, c.replies.size());
      }
    }
  }
}

TEST(ProxyTunnelTest, WhatCannotBeSentFailsAtStart) {
  struct Case {
    ProxyRoute route;
    std::string host;
    TunnelFailure failure;
  };
  const std::string long_text(256, 'a');
  const Case cases[] = {
      {route("socks5"), long_text, TunnelFailure::kProtocol},
      {route("socks5", long_text.c_str(), "pw"), "s3.test", TunnelFailure::kAuth},
      {route("socks5", "kb", long_text.c_str()), "s3.test", TunnelFailure::kAuth},
      {route("socks5", "", "pw"), "s3.test", TunnelFailure::kAuth},
      {route("socks5", "kb", ""), "s3.test", TunnelFailure::kAuth},
      {route("ftp"), "s3.test", TunnelFailure::kProtocol},
      {route("http"), "s3.test:443 HTTP/1.1\r\nX-Injected: 1\r\n", TunnelFailure::kProtocol},
      {route("socks5"), "s3 .test", TunnelFailure::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.scheme + " " + c.route.user.substr(0, 8) + " " + c.host.substr(0, 8));
    ProxyTunnel tunnel;
    tunnel.start(c.route, c.host, 443);
    EXPECT_EQ(tunnel.status(), TunnelStatus::kFailed);
    EXPECT_EQ(tunnel.failure(), c.failure);
    EXPECT_FALSE(tunnel.failureDetail().empty());
    EXPECT_EQ(tunnel.output(), "");
  }
}

// A blocking loopback connection whose reads and writes give up after 10 s.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes received, 0 when the peer closed (or nothing came within 10 s).
  size_t receive(char* buffer, size_t size) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  int fd_;
};

// The tunnel handshake over socket; the bytes after the proxy's reply go to *early. kNeedInput
// when the proxy closed before its reply was complete.
TunnelStatus runTunnel(ProxyTunnel& tunnel, Socket& socket, std::string* early) {
  char buffer[4096];
  for (int round = 0; round < kRoundLimit; ++round) {
    if (!socket.send(tunnel.output())) return tunnel.status();
    tunnel.consumed(tunnel.output().size());
    if (tunnel.status() != TunnelStatus::kNeedInput) return tunnel.status();
    const size_t n = socket.receive(buffer, sizeof buffer);
    if (n == 0) return tunnel.status();
    size_t used = 0;
    if (tunnel.input(buffer, n, &used) == TunnelStatus::kDone)
      early->append(buffer + used, n - used);
  }
  return tunnel.status();
}

// Plain bytes through the tunnel until the answer's head and Content-Length body are in.
std::string exchange(Socket& socket, std::string_view request, std::string answer) {
  socket.send(request);
  char buffer[4096];
  for (int round = 0; round < kRoundLimit; ++round) {
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t length_at = answer.find("Content-Length: ");
      const size_t length = length_at < head_end ? std::stoul(answer.substr(length_at + 16)) : 0;
      if (answer.size() >= head_end + 4 + length) return answer;
    }
    const size_t n = socket.receive(buffer, sizeof buffer);
    if (n == 0) return answer;
    answer.append(buffer, n);
  }
  return answer;
}

fake::Rule always(fake::Reply reply) {
  return [reply](const fake::JournalEntry&) -> std::optional<fake::Reply> { return reply; };
}

fake::Reply okReply(std::string body) {
  fake::Reply reply;
  reply.body = std::move(body);
  return reply;
}

TEST(ProxyTunnelWireTest, ConnectThroughTheFakeProxyCarriesTls) {
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path(), {"bucket-host.test"});
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.addRule(always(okReply("secret object")));
  fake::FakeS3Server proxy;  // no rules: CONNECT requests become tunnels
  const std::string authority = "bucket-host.test:" + std::to_string(store.port());

  Socket socket(proxy.port());
  ProxyTunnel tunnel;
  tunnel.start(route("http", "user", "pw"), "bucket-host.test", store.port());
  std::string early;
  ASSERT_EQ(runTunnel(tunnel, socket, &early), TunnelStatus::kDone) << tunnel.failureDetail();
  EXPECT_EQ(early, "");

  std::string error;
  std::shared_ptr<TlsContext> context = TlsContext::make({certs.ca_pem_file, ""}, &error);
  ASSERT_NE(context, nullptr) << error;
  TlsSession session;
  ASSERT_TRUE(session.open(context, "bucket-host.test", &error)) << error;
  const std::string request = "GET /b/o HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  std::string answer;
  char buffer[4096];
  bool sent = false;
  for (int round = 0; round < kRoundLimit && answer.find("secret object") == std::string::npos;
       ++round) {
    TlsStatus status = session.handshake();
    if (status == TlsStatus::kDone && !sent) {
      size_t taken = 0;
      ASSERT_EQ(session.write(request.data(), request.size(), &taken), TlsStatus::kDone);
      ASSERT_EQ(taken, request.size());
      sent = true;
    }
    size_t n = 0;
    if (status == TlsStatus::kDone) status = session.read(buffer, sizeof buffer, &n);
    answer.append(buffer, n);
    ASSERT_TRUE(socket.send(session.output()));
    session.consumed(session.output().size());
    ASSERT_NE(status, TlsStatus::kFailed) << session.failureDetail();
    if (status == TlsStatus::kWantInput) {
      const size_t got = socket.receive(buffer, sizeof buffer);
      ASSERT_GT(got, 0u);
      session.feed(buffer, got);
    }
  }
  EXPECT_NE(answer.find("secret object"), std::string::npos) << answer;

  const std::vector<fake::JournalEntry> tunnels = proxy.journal();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, authority);
  EXPECT_EQ(tunnels[0].version, "HTTP/1.1");
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(
      tunnels[0].headers,
      (std::vector<Header>{{"Host", authority}, {"Proxy-Authorization", "Basic dXNlcjpwdw=="}}));
  ASSERT_EQ(store.journal().size(), 1u);
  EXPECT_TRUE(store.journal()[0].tls);
}

TEST(ProxyTunnelWireTest, ProxyAnswersOtherThanATunnel) {
  struct Case {
    const char* name;
    fake::Reply reply;
    TunnelStatus status;
    TunnelFailure failure;
    const char* detail;
    const char* early;  // the target's first bytes, for a tunnel that opens
  };
  fake::Reply denied = fake::Reply::status_only(407);
  denied.headers = {{"Proxy-Authenticate", "Basic realm=\"kb\""}};
  fake::Reply malformed;
  malformed.fault = fake::Reply::Fault::kMalformed;
  fake::Reply closed;
  closed.fault = fake::Reply::Fault::kCloseWithoutAnswer;
  const Case cases[] = {
      {"407", denied, TunnelStatus::kFailed, TunnelFailure::kAuth,
       "407 Proxy Authentication Required", ""},
      {"403", fake::Reply::status_only(403), TunnelStatus::kFailed, TunnelFailure::kRefused,
       "403 Forbidden", ""},
      {"garbage", malformed, TunnelStatus::kFailed, TunnelFailure::kProtocol,
       "the proxy's answer to CONNECT is no HTTP reply: \"THIS IS NOT HTTP\"", ""},
      {"closed", closed, TunnelStatus::kNeedInput, TunnelFailure::kNone, "", ""},
      // The body of a 2xx reply is the target's: a tunnel has no body.
      {"bytes after the head", okReply("early"), TunnelStatus::kDone, TunnelFailure::kNone, "",
       "early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeS3Server proxy;
    proxy.addRule(always(c.reply));
    Socket socket(proxy.port());
    ProxyTunnel tunnel;
    tunnel.start(route("http"), "bucket-host.test", 443);
    std::string early;
    EXPECT_EQ(runTunnel(tunnel, socket, &early), c.status);
    EXPECT_EQ(tunnel.failure(), c.failure);
    EXPECT_EQ(tunnel.failureDetail(), c.detail);
    char buffer[64];
    for (int round = 0; round < 100 && early.size() < std::string_view(c.early).size(); ++round) {
      const size_t n = socket.receive(buffer, sizeof buffer);
      if (n == 0) break;
      early.append(buffer, n);
    }
    EXPECT_EQ(early, c.early);
  }
}

TEST(ProxyTunnelWireTest, Socks5ThroughTheFixture) {
  fake::FakeS3Server store;
  store.addRule(always(okReply("via socks")));
  struct Case {
    const char* name;
    fake::Socks5Options options;
    ProxyRoute route;
    const char* host;
    TunnelStatus status;
    TunnelFailure failure;
    const char* detail;
    std::vector<uint8_t> methods;  // what the fixture saw
    uint8_t address_type;          // 0: no CONNECT request came
    const char* journal_host;
  };
  const Case cases[] = {
      {"domain",
       {},
       route("socks5"),
       "bucket-host.test",
       TunnelStatus::kDone,
       TunnelFailure::kNone,
       "",
       {0},
       3,
       "bucket-host.test"},
      {"IPv4",
       {},
       route("socks5"),
       "127.0.0.1",
       TunnelStatus::kDone,
       TunnelFailure::kNone,
       "",
       {0},
       1,
       "127.0.0.1"},
      {"IPv6",
       {},
       route("socks5"),
       "[::1]",
       TunnelStatus::kDone,
       TunnelFailure::kNone,
       "",
       {0},
       4,
       "::1"},
      {"user and password",
       {"kb", "s3cret", 0},
       route("socks5", "kb", "s3cret"),
       "s3.test",
       TunnelStatus::kDone,
       TunnelFailure::kNone,
       "",
       {0, 2},
       3,
       "s3.test"},
      {"wrong password",
       {"kb", "s3cret", 0},
       route("socks5", "kb", "guess"),
       "s3.test",
       TunnelStatus::kFailed,
       TunnelFailure::kAuth,
       "the SOCKS5 proxy refused the user name and password (status 1)",
       {0, 2},
       0,
       ""},
      {"user wanted, none given",
       {"kb", "s3cret", 0},
       route("socks5"),
       "s3.test",
       TunnelStatus::kFailed,
       TunnelFailure::kAuth,
       "the SOCKS5 proxy wants authentication and no user name was given",
       {0},
       0,
       ""},
      {"refused",
       {"", "", 5},
       route("socks5"),
       "s3.test",
       TunnelStatus::kFailed,
       TunnelFailure::kRefused,
       "SOCKS5 reply 5 (connection refused)",
       {0},
       3,
       "s3.test"},
      {"not allowed",
       {"", "", 2},
       route("socks5"),
       "10.1.2.3",
       TunnelStatus::kFailed,
       TunnelFailure::kRefused,
       "SOCKS5 reply 2 (connection not allowed by ruleset)",
       {0},
       1,
       "10.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Socks5Proxy proxy(c.options);
    {
      Socket socket(proxy.port());
      ProxyTunnel tunnel;
      tunnel.start(c.route, c.host, store.port());
      std::string early;
      EXPECT_EQ(runTunnel(tunnel, socket, &early), c.status);
      EXPECT_EQ(tunnel.failure(), c.failure);
      EXPECT_EQ(tunnel.failureDetail(), c.detail);
      if (c.status == TunnelStatus::kDone) {
        const std::string answer =
            exchange(socket, "GET /b/o HTTP/1.1\r\nHost: s3.test\r\n\r\n", early);
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.substr(answer.size() - 9), "via socks");
      }
    }
    const std::vector<fake::Socks5Journal> journal = proxy.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].methods, c.methods);
    EXPECT_EQ(journal[0].authenticated, c.route.has_user);
    if (c.route.has_user) {
      EXPECT_EQ(journal[0].user, c.route.user);
      EXPECT_EQ(journal[0].password, c.route.password);
    }
    EXPECT_EQ(journal[0].complete, c.address_type != 0);
    if (c.address_type == 0) continue;
    EXPECT_EQ(journal[0].command, 1);
    EXPECT_EQ(journal[0].address_type, c.address_type);
    EXPECT_EQ(journal[0].host, c.journal_host);
    EXPECT_EQ(journal[0].port, store.port());
  }
}

}  // namespace
