#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/quote.h"
#include "http/transport_settings.h"

namespace {

constexpr long kConnectTimeoutSecs = 30;  // name resolution and TCP connect together
constexpr long kTlsHandshakeLimitMs = 10'000;
// As long as the connect time-out: the second address family is only tried once the first failed.
constexpr long kHappyEyeballsDelayMs = kConnectTimeoutSecs * 1000;
constexpr long kKeepAliveSecs = 30;
constexpr long kIdleLifetimeSecs = 60;
// libcurl's receive and upload buffers, held by every thread's handle for its life: sized to keep
// a worker's memory near 256 KiB while still moving large objects at the speed of one TCP stream.
constexpr long kBufferBytes = 128L * 1024;
constexpr long kUploadBufferBytes = 64L * 1024;
// A peer that sends less than one byte in two minutes is taken as gone; nothing else bounds how
// long an answer may take.
constexpr long kStallSecs = 120;
constexpr int kPooledConnectionLimit = 4096;
// Bodies above this size get "Expect: 100-continue" from libcurl 7.x unless told otherwise.
constexpr uint64_t kExpectThreshold = uint64_t{1024} * 1024;

std::atomic<long> idle_lifetime_secs{kIdleLifetimeSecs};
std::atomic<long> tls_handshake_limit_ms{kTlsHandshakeLimitMs};
std::atomic<int> pooled_limit{kPooledConnectionLimit};
std::atomic<int> holders{0};
// Moves whenever a setting above or the trusted roots change, so that every thread's handle takes
// the change at its next request.
std::atomic<uint64_t> settings_generation{0};

// The roots are read at the first handle set-up; the lock guards both fields.
std::mutex roots_lock;
bool roots_loaded = false;
TrustedRoots trusted_roots;

const char* processLookup(const char* name) { return std::getenv(name); }

TrustedRoots currentRoots() {
  std::lock_guard<std::mutex> lock(roots_lock);
  if (!roots_loaded) {
    trusted_roots = readTrustedRoots(processLookup);
    roots_loaded = true;
  }
  return trusted_roots;
}

// Handles of threads that have ended, each with its live connection, for the next threads.
struct IdleHandles {
  std::mutex lock;  // guards handles
  std::vector<CURL*> handles;
};

// Never destroyed: threads may still hand back handles while the process exits.
IdleHandles& idleHandles() {
  static IdleHandles* idle = new IdleHandles();
  return *idle;
}

CURL* takeIdleHandle() {
  IdleHandles& idle = idleHandles();
  std::lock_guard<std::mutex> lock(idle.lock);
  if (idle.handles.empty()) return nullptr;
  CURL* handle = idle.handles.back();
  idle.handles.pop_back();
  return handle;
}

void returnHandle(CURL* handle) {
  IdleHandles& idle = idleHandles();
  {
    std::lock_guard<std::mutex> lock(idle.lock);
    if (idle.handles.size() < static_cast<size_t>(pooled_limit.load())) {
      idle.handles.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

bool tryToHold() {
  if (holders.fetch_add(1) < pooled_limit.load()) return true;
  holders.fetch_sub(1);
  return false;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' ||
        c == '@' || c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' ||
        c == ']' || c == '?' || c == '=' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Sent on every proxy request and tunnel request instead of libcurl's own "Proxy-Connection:
// Keep-Alive": the empty value removes the header.
char proxy_connection_removal[] = "Proxy-Connection:";
curl_slist proxy_headers = {proxy_connection_removal, nullptr};

// One thread's side of the transport: its easy handle, kept for the thread's life so that
// keep-alive holds the connection between requests, and the buffers reused by every request.
class Exchange {
 public:
  Exchange() = default;
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool run(const Request& request, BodyMode mode, Response* response, std::string* error);

 private:
  bool prepare(std::string* error);
  void configure();
  void setMethod(const Request& request);
  bool buildHeaders(const Request& request, std::string* error);
  std::string& nextLine();

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onTlsContext(CURL*, void*, void* self);
  static int onConnected(void* self, char*, char*, int, int);

  CURL* easy_ = nullptr;
  bool holder_ = false;
  bool reuse_forbidden_ = false;
  uint64_t generation_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string url_;
  std::vector<std::string> lines_;  // "Name: value" of the header list, reused request to request
  size_t used_lines_ = 0;
  std::vector<curl_slist> nodes_;  // our own list over lines_: libcurl only reads it

  // The exchange in flight.
  AnswerReader answer_;
  bool in_handshake_ = false;  // from the TLS context's creation until the connection is ready
  bool handshake_timed_out_ = false;
  std::chrono::steady_clock::time_point handshake_started_;
};

thread_local Exchange exchange;

Exchange::~Exchange() {
  if (easy_ == nullptr) return;
  if (holder_) holders.fetch_sub(1);
  returnHandle(easy_);
}

bool Exchange::prepare(std::string* error) {
  if (easy_ == nullptr) {
    easy_ = takeIdleHandle();
    if (easy_ == nullptr) easy_ = curl_easy_init();
    if (easy_ == nullptr) {
      *error = "curl_easy_init failed";
      return false;
    }
    // A handle from the idle list still points at the callbacks' data of the thread that left it.
    configure();
  } else if (generation_ != settings_generation.load()) {
    configure();
  }
  // Beyond the pooled limit a connection closes after its answer instead of waiting idle; a thread
  // below it tries again at each request, since holders leave as their threads end.
  if (!holder_) holder_ = tryToHold();
  if (reuse_forbidden_ == holder_) {
    reuse_forbidden_ = !holder_;
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, reuse_forbidden_ ? 1L : 0L);
  }
  return true;
}

void Exchange::configure() {
  generation_ = settings_generation.load();
  CURL* e = easy_;
  // Reset keeps live connections; it drops the options that the last user of the handle set.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const TrustedRoots roots = currentRoots();
  if (!roots.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, roots.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, roots.ca_file.c_str());
  }
  if (!roots.ca_dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, roots.ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, roots.ca_dir.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsDelayMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idle_lifetime_secs.load());
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSecs);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  // Proxy choice is ours: an empty no-proxy list keeps libcurl from reading NO_PROXY itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 0L);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, &proxy_headers);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onTlsContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  reuse_forbidden_ = !holder_;
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, reuse_forbidden_ ? 1L : 0L);
}

void Exchange::setMethod(const Request& request) {
  // HTTPGET first: it undoes the POST state that a body left on this handle.
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if (request.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.has_body) {
    // Sent straight from the caller's buffer; a non-null pointer even for 0 bytes, since a null
    // one would make libcurl read the body from standard input.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body != nullptr ? request.body : "");
  }
  if (request.method != "GET" || request.has_body) {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

std::string& Exchange::nextLine() {
  if (used_lines_ == lines_.size()) lines_.emplace_back();
  std::string& line = lines_[used_lines_++];
  line.clear();
  return line;
}

bool Exchange::buildHeaders(const Request& request, std::string* error) {
  used_lines_ = 0;
  std::string& host = nextLine();
  host = "Host: ";
  request.url.appendHostPort(&host);
  const HeaderSet& headers = request.headers;
  // Not through CURLOPT_USERAGENT: libcurl would send that on a proxy's CONNECT as well.
  if (!headers.has("User-Agent")) nextLine().append("User-Agent: ").append(kDefaultUserAgent);
  for (const auto& [name, values] : headers) {
    // The Host line comes from the URL, and Content-Length from the body.
    if (name == "Host" || name == "Content-Length") continue;
    if (!validHeaderName(name)) {
      *error = "invalid header field name " + quoted(name);
      return false;
    }
    for (const std::string& value : values) {
      if (!validHeaderValue(value)) {
        *error = "invalid header field value for " + quoted(name);
        return false;
      }
      std::string& line = nextLine();
      line.append(name);
      // "Name;" is libcurl's way to send an empty value; "Name:" would remove the header.
      if (value.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(value);
      }
    }
  }
  // Headers that libcurl would add of its own: a form type for a body, "Expect: 100-continue"
  // for a large one, and "Accept: */*".
  // libcurl checks every name it cares about against the whole list, so each removal is added
  // only where libcurl would otherwise send the header: a form type only with a body, and
  // "Expect" only with a body over its 1 MiB threshold (the wire tests hold it to that).
  if (request.has_body && !headers.has("Content-Type")) nextLine().append("Content-Type:");
  if (request.has_body && request.body_size > kExpectThreshold && !headers.has("Expect")) {
    nextLine().append("Expect:");
  }
  if (!headers.has("Accept")) nextLine().append("Accept:");
  if (nodes_.size() < used_lines_) nodes_.resize(used_lines_);
  for (size_t i = 0; i < used_lines_; ++i) {
    nodes_[i].data = lines_[i].data();
    nodes_[i].next = i + 1 < used_lines_ ? &nodes_[i + 1] : nullptr;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nodes_.data());
  return true;
}

bool Exchange::run(const Request& request, BodyMode mode, Response* response, std::string* error) {
  const Url& url = request.url;
  if (url.scheme != "http" && url.scheme != "https") {
    *error = "unsupported protocol scheme " + quoted(url.scheme);
    return false;
  }
  if (url.host.empty()) {
    *error = "no Host in request URL";
    return false;
  }
  const ProxyRoute* route = processProxyRules().choose(url, error);
  if (route == nullptr || !prepare(error)) return false;

  const bool https = url.scheme == "https";
  const bool head_request = request.method == "HEAD";
  const bool asked_gzip =
      !request.headers.has("Accept-Encoding") && !request.headers.has("Range") && !head_request;
  if (!buildHeaders(request, error)) return false;
  url_.assign(url.scheme).append("://");
  url.appendHostPort(&url_);
  url.appendRequestTarget(&url_);
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, route->url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME,
                   route->has_user ? route->user.c_str() : static_cast<const char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD,
                   route->has_user ? route->password.c_str() : static_cast<const char*>(nullptr));
  setMethod(request);
  // "gzip" both asks for it and has libcurl decode it; null sends no Accept-Encoding of ours
  // and decodes nothing.
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING,
                   asked_gzip ? "gzip" : static_cast<const char*>(nullptr));
  // The progress callback only guards TLS handshakes, with the store or with an https proxy.
  const bool tls_possible = https || route->scheme == "https";
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, tls_possible ? 0L : 1L);

  answer_.start(response, mode, head_request, asked_gzip, https);
  in_handshake_ = false;
  handshake_timed_out_ = false;
  error_buffer_[0] = '\0';
  const CURLcode code = curl_easy_perform(easy_);
  if (code != CURLE_OK) {
    if (handshake_timed_out_) {
      *error = "TLS handshake timeout";
    } else if (code == CURLE_OUT_OF_MEMORY && response->status_code != 0 && !answer_.headDone()) {
      // libcurl reports a header line over its 100 KiB limit this way.
      *error = std::string(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code)) +
               " (libcurl's report of an answer header line longer than 102400 bytes)";
    } else {
      *error = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    }
    return false;
  }
  if (!answer_.headDone()) {
    *error = "malformed HTTP response: no complete header";
    return false;
  }
  return true;
}

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  Exchange& x = *static_cast<Exchange*>(self);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  x.answer_.line(line);
  return bytes;
}

size_t Exchange::onBody(char* data, size_t size, size_t count, void* self) {
  Exchange& x = *static_cast<Exchange*>(self);
  const size_t bytes = size * count;
  x.answer_.body(data, bytes);
  return bytes;
}

// libcurl 7.88 sets neither CONNECT_TIME nor APPCONNECT_TIME before the whole connection is up,
// so the handshake is timed from the creation of its TLS context (right after the TCP connect)
// to the moment the connection is ready for the request. A reused connection has neither.
CURLcode Exchange::onTlsContext(CURL*, void*, void* self) {
  Exchange& x = *static_cast<Exchange*>(self);
  x.in_handshake_ = true;
  x.handshake_started_ = std::chrono::steady_clock::now();
  return CURLE_OK;
}

int Exchange::onConnected(void* self, char*, char*, int, int) {
  static_cast<Exchange*>(self)->in_handshake_ = false;
  return CURL_PREREQFUNC_OK;
}

// Called about once a second while nothing arrives, and with every piece of data.
int Exchange::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Exchange& x = *static_cast<Exchange*>(self);
  if (!x.in_handshake_) return 0;
  const auto limit = std::chrono::milliseconds(tls_handshake_limit_ms.load());
  if (std::chrono::steady_clock::now() - x.handshake_started_ < limit) return 0;
  x.handshake_timed_out_ = true;
  return 1;
}

}  // namespace

TrustedRoots readTrustedRoots(const char* (*lookup)(const char* name)) {
  TrustedRoots roots;
  if (const char* file = lookup("SSL_CERT_FILE")) roots.ca_file = file;
  if (const char* dir = lookup("SSL_CERT_DIR")) roots.ca_dir = dir;
  return roots;
}

void setTrustedRootsForTesting(const TrustedRoots& roots) {
  {
    std::lock_guard<std::mutex> lock(roots_lock);
    trusted_roots = roots;
    roots_loaded = true;
  }
  settings_generation.fetch_add(1);
}

void setIdleConnectionLifetimeForTesting(long seconds) {
  idle_lifetime_secs.store(seconds);
  settings_generation.fetch_add(1);
}

void setTlsHandshakeLimitForTesting(long milliseconds) {
  tls_handshake_limit_ms.store(milliseconds);
}

void setPooledConnectionLimitForTesting(int limit) { pooled_limit.store(limit); }

int pooledConnectionHolders() { return holders.load(); }

void initHttp() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes while we write must give an error, not end the process.
    signal(SIGPIPE, SIG_IGN);
  });
}

HttpTransport::HttpTransport() { initHttp(); }

bool HttpTransport::roundTrip(const Request& request, BodyMode mode, Response* response,
                              std::string* error) {
  return exchange.run(request, mode, response, error);
}

HttpTransport HTTPTransport;
