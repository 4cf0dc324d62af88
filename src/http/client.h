#ifndef HTTP_CLIENT_H_
#define HTTP_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "http/headers.h"
#include "http/url.h"

// One HTTP request as the callers build it. The body is not owned: it points into the caller's
// buffer (the shared test object, a document held by the caller) and must outlive send().
struct Request {
  std::string method;  // "GET", "PUT", "DELETE", "POST", ...
  Url url;
  HeaderSet headers;  // "Content-Length" here is never sent twice: the client writes it itself
  const char* body = nullptr;
  uint64_t body_size = 0;
  bool has_body = false;  // PUT and POST carry a body, of 0 bytes included

  // Sets method and URL (parsing it) and clears headers and body; returns false with *error on a
  // URL that cannot be parsed.
  bool reset(std::string_view request_method, std::string_view url_text, std::string* error);
  // The same with a URL already parsed (copied, into strings that keep their storage).
  void reset(std::string_view request_method, const Url& target);
  // The same keeping the URL as it is.
  void resetKeepingUrl(std::string_view request_method);
};

// What the caller wants done with an answer's body. Either way the body is read to its end before
// send() returns, so the connection is back in the pool by then.
enum class BodyMode {
  kDiscard,  // count the bytes, keep none
  kCollect,  // keep the bytes in Response::body
  // Keep the body only when the status is not 200: the workers print the body of an unexpected
  // answer, while a 200 body (a whole object on a GET) is counted and dropped as it streams. Of a
  // 200 only the headers of its framing are kept (Content-Length, Connection, Transfer-Encoding,
  // Trailer, Content-Encoding, as the reader leaves them), and no trailer.
  kCollectUnlessOk,
};

// One answer, with the fields that the upload report prints.
struct Response {
  std::string status;  // "403 Forbidden": code, a space, the reason phrase as sent
  int status_code = 0;
  std::string proto;  // "HTTP/1.1"
  int proto_major = 0;
  int proto_minor = 0;
  HeaderSet headers;
  int64_t content_length = -1;  // -1 when unknown (chunked, or removed after gzip decoding)
  std::vector<std::string> transfer_encoding;
  bool close = false;         // the server asked to close the connection
  bool uncompressed = false;  // the body was gzip-decoded by the client
  HeaderSet trailer;
  bool tls = false;
  // Kept as the body mode says: a whole kCollect body (at most 64 MiB decoded, or the request
  // fails), or the first 64 KiB of an unexpected kCollectUnlessOk answer.
  std::string body;
  uint64_t body_bytes = 0;    // bytes of (decoded) body received
  uint64_t body_omitted = 0;  // bytes of the body received but not kept in body

  void clear();
};

class HttpTransport;

// A client object over a transport: no overall time-out, no cookie store, and the default redirect
// policy (301/302/303 become GET without body, 307/308 keep method and body, Authorization only to
// the same host or a subdomain, at most 10 redirects).
class HttpClient {
 public:
  explicit HttpClient(HttpTransport& transport);

  // Sends the request and waits for its answer. Every HTTP status comes back as true with *response
  // filled; false means no usable answer came, with the reason in *error (the transport's own
  // text, for the "%v" of fatal messages). Safe to call from any number of threads at once.
  bool send(const Request& request, BodyMode mode, Response* response, std::string* error) const;

 private:
  HttpTransport* transport_;
};

// The process-wide transport: connection set-up limits, keep-alive, the pool of kept connections,
// proxy choice from the environment, TLS settings. Carries one exchange without following
// redirects; http/transport.h has the loops and exchanges it is made of.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport() = default;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange, no redirects followed, on an event loop of the calling thread that runs until
  // the exchange is done. Same contract as HttpClient::send.
  bool roundTrip(const Request& request, BodyMode mode, Response* response, std::string* error);
};

// Process-wide: called once by main() before any other thread starts; ignores SIGPIPE, which
// the transport's own sends never raise. Idempotent.
void initHttp();

// The shared transport and the workers' client, built before main() runs.
extern HttpTransport HTTPTransport;
extern HttpClient httpClient;

// The User-Agent that requests carry when the caller sets none.
inline constexpr const char* kDefaultUserAgent = "korvane-bench/" KB_VERSION;

#endif  // HTTP_CLIENT_H_
