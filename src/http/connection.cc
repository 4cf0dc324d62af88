// The socket of one connection: set-up, the writing of a request and the reading of its answer.
#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/proxy.h"
#include "http/proxy_tunnel.h"
#include "http/tls.h"
#include "http/transport.h"

namespace {

constexpr int kKeepAliveSecs = 30;  // first probe after this much silence, then one as often
constexpr size_t kTlsReadSize = size_t{32} * 1024;  // ciphertext received into a session at a time

void tuneSocket(int fd) {
  const int on = 1;
  const int secs = kKeepAliveSecs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection() { close(); }

void Connection::close() {
  if (loop_ != nullptr) loop_->events().disarm(&timer_);
  if (fd_ >= 0) ::close(fd_);  // closing also takes it out of the epoll set
  fd_ = -1;
  if (addresses_ != nullptr) ::freeaddrinfo(addresses_);
  addresses_ = nullptr;
  next_address_ = nullptr;
  state_ = State::kClosed;
  exchanges_ = 0;
  exchange_ = nullptr;
  for (std::unique_ptr<TlsSession>& session : sessions_) {
    if (session != nullptr) session->reset();
  }
  layers_ = 0;
  dead_ = false;
  early_.clear();
  reader_.trim();
}

void Connection::attach(HttpLoop* loop) {
  loop_ = loop;
  if (fd_ >= 0) loop_->events().add(fd_, this);
}

void Connection::detach() {
  if (loop_ != nullptr) {
    loop_->events().disarm(&timer_);
    if (fd_ >= 0) loop_->events().remove(fd_);
  }
  loop_ = nullptr;
}

void Connection::connect(HttpLoop* loop, HttpExchange* exchange, const std::string& host,
                         uint16_t port, bool peer_is_proxy, ConnectionSetUp set_up) {
  close();
  set_up_ = std::move(set_up);
  loop_ = loop;
  exchange_ = exchange;
  peer_is_proxy_ = peer_is_proxy;
  state_ = State::kConnecting;
  last_connect_error_ = 0;
  // One limit covers name resolution and every address tried after it.
  deadline_ = loop_->events().now() + std::chrono::milliseconds(HttpLoop::connectLimitMs());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses_);
  if (rc != 0) {
    addresses_ = nullptr;
    fail(TransportFailure::kResolve, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return;
  }
  if (loop_->events().now() >= deadline_) {
    fail(TransportFailure::kConnectTimeout);
    return;
  }
  loop_->events().arm(&timer_, this, deadline_);
  next_address_ = addresses_;
  tryNextAddress();
}

// The resolved addresses are tried one after another, never two at once.
void Connection::tryNextAddress() {
  while (next_address_ != nullptr) {
    const addrinfo* address = next_address_;
    next_address_ = next_address_->ai_next;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      last_connect_error_ = errno;
      continue;
    }
    tuneSocket(fd_);
    if (!loop_->events().add(fd_, this)) {
      last_connect_error_ = errno;
      continue;
    }
    if (::connect(fd_, address->ai_addr, address->ai_addrlen) == 0) {
      connectDone();
      return;
    }
    if (errno == EINPROGRESS) return;  // the socket turns writable when the connect is done
    last_connect_error_ = errno;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (last_connect_error_ == ECONNREFUSED) {
    fail(TransportFailure::kRefused);
  } else {
    fail(TransportFailure::kConnect, std::strerror(last_connect_error_));
  }
}

void Connection::connectDone() {
  ::freeaddrinfo(addresses_);
  addresses_ = nullptr;
  next_address_ = nullptr;
  nextStage();
}

// After the TCP connect and after each set-up stage: the next stage the route needs, or ready.
void Connection::nextStage() {
  if (state_ == State::kConnecting && set_up_.proxy_tls) {
    state_ = State::kProxyTls;
    beginTls(0, set_up_.proxy_host);
    return;
  }
  if ((state_ == State::kConnecting || state_ == State::kProxyTls) && set_up_.tunnel) {
    state_ = State::kTunnel;
    beginTunnel();
    return;
  }
  if (state_ != State::kTargetTls && set_up_.target_tls) {
    state_ = State::kTargetTls;
    beginTls(layers_, set_up_.target_host);
    return;
  }
  loop_->events().disarm(&timer_);
  state_ = State::kReady;
  exchange_->connectionReady(this);
}

void Connection::beginTls(int layer, const std::string& host) {
  if (sessions_[layer] == nullptr) sessions_[layer] = std::make_unique<TlsSession>();
  TlsSession& session = *sessions_[layer];
  std::string error;
  if (!session.open(set_up_.context, host, &error)) {
    fail(TransportFailure::kTlsProtocol, error);
    return;
  }
  handshaking_ = layer;
  if (!early_.empty()) {
    session.feed(early_.data(), early_.size());
    early_.clear();
  }
  loop_->events().arm(
      &timer_, this,
      loop_->events().now() + std::chrono::milliseconds(HttpLoop::handshakeLimitMs()));
  driveTls();
}

void Connection::driveTls() {
  TlsSession& session = *sessions_[handshaking_];
  blocked_ = false;
  for (;;) {
    const TlsStatus status = session.handshake();
    if (!flush(handshaking_)) return;
    if (status == TlsStatus::kDone) {
      layers_ = handshaking_ + 1;
      nextStage();
      return;
    }
    if (status != TlsStatus::kWantInput) {
      failTls(handshaking_);
      return;
    }
    const std::span<char> space = session.inputSpace(kTlsReadSize);
    const long got = pull(handshaking_, space.data(), space.size());
    if (got > 0) {
      session.fed(static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      tls_failure_at_proxy_ = handshaking_ == 0 && set_up_.proxy_tls;
      fail(TransportFailure::kTlsClosed);
      return;
    }
    return;  // kAgain: the next edge goes on; kError: already failed
  }
}

void Connection::failTls(int layer) {
  const TlsSession& session = *sessions_[layer];
  TransportFailure failure = TransportFailure::kTlsProtocol;
  switch (session.failure()) {
    case TlsFailure::kNotTls:
      failure = TransportFailure::kTlsPlainAnswer;
      break;
    case TlsFailure::kUntrusted:
      failure = TransportFailure::kTlsUntrusted;
      break;
    case TlsFailure::kNameMismatch:
      failure = TransportFailure::kTlsNameMismatch;
      break;
    case TlsFailure::kProtocol:
    case TlsFailure::kNone:
      if (!session.handshakeDone() && session.truncated()) failure = TransportFailure::kTlsClosed;
      break;
  }
  tls_failure_at_proxy_ = layer == 0 && set_up_.proxy_tls;
  fail(failure, failure == TransportFailure::kTlsProtocol ||
                        failure == TransportFailure::kTlsUntrusted ||
                        failure == TransportFailure::kTlsNameMismatch
                    ? session.failureDetail()
                    : std::string());
}

void Connection::beginTunnel() {
  if (tunnel_ == nullptr) tunnel_ = std::make_unique<ProxyTunnel>();
  tunnel_->start(*set_up_.route, set_up_.target_host, set_up_.target_port);
  driveTunnel();
}

void Connection::driveTunnel() {
  blocked_ = false;
  for (;;) {
    if (tunnel_->status() == TunnelStatus::kFailed) {
      TransportFailure failure = TransportFailure::kProxyProtocol;
      if (tunnel_->failure() == TunnelFailure::kRefused) failure = TransportFailure::kProxyRefused;
      if (tunnel_->failure() == TunnelFailure::kAuth) failure = TransportFailure::kProxyAuth;
      fail(failure, tunnel_->failureDetail());
      return;
    }
    std::string_view out = tunnel_->output();
    while (!out.empty()) {
      size_t taken = 0;
      if (!writeThrough(layers_, out.data(), out.size(), &taken)) return;
      tunnel_->consumed(taken);
      if (taken == 0) return;  // the next writable edge goes on
      out = tunnel_->output();
    }
    char* buffer = loop_->receiveBuffer();
    const long got = pull(layers_, buffer, HttpLoop::kReceiveBufferSize);
    if (got == 0) {
      fail(TransportFailure::kProxyProtocol, "the proxy closed the connection");
      return;
    }
    if (got < 0) return;
    size_t used = 0;
    if (tunnel_->input(buffer, static_cast<size_t>(got), &used) == TunnelStatus::kDone) {
      early_.assign(buffer + used, static_cast<size_t>(got) - used);
      nextStage();
      return;
    }
  }
}

long Connection::pull(int depth, char* buf, size_t size) {
  if (depth == 0) return plainRecv(buf, size);
  TlsSession& session = *sessions_[depth - 1];
  for (;;) {
    size_t n = 0;
    const TlsStatus status = session.read(buf, size, &n);
    if (!flush(depth - 1)) return kError;
    if (status == TlsStatus::kDone && n > 0) return static_cast<long>(n);
    if (status == TlsStatus::kClosed) return 0;
    if (status == TlsStatus::kFailed) {
      // A peer that closes without close_notify ends the stream as a plain close would.
      if (session.truncated()) return 0;
      if (!session.handshakeDone()) {
        failTls(depth - 1);
      } else {
        fail(TransportFailure::kLost, session.failureDetail());
      }
      return kError;
    }
    if (status == TlsStatus::kDone) continue;
    const std::span<char> space = session.inputSpace(kTlsReadSize);
    const long got = pull(depth - 1, space.data(), space.size());
    if (got > 0) {
      session.fed(static_cast<size_t>(got));
    } else if (got == 0) {
      session.feedEnd();
    } else {
      return got;
    }
  }
}

bool Connection::writeThrough(int depth, const char* data, size_t size, size_t* taken) {
  *taken = 0;
  if (depth == 0) {
    for (;;) {
      const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (sent >= 0) {
        moved_ += static_cast<uint64_t>(sent);
        *taken = static_cast<size_t>(sent);
        if (*taken < size) blocked_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
        return true;
      }
      failIo(errno);
      return false;
    }
  }
  TlsSession& session = *sessions_[depth - 1];
  if (session.write(data, size, taken) == TlsStatus::kFailed) {
    fail(TransportFailure::kLost, session.failureDetail());
    return false;
  }
  return flush(depth - 1);
}

// Sends what layer has encrypted, down through the layers below it.
bool Connection::flush(int layer) {
  TlsSession& session = *sessions_[layer];
  std::string_view out = session.output();
  while (!out.empty()) {
    size_t taken = 0;
    if (!writeThrough(layer, out.data(), out.size(), &taken)) return false;
    session.consumed(taken);
    if (taken == 0) return true;
    out = session.output();
  }
  return true;
}

bool Connection::flushAll() {
  for (int layer = layers_ - 1; layer >= 0; --layer) {
    if (!flush(layer)) return false;
  }
  return true;
}

bool Connection::outputPending() const {
  for (int layer = 0; layer < layers_; ++layer) {
    if (!sessions_[layer]->output().empty()) return true;
  }
  return false;
}

void Connection::send(HttpExchange* exchange, const char* body, uint64_t body_size) {
  exchange_ = exchange;
  body_ = body;
  body_size_ = body_size;
  head_sent_ = 0;
  body_sent_ = 0;
  write_done_ = false;
  answered_early_ = false;
  ++exchanges_;
  state_ = State::kWriting;
  startStallWindow(loop_->events().cachedNow());
  writeSome();
}

void Connection::writeSome() {
  if (layers_ > 0) {
    writeSomeThroughTls();
    return;
  }
  while (state_ == State::kWriting) {
    iovec parts[2];
    int count = 0;
    if (head_sent_ < head_.size()) {
      parts[count].iov_base = head_.data() + head_sent_;
      parts[count].iov_len = head_.size() - head_sent_;
      ++count;
    }
    if (body_sent_ < body_size_) {
      parts[count].iov_base = const_cast<char*>(body_) + body_sent_;
      parts[count].iov_len = body_size_ - body_sent_;
      ++count;
    }
    if (count == 0) {
      writeDone();
      return;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      const int error_number = errno;
      if (error_number == EINTR) continue;
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) return;
      if (!answered_early_ && (error_number == EPIPE || error_number == ECONNRESET)) {
        // A peer that stops taking an upload has often answered first (a refusal): that
        // answer, when it is there, is the outcome rather than the broken pipe.
        const uint64_t exchange = exchanges_;
        readSome(true);
        if (exchange_ == nullptr || exchanges_ != exchange || state_ != State::kWriting) return;
      }
      failIo(error_number);
      return;
    }
    moved_ += static_cast<uint64_t>(sent);
    size_t rest = static_cast<size_t>(sent);
    const size_t from_head = rest < head_.size() - head_sent_ ? rest : head_.size() - head_sent_;
    head_sent_ += from_head;
    body_sent_ += rest - from_head;
  }
}

// The whole request is out: an answer that came early ends the exchange now; otherwise the answer
// is read as it comes, the next readable edge bringing it.
void Connection::writeDone() {
  write_done_ = true;
  if (answered_early_) {
    finish({});
    return;
  }
  state_ = State::kReading;
}

// Plaintext goes into the innermost session, which bounds what it buffers; the ciphertext is sent
// when the session takes no more, or once all of the request is in it, so that a small request's
// head and body leave in one send.
void Connection::writeSomeThroughTls() {
  blocked_ = false;
  TlsSession& session = *sessions_[layers_ - 1];
  while (state_ == State::kWriting) {
    const char* part = nullptr;
    size_t part_size = 0;
    if (head_sent_ < head_.size()) {
      part = head_.data() + head_sent_;
      part_size = head_.size() - head_sent_;
    } else if (body_sent_ < body_size_) {
      part = body_ + body_sent_;
      part_size = body_size_ - body_sent_;
    }
    if (part == nullptr) {
      if (!flushAll() || outputPending()) return;
      writeDone();
      return;
    }
    size_t taken = 0;
    if (session.write(part, part_size, &taken) == TlsStatus::kFailed) {
      fail(TransportFailure::kLost, session.failureDetail());
      return;
    }
    if (head_sent_ < head_.size()) {
      head_sent_ += taken;
    } else {
      body_sent_ += taken;
    }
    if (taken < part_size) {
      if (!flushAll() || blocked_) return;
    }
  }
}

void Connection::readSome(bool peer_closed) {
  char* buffer = loop_->receiveBuffer();
  const size_t size = HttpLoop::kReceiveBufferSize;
  for (;;) {
    const long got = layers_ > 0 ? pull(layers_, buffer, size) : plainRecv(buffer, size);
    if (got == kError) return;
    if (got == kAgain) return;
    if (got > 0) {
      switch (reader_.feed(buffer, static_cast<size_t>(got))) {
        case AnswerReader::Status::kDone:
          answerDone();
          return;
        case AnswerReader::Status::kFailed:
          failFromReader();
          return;
        case AnswerReader::Status::kNeedMore:
          break;
      }
      // A short read emptied the socket: the next edge comes with the next bytes. (A TLS
      // session may hold more, so there the loop goes on until it would wait.) A close that
      // came in the same edge brings no further one: then the loop reads on to the end.
      if (layers_ == 0 && static_cast<size_t>(got) < size && !peer_closed) return;
      continue;
    }
    if (reader_.finish() == AnswerReader::Status::kDone) {
      answerDone();
    } else if (!reader_.started()) {
      fail(TransportFailure::kNoAnswer);
    } else {
      failFromReader();
    }
    return;
  }
}

// An answer may come while the body is still going out. A refusal (a status of 300 or more)
// ends the upload there: the rest of the body would be thrown away. A success is the store's
// word on an object it has not been sent whole yet (a store that answers at the head and drains
// the body after): the body goes on, and the exchange counts once all of it is out, so that an
// upload is never counted for bytes that did not leave.
void Connection::answerDone() {
  if (write_done_ || reader_.statusCode() >= 300) {
    finish({});
    return;
  }
  answered_early_ = true;
}

long Connection::plainRecv(char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) {
      moved_ += static_cast<uint64_t>(got);
      return got;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kAgain;
    failIo(errno);
    return kError;
  }
}

void Connection::failFromReader() {
  switch (reader_.failure()) {
    case AnswerReader::Failure::kMalformed: {
      // A TLS alert or handshake record where an HTTP status line should be.
      if (reader_.firstByteWasTlsRecord()) {
        fail(TransportFailure::kTlsAnswered);
        return;
      }
      fail(TransportFailure::kMalformed, reader_.detail());
      return;
    }
    case AnswerReader::Failure::kHeadTooLarge:
      fail(TransportFailure::kHeadTooLarge);
      return;
    case AnswerReader::Failure::kBodyTooLarge:
      fail(TransportFailure::kBodyTooLarge);
      return;
    case AnswerReader::Failure::kBadGzip:
      fail(TransportFailure::kBadGzip, reader_.detail());
      return;
    case AnswerReader::Failure::kEndedEarly:
    case AnswerReader::Failure::kNone:
      fail(TransportFailure::kEndedEarly);
      return;
  }
}

void Connection::failIo(int error_number) {
  fail(TransportFailure::kLost, std::strerror(error_number));
}

void Connection::fail(TransportFailure failure, std::string detail) {
  if (exchange_ == nullptr) {
    // A kept connection found broken while it waited: the pool drops it.
    dead_ = true;
    return;
  }
  Outcome outcome;
  outcome.failure = failure;
  outcome.detail = std::move(detail);
  if (answered_early_) {
    // The answer is there but the object is not: the upload failed.
    outcome.failure = TransportFailure::kBodyNotTaken;
    outcome.detail =
        std::to_string(body_sent_) + " of " + std::to_string(body_size_) + " bytes sent; " +
        (failure == TransportFailure::kStall ? std::string("the sending stalled") : outcome.detail);
  }
  outcome.at_proxy = peer_is_proxy_ && state_ == State::kConnecting;
  outcome.tls_proxy = tls_failure_at_proxy_;
  tls_failure_at_proxy_ = false;
  // A kept connection that the peer closed or reset while it waited: nothing of an answer came,
  // so the request can go once more on a new connection.
  outcome.retryable =
      exchanges_ > 1 && !reader_.started() &&
      (failure == TransportFailure::kNoAnswer || failure == TransportFailure::kLost);
  finish(outcome);
}

void Connection::finish(const Outcome& outcome) {
  // A kept connection keeps its stall timer; it finds the connection idle or in its next
  // exchange's window and ends or moves on.
  if (outcome.failure != TransportFailure::kNone) loop_->events().disarm(&timer_);
  answered_early_ = false;
  if (outcome.failure == TransportFailure::kNone) {
    reusable_ = write_done_ && reader_.reusable();
    state_ = State::kReady;
  } else {
    reusable_ = false;
  }
  HttpExchange* exchange = exchange_;
  exchange_ = nullptr;
  exchange->connectionFinished(this, outcome);
}

void Connection::onSocketEvents(uint32_t events) {
  constexpr uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  switch (state_) {
    case State::kConnecting: {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int error_number = 0;
      socklen_t length = sizeof error_number;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_number, &length);
      if (error_number == 0 && (events & EPOLLOUT) != 0) {
        connectDone();
      } else if (error_number != 0) {
        last_connect_error_ = error_number;
        tryNextAddress();
      }
      return;
    }
    case State::kProxyTls:
    case State::kTargetTls:
      driveTls();
      return;
    case State::kTunnel:
      driveTunnel();
      return;
    case State::kWriting:
      // An answer may come before the whole body is out (a refusal of a large upload). After a
      // success answer nothing more is due: a close shows in the sending.
      if (answered_early_) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) writeSome();
        return;
      }
      if ((events & kInput) != 0) readSome((events & (EPOLLRDHUP | EPOLLHUP)) != 0);
      if (state_ == State::kWriting && (events & (EPOLLOUT | EPOLLERR)) != 0) writeSome();
      return;
    case State::kReading:
      if ((events & kInput) != 0) readSome((events & (EPOLLRDHUP | EPOLLHUP)) != 0);
      if (state_ == State::kReading && layers_ > 0 && (events & EPOLLOUT) != 0) {
        blocked_ = false;
        flushAll();
      }
      return;
    case State::kIdle: {
      if ((events & kInput) == 0) return;
      // A kept connection has nothing to say: input is the peer closing it, or garbage. Over
      // TLS it may also be a record with no data for us (a session ticket), which keeps it.
      if (layers_ > 0) {
        const long got = pull(layers_, loop_->receiveBuffer(), HttpLoop::kReceiveBufferSize);
        if (got == kAgain && !dead_) return;
      }
      loop_->dropIdle(this);
      return;
    }
    case State::kNew:
    case State::kReady:
    case State::kClosed:
      return;
  }
}

void Connection::onTimer() {
  if (state_ == State::kConnecting || state_ == State::kTunnel) {
    fail(TransportFailure::kConnectTimeout);
    return;
  }
  if (state_ == State::kProxyTls || state_ == State::kTargetTls) {
    tls_failure_at_proxy_ = state_ == State::kProxyTls;
    fail(TransportFailure::kTlsTimeout);
    return;
  }
  if (state_ != State::kWriting && state_ != State::kReading) return;
  const SteadyTime now = loop_->events().now();
  if (now < window_end_) {
    // Armed for an earlier exchange's window: this exchange's own ends later.
    loop_->events().arm(&timer_, this, window_end_);
    return;
  }
  // The stall guard: each window must move enough bytes, either way, or the exchange ends.
  if (moved_ >= static_cast<uint64_t>(HttpLoop::kStallBytes)) {
    startStallWindow(now);
    return;
  }
  fail(TransportFailure::kStall);
}

// The timer stays armed from one exchange to the next (a heap operation per window, not two per
// exchange, which with thousands of connections a loop is much of its work): a deadline that
// comes before the window's end only moves it on.
void Connection::startStallWindow(SteadyTime now) {
  moved_ = 0;
  window_end_ = now + std::chrono::milliseconds(HttpLoop::stallWindowMs());
  if (!timer_.armed() || timer_.deadline > window_end_) {
    loop_->events().arm(&timer_, this, window_end_);
  }
}
