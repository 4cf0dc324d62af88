#ifndef HTTP_PROXY_TUNNEL_H_
#define HTTP_PROXY_TUNNEL_H_

// The handshake with a proxy before the target's bytes flow: HTTP CONNECT for http and https
// proxies, SOCKS5 (RFC 1928, user/password by RFC 1929) for socks5 ones. Sans I/O: the
// connection sends output() and hands over what it reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ProxyRoute;

enum class TunnelStatus { kNeedInput, kDone, kFailed };

enum class TunnelFailure {
  kNone,
  kRefused,   // the proxy answered no: CONNECT with a non-2xx status, a SOCKS5 reply code
  kAuth,      // 407, SOCKS5 authentication refused, or credentials SOCKS5 cannot carry
  kProtocol,  // the proxy's answer is no CONNECT reply or SOCKS5 message
};

class ProxyTunnel {
 public:
  // The largest CONNECT reply head read before giving up on the proxy.
  static constexpr size_t kMaxReplyHead = size_t{1} << 20;

  // Starts the handshake through route (scheme "http", "https" or "socks5") to host:port (an
  // IPv6 literal with or without brackets). CONNECT: "CONNECT host:port HTTP/1.1", "Host" and,
  // when the route has a user, "Proxy-Authorization: Basic"; nothing else. SOCKS5: no
  // authentication, or user/password when the route has a user; the target by domain name, or
  // as IPv4/IPv6 address for literals. Failures found here show in status() at once.
  void start(const ProxyRoute& route, std::string_view host, uint16_t port);

  // Bytes to send to the proxy now (may be empty); consumed(n) once n of them were sent.
  std::string_view output() const;
  void consumed(size_t n);

  // Bytes read from the proxy. *used: how many belonged to the proxy's replies; on kDone the rest
  // are the target's first bytes, for the caller to keep. After kDone or kFailed nothing more is
  // taken.
  TunnelStatus input(const char* data, size_t size, size_t* used);

  TunnelStatus status() const { return status_; }
  // After kFailed: the cause, and a detail such as "407 Proxy Authentication Required" or
  // "SOCKS5 reply 5 (connection refused)".
  TunnelFailure failure() const { return failure_; }
  std::string failureDetail() const { return detail_; }
  // The status code of the CONNECT reply, once its head was read (0 before and for SOCKS5).
  int connectStatus() const { return connect_status_; }

 private:
  enum class Stage { kConnectReply, kSocksMethod, kSocksAuth, kSocksReply, kOver };

  TunnelStatus fail(TunnelFailure failure, std::string detail);
  TunnelStatus connectInput(const char* data, size_t size, size_t* used);
  TunnelStatus socksInput(const char* data, size_t size, size_t* used);
  // Handles a complete SOCKS5 message in message_.
  TunnelStatus socksMessage();
  // Size of the SOCKS5 message expected in this stage, given the bytes gathered so far.
  size_t socksMessageSize() const;
  void queueSocksAuth();
  void queueSocksConnect();

  Stage stage_ = Stage::kOver;
  TunnelStatus status_ = TunnelStatus::kFailed;
  TunnelFailure failure_ = TunnelFailure::kNone;
  std::string detail_;
  int connect_status_ = 0;

  std::string out_;
  size_t out_start_ = 0;

  std::string head_;         // the CONNECT reply head read so far
  size_t head_scanned_ = 0;  // bytes of head_ already searched for its end

  std::string user_;
  std::string password_;
  bool offered_password_ = false;
  std::string host_;
  uint16_t port_ = 0;
  std::array<unsigned char, 4 + 1 + 255 + 2> message_{};  // the longest SOCKS5 reply
  size_t message_size_ = 0;
};

#endif  // HTTP_PROXY_TUNNEL_H_
