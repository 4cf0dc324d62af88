// Proxy values and NO_PROXY matching. Lines: HTTPS_PROXY, HTTP_PROXY, NO_PROXY, REQUEST_METHOD
// (the CGI rule when non-empty), then the request URLs to route.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/proxy.h"
#include "http/quote.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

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
    if (masked == value) continue;
    // What the mask hides: from the first ':' after the scheme to the last '@'.
    const size_t separator = value.find("://");
    const size_t colon = value.find(':', separator == std::string::npos ? 0 : separator + 3);
    const std::string hidden = value.substr(colon + 1, value.rfind('@') - colon - 1);
    fuzzCheck(
        masked == value.substr(0, colon + 1) + "***" + value.substr(colon + 1 + hidden.size()),
        "the mask stands for the hidden part");
    if (hidden.empty()) continue;
    // A value that is no address names its reason: no piece of the secret may show in it. Pieces
    // of four bytes that the masked text shows anyway prove nothing.
    ProxyEnvironment alone;
    alone.http_proxy = value;
    std::string error;
    if (ProxyRules(alone).choose(*Url::parse("http://bucket.test/"), &error) != nullptr) continue;
    const std::string prefix = "invalid proxy address " + quoted(masked) + ": ";
    fuzzCheck(error.compare(0, prefix.size(), prefix) == 0, "the error shows the masked value");
    // Only a quoted piece of the reason comes from the text.
    const std::string reason = error.substr(prefix.size());
    const size_t open = reason.find('"');
    // Compared without case: the reason shows the scheme lower-cased.
    const std::string shown =
        lower(open == std::string::npos ? "" : reason.substr(open, reason.rfind('"') - open));
    const std::string masked_lower = lower(masked);
    const size_t width = std::min<size_t>(4, hidden.size());
    for (size_t i = 0; i + width <= hidden.size(); ++i) {
      const std::string piece = lower(hidden.substr(i, width));
      if (masked_lower.find(piece) != std::string::npos || quoted(piece) != "\"" + piece + "\"") {
        continue;
      }
      fuzzCheck(shown.find(piece) == std::string::npos,
                "the reason of an invalid proxy value shows no password");
    }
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
