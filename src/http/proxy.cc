/*
 * Turns the proxy variables of the environment into a route for each request. A ProxyRules object
 * parses both proxy values and splits the NO_PROXY list once, in its constructor; choose() then
 * compares strings and returns a pointer into that object. A value that cannot be read keeps its
 * error text until a request would use it, so it does no harm to targets that bypass the proxy.
 * The rules of the process are built at first use under a lock and published through an atomic
 * pointer.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "http/ascii.h"
#include "http/quote.h"

namespace {

std::string firstSet(const char* (*lookup)(const char*), const char* upper, const char* lower) {
  const char* value = lookup(upper);
  if (value == nullptr || *value == '\0') value = lookup(lower);
  // Copied at once, because a later change to the environment may overwrite or free the text that
  // getenv() returned.
  return value == nullptr ? std::string() : std::string(value);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) { return trimAscii(text, isSpace); }

// A NO_PROXY entry without its port: "[::1]:80" gives "::1", "host:80" gives "host"; a bare IPv6
// literal (more than one colon) stays whole.
std::string_view withoutPort(std::string_view entry) {
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    // A missing "]" is tolerated: "[::1" gives "::1" too.
    return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

// Works on the text alone and resolves nothing: a name that is no address literal gives false, as
// does an IPv6 literal still in brackets.
bool isLoopbackAddress(const std::string& host) {
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(address, address + 16, kLoopback)) return true;
  return std::equal(address, address + 12, kMappedPrefix) && address[12] == 127;
}

const char* processLookup(const char* name) { return std::getenv(name); }

}  // namespace

ProxyEnvironment readProxyEnvironment(const char* (*lookup)(const char* name)) {
  ProxyEnvironment env;
  env.https_proxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  env.http_proxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  env.no_proxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  const char* method = lookup("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

ProxyRules::Value ProxyRules::parseValue(const std::string& text, bool from_http_pair) {
  Value value;
  value.from_http_pair = from_http_pair;
  value.present = !text.empty();
  if (!value.present) return value;
  Url url;
  std::string reason;
  bool readable;
  if (text.find("://") == std::string::npos) {
    // "proxy:3128" and other values without a scheme name an http proxy.
    readable = Url::parseInto("http://" + text, &url, &reason);
  } else {
    readable = Url::parseInto(text, &url, &reason);
    if (readable && url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5") {
      readable = false;
      reason = "unsupported proxy scheme " + quoted(url.scheme);
    }
  }
  if (readable && url.host.empty()) {
    readable = false;
    reason = "missing host";
  }
  if (!readable) {
    const std::string masked = maskProxyPassword(text);
    // Masking a masked text changes nothing, so the nested parseValue() call below cannot nest any
    // deeper.
    if (masked != text && reason.find('"') != std::string::npos) {
      // The reason quotes a piece of the text, which may be part of the password that the mask
      // hides (a '/', '?' or '#' in it ends the address early): take the masked text's reason.
      const Value shown = parseValue(masked, from_http_pair);
      // The masked text may parse although the original did not, when the offending byte was in
      // the hidden part; a general reason then takes its place.
      value.error = !shown.error.empty()
                        ? shown.error
                        : "invalid proxy address " + quoted(masked) + ": invalid userinfo";
      return value;
    }
    value.error = "invalid proxy address " + quoted(masked) + ": " + reason;
    return value;
  }
  ProxyRoute& route = value.route;
  route.scheme = url.scheme;
  // The port is always written: libcurl's own default for a proxy without one is 1080.
  Url bare = url;
  // The port is cleared first because effectivePort() is appended separately below.
  bare.port.clear();
  route.url = url.scheme + "://" + bare.hostPort() + ":" + std::to_string(url.effectivePort());
  route.has_user = url.has_user;
  route.user = url.user;
  route.password = url.password;
  return value;
}

ProxyRules::ProxyRules(const ProxyEnvironment& env)
    : https_(parseValue(env.https_proxy, false)),
      http_(parseValue(env.http_proxy, true)),
      cgi_(env.cgi) {
  const std::string_view no_proxy = trim(env.no_proxy);
  // The star counts only as the whole list; in "a.com,*" it is an ordinary entry that matches no
  // usual host.
  no_proxy_all_ = no_proxy == "*";
  size_t start = 0;
  // With <= the text after the last comma is read too, even when it is empty; start then becomes
  // size + 1 and ends the loop.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry(withoutPort(trim(no_proxy.substr(start, comma - start))));
    // bypasses() compares bytes exactly, so the host of the target has to be in lower case too.
    lowerAsciiInPlace(&entry);
    // An empty entry, as in "a.com,,b.com", must be dropped: bypasses() would match it against
    // every host that ends in a dot.
    if (!entry.empty()) no_proxy_.push_back(std::move(entry));
    start = comma + 1;
  }
}

bool ProxyRules::bypasses(const Url& target) const {
  const std::string& host = target.host;
  if (host == "localhost" || isLoopbackAddress(host) || no_proxy_all_) return true;
  for (const std::string& entry : no_proxy_) {
    if (host == entry) return true;
    // ".example.com" covers "a.example.com" and, with its dot cut off, "example.com" itself.
    if (entry[0] == '.') {
      if (host.ends_with(entry) || std::string_view(host) == std::string_view(entry).substr(1)) {
        return true;
      }
    } else if (host.size() > entry.size() && host.ends_with(entry) &&
               host[host.size() - entry.size() - 1] == '.') {
      // The byte before the suffix must be a dot: "example.com" covers "a.example.com" but not
      // "badexample.com".
      return true;
    }
  }
  return false;
}

const ProxyRoute* ProxyRules::choose(const Url& target, std::string* error) const {
  const Value* value = nullptr;
  // An https target falls back to the http value when no https value is present.
  if (target.scheme == "https" && https_.present) {
    value = &https_;
  } else if (http_.present) {
    value = &http_;
  }
  // A CGI server passes a request's "Proxy" header on as HTTP_PROXY, so the value may come from a
  // client. The test precedes bypasses(), so even a bypassed target fails here.
  if (value != nullptr && value->from_http_pair && cgi_) {
    *error = "refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD is set)";
    return nullptr;
  }
  // Bypassing is settled before the value's error is looked at, so a bad value fails only requests
  // that need the proxy.
  if (value == nullptr || bypasses(target)) return &direct_;
  if (!value->error.empty()) {
    *error = value->error;
    return nullptr;
  }
  return &value->route;
}

namespace {

std::atomic<const ProxyRules*> current_rules{nullptr};

// Every rules object ever made stays alive, so that a route handed out keeps pointing at live
// data; the lock guards the list and the first reading of the environment.
std::mutex rules_lock;
// Allocated with new and not deleted, so the rules outlive the destructors of static objects at
// exit.
std::vector<std::unique_ptr<ProxyRules>>& keptRules() {
  static auto* kept = new std::vector<std::unique_ptr<ProxyRules>>();
  return *kept;
}

// Call with rules_lock held. The pointer is to the rules object, not to its slot in the vector, so
// it survives the vector's growth.
const ProxyRules* keep(std::unique_ptr<ProxyRules> rules) {
  keptRules().push_back(std::move(rules));
  return keptRules().back().get();
}

}  // namespace

const ProxyRules& processProxyRules() {
  const ProxyRules* rules = current_rules.load(std::memory_order_acquire);
  if (rules != nullptr) return *rules;
  std::lock_guard<std::mutex> lock(rules_lock);
  // Looked at again under the lock, since another thread may have built the rules while this one
  // waited.
  rules = current_rules.load(std::memory_order_acquire);
  if (rules == nullptr) {
    rules = keep(std::make_unique<ProxyRules>(readProxyEnvironment(processLookup)));
    current_rules.store(rules, std::memory_order_release);
  }
  return *rules;
}

void setProxyEnvironmentForTesting(const ProxyEnvironment& env) {
  std::lock_guard<std::mutex> lock(rules_lock);
  current_rules.store(keep(std::make_unique<ProxyRules>(env)), std::memory_order_release);
}

std::string maskProxyPassword(std::string_view value) {
  const size_t separator = value.find("://");
  const size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  // The last "@" ends the user information even where a stray "/" came before it: masking too
  // much is harmless, showing a password in a fatal line is not.
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  const size_t colon = value.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  std::string masked(value.substr(0, colon + 1));
  masked += "***";
  masked += value.substr(at);
  return masked;
}
