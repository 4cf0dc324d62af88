#ifndef SUPPORT_SOCKS5_PROXY_H_
#define SUPPORT_SOCKS5_PROXY_H_

// An in-process SOCKS5 proxy (RFC 1928, user/password by RFC 1929) on 127.0.0.1, port chosen by
// the kernel, for the tunnel tests: it journals what each client sent, can refuse, and relays an
// accepted CONNECT to 127.0.0.1:port whatever address or name the client asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fake {

struct Socks5Options {
  // Non-empty: only user/password authentication with these values is accepted. Empty: only
  // "no authentication".
  std::string user;
  std::string password;
  // Non-zero: every CONNECT is answered with this reply code, and the connection closed.
  uint8_t refuse_with = 0;
};

// What one client sent.
struct Socks5Journal {
  std::vector<uint8_t> methods;  // the authentication methods offered in the greeting
  bool authenticated = false;    // sent user/password (whether right or wrong)
  std::string user;
  std::string password;
  uint8_t command = 0;       // 1 for CONNECT
  uint8_t address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;          // the name, or the address in text form ("127.0.0.1", "::1")
  uint16_t port = 0;
  bool complete = false;  // the request arrived in full
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(Socks5Options options = {});
  ~Socks5Proxy();  // closes every connection and joins its threads
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  uint16_t port() const;
  // One entry per client connection, in the order they were accepted; an entry is filled as the
  // client's messages arrive.
  std::vector<Socks5Journal> journal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake

#endif  // SUPPORT_SOCKS5_PROXY_H_
