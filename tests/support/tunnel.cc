/*
 * Turns a connection into a two-way byte tunnel to a port on loopback. connectPort takes the port
 * from the target, connectLoopback opens the upstream socket, and relay copies bytes until one
 * side ends. relay closes the upstream descriptor but leaves the client's open for its owner.
 */
#include "support/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "support/wire.h"

namespace fake {

std::optional<uint16_t> connectPort(std::string_view target) {
  size_t colon = target.rfind(':');
  size_t bracket = target.rfind(']');
  // A colon before the closing bracket belongs to the IPv6 address, so "[::1]" has no port while
  // "[::1]:443" gives 443.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::nullopt;
  }
  std::string_view digits = target.substr(colon + 1);
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be digits: "443x", an empty port, 0 and 65536 are all refused.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void relay(int client_fd, int upstream_fd, std::string_view early) {
  // A plain stream does not own its descriptor, so the client socket stays open when this one
  // goes.
  const std::unique_ptr<Stream> client = makePlainStream(client_fd);
  relay(*client, client_fd, upstream_fd, early);
}

void relay(Stream& client, int client_fd, int upstream_fd, std::string_view early) {
  const std::unique_ptr<Stream> upstream = makePlainStream(upstream_fd);
  Stream* sides[2] = {&client, upstream.get()};
  // With no early bytes this succeeds at once without sending.
  if (sides[1]->writeAll(early)) {
    // Larger than the 16 KiB of data a TLS record can carry, so one read empties a record.
    char buffer[64 * 1024];
    for (bool open = true; open;) {
      pollfd fds[2] = {{client_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int side = 0; side < 2 && open; ++side) {
        // Hang-up and error events count too; the read then returns 0 and ends the loop.
        if (fds[side].revents == 0) continue;
        size_t n = sides[side]->readSome(buffer, sizeof buffer);
        // Either side closing ends the tunnel: a proxy need not carry half-closed streams.
        open = n > 0 && sides[1 - side]->writeAll(std::string_view(buffer, n));
      }
    }
  }
  ::close(upstream_fd);
}

}  // namespace fake
