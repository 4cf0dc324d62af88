#ifndef HTTP_PROXY_H_
#define HTTP_PROXY_H_

#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

// The proxy variables of the environment. Of each pair the upper-case form is taken when it is
// non-empty, else the lower-case one.
struct ProxyEnvironment {
  std::string https_proxy;  // HTTPS_PROXY, https_proxy
  std::string http_proxy;   // HTTP_PROXY, http_proxy
  std::string no_proxy;     // NO_PROXY, no_proxy
  bool cgi = false;  // REQUEST_METHOD is set and non-empty: the process runs as a CGI program
};

// Reads the variables through lookup (getenv, or a table in tests), which returns nullptr for a
// variable that is not set.
ProxyEnvironment readProxyEnvironment(const char* (*lookup)(const char* name));

// How one request goes out: directly (url empty) or through the proxy at url.
struct ProxyRoute {
  std::string url;     // "http://host:port", "https://..." or "socks5://...": no credentials
  std::string scheme;  // of the proxy: "http", "https" or "socks5"; empty when direct
  bool has_user = false;
  std::string user;      // proxy credentials from the value's user information
  std::string password;  // (basic for http(s) proxies, SOCKS5 authentication for socks5)
};

// The proxy rules over one environment, with the two values parsed and the NO_PROXY list split
// once, so that choosing per request allocates nothing.
class ProxyRules {
 public:
  explicit ProxyRules(const ProxyEnvironment& env);

  // The route of a request to target, or nullptr with *error when the request must fail (the CGI
  // rule, or a proxy value that is no address). The route lives as long as these rules.
  const ProxyRoute* choose(const Url& target, std::string* error) const;

  // Whether NO_PROXY or the loopback rule sends a request to target directly.
  bool bypasses(const Url& target) const;

 private:
  struct Value {
    bool present = false;
    bool from_http_pair = false;
    ProxyRoute route;
    std::string error;  // non-empty when the value is no proxy address
  };
  static Value parseValue(const std::string& value, bool from_http_pair);

  Value https_;
  Value http_;
  bool cgi_ = false;
  bool no_proxy_all_ = false;
  std::vector<std::string> no_proxy_;
  ProxyRoute direct_;
};

// The rules of this process, from the environment read at the first call and kept for the life of
// the process. Safe to call from any thread.
const ProxyRules& processProxyRules();

// Test-only: replaces the kept rules with ones over env. Call it while no request is in flight.
void setProxyEnvironmentForTesting(const ProxyEnvironment& env);

// value with the password of its user information, if any, shown as "***", for error texts.
std::string maskProxyPassword(std::string_view value);

#endif  // HTTP_PROXY_H_
