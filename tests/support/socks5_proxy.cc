// The SOCKS5 proxy fixture: greeting, user/password check, CONNECT, then a byte relay to loopback.

#include "support/socks5_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tunnel.h"

namespace fake {

namespace {

// recv may deliver a message in pieces, so this loops until size bytes have arrived. It returns
// false on an error or when the peer closes early; a size of 0 succeeds without touching the
// socket.
bool readExact(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the whole test process.
    ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool reply(int fd, uint8_t code, uint16_t bound_port) {
  const uint8_t message[10] = {5,
                               code,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<uint8_t>(bound_port >> 8),
                               static_cast<uint8_t>(bound_port & 0xff)};
  return writeAll(fd, message, sizeof message);
}

}  // namespace

struct Socks5Proxy::Impl {
  struct Connection {
    int fd = -1;
    std::thread thread;
  };

  // The options, listen_fd and port are set before accept_thread starts and stay unchanged while
  // threads run, so they are read without the mutex.
  Socks5Options options;
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;  // guards the members below
  bool stopping = false;
  std::list<Connection> connections;
  std::vector<Socks5Journal> journal;

  void acceptLoop();
  void serve(int fd, size_t entry);
  // Takes an index, not a reference, because the journal vector may reallocate whenever another
  // client is accepted.
  void record(size_t entry, const std::function<void(Socks5Journal&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(journal[entry]);
  }
};

void Socks5Proxy::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left before being accepted does not end the loop;
      // other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Catches a client accepted just as the destructor began; it gets no thread and no journal
    // entry.
    if (stopping) {
      ::close(fd);
      return;
    }
    journal.emplace_back();
    Connection& connection = connections.emplace_back();
    connection.fd = fd;
    // The lock is still held, so the new thread's first record() waits until this entry and its
    // connection are fully set up.
    connection.thread = std::thread(&Impl::serve, this, fd, journal.size() - 1);
  }
}

// Runs one client through the protocol on its own thread. Any short read or wrong version returns
// early, leaving the journal with what had arrived and complete still false.
void Socks5Proxy::Impl::serve(int fd, size_t entry) {
  uint8_t greeting[2];
  if (!readExact(fd, greeting, 2) || greeting[0] != 5) return;
  std::vector<uint8_t> methods(greeting[1]);
  if (!readExact(fd, methods.data(), methods.size())) return;
  record(entry, [&](Socks5Journal& j) { j.methods = methods; });

  const bool wants_password = !options.user.empty();
  const uint8_t wanted = wants_password ? 2 : 0;
  // 0xff tells the client that no offered method is acceptable. It is sent before giving up, and
  // is also the answer to an empty method list.
  uint8_t chosen = 0xff;
  for (uint8_t method : methods) {
    if (method == wanted) chosen = wanted;
  }
  const uint8_t choice[2] = {5, chosen};
  if (!writeAll(fd, choice, 2) || chosen == 0xff) return;

  if (chosen == 2) {
    uint8_t head[2];
    std::string user, password;
    uint8_t length = 0;
    if (!readExact(fd, head, 2)) return;
    user.resize(head[1]);
    if (!readExact(fd, user.data(), user.size()) || !readExact(fd, &length, 1)) return;
    password.resize(length);
    if (!readExact(fd, password.data(), password.size())) return;
    // Recorded before the comparison, so a test can also see the wrong credentials.
    record(entry, [&](Socks5Journal& j) {
      j.authenticated = true;
      j.user = user;
      j.password = password;
    });
    // This exchange carries its own version number, 1, unlike the 5 of the other messages.
    const bool accepted = head[0] == 1 && user == options.user && password == options.password;
    const uint8_t status[2] = {1, static_cast<uint8_t>(accepted ? 0 : 1)};
    if (!writeAll(fd, status, 2) || !accepted) return;
  }

  uint8_t request[4];
  if (!readExact(fd, request, 4) || request[0] != 5) return;
  std::string host;
  if (request[3] == 1 || request[3] == 4) {
    uint8_t address[16];
    const size_t size = request[3] == 1 ? 4 : 16;
    if (!readExact(fd, address, size)) return;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(request[3] == 1 ? AF_INET : AF_INET6, address, text, sizeof text);
    host = text;
  } else if (request[3] == 3) {
    uint8_t length = 0;
    if (!readExact(fd, &length, 1)) return;
    host.resize(length);
    if (!readExact(fd, host.data(), host.size())) return;
  } else {
    // The address length of an unknown type cannot be known, so the rest of the request stays
    // unread and the entry incomplete.
    reply(fd, 8, 0);
    return;
  }
  uint8_t port_bytes[2];
  if (!readExact(fd, port_bytes, 2)) return;
  const uint16_t target_port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  // Recorded ahead of the refusals below, so a refused or unsupported request still counts as
  // complete.
  record(entry, [&](Socks5Journal& j) {
    j.command = request[1];
    j.address_type = request[3];
    j.host = host;
    j.port = target_port;
    j.complete = true;
  });

  if (options.refuse_with != 0) {
    reply(fd, options.refuse_with, 0);
    return;
  }
  if (request[1] != 1) {
    reply(fd, 7, 0);
    return;
  }
  // Only the port is used; the requested host is journalled but never resolved.
  const int upstream = connectLoopback(target_port);
  if (upstream < 0) {
    reply(fd, 5, 0);
    return;
  }
  // The success reply must precede any relayed byte, or the client would take upstream data for
  // the reply.
  if (!reply(fd, 0, target_port)) {
    ::close(upstream);
    return;
  }
  relay(fd, upstream, "");
}

Socks5Proxy::Socks5Proxy(Socks5Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    throw std::runtime_error("SOCKS5 fixture: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->accept_thread = std::thread(&Impl::acceptLoop, impl_.get());
}

Socks5Proxy::~Socks5Proxy() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  // shutdown() wakes the blocked accept() and every read of a connection thread.
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Joined before the close, so the accept thread cannot touch a descriptor number that has been
  // reused.
  impl_->accept_thread.join();
  ::close(impl_->listen_fd);
  // No new connection can appear once the accept thread is gone, so the list is walked without the
  // mutex. Holding it would deadlock the join with a thread waiting in record().
  for (Impl::Connection& connection : impl_->connections) {
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.thread.join();
    ::close(connection.fd);
  }
}

uint16_t Socks5Proxy::port() const { return impl_->port; }

std::vector<Socks5Journal> Socks5Proxy::journal() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller can inspect it while connections go on
  // recording.
  return impl_->journal;
}

}  // namespace fake
