// Every text the transport gives a user for a failed exchange, worded in one place.
#include "http/transport_errors.h"

// A colon in the host can only mean an IPv6 literal here, so that host gets brackets to keep its
// last group apart from the port: "::1" with 443 gives "[::1]:443", while "example.com" with 80
// gives "example.com:80". The host has to come without brackets, since one that already has them
// would get a second pair.
std::string hostPortText(std::string_view host, uint16_t port) {
  std::string out;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

// Only a whole number of seconds is shortened: 30000 gives "30 s", 1500 stays "1500 ms", and 0
// gives "0 s". Limits that tests shorten below a second thus still read exactly.
std::string limitText(long milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

namespace {

// An empty detail leaves the text as it is, so no message ends in a dangling colon.
std::string withDetail(std::string text, std::string_view detail) {
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

// A failure to reach the proxy: the user has to look at the proxy variables, not at the store.
std::string proxyUnreachable(TransportFailure failure, const FailurePlace& place,
                             std::string_view detail, const FailureLimits& limits) {
  std::string text = "cannot reach the proxy " + hostPortText(place.proxy_host, place.proxy_port) +
                     " taken from HTTP_PROXY/HTTPS_PROXY";
  // Just these causes have words of their own; any other failure at the proxy is explained by the
  // detail alone.
  switch (failure) {
    case TransportFailure::kResolve:
      text.append(": its name does not resolve");
      break;
    case TransportFailure::kRefused:
      text.append(": connection refused");
      break;
    case TransportFailure::kConnectTimeout:
      text.append(": no connection within ").append(limitText(limits.connect_ms));
      break;
    default:
      break;
  }
  // The detail goes in parentheses because a cause may already have followed a colon, as in "...:
  // connection refused (detail); is the proxy running...".
  if (!detail.empty()) text.append(" (").append(detail).append(")");
  text.append("; is the proxy running, or should NO_PROXY name this store?");
  return text;
}

}  // namespace

// Builds a new string from copies of the host names and the detail, so the result stays valid
// after place and detail are gone. HttpExchange::connectionFinished calls it once no further
// attempt will be made.
std::string transportErrorText(TransportFailure failure, const FailurePlace& place,
                               std::string_view detail, const FailureLimits& limits) {
  // This comes before the switch, so at_proxy overrides the wording of every failure below, and
  // the target's address does not appear in the text.
  if (place.at_proxy) return proxyUnreachable(failure, place, detail, limits);
  // When TLS with an https proxy failed, the caller has already put the proxy's host and port
  // here, so the TLS messages below name the proxy and not the target.
  const std::string where = hostPortText(place.host, place.port);
  // Left empty without a proxy, as formatting an empty host would give a bare colon and port. Only
  // the three proxy cases below read it.
  const std::string proxy =
      place.proxy_host.empty() ? "" : hostPortText(place.proxy_host, place.proxy_port);
  // There is no default, so a compiler that checks enum switches can point out a failure added
  // without a text.
  switch (failure) {
    case TransportFailure::kNone:
      return "";
    case TransportFailure::kResolve:
      // The detail is attached before the hint, so the hint in parentheses stays last whether or
      // not there is a detail.
      return withDetail("cannot resolve the host name \"" + std::string(place.host) + "\"",
                        detail) +
             " (is the name in the endpoint URL right?)";
    case TransportFailure::kRefused:
      return "connection to " + where + " refused (is the store running, is the port right?)";
    case TransportFailure::kConnect:
      return withDetail("cannot connect to " + where, detail);
    case TransportFailure::kConnectTimeout:
      return "no connection to " + where + " within " + limitText(limits.connect_ms) +
             " (is the host up, does a firewall drop the packets?)";
    case TransportFailure::kTlsTimeout:
      return "TLS handshake with " + where + " not finished within " +
             limitText(limits.handshake_ms) +
             " (the server did not answer TLS: is it a plain HTTP port? use http://)";
    case TransportFailure::kTlsClosed:
      return "the server at " + where +
             " did not answer TLS (is it a plain HTTP port? use http://)";
    case TransportFailure::kTlsPlainAnswer:
      return "the server at " + where +
             " answered the TLS handshake with plain HTTP (is it a plain HTTP port? use http://)";
    case TransportFailure::kTlsUntrusted:
      return withDetail("the TLS certificate of " + where + " is not trusted", detail) +
             " (for a private CA set SSL_CERT_FILE to its PEM file, or SSL_CERT_DIR to a "
             "directory prepared with `openssl rehash`)";
    // The host appears twice: with the port to say which server answered, and alone because a
    // certificate is matched against the name without a port.
    case TransportFailure::kTlsNameMismatch:
      return withDetail("the TLS certificate of " + where + " does not name \"" +
                            std::string(place.host) + "\"",
                        detail) +
             " (use the host name the certificate was made for)";
    case TransportFailure::kTlsProtocol:
      return withDetail("TLS with " + where + " failed", detail);
    case TransportFailure::kTlsAnswered:
      return "the server at " + where +
             " answered plain HTTP with TLS (is it an https port? use https://)";
    case TransportFailure::kProxyRefused:
      return withDetail("the proxy " + proxy + " refused the tunnel to " + where, detail);
    case TransportFailure::kProxyAuth:
      return withDetail("the proxy " + proxy + " refused the credentials", detail) +
             " (check the user and password in HTTP_PROXY/HTTPS_PROXY)";
    case TransportFailure::kProxyProtocol:
      return withDetail("the proxy " + proxy + " gave an answer that makes no sense", detail);
    case TransportFailure::kStall:
      // With 1024 bytes and a window of 120000 ms this reads "fewer than 1024 bytes moved in 120
      // s".
      return "the exchange with " + where + " stalled: fewer than " +
             std::to_string(limits.stall_bytes) + " bytes moved in " +
             limitText(limits.stall_window_ms);
    case TransportFailure::kNoAnswer:
      return "connection to " + where + " closed without an answer";
    case TransportFailure::kEndedEarly:
      return "connection to " + where + " closed before the answer was complete";
    case TransportFailure::kLost:
      return withDetail("connection to " + where + " lost", detail);
    case TransportFailure::kBodyNotTaken:
      return withDetail("the server at " + where +
                            " answered before the request body was sent whole, then did not "
                            "take the rest",
                        detail);
    case TransportFailure::kMalformed:
      return withDetail("malformed HTTP answer from " + where, detail);
    case TransportFailure::kHeadTooLarge:
      // This size (10 MiB) and the body size below (64 MiB) are written out here, not taken from
      // limits, so they do not follow a change of the limits elsewhere.
      return "answer header from " + where + " larger than 10485760 bytes";
    case TransportFailure::kBodyTooLarge:
      return "answer body from " + where + " larger than 67108864 bytes once decoded";
    case TransportFailure::kBadGzip:
      return withDetail("gzip body from " + where + " does not decode", detail);
    case TransportFailure::kSocket:
      return withDetail("cannot open a socket for " + where, detail);
  }
  // Reached only by a value that matches no case above; like kNone, it gives an empty text.
  return "";
}
