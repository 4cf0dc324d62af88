// Proxy values and NO_PROXY matching. Lines: HTTPS_PROXY, HTTP_PROXY, NO_PROXY, REQUEST_METHOD
// (the CGI rule when non-empty), then the request URLs to route.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = fuzzLines(data, size);
  lines.resize(std::max<size_t>(lines.size(), 5));
  ProxyEnvironment env;
  env.https_proxy = lines[0];
  env.http_proxy = lines[1];
  env.no_proxy = lines[2];
  env.cgi = !lines[3].empty();
  const ProxyRules rules(env);
  for (const std::string& value : {env.https_proxy, env.http_proxy}) {
    const std::string masked = maskProxyPassword(value);
    fuzzCheck(masked == value || masked.find("***") != std::string::npos,
              "a masked value shows the mask");
  }
  for (size_t i = 4; i < lines.size() && i < 16; ++i) {
    const std::optional<Url> target = Url::parse(lines[i]);
    if (!target) continue;
    std::string error;
    const bool bypass = rules.bypasses(*target);
    const ProxyRoute* route = rules.choose(*target, &error);
    if (route == nullptr) {
      fuzzCheck(!error.empty(), "a refused route has a reason");
      continue;
    }
    if (route->url.empty()) {
      fuzzCheck(route->scheme.empty(), "a direct route has no proxy scheme");
      continue;
    }
    fuzzCheck(!bypass, "a bypassed target goes directly");
    fuzzCheck(route->scheme == "http" || route->scheme == "https" || route->scheme == "socks5",
              "a proxy scheme the transport knows");
    // The route's address is handed to the transport as a URL of its own: it must read back as
    // the same proxy, with no credentials in it.
    const std::optional<Url> proxy = Url::parse(route->url);
    fuzzCheck(proxy.has_value(), "the proxy address parses");
    fuzzCheck(proxy->scheme == route->scheme, "the proxy address keeps its scheme");
    fuzzCheck(!proxy->host.empty() && !proxy->port.empty(), "the proxy address has host and port");
    fuzzCheck(!proxy->has_user, "the proxy address carries no credentials");
  }
  return 0;
}
