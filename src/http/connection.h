#ifndef HTTP_CONNECTION_H_
#define HTTP_CONNECTION_H_

#include <netdb.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "http/answer_reader.h"
#include "http/event_loop.h"
#include "http/transport_errors.h"

class HttpLoop;
class HttpExchange;
struct ProxyRoute;

// One connection to a peer and its state machine: resolve (addresses tried one after another
// within the connect limit), non-blocking connect, then one exchange at a time: the request head
// and body written with one gather call where the socket takes it, the answer read and parsed.
// Between exchanges it waits in a pool, still registered with its loop so that a close by the
// peer is noticed.
class Connection final : public LoopClient {
 public:
  enum class State { kNew, kConnecting, kReady, kWriting, kReading, kIdle, kClosed };

  // What ended an exchange.
  struct Outcome {
    TransportFailure failure = TransportFailure::kNone;
    std::string detail;
    // The request may be sent again on a new connection: this one had carried an exchange
    // before and failed before any byte of the answer (closed, reset, broken pipe).
    bool retryable = false;
    bool at_proxy = false;  // the proxy itself could not be reached
  };

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting to host:port (the target or the proxy) for exchange; the exchange is told
  // through HttpExchange::connectionReady or connectionFinished. peer_is_proxy words failures.
  void connect(HttpLoop* loop, HttpExchange* exchange, const std::string& host, uint16_t port,
               bool peer_is_proxy);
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
  void writeSome();
  void readSome();
  void finish(Outcome outcome);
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

  std::string head_;
  size_t head_sent_ = 0;
  const char* body_ = nullptr;
  uint64_t body_size_ = 0;
  uint64_t body_sent_ = 0;
  bool write_done_ = false;
  bool reusable_ = false;
  AnswerReader reader_;
  uint64_t exchanges_ = 0;  // exchanges begun on this socket
  uint64_t moved_ = 0;      // bytes moved in the current stall window
};

#endif  // HTTP_CONNECTION_H_
