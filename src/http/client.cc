/*
 * Resets the request and answer records for reuse, and sends a request through the transport, once
 * more for each redirect to follow, until an answer stands or a step fails.
 */
#include "http/client.h"

#include <utility>

#include "http/redirect.h"

bool Request::reset(std::string_view request_method, std::string_view url_text,
                    std::string* error) {
  resetKeepingUrl(request_method);
  // The other fields are reset by now, so a URL that fails to parse still leaves the new method
  // and no headers or body.
  return Url::parseInto(url_text, &url, error);
}

void Request::reset(std::string_view request_method, const Url& target) {
  resetKeepingUrl(request_method);
  url = target;
}

void Request::resetKeepingUrl(std::string_view request_method) {
  method.assign(request_method);
  headers.clear();
  body = nullptr;
  body_size = 0;
  has_body = false;
}

void Response::clear() {
  status.clear();
  status_code = 0;
  proto.clear();
  proto_major = 0;
  proto_minor = 0;
  headers.clear();
  // 0 would mean a body known to be empty.
  content_length = -1;
  transfer_encoding.clear();
  close = false;
  uncompressed = false;
  trailer.clear();
  tls = false;
  body.clear();
  body_bytes = 0;
  body_omitted = 0;
}

HttpClient::HttpClient(HttpTransport& transport) : transport_(&transport) {}

bool HttpClient::send(const Request& request, BodyMode mode, Response* response,
                      std::string* error) const {
  if (!transport_->roundTrip(request, mode, response, error)) return false;
  // Only a redirect pays for copies of the request.
  if (!isRedirectStatus(response->status_code)) return true;
  Request current = request;
  // followed is 0 when the first answer is judged and 1 after one more round trip.
  for (int followed = 0;; ++followed) {
    Request next;
    switch (nextRedirect(request, current, *response, followed, &next, error)) {
      case RedirectStep::kAnswer:
        return true;
      case RedirectStep::kFail:
        return false;
      case RedirectStep::kFollow:
        break;
    }
    current = std::move(next);
    if (!transport_->roundTrip(current, mode, response, error)) return false;
  }
}

// The constructor only stores the transport's address, so HTTPTransport need not be constructed
// before this.
HttpClient httpClient(HTTPTransport);
