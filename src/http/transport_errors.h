#ifndef HTTP_TRANSPORT_ERRORS_H_
#define HTTP_TRANSPORT_ERRORS_H_

#include <cstdint>
#include <string>
#include <string_view>

// Why an exchange got no usable answer, as the connection saw it.
enum class TransportFailure {
  kNone,
  kResolve,          // the host name did not resolve (detail: the resolver's text)
  kRefused,          // every address refused the TCP connection
  kConnect,          // another connect error (detail: the system's text)
  kConnectTimeout,   // resolution and connect not done within the limit
  kTlsTimeout,       // the TLS handshake not done within its limit
  kTlsClosed,        // the peer closed or reset during the TLS handshake
  kTlsPlainAnswer,   // the peer answered the handshake with something that is no TLS
  kTlsUntrusted,     // the certificate chain leads to no trusted root
  kTlsNameMismatch,  // the certificate does not name the host
  kTlsProtocol,      // another TLS error (detail: OpenSSL's text)
  kTlsAnswered,      // a plain HTTP request was answered with TLS bytes
  kProxyRefused,     // the proxy refused the tunnel (detail: its answer)
  kProxyAuth,        // the proxy refused the credentials
  kProxyProtocol,    // the proxy's answer made no sense
  kStall,            // too few bytes moved in one stall window
  kNoAnswer,         // the connection closed before a byte of the answer
  kEndedEarly,       // the connection closed in the middle of the answer
  kLost,             // a send or receive error (detail: the system's text)
  kBodyNotTaken,     // a success answer came, then the body could not be sent whole (detail:
                     // how much went out and why it stopped)
  kMalformed,        // the answer is no HTTP/1.1 (detail: the parser's text)
  kHeadTooLarge,
  kBodyTooLarge,
  kBadGzip,
  kSocket,  // no socket could be made (detail: the system's text)
};

// Where the failure happened: the target of the request and, when it went through one, the
// proxy; at_proxy tells that the proxy itself could not be reached.
struct FailurePlace {
  std::string_view host;  // of the target, as the URL names it
  uint16_t port = 0;
  std::string_view proxy_host;  // empty when the request went directly
  uint16_t proxy_port = 0;
  bool at_proxy = false;
};

// The limits that error texts quote, in milliseconds.
struct FailureLimits {
  long connect_ms = 30'000;
  long handshake_ms = 10'000;
  long stall_window_ms = 120'000;
  long stall_bytes = 1024;
};

// The text of a transport error, for the "%v" of the fatal messages: what failed, on which host
// and port, and what the user can try.
std::string transportErrorText(TransportFailure failure, const FailurePlace& place,
                               std::string_view detail, const FailureLimits& limits);

// "host:port", with IPv6 literals in brackets.
std::string hostPortText(std::string_view host, uint16_t port);

// "30 s" or "300 ms".
std::string limitText(long milliseconds);

#endif  // HTTP_TRANSPORT_ERRORS_H_
