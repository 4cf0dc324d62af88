#ifndef HTTP_REDIRECT_H_
#define HTTP_REDIRECT_H_

#include <string>
#include <string_view>

struct Request;
struct Response;

// The client's redirect policy as a pure decision over one answer, so that HttpClient::send is a
// loop around it and a table can test it.
enum class RedirectStep {
  kAnswer,  // hand the response to the caller
  kFollow,  // send *next
  kFail,    // the request fails with *error
};

inline constexpr int kMaxRedirects = 10;

// Whether status is one of the redirects the policy follows (301, 302, 303, 307, 308).
bool isRedirectStatus(int status);

// Decides what follows response, the answer to current, in a chain that began with original and
// has followed `followed` redirects so far. For kFollow, *next is the request to send: GET without
// body after 301/302/303, the same method and body after 307/308, original's headers, and
// "Authorization" only while the new host is original's host or a subdomain of it.
RedirectStep nextRedirect(const Request& original, const Request& current, const Response& response,
                          int followed, Request* next, std::string* error);

// Whether host is parent or a subdomain of it ("a.example.com" of "example.com"); never for IPv6.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

#endif  // HTTP_REDIRECT_H_
