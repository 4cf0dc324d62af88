#ifndef HTTP_TRANSPORT_H_
#define HTTP_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/connection.h"
#include "http/event_loop.h"

// The transport behind HTTPTransport: event loops, each carrying any number of exchanges, and
// the pool of kept connections (at most 4096 per proxy, scheme, host and port; 60 s of idleness
// closes one). An exchange is started on a loop with a completion callback; the blocking
// HttpTransport::roundTrip runs a loop of the calling thread until its exchange is done.

class HttpExchange;

// Told when an exchange has ended, on the loop's thread, from inside HttpLoop::runOnce() (or from
// HttpExchange::start() when the request fails before anything is sent).
class ExchangeDone {
 public:
  virtual void exchangeDone(HttpExchange& exchange) = 0;

 protected:
  ~ExchangeDone() = default;
};

// One event loop with its connections and the buffer that answers are read into. Belongs to one
// thread; its kept connections go to the shared pool when it is destroyed.
class HttpLoop {
 public:
  HttpLoop();
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Waits for readiness or a deadline, at most max_wait, and runs what became due.
  bool runOnce(std::chrono::milliseconds max_wait);
  EventLoop& events() { return events_; }

  static constexpr size_t kReceiveBufferSize = size_t{256} * 1024;
  static constexpr long kStallBytes = 1024;
  char* receiveBuffer() { return receive_buffer_.get(); }

  // The limits in force, in milliseconds (test hooks may shorten them).
  static long connectLimitMs();
  static long handshakeLimitMs();
  static long stallWindowMs();

  // The pool, for exchanges and connections of this loop.
  // A kept connection for key, from this loop or the shared pool, or nullptr.
  Connection* takeIdle(const std::string& key);
  // A connection object to connect anew (from this loop's spares when it has one).
  Connection* fresh();
  // Ends an exchange's use of connection: kept when reusable and the pool has room, else closed.
  void release(Connection* connection, bool reusable);
  // A kept connection that the peer closed.
  void dropIdle(Connection* connection);

 private:
  struct IdleList {
    std::string key;
    std::vector<Connection*> connections;  // oldest first
  };
  IdleList* idleList(const std::string& key, bool create);
  void retire(Connection* connection);

  EventLoop events_;
  std::unique_ptr<char[]> receive_buffer_;
  std::vector<IdleList> idle_;
  std::vector<Connection*> spare_;
  // Closed during the current runOnce(); events for them may still be in its batch, so they are
  // reused only after it.
  std::vector<Connection*> retired_;
};

// One request in flight: owned by its caller, who keeps the request, the body and the response
// alive until exchangeDone. A request that fails on a kept connection before any answer byte is
// sent once more on a new one.
class HttpExchange {
 public:
  HttpExchange() = default;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Starts the exchange on loop; done->exchangeDone(*this) follows exactly once.
  void start(HttpLoop& loop, const Request& request, BodyMode mode, Response* response,
             ExchangeDone* done);
  // After exchangeDone: whether an answer came, and if not, why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // From the connection.
  void connectionReady(Connection* connection);
  void connectionFinished(Connection* connection, const Connection::Outcome& outcome);

 private:
  void attempt(bool allow_kept);
  void complete(bool ok);

  HttpLoop* loop_ = nullptr;
  const Request* request_ = nullptr;
  BodyMode mode_ = BodyMode::kDiscard;
  Response* response_ = nullptr;
  ExchangeDone* done_ = nullptr;
  const struct ProxyRoute* route_ = nullptr;
  std::string key_;
  std::string peer_host_;  // where the socket goes: the target, or the proxy
  uint16_t peer_port_ = 0;
  bool https_ = false;
  bool absolute_ = false;
  bool ask_gzip_ = false;
  bool head_request_ = false;
  bool retried_ = false;
  bool ok_ = false;
  std::string error_;
  // The Basic credentials for an http(s) proxy, and whose they are.
  std::string credentials_;
  std::string credentials_user_;
  std::string credentials_password_;
};

// Test-only knobs beyond those of transport_settings.h.
// The stall window (120 s in production): an exchange that moves fewer than 1024 bytes in it fails.
void setStallWindowForTesting(long milliseconds);
// How many connections of url's pool key (direct) hold a place in the pool.
int pooledConnections(const std::string& url);

#endif  // HTTP_TRANSPORT_H_
