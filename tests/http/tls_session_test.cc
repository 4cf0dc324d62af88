// TlsSession and TlsContext against real TLS servers on loopback, with a small blocking pump in
// between: trusted roots, the certificate checks, peers that speak no TLS, what the client hello
// carries, large bodies, and the buffers staying put in steady state.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "http/tls.h"
#include "http/transport_settings.h"
#include "support/fake_s3_server.h"
#include "support/process.h"
#include "support/text.h"

namespace {

// OpenSSL's allocations on this thread while counting is on. Installed before any other static
// initializer runs, as OpenSSL takes allocator functions only before its first allocation.
// OpenSSL 3.0's record layer allocates the small bookkeeping of a WPACKET (crypto/packet.c) for
// every record it seals or opens; that is its own affair and not counted. Everything else is:
// buffers released between records, per-call set-up, error-queue entries.
thread_local bool counting = false;
// A test sets this to zero before a measured stretch and reads it right after. Being per thread,
// it leaves out what a server's own threads allocate in the same process.
thread_local long openssl_allocations = 0;

// OpenSSL passes the source file of the allocating call. The match is on a part of the path, since
// what stands before it depends on how the library was built.
void count(const char* file) {
  if (counting && std::strstr(file, "crypto/packet.c") == nullptr) ++openssl_allocations;
}
void* countedMalloc(size_t size, const char* file, int) {
  count(file);
  return std::malloc(size);
}
// Growing a block counts like a new one, so a buffer that keeps being enlarged in steady state
// shows up too.
void* countedRealloc(void* p, size_t size, const char* file, int) {
  count(file);
  return std::realloc(p, size);
}
// Frees are not counted: a buffer that is released and taken again already shows in the allocation
// count.
void countedFree(void* p, const char*, int) { std::free(p); }

// The hooks go in while the object is constructed. CRYPTO_set_mem_functions() refuses once OpenSSL
// has allocated; installed is then false, and the large-body test skips its allocation checks.
struct AllocatorHooks {
  bool installed = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;
};
// 101 is the earliest priority open to programs, as those up to 100 are reserved for the
// implementation. Static objects without a priority are constructed later.
__attribute__((init_priority(101))) AllocatorHooks allocator_hooks;

// Bounds the pump loops below, so that a session which makes no progress ends in a failed test and
// not in a hang.
constexpr int kRoundLimit = 10000;

// A blocking loopback connection whose reads and writes give up after 10 s.
class Socket {
 public:
  // The time limits are set before connect(), because on Linux the send timeout bounds the connect
  // as well.
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Socket() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends everything the session has queued; false when the peer is gone.
bool flush(TlsSession& session, Socket& socket) {
  // send() may take only part of the queue. consumed() tells the session how much went out, and
  // output() is asked again in each round because its view is outdated after that.
  while (!session.output().empty()) {
    std::string_view out = session.output();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(socket.fd(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    session.consumed(static_cast<size_t>(n));
  }
  return true;
}

// Receives once into the session; false (with a test failure) when nothing came within 10 s.
bool receive(TlsSession& session, Socket& socket) {
  // The session lends its own buffer space and recv() writes straight into it; fed() then reports
  // how many bytes are really there.
  std::span<char> room = session.inputSpace(16 * 1024);
  ssize_t n = ::recv(socket.fd(), room.data(), room.size(), 0);
  if (n > 0) {
    session.fed(static_cast<size_t>(n));
  } else if (n == 0 || errno == ECONNRESET) {
    // An orderly end and a reset are both passed on as the end of input. This still returns true,
    // as it is for the session to judge whether the end came too early.
    session.feedEnd();
  } else {
    ADD_FAILURE() << "nothing from the peer: " << std::strerror(errno);
    return false;
  }
  return true;
}

// Alternates between the session and the socket until the session wants no more input. Its last
// status is returned, and a receive that times out becomes kFailed.
TlsStatus handshake(TlsSession& session, Socket& socket) {
  for (int round = 0; round < kRoundLimit; ++round) {
    TlsStatus status = session.handshake();
    // Flushing comes before the status is looked at, because a session that is done or has failed
    // can still have bytes queued, such as its last handshake message or an alert. The result is
    // not needed: if more input is wanted, a peer that is gone shows in receive().
    flush(session, socket);
    if (status != TlsStatus::kWantInput) return status;
    if (!receive(session, socket)) return TlsStatus::kFailed;
  }
  ADD_FAILURE() << "the handshake did not end";
  return TlsStatus::kFailed;
}

// write() may take less than it is offered, so the rest is offered again after the queued
// ciphertext was sent. False means a failed session, a lost peer or data left over at the round
// limit.
bool writeAll(TlsSession& session, Socket& socket, std::string_view data) {
  for (int round = 0; round < kRoundLimit && !data.empty(); ++round) {
    size_t taken = 0;
    if (session.write(data.data(), data.size(), &taken) != TlsStatus::kDone) return false;
    data.remove_prefix(taken);
    if (!flush(session, socket)) return false;
  }
  return data.empty();
}

// Reads plaintext until the HTTP answer's head and Content-Length body are in, or the session
// ends; *last is the status that ended it.
std::string readAnswer(TlsSession& session, Socket& socket, TlsStatus* last) {
  std::string text;
  char buffer[16 * 1024];
  for (int round = 0; round < kRoundLimit; ++round) {
    size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length_at = text.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul() stops at the line end. A header that
      // is missing, or a match behind the head, counts as length 0. For HelloServer's answer the
      // head ends at 34, so the text is complete at 34 + 4 + 2 = 40 bytes.
      size_t length = length_at < head_end ? std::stoul(text.substr(length_at + 16)) : 0;
      if (text.size() >= head_end + 4 + length) {
        *last = TlsStatus::kDone;
        return text;
      }
    }
    size_t n = 0;
    *last = session.read(buffer, sizeof buffer, &n);
    // Plaintext is kept before the status is judged, so bytes that come along with an end are not
    // lost; n starts at 0 for reads that bring nothing.
    text.append(buffer, n);
    if (*last == TlsStatus::kWantInput && !receive(session, socket)) return text;
    if (*last == TlsStatus::kClosed || *last == TlsStatus::kFailed) return text;
  }
  ADD_FAILURE() << "the answer did not end";
  return text;
}

// Writes the head alone; a caller that gives a length has to send that many body bytes itself.
// With length 0 there is no Content-Length line.
std::string request(const char* method, const std::string& target, uint64_t length = 0) {
  std::string head = std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "\r\n";
}

// Returns null after a recorded failure, because ASSERT cannot be used in a function with a return
// value; some callers assert on the result themselves.
std::shared_ptr<TlsContext> contextFor(const TrustedRoots& roots) {
  std::string error;
  std::shared_ptr<TlsContext> context = TlsContext::make(roots, &error);
  EXPECT_NE(context, nullptr) << error;
  return context;
}

// A directory with the CA under its subject hash, as `openssl rehash` lays it out.
void hashInto(const std::string& ca_pem_file, const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  FILE* file = std::fopen(ca_pem_file.c_str(), "r");
  // A failed ASSERT leaves this helper only. The calling test goes on and fails later, when the
  // directory turns out to hold no root.
  ASSERT_NE(file, nullptr);
  X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(ca, nullptr);
  char name[16];
  // OpenSSL looks a root up by eight hex digits of its subject hash and a counter that tells equal
  // hashes apart, so the first one ends in ".0". With the final NUL the name takes 11 of the 16
  // bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // context looks for it.
  std::ofstream(dir + "/" + name) << fake::readFile(ca_pem_file);
}

class TlsSessionTest : public ::testing::Test {
 protected:
  // Has to stay above certs_: members are initialized in the order of declaration, and the
  // certificates are written into this directory.
  fake::TempDir dir_;
  fake::TestCertificates certs_ = fake::makeTestCertificates(dir_.path());
  fake::ServerOptions tlsOptions() const {
    return {true, certs_.cert_pem_file, certs_.key_pem_file, false};
  }
};

TEST(TlsContextTest, UnusableRootsAndHostNamesAreRefused) {
  fake::TempDir dir;
  const std::string not_pem = dir.file("not-pem.txt");
  std::ofstream(not_pem) << "no certificate here\n";
  struct Case {
    TrustedRoots roots;
    // The beginning of the expected message; what follows it, such as the library's own reason, is
    // left open.
    std::string error;
  };
  const Case cases[] = {
      {{dir.file("missing.pem"), ""},
       "cannot read the trusted roots file " + dir.file("missing.pem") +
           ": No such file or directory"},
      {{not_pem, ""}, "cannot load the trusted roots file " + not_pem + ": "},
      {{"", dir.path() + ":" + dir.file("gone")},
       "cannot use the trusted roots directory " + dir.file("gone") +
           ": No such file or directory"},
      {{"", not_pem}, "cannot use the trusted roots directory " + not_pem + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_EQ(TlsContext::make(c.roots, &error), nullptr);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_GT(error.size(), c.error.size() - 1);
  }

  std::string error;
  // Empty roots are valid and select the system's, in contrast to the named but unusable ones
  // above.
  std::shared_ptr<TlsContext> context = TlsContext::make({}, &error);
  ASSERT_NE(context, nullptr) << error;
  TlsSession session;
  // The names are empty, empty inside their brackets, broken by a space, or carry a line break
  // that would start a new header. One session takes them all in turn, so a refused open() must
  // leave it closed and ready for another try.
  for (const char* host : {"", "[]", "s3 .test", "s3.test\r\nX: 1"}) {
    SCOPED_TRACE(host);
    error.clear();
    EXPECT_FALSE(session.open(context, host, &error));
    EXPECT_EQ(error, "no usable host name for TLS");
    EXPECT_FALSE(session.isOpen());
  }
  EXPECT_FALSE(session.open(nullptr, "s3.test", &error));
}

// One session object goes through every case: reset by open() and moved between them.
TEST_F(TlsSessionTest, TrustsRootsFromAFileOrHashedDirectories) {
  fake::FakeS3Server server(tlsOptions());
  server.addRule([](const fake::JournalEntry&) -> std::optional<fake::Reply> {
    return fake::Reply{200, "", {}, "over tls"};
  });
  const std::string hashed = dir_.file("hashed");
  hashInto(certs_.ca_pem_file, hashed);
  const std::string empty_dir = dir_.file("empty");
  ::mkdir(empty_dir.c_str(), 0700);
  // The third list begins with a directory without certificates and has an empty element between
  // its two colons; neither may keep the lookup from reaching the hashed directory.
  const TrustedRoots cases[] = {
      {certs_.ca_pem_file, ""}, {"", hashed}, {"", empty_dir + "::" + hashed}};
  TlsSession session;
  for (const TrustedRoots& roots : cases) {
    SCOPED_TRACE(roots.ca_file + " " + roots.ca_dir);
    // A context of its own for each case, so that roots loaded for an earlier one cannot make a
    // later one pass.
    std::shared_ptr<TlsContext> context = contextFor(roots);
    ASSERT_NE(context, nullptr);
    Socket socket(server.port());
    std::string error;
    ASSERT_TRUE(session.open(context, "localhost", &error)) << error;
    ASSERT_EQ(handshake(session, socket), TlsStatus::kDone) << session.failureDetail();
    // The move comes after the handshake, so the live connection state has to move along for the
    // request to work.
    TlsSession moved = std::move(session);
    ASSERT_TRUE(writeAll(moved, socket, request("GET", "/b/o")));
    TlsStatus last;
    const std::string answer = readAnswer(moved, socket, &last);
    EXPECT_EQ(last, TlsStatus::kDone) << moved.failureDetail();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - 8), "over tls");
    // Moving back gives the next open() an object that was used, moved from and assigned to.
    session = std::move(moved);
  }
  ASSERT_EQ(server.journal().size(), 3u);
  EXPECT_TRUE(server.journal()[0].tls);
}

TEST_F(TlsSessionTest, CertificateMustLeadToATrustedRootAndNameTheHost) {
  // The second set has its own directory, which keeps its files apart from those of the first.
  fake::TempDir other_dir;
  const fake::TestCertificates other = fake::makeTestCertificates(other_dir.path());
  fake::FakeS3Server server(tlsOptions());
  std::shared_ptr<TlsContext> trusted = contextFor({certs_.ca_pem_file, ""});
  std::shared_ptr<TlsContext> other_ca = contextFor({other.ca_pem_file, ""});
  std::shared_ptr<TlsContext> system = contextFor({});
  struct Case {
    const char* name;
    std::shared_ptr<TlsContext> context;
    const char* host;  // the certificate names localhost, 127.0.0.1 and ::1
    TlsFailure failure;
    const char* detail;  // part of failureDetail()
  };
  // The order of the checks shows where two things are wrong at once: with a foreign CA and a
  // foreign name the answer is kUntrusted, not kNameMismatch. The x.localhost row shows that a
  // certificate for a name does not cover the names below it.
  const Case cases[] = {
      {"name", trusted, "localhost", TlsFailure::kNone, ""},
      {"name in capitals, trailing dot", trusted, "LocalHost.", TlsFailure::kNone, ""},
      {"IPv4 literal", trusted, "127.0.0.1", TlsFailure::kNone, ""},
      {"IPv6 literal", trusted, "::1", TlsFailure::kNone, ""},
      {"IPv6 literal in brackets", trusted, "[::1]", TlsFailure::kNone, ""},
      {"other name", trusted, "bucket.test", TlsFailure::kNameMismatch, "valid for bucket.test"},
      {"name under the certificate's", trusted, "x.localhost", TlsFailure::kNameMismatch,
       "hostname mismatch"},
      {"other address", trusted, "127.0.0.2", TlsFailure::kNameMismatch, "IP address mismatch"},
      {"other CA", other_ca, "localhost", TlsFailure::kUntrusted, "certificate"},
      {"other CA and other name", other_ca, "bucket.test", TlsFailure::kUntrusted, "not trusted"},
      {"system roots", system, "localhost", TlsFailure::kUntrusted, "not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.context, nullptr);
    Socket socket(server.port());
    TlsSession session;
    std::string error;
    ASSERT_TRUE(session.open(c.context, c.host, &error)) << error;
    const TlsStatus status = handshake(session, socket);
    if (c.failure == TlsFailure::kNone) {
      EXPECT_EQ(status, TlsStatus::kDone) << session.failureDetail();
      continue;
    }
    EXPECT_EQ(status, TlsStatus::kFailed);
    EXPECT_EQ(session.failure(), c.failure);
    EXPECT_NE(session.failureDetail().find(c.detail), std::string::npos) << session.failureDetail();
    // Reading after the failure must not bring the session back or change its status.
    size_t n = 0;
    char byte;
    EXPECT_EQ(session.read(&byte, 1, &n), TlsStatus::kFailed) << "a failed session stays failed";
  }
}

// A server that reads the client hello, answers with fixed bytes and closes its side.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname() then
    // reads it back for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the answer and the listening socket it uses are in place. It
    // serves a single connection.
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      // The client hello is read before the answer goes out: closing a socket with unread input
      // makes TCP send a reset, which could discard the answer on the client's side.
      if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Until the client hangs up, so that no reset overtakes the answer.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  // Shutting the listening socket down wakes an accept() that still waits. It is closed only after
  // the join, so that the thread cannot meet a descriptor number that was given out again.
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int listen_fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(TlsSessionTest, PeersThatBreakTheHandshakeAreTold) {
  std::shared_ptr<TlsContext> context = contextFor({certs_.ca_pem_file, ""});
  struct Case {
    std::string answer;
    TlsFailure failure;
    const char* detail;
  };
  // The binary answers are given with their length, since a string built from a plain literal ends
  // at its first NUL; the one that begins with 00 would be empty.
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", TlsFailure::kNotTls,
       "the peer speaks no TLS: it answered \"HTTP/1.1 400 Bad Request\""},
      {"SSH-2.0-OpenSSH_9.2\r\n", TlsFailure::kNotTls, "\"SSH-2.0-OpenSSH_9.2\""},
      {std::string("\x00\x00\x12\x04\x00", 5), TlsFailure::kNotTls,
       "its first bytes are 00 00 12 04 00"},
      // A TLS record whose version is no TLS version.
      {std::string("\x16\x01\x00\x00\x02", 5), TlsFailure::kNotTls, "first bytes are 16 01"},
      {"", TlsFailure::kProtocol, "the peer closed the connection during the TLS handshake"},
      // A fatal handshake_failure alert.
      {std::string("\x15\x03\x03\x00\x02\x02\x28", 7), TlsFailure::kProtocol, "handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Declared before the socket and so destroyed after it: the client's side closes first, which
    // ends the server's last read loop and lets its destructor join.
    ScriptedServer server(c.answer);
    Socket socket(server.port());
    TlsSession session;
    std::string error;
    ASSERT_TRUE(session.open(context, "localhost", &error)) << error;
    EXPECT_EQ(handshake(session, socket), TlsStatus::kFailed);
    EXPECT_EQ(session.failure(), c.failure);
    EXPECT_NE(session.failureDetail().find(c.detail), std::string::npos) << session.failureDetail();
  }
}

// A TLS server that records what each client hello offered, answers one request with "ok" and
// then ends the session with close_notify. Session caching and tickets stay on, so a client that
// tried to resume would succeed.
class HelloServer {
 public:
  // Filled in three steps: the offers while the client hello is parsed, the name and resumption
  // after the handshake, and close_notify once the connection has ended.
  struct Hello {
    std::string server_name;  // empty when no SNI came
    bool alpn = false;
    bool session_ticket = false;
    bool pre_shared_key = false;
    bool resumed = false;
    bool close_notify = false;  // the client ended its side with close_notify
  };

  // The number of connections has to match what the test opens. With fewer clients the thread
  // keeps waiting in accept(), and hellos() waits with it.
  HelloServer(const fake::TestCertificates& certs, int connections) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context_, certs.cert_pem_file.c_str());
    SSL_CTX_use_PrivateKey_file(context_, certs.key_pem_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_client_hello_cb(context_, onHello, this);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serveOne();
    });
  }
  ~HelloServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // hellos() may have joined the thread already, and joining it a second time would throw.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(context_);
  }
  HelloServer(const HelloServer&) = delete;
  HelloServer& operator=(const HelloServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until every connection was served.
  std::vector<Hello> hellos() {
    // Can be called once per server, as a thread can be joined once. After the join the list no
    // longer changes.
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
  }

 private:
  // Runs inside SSL_accept(), before a version or cipher is chosen, so it sees what the client
  // offered and not what was agreed. Only the presence of the extensions matters; their data is
  // not read.
  static int onHello(SSL* ssl, int*, void* self) {
    HelloServer& server = *static_cast<HelloServer*>(self);
    const unsigned char* data = nullptr;
    size_t size = 0;
    Hello hello;
    hello.alpn = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation,
                                           &data, &size) == 1;
    hello.session_ticket =
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &size) == 1;
    hello.pre_shared_key = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &size) == 1;
    std::lock_guard<std::mutex> lock(server.mutex_);
    server.hellos_.push_back(hello);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Connections are served one after another, so hellos_.back() is the entry that onHello() added
  // for the current one. If the handshake fails, the entry keeps the defaults of its later fields.
  void serveOne() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // SSL_get_servername() gives null when the client sent no name, and a std::string must not
        // be built from null.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        hellos_.back().server_name = name != nullptr ? name : "";
        hellos_.back().resumed = SSL_session_reused(ssl) == 1;
      }
      std::string head;
      char buffer[4096];
      size_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos &&
             SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
        head.append(buffer, n);
      }
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // The minus 1 leaves out the literal's final NUL, which Content-Length does not count.
      SSL_write_ex(ssl, kAnswer, sizeof kAnswer - 1, &n);
      SSL_shutdown(ssl);
      // SSL_shutdown() has sent this side's close_notify without waiting for the other. Reading on
      // until it fails takes in the client's close_notify, which the flag below then shows; a
      // connection that is just cut leaves the flag unset.
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      hellos_.back().close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    SSL_free(ssl);
    // OpenSSL keeps its error queue per thread, and this thread serves the next connection as
    // well, so leftovers must not be carried over.
    ERR_clear_error();
    ::close(fd);
  }

  SSL_CTX* context_;
  int listen_fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards hellos_
  std::vector<Hello> hellos_;
};

TEST_F(TlsSessionTest, HelloSendsSniForNamesOnlyAndOffersNoAlpnNorResumption) {
  struct Case {
    const char* host;
    const char* server_name;
  };
  // The first host comes twice because resumption needs an earlier session with the same context.
  // The literals expect no name, since SNI carries DNS names and not addresses.
  const Case cases[] = {{"localhost", "localhost"},
                        {"localhost", "localhost"},
                        {"127.0.0.1", ""},
                        {"::1", ""},
                        {"[::1]", ""}};
  const int count = static_cast<int>(std::size(cases));
  HelloServer server(certs_, count);
  std::shared_ptr<TlsContext> context = contextFor({certs_.ca_pem_file, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Socket socket(server.port());
    TlsSession session;
    std::string error;
    ASSERT_TRUE(session.open(context, c.host, &error)) << error;
    ASSERT_EQ(handshake(session, socket), TlsStatus::kDone) << session.failureDetail();
    ASSERT_TRUE(writeAll(session, socket, request("GET", "/")));
    TlsStatus last;
    EXPECT_EQ(readAnswer(session, socket, &last).substr(0, 15), "HTTP/1.1 200 OK");
    // After the answer, the server's close_notify.
    char byte;
    size_t n = 0;
    // Records without plaintext, such as session tickets, may come before the close_notify, so
    // kWantInput means another receive. The bound keeps a silent session from looping on.
    for (int round = 0; round < 100; ++round) {
      last = session.read(&byte, 1, &n);
      if (last != TlsStatus::kWantInput || !receive(session, socket)) break;
    }
    EXPECT_EQ(last, TlsStatus::kClosed) << session.failureDetail();
    EXPECT_EQ(n, 0u);
    // shutdown() only queues the close_notify. The flush below has to send it, or the server would
    // not record it.
    session.shutdown();
    EXPECT_FALSE(session.output().empty());
    flush(session, socket);
  }
  const std::vector<HelloServer::Hello> hellos = server.hellos();
  ASSERT_EQ(hellos.size(), std::size(cases));
  // The server takes connections in the order they were made, and the loop above opens them one at
  // a time, so entry i belongs to case i.
  for (size_t i = 0; i < hellos.size(); ++i) {
    SCOPED_TRACE(cases[i].host);
    EXPECT_EQ(hellos[i].server_name, cases[i].server_name);
    EXPECT_FALSE(hellos[i].alpn);
    EXPECT_FALSE(hellos[i].session_ticket);
    EXPECT_FALSE(hellos[i].pre_shared_key);
    EXPECT_FALSE(hellos[i].resumed);
    EXPECT_TRUE(hellos[i].close_notify);
  }
}

TEST_F(TlsSessionTest, PeerThatHangsUpWithoutCloseNotifyIsATruncation) {
  fake::FakeS3Server server(tlsOptions());
  server.addRule([](const fake::JournalEntry&) -> std::optional<fake::Reply> {
    fake::Reply reply;
    reply.fault = fake::Reply::Fault::kCloseWithoutAnswer;
    return reply;
  });
  Socket socket(server.port());
  TlsSession session;
  std::string error;
  // The context's shared pointer is a temporary that ends with this statement, so the session has
  // to work on without an outside owner.
  ASSERT_TRUE(session.open(contextFor({certs_.ca_pem_file, ""}), "localhost", &error)) << error;
  ASSERT_EQ(handshake(session, socket), TlsStatus::kDone) << session.failureDetail();
  ASSERT_TRUE(writeAll(session, socket, request("GET", "/b/o")));
  TlsStatus last;
  EXPECT_EQ(readAnswer(session, socket, &last), "");
  // After a full handshake a bare end of the connection is a failure and not kClosed; otherwise an
  // answer that was cut short could pass for a whole one.
  EXPECT_EQ(last, TlsStatus::kFailed);
  EXPECT_EQ(session.failure(), TlsFailure::kProtocol);
  EXPECT_TRUE(session.truncated());
  EXPECT_EQ(session.failureDetail(), "the peer closed the connection without a TLS close_notify");
}

// 64 MiB up and 8 MiB down: write() takes the body in pieces with bounded ciphertext behind
// them, and neither direction allocates once the session is warm.
TEST_F(TlsSessionTest, LargeBodiesMoveInBoundedPiecesWithoutAllocating) {
  fake::FakeS3Server server(tlsOptions());
  server.setKeptBodyLimit(0);
  server.createBucket("b");
  std::string block(1 << 20, '\0');
  // The factor alone would repeat every 256 bytes. The second term shifts the pattern by one every
  // 4096 bytes (byte 0 is 0, byte 4096 is 1), so pieces that are swapped or lost change the
  // digest.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
  constexpr int kBlocks = 64;
  constexpr uint64_t kSize = uint64_t{kBlocks} << 20;

  Socket socket(server.port());
  TlsSession session;
  std::string error;
  ASSERT_TRUE(session.open(contextFor({certs_.ca_pem_file, ""}), "localhost", &error)) << error;
  ASSERT_EQ(handshake(session, socket), TlsStatus::kDone) << session.failureDetail();
  // Announces 64 << 20 = 67108864 bytes; the loop below sends exactly that many as the same block
  // 64 times.
  ASSERT_TRUE(writeAll(session, socket, request("PUT", "/b/big", kSize)));
  fake::Md5 md5;
  size_t largest_output = 0;
  openssl_allocations = 0;
  for (int i = 0; i < kBlocks; ++i) {
    md5.update(block);
    std::string_view rest = block;
    for (int round = 0; round < kRoundLimit && !rest.empty(); ++round) {
      size_t taken = 0;
      // Counting is on for the write() call alone, so allocations made elsewhere in the loop do
      // not enter the result. Blocks 0 to 3 are the warm-up.
      counting = i >= 4;  // once the session's buffers have grown to their working size
      const TlsStatus status = session.write(rest.data(), rest.size(), &taken);
      counting = false;
      ASSERT_EQ(status, TlsStatus::kDone) << session.failureDetail();
      // The flush at the end of each round empties the output, so write() has room again and must
      // take at least one byte.
      ASSERT_GT(taken, 0u);
      rest.remove_prefix(taken);
      // Measured before the flush, when the most ciphertext is waiting.
      largest_output = std::max(largest_output, session.output().size());
      ASSERT_TRUE(flush(session, socket));
    }
    ASSERT_TRUE(rest.empty());
  }
  // Saved here because the counter starts from zero again for the download.
  const long write_allocations = openssl_allocations;
  // Taken after the upload, so the comparison at the end shows whether the download made the
  // session's buffers grow.
  const size_t warm_buffers = session.bufferBytes();
  EXPECT_LE(largest_output, TlsSession::kMaxBufferedOutput + 1024);
  TlsStatus last;
  EXPECT_EQ(readAnswer(session, socket, &last).substr(0, 15), "HTTP/1.1 200 OK");
  std::vector<fake::JournalEntry> journal = server.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].body_size, kSize);
  const std::string digest = md5.finish();
  EXPECT_EQ(journal[0].body_md5_base64,
            fake::base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));

  std::string object;
  for (int i = 0; i < 8; ++i) object += block;
  server.putObject("b", "down", object);
  ASSERT_TRUE(writeAll(session, socket, request("GET", "/b/down")));
  std::vector<char> buffer(64 * 1024);
  std::string head;
  bool in_body = false;
  uint64_t received = 0;
  bool body_matches = true;
  openssl_allocations = 0;
  for (int round = 0; round < 100000 && received < object.size(); ++round) {
    size_t n = 0;
    // The first MiB of the download is the warm-up, as the first four blocks were for the upload.
    counting = received > (1u << 20);
    last = session.read(buffer.data(), buffer.size(), &n);
    counting = false;
    if (last == TlsStatus::kWantInput) {
      ASSERT_TRUE(receive(session, socket));
      continue;
    }
    ASSERT_EQ(last, TlsStatus::kDone) << session.failureDetail();
    // Where body bytes begin in this piece: 0 once the head is complete, and behind the blank line
    // in the piece that ends the head.
    size_t at = 0;
    if (!in_body) {
      const size_t before = head.size();
      head.append(buffer.data(), n);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      // Turns a position in head into one in buffer. With 30 bytes from earlier pieces and the
      // blank line at 34, the body starts at 34 + 4 - 30 = 8. The result is above zero even when
      // the line break sequence is split, since the earlier pieces did not contain all of it.
      at = end + 4 - before;
    }
    // Compares at the offset already received, so this has to come before received is advanced.
    body_matches =
        body_matches && object.compare(received, n - at, buffer.data() + at, n - at) == 0;
    received += n - at;
  }
  const long read_allocations = openssl_allocations;
  EXPECT_EQ(session.bufferBytes(), warm_buffers) << "the session's own buffers grew";
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(received, object.size());
  EXPECT_TRUE(body_matches);
  // Comes after the other checks so that they count in either case. Without the hooks both
  // counters stay 0, and the two checks below would pass without having shown anything.
  if (!allocator_hooks.installed) GTEST_SKIP() << "OpenSSL's allocator could not be hooked";
  EXPECT_EQ(write_allocations, 0);
  EXPECT_EQ(read_allocations, 0);
}

// The context is shared by threads that each run their own sessions.
TEST_F(TlsSessionTest, OneContextServesManyThreads) {
  fake::FakeS3Server server(tlsOptions());
  server.addRule([](const fake::JournalEntry&) -> std::optional<fake::Reply> {
    return fake::Reply{200, "", {}, "shared"};
  });
  std::shared_ptr<TlsContext> context = contextFor({certs_.ca_pem_file, ""});
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda refers to locals of the test, which is sound because the threads are joined
    // before these go out of scope. Socket and session belong to one pass of the loop; the context
    // and the server are shared.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        Socket socket(server.port());
        TlsSession session;
        std::string error;
        // A failed step skips the pass, so it shows up as a missing answer in the total.
        if (!session.open(context, "127.0.0.1", &error)) continue;
        if (handshake(session, socket) != TlsStatus::kDone) continue;
        if (!writeAll(session, socket, request("GET", "/b/o"))) continue;
        TlsStatus last;
        const std::string answer = readAnswer(session, socket, &last);
        // The length is checked first, as the subtraction would wrap around for an answer shorter
        // than the expected body.
        if (answer.size() > 6 && answer.substr(answer.size() - 6) == "shared")
          answered.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with three connections each.
  EXPECT_EQ(answered.load(), 12);
}

}  // namespace
