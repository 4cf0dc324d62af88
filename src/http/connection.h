#ifndef HTTP_CONNECTION_H_
#define HTTP_CONNECTION_H_

#include <netdb.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http/answer_reader.h"
#include "http/event_loop.h"
#include "http/transport_errors.h"

class HttpLoop;
class HttpExchange;
class ProxyTunnel;
class TlsContext;
class TlsSession;
struct ProxyRoute;

// What stands between the TCP connection and the request: TLS to an https proxy, a tunnel
// through the proxy (CONNECT or SOCKS5), TLS to an https target, each only when the route needs
// it, in that order.
struct ConnectionSetUp {
  const ProxyRoute* route = nullptr;  // the proxy, for the tunnel
  bool proxy_tls = false;
  bool tunnel = false;
  bool target_tls = false;
  std::string proxy_host;   // the proxy's name, for its certificate
  std::string target_host;  // the target's, for the tunnel and its certificate
  uint16_t target_port = 0;
  std::shared_ptr<TlsContext> context;  // with proxy_tls or target_tls
};

// One connection to a peer and its state machine: resolve (addresses tried one after another
// within the connect limit), non-blocking connect, the set-up stages (TLS to a proxy, a tunnel,
// TLS to the target; each handshake within its own limit), then one exchange at a time: the
// request head and body written with one gather call where the socket takes it (or through the
// TLS layers), the answer read and parsed. Between exchanges it waits in a pool, still registered
// with its loop so that a close by the peer is noticed.
class Connection final : public LoopClient {
 public:
  enum class State {
    kNew,
    kConnecting,
    kProxyTls,
    kTunnel,
    kTargetTls,
    kReady,
    kWriting,
    kReading,
    kIdle,
    kClosed
  };

  // What ended an exchange.
  struct Outcome {
    TransportFailure failure = TransportFailure::kNone;
    std::string detail;
    // The request may be sent again on a new connection: this one had carried an exchange
    // before and failed before any byte of the answer (closed, reset, broken pipe).
    bool retryable = false;
    bool at_proxy = false;   // the proxy itself could not be reached
    bool tls_proxy = false;  // a TLS failure with the proxy rather than the target
  };

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting to host:port (the target or the proxy) for exchange, then runs the set-up
  // stages; the exchange is told through HttpExchange::connectionReady or connectionFinished.
  // peer_is_proxy words failures.
  void connect(HttpLoop* loop, HttpExchange* exchange, const std::string& host, uint16_t port,
               bool peer_is_proxy, ConnectionSetUp set_up);
  // Sends head and then body (not copied; it must outlive the exchange) and reads the answer
  // into reader(), which the caller has started. The end comes as connectionFinished.
  void send(HttpExchange* exchange, const char* body, uint64_t body_size);
  // Closes the socket; the object can be made to connect again.
  void close();

  // While idle in a loop: the socket is still registered there.
  void attach(HttpLoop* loop);
  void detach();

  // The request head of the exchange being sent, written by the caller.
  std::string& head() { return head_; }
  AnswerReader& reader() { return reader_; }
  State state() const { return state_; }
  // After a successful exchange: whether the connection may carry the next one.
  bool reusable() const { return reusable_; }
  void setIdle() { state_ = State::kIdle; }

  // Pool bookkeeping, owned by the transport.
  std::string key;
  SteadyTime idle_since;
  bool slotted = false;  // holds one of the pool's places for its key

  void onSocketEvents(uint32_t events) override;
  void onTimer() override;

 private:
  void tryNextAddress();
  void connectDone();
  void nextStage();
  void beginTls(int layer, const std::string& host);
  void driveTls();
  void beginTunnel();
  void driveTunnel();
  void failTls(int layer);
  void writeSome();
  void writeSomeThroughTls();
  void writeDone();
  // peer_closed: the readiness came with the peer's close (EPOLLRDHUP or EPOLLHUP).
  void readSome(bool peer_closed);
  // The answer is complete; the request body may still be going out.
  void answerDone();
  long plainRecv(char* buffer, size_t size);

  // The byte plumbing through the TLS layers: depth 0 is the socket, depth n the plaintext of
  // layer n-1. pull() gives bytes, 0 at the end, kAgain when it would wait, kError once the
  // exchange has failed. writeThrough() takes what it can (*taken may be 0 while blocked).
  static constexpr long kAgain = -1;
  static constexpr long kError = -2;
  long pull(int depth, char* buf, size_t size);
  bool writeThrough(int depth, const char* data, size_t size, size_t* taken);
  bool flush(int layer);
  bool flushAll();
  bool outputPending() const;
  void finish(const Outcome& outcome);
  // Begins a stall window at now: moved_ from zero, the timer at its end at the latest.
  void startStallWindow(SteadyTime now);
  void fail(TransportFailure failure, std::string detail = {});
  void failIo(int error_number);
  void failFromReader();

  HttpLoop* loop_ = nullptr;
  HttpExchange* exchange_ = nullptr;
  State state_ = State::kNew;
  int fd_ = -1;
  LoopTimer timer_;
  SteadyTime deadline_;  // of the connect phase
  addrinfo* addresses_ = nullptr;
  addrinfo* next_address_ = nullptr;
  int last_connect_error_ = 0;
  bool peer_is_proxy_ = false;
  ConnectionSetUp set_up_;
  std::unique_ptr<TlsSession> sessions_[2];  // made at the first TLS use; kept for reuse
  int layers_ = 0;                           // TLS layers whose handshake is done
  int handshaking_ = 0;                      // the layer in its handshake
  bool blocked_ = false;                     // the socket refused bytes (EAGAIN) lately
  bool dead_ = false;                        // an idle connection found closed or broken
  bool tls_failure_at_proxy_ = false;        // the failure being reported is the proxy's TLS
  std::unique_ptr<ProxyTunnel> tunnel_;
  std::string early_;  // bytes after the tunnel reply: the first of the next layer

  std::string head_;
  size_t head_sent_ = 0;
  const char* body_ = nullptr;
  uint64_t body_size_ = 0;
  uint64_t body_sent_ = 0;
  bool write_done_ = false;
  // A success answer came before the whole body was out: it counts once the body is sent.
  bool answered_early_ = false;
  bool reusable_ = false;
  AnswerReader reader_;
  uint64_t exchanges_ = 0;  // exchanges begun on this socket
  uint64_t moved_ = 0;      // bytes moved in the current stall window
  SteadyTime window_end_;   // when the current stall window ends
};

#endif  // HTTP_CONNECTION_H_
