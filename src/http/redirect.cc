/*
 * Decides from one response whether a chain of requests ends, goes on or fails. The checks run in
 * a fixed order: status, Location, URL resolution, hop limit. The URL is resolved into *next
 * before the limit is checked, so *next is complete only on kFollow.
 */
#include "http/redirect.h"

#include "http/client.h"
#include "http/quote.h"

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // A colon or a zone marks an IPv6 literal, whose text must not match by suffix.
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  // The size check keeps the index from wrapping. For parent "example.com", "a.example.com" has
  // its dot at 13 - 11 - 1 = 1 and matches; "badexample.com" has 'd' at 2 and does not.
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

RedirectStep nextRedirect(const Request& original, const Request& current, const Response& response,
                          int followed, Request* next, std::string* error) {
  const int status = response.status_code;
  if (!isRedirectStatus(status)) return RedirectStep::kAnswer;
  const std::string_view location = response.headers.get("Location");
  const bool keep_method = status == 307 || status == 308;
  if (location.empty()) {
    // A 307 or 308 without a target is an answer in its own right; a 301-303 is a broken one.
    if (keep_method) return RedirectStep::kAnswer;
    *error = std::to_string(status) + " response missing Location header";
    return RedirectStep::kFail;
  }
  std::string reason;
  // A relative Location is resolved against the hop that sent it, not the chain's first URL.
  if (!resolveReference(current.url, location, &next->url, &reason)) {
    *error = "failed to parse Location header " + quoted(location) + ": " + reason;
    return RedirectStep::kFail;
  }
  // With 9 followed the tenth redirect still goes out; with 10 the chain fails.
  if (followed >= kMaxRedirects) {
    *error = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
    return RedirectStep::kFail;
  }
  if (keep_method) {
    next->method = current.method;
    next->body = current.body;
    next->body_size = current.body_size;
    next->has_body = current.has_body;
  } else {
    next->method = "GET";
    next->body = nullptr;
    next->body_size = 0;
    next->has_body = false;
  }
  // Taken from original, not current: an Authorization dropped for one hop returns when a later
  // hop is back on the original host.
  next->headers = original.headers;
  if (!isDomainOrSubdomain(next->url.host, original.url.host))
    next->headers.remove("Authorization");
  return RedirectStep::kFollow;
}
