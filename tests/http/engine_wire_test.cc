#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/transport.h"
#include "http/transport_settings.h"
#include "http/wire_support.h"
#include "support/fake_s3_server.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

// A small HTTP/1.1 peer on 127.0.0.1 whose connections behave as a script says, for the routine
// network events that the fake store does not play: closes after some answers, resets, idle
// timers, and answers that drip.
class ScriptedServer {
 public:
  struct Script {
    int close_after = 0;    // close (or reset) each connection after this many answers; 0: never
    bool reset = false;     // close with a reset instead of an orderly close
    int idle_close_ms = 0;  // close a connection that waited this long for a request; 0: never
    std::function<void(int fd)> answer;  // writes one answer; empty: a 2-byte "ok"
    // Answer as soon as the head is in; then read the body (true) or close without it (false).
    bool answer_at_head = false;
    bool drain_after_answer = true;
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 128);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      // A connection the client keeps would wait for its next request for ever.
      std::lock_guard<std::mutex> lock(lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor has ended: the list no longer changes.
    for (std::thread& thread : connections_) thread.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answers() const { return answers_.load(); }
  int connections() const { return accepted_.load(); }
  // Body bytes read from every request so far.
  uint64_t bodyBytes() const { return body_bytes_.load(); }

 private:
  void acceptAll() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lock(lock_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::unique_ptr<fake::Stream> stream = fake::makePlainStream(fd);
    fake::RequestReader reader(*stream);
    for (int answered = 0; !stopping_;) {
      if (script_.idle_close_ms > 0) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, script_.idle_close_ms) == 0) break;
      }
      fake::JournalEntry entry;
      if (reader.readHead(entry) != fake::RequestReader::Head::kRequest) break;
      const auto answer = [&] {
        // Counted first: the client may finish, and its test look, before this thread goes on.
        ++answers_;
        if (script_.answer) {
          script_.answer(fd);
        } else {
          stream->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      };
      if (script_.answer_at_head) {
        answer();
        if (!script_.drain_after_answer) break;
      }
      const bool whole = reader.readBody(entry, 0, nullptr);
      body_bytes_ += entry.body_size;
      if (!whole) break;
      if (!script_.answer_at_head) answer();
      if (script_.close_after > 0 && ++answered == script_.close_after) break;
    }
    if (script_.reset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    std::lock_guard<std::mutex> lock(lock_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answers_{0};
  std::atomic<int> accepted_{0};
  std::atomic<uint64_t> body_bytes_{0};
  std::thread acceptor_;
  std::mutex lock_;  // guards connections_ and fds_
  std::list<std::thread> connections_;
  std::vector<int> fds_;  // of the connections still open
};

class EngineWireTest : public WireTest {};

// Stores and proxies close kept connections after N answers or on idle timers, often without
// saying so: a request that meets such a connection before any answer byte goes once more on a
// new one, and every request of every thread gets its answer.
TEST_F(EngineWireTest, RequestsOnConnectionsThePeerClosedAreSentAgain) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    int pause_ms;  // between a thread's requests
  };
  const Case cases[] = {
      {"close after every answer", {1, false, 0, {}}, 0},
      {"reset after every answer", {1, true, 0, {}}, 0},
      {"close after 3 answers", {3, false, 0, {}}, 0},
      {"reset after 3 answers", {3, true, 0, {}}, 0},
      {"idle timer", {0, false, 20, {}}, 60},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 32}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ScriptedServer server(c.script);
      constexpr int kRequests = 6;
      std::atomic<int> failed{0};
      std::string first_error;
      std::mutex error_lock;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const std::string body = "object";
          for (int i = 0; i < kRequests; ++i) {
            Outgoing outgoing;
            outgoing.method = i % 3 == 0 ? "PUT" : (i % 3 == 1 ? "GET" : "DELETE");
            outgoing.url = server.url() + "/b/Object-" + std::to_string(t * kRequests + i);
            if (outgoing.method == "PUT") outgoing.body = &body;
            const Sent sent = sendRequest(outgoing);
            if (!sent.ok || sent.response.status_code != 200) {
              ++failed;
              std::lock_guard<std::mutex> lock(error_lock);
              if (first_error.empty()) first_error = sent.error;
            }
            if (c.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
      EXPECT_EQ(failed.load(), 0) << first_error;
      EXPECT_EQ(server.answers(), threads * kRequests);
    }
  }
}

// Only a fresh connection's failure is an error; it is not sent a second time.
TEST_F(EngineWireTest, AFreshConnectionThatFailsIsAnError) {
  ScriptedServer server({0, false, 0, [](int fd) { ::shutdown(fd, SHUT_RDWR); }});
  const Sent sent = get(server.url() + "/b/o");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error,
            "connection to 127.0.0.1:" + server.url().substr(17) + " closed without an answer");
  EXPECT_EQ(server.connections(), 1);
}

// An answer that keeps trickling in is cut off once a window passes with fewer than 1024 bytes
// moved; one that pauses for less than a window and then comes whole passes.
TEST_F(EngineWireTest, StalledAnswersFail) {
  setStallWindowForTesting(400);
  const auto drip = [](int fd) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const auto pause_then_answer = [](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'y');
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  };
  {
    ScriptedServer server({0, false, 0, drip});
    const Sent sent = get(server.url() + "/b/o");
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, "the exchange with 127.0.0.1:" + server.url().substr(17) +
                              " stalled: fewer than 1024 bytes moved in 400 ms");
  }
  {
    ScriptedServer server({0, false, 0, pause_then_answer});
    const Sent sent = get(server.url() + "/b/o");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body_bytes, 2048u);
  }
  {
    // On a kept connection each exchange has a whole window of its own, whatever the timer of the
    // one before: the second answer pauses past the end of the first exchange's window.
    setStallWindowForTesting(1000);
    std::atomic<int> answered{0};
    const auto second_pauses = [&answered](int fd) {
      if (answered++ == 1) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      ::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40, MSG_NOSIGNAL);
    };
    ScriptedServer server({0, false, 0, second_pauses});
    ASSERT_TRUE(get(server.url() + "/b/1").ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const Sent sent = get(server.url() + "/b/2");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(server.connections(), 1);
  }
}

// A body that runs to the close is done at the close, also when the close comes with the last
// bytes (one readiness edge brings both, and no later edge comes). The stall window stands in
// for a hang: a request that waits for an edge that never comes fails with the stall text.
TEST_F(EngineWireTest, AnAnswerEndedByCloseIsDoneAtTheClose) {
  setStallWindowForTesting(5000);
  fake::FakeS3Server server;
  fake::Reply reply = okReply("ended by close");
  reply.http10_until_close = true;
  server.addRule(always(reply));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Sent sent = get(server.url() + "/b/o");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, "ended by close");
  }
}

// Some servers answer an upload at its head and take the body after. A success counts only
// once the whole body is out; a refusal ends the upload at once; a success followed by a close
// is a failed upload, not a counted one.
TEST_F(EngineWireTest, AnAnswerBeforeTheWholeBodyCountsOnlyWhenTheBodyIsOut) {
  setStallWindowForTesting(5000);
  const std::string body(8 << 20, 'b');  // more than the socket buffers hold
  Outgoing put;
  put.method = "PUT";
  put.body = &body;
  put.mode = BodyMode::kDiscard;
  {
    ScriptedServer server({0, false, 0, {}, true, true});
    put.url = server.url() + "/b/o";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const Sent sent = sendRequest(put);
      ASSERT_TRUE(sent.ok) << sent.error;
      EXPECT_EQ(sent.response.status_code, 200);
    }
    // The connection carried on, which it does only when the whole body went out; and the
    // server reads every byte of the three bodies (it may still be reading the last one).
    EXPECT_EQ(server.connections(), 1);
    for (int wait = 0; wait < 1000 && server.bodyBytes() < 3 * body.size(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.bodyBytes(), 3 * body.size());
  }
  {
    const auto refuse = [](int fd) {
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    };
    ScriptedServer server({0, false, 0, refuse, true, false});
    put.url = server.url() + "/b/o";
    const Sent sent = sendRequest(put);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.status_code, 403);
  }
  {
    ScriptedServer server({0, true, 0, {}, true, false});
    put.url = server.url() + "/b/o";
    const Sent sent = sendRequest(put);
    EXPECT_FALSE(sent.ok);
    const std::string at = "127.0.0.1:" + server.url().substr(17);
    EXPECT_EQ(sent.error.rfind("the server at " + at +
                                   " answered before the request body was sent whole, then did "
                                   "not take the rest: ",
                               0),
              0u)
        << sent.error;
    EXPECT_NE(sent.error.find(" of 8388608 bytes sent; "), std::string::npos) << sent.error;
  }
}

// The error texts tell the user what failed, where, and what to try, for real socket situations.
TEST_F(EngineWireTest, ErrorTextsSayWhatToTry) {
  const std::string closed = std::to_string(closedPort());
  ScriptedServer tls_alert(
      {0, false, 0, [](int fd) { ::send(fd, "\x15\x03\x03\x00\x02\x02\x46", 7, MSG_NOSIGNAL); }});
  fake::FakeS3Server plain;
  plain.addRule(always(okReply("")));
  fake::TempDir dir;
  const fake::TestCertificates certs = fake::makeTestCertificates(dir.path());
  fake::FakeS3Server tls({true, certs.cert_pem_file, certs.key_pem_file, false});
  tls.addRule(always(okReply("")));
  const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port());
  const std::string tls_at = "127.0.0.1:" + std::to_string(tls.port());
  const std::string alias = loopbackAlias();
  struct Case {
    const char* name;
    ProxyEnvironment proxies;
    bool trusted;  // the test CA is trusted
    std::string url;
    std::string error;  // how the text begins
  };
  std::vector<Case> cases = {
      {"closed port",
       {},
       false,
       "http://127.0.0.1:" + closed + "/b/o",
       "connection to 127.0.0.1:" + closed + " refused (is the store running, is the port right?)"},
      {"no such name",
       {},
       false,
       "http://kb-test.invalid:9000/b/o",
       "cannot resolve the host name \"kb-test.invalid\""},
      {"dead proxy",
       {"", "http://127.0.0.1:" + closed, "", false},
       false,
       "http://bucket-host.test/b/o",
       "cannot reach the proxy 127.0.0.1:" + closed +
           " taken from HTTP_PROXY/HTTPS_PROXY: connection refused; is the proxy running, or "
           "should NO_PROXY name this store?"},
      {"TLS answer to plain HTTP",
       {},
       false,
       tls_alert.url() + "/b/o",
       "the server at 127.0.0.1:" + tls_alert.url().substr(17) +
           " answered plain HTTP with TLS (is it an https port? use https://)"},
      {"TLS to a plain HTTP port",
       {},
       true,
       "https://" + plain_at + "/b/o",
       "the server at " + plain_at +
           " answered the TLS handshake with plain HTTP (is it a plain HTTP port? use http://)"},
      {"untrusted certificate",
       {},
       false,
       "https://" + tls_at + "/b/o",
       "the TLS certificate of " + tls_at + " is not trusted"},
  };
  if (!alias.empty()) {
    const std::string wrong = alias + ":" + std::to_string(tls.port());
    cases.push_back({"certificate for another name",
                     {},
                     true,
                     "https://" + wrong + "/b/o",
                     "the TLS certificate of " + wrong + " does not name \"" + alias + "\""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useProxies(c.proxies);
    if (c.trusted) {
      trustOnly(certs.ca_pem_file);
    } else {
      setTrustedRootsForTesting({});
    }
    const Sent sent = get(c.url);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error.substr(0, c.error.size()), c.error) << sent.error;
  }
  // The texts that end in advice carry it whole.
  setTrustedRootsForTesting({});
  const Sent untrusted = get("https://" + tls_at + "/b/o");
  EXPECT_NE(untrusted.error.find("set SSL_CERT_FILE to its PEM file, or SSL_CERT_DIR to a "
                                 "directory prepared with `openssl rehash`)"),
            std::string::npos)
      << untrusted.error;
}

}  // namespace
