#ifndef SUPPORT_TUNNEL_H_
#define SUPPORT_TUNNEL_H_

#include <cstdint>
#include <optional>
#include <string_view>

// The fake server as an HTTPS proxy: a CONNECT request becomes a byte tunnel to loopback.

namespace fake {

class Stream;

// The port of a CONNECT target ("host:port" or "[v6]:port"); nullopt when there is none.
std::optional<uint16_t> connectPort(std::string_view target);

// Opens a TCP connection to 127.0.0.1:port, whatever host the client named (the tests' stores
// all listen on loopback); -1 when it is refused.
int connectLoopback(uint16_t port);

// Relays bytes between the client and upstream until either side closes or fails, after sending
// `early` (bytes the client sent behind its CONNECT head) upstream. Closes upstream. The client
// side is its socket, or the TLS stream over client_fd when the proxy itself speaks TLS (a
// tunnel inside TLS): each TLS record is read whole, so no bytes wait inside the stream unseen
// by poll().
void relay(int client_fd, int upstream_fd, std::string_view early);
void relay(Stream& client, int client_fd, int upstream_fd, std::string_view early);

}  // namespace fake

#endif  // SUPPORT_TUNNEL_H_
