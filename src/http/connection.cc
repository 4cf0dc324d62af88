// The socket of one connection: set-up, the writing of a request and the reading of its answer.
#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/transport.h"

namespace {

constexpr int kKeepAliveSecs = 30;  // first probe after this much silence, then one as often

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
                         uint16_t port, bool peer_is_proxy) {
  close();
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
  loop_->events().disarm(&timer_);
  state_ = State::kReady;
  exchange_->connectionReady(this);
}

void Connection::send(HttpExchange* exchange, const char* body, uint64_t body_size) {
  exchange_ = exchange;
  body_ = body;
  body_size_ = body_size;
  head_sent_ = 0;
  body_sent_ = 0;
  write_done_ = false;
  ++exchanges_;
  state_ = State::kWriting;
  moved_ = 0;
  loop_->events().arm(
      &timer_, this,
      loop_->events().cachedNow() + std::chrono::milliseconds(HttpLoop::stallWindowMs()));
  writeSome();
}

void Connection::writeSome() {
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
      // The answer is read as it comes: the next readable edge brings it.
      write_done_ = true;
      state_ = State::kReading;
      return;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      failIo(errno);
      return;
    }
    moved_ += static_cast<uint64_t>(sent);
    size_t rest = static_cast<size_t>(sent);
    const size_t from_head = rest < head_.size() - head_sent_ ? rest : head_.size() - head_sent_;
    head_sent_ += from_head;
    body_sent_ += rest - from_head;
  }
}

void Connection::readSome() {
  char* buffer = loop_->receiveBuffer();
  const size_t size = HttpLoop::kReceiveBufferSize;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got > 0) {
      moved_ += static_cast<uint64_t>(got);
      switch (reader_.feed(buffer, static_cast<size_t>(got))) {
        case AnswerReader::Status::kDone:
          finish({});
          return;
        case AnswerReader::Status::kFailed:
          failFromReader();
          return;
        case AnswerReader::Status::kNeedMore:
          break;
      }
      // A short read emptied the socket: the next edge comes with the next bytes.
      if (static_cast<size_t>(got) < size) return;
      continue;
    }
    if (got == 0) {
      if (reader_.finish() == AnswerReader::Status::kDone) {
        finish({});
      } else if (!reader_.started()) {
        fail(TransportFailure::kNoAnswer);
      } else {
        failFromReader();
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    failIo(errno);
    return;
  }
}

void Connection::failFromReader() {
  switch (reader_.failure()) {
    case AnswerReader::Failure::kMalformed: {
      // A TLS alert or handshake record where an HTTP status line should be.
      if (!reader_.firstByteWasHttp()) {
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
  Outcome outcome;
  outcome.failure = failure;
  outcome.detail = std::move(detail);
  outcome.at_proxy = peer_is_proxy_ && state_ == State::kConnecting;
  // A kept connection that the peer closed or reset while it waited: nothing of an answer came,
  // so the request can go once more on a new connection.
  outcome.retryable =
      exchanges_ > 1 && !reader_.started() &&
      (failure == TransportFailure::kNoAnswer || failure == TransportFailure::kLost);
  finish(std::move(outcome));
}

void Connection::finish(Outcome outcome) {
  loop_->events().disarm(&timer_);
  if (outcome.failure == TransportFailure::kNone) {
    reusable_ = write_done_ && reader_.reusable();
    state_ = State::kReady;
  } else {
    reusable_ = false;
  }
  HttpExchange* exchange = exchange_;
  exchange_ = nullptr;
  exchange->connectionFinished(this, std::move(outcome));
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
    case State::kWriting:
      // An answer may come before the whole body is out (a refusal of a large upload).
      if ((events & kInput) != 0) readSome();
      if (state_ == State::kWriting && (events & (EPOLLOUT | EPOLLERR)) != 0) writeSome();
      return;
    case State::kReading:
      if ((events & kInput) != 0) readSome();
      return;
    case State::kIdle:
      // A kept connection has nothing to say: any input is the peer closing it (or garbage).
      if ((events & kInput) != 0) loop_->dropIdle(this);
      return;
    case State::kNew:
    case State::kReady:
    case State::kClosed:
      return;
  }
}

void Connection::onTimer() {
  if (state_ == State::kConnecting) {
    fail(TransportFailure::kConnectTimeout);
    return;
  }
  if (state_ != State::kWriting && state_ != State::kReading) return;
  // The stall guard: each window must move enough bytes, either way, or the exchange ends.
  if (moved_ >= static_cast<uint64_t>(HttpLoop::kStallBytes)) {
    moved_ = 0;
    loop_->events().arm(
        &timer_, this,
        loop_->events().now() + std::chrono::milliseconds(HttpLoop::stallWindowMs()));
    return;
  }
  fail(TransportFailure::kStall);
}
