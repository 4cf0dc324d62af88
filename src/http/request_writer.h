#ifndef HTTP_REQUEST_WRITER_H_
#define HTTP_REQUEST_WRITER_H_

#include <string>
#include <string_view>

struct Request;

// How a request's head is addressed.
struct HeadForm {
  bool absolute = false;  // through an http(s) proxy to an http target: the whole URL as target
  // With absolute and not empty: the base64 of the proxy's "user:password", sent as Basic
  // Proxy-Authorization.
  std::string_view proxy_credentials;
  bool ask_gzip = false;  // add "Accept-Encoding: gzip"
};

// Writes the head of request into *head (cleared first, its capacity kept): the request line, Host
// from the URL, the default User-Agent unless the caller set one, the caller's headers in the
// order of their names (Host and Content-Length excepted), Content-Length for a request with a
// body, then what form adds. No format engine: bytes are appended by hand. False with *error on a
// header name or value that would change the meaning of the head.
bool writeRequestHead(const Request& request, const HeadForm& form, std::string* head,
                      std::string* error);

// The base64 text of "user:password", as Basic credentials carry it.
std::string basicCredentials(const std::string& user, const std::string& password);

#endif  // HTTP_REQUEST_WRITER_H_
