// The pool of kept connections, the loops that carry exchanges, and the blocking round trip of
// HTTPTransport over a loop of the calling thread.
#include "http/transport.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "http/proxy.h"
#include "http/quote.h"
#include "http/request_writer.h"
#include "http/tls.h"
#include "http/transport_errors.h"
#include "http/transport_settings.h"

namespace {

constexpr long kConnectLimitMs = 30'000;  // name resolution and TCP connect together
constexpr long kTlsHandshakeLimitMs = 10'000;
constexpr long kIdleLifetimeMs = 60'000;
constexpr long kStallWindowMs = 120'000;
constexpr int kPooledConnectionLimit = 4096;

std::atomic<long> idle_lifetime_ms{kIdleLifetimeMs};
std::atomic<long> tls_handshake_limit_ms{kTlsHandshakeLimitMs};
std::atomic<long> stall_window_ms{kStallWindowMs};
std::atomic<int> pooled_limit{kPooledConnectionLimit};

// The roots are read at the first TLS connection; the lock guards both fields.
std::mutex roots_lock;
bool roots_loaded = false;
TrustedRoots trusted_roots;

uint64_t roots_generation = 0;            // moves when a test sets other roots
std::shared_ptr<TlsContext> tls_context;  // for roots_generation; guarded by roots_lock
uint64_t tls_context_generation = static_cast<uint64_t>(-1);

const char* processLookup(const char* name) { return std::getenv(name); }

TrustedRoots loadedRoots() {
  if (!roots_loaded) {
    trusted_roots = readTrustedRoots(processLookup);
    roots_loaded = true;
  }
  return trusted_roots;
}

// One TLS context for all connections, made at the first TLS connection from the roots of the
// time. The lock is taken per new TLS connection only.
std::shared_ptr<TlsContext> sharedTlsContext(std::string* error) {
  std::lock_guard<std::mutex> lock(roots_lock);
  if (tls_context == nullptr || tls_context_generation != roots_generation) {
    std::string reason;
    tls_context = TlsContext::make(loadedRoots(), &reason);
    tls_context_generation = roots_generation;
    if (tls_context == nullptr) {
      *error = "cannot use the trusted certificates (SSL_CERT_FILE / SSL_CERT_DIR): " + reason;
    }
  }
  return tls_context;
}

// The places in the pool per key, and the kept connections of loops that have ended, for the
// loops that come after them. A connection takes its place the first time it is kept and gives
// it back when it closes; the lock is taken at those two moments only (and when a loop finds
// nothing of its own to reuse).
class SharedPool {
 public:
  bool takePlace(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    int& places = places_[key];
    if (places >= pooled_limit.load()) return false;
    ++places;
    return true;
  }
  void givePlace(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    --places_[key];
  }
  int places(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = places_.find(key);
    return it == places_.end() ? 0 : it->second;
  }
  void put(Connection* connection) {
    std::lock_guard<std::mutex> lock(lock_);
    kept_[connection->key].push_back(connection);
  }
  Connection* take(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = kept_.find(key);
    if (it == kept_.end() || it->second.empty()) return nullptr;
    Connection* connection = it->second.back();
    it->second.pop_back();
    return connection;
  }

 private:
  std::mutex lock_;  // guards both maps
  std::map<std::string, int, std::less<>> places_;
  std::map<std::string, std::vector<Connection*>, std::less<>> kept_;
};

// Never destroyed: loops of threads that end during exit still hand their connections over.
SharedPool& sharedPool() {
  static SharedPool* pool = new SharedPool();
  return *pool;
}

bool expired(const Connection& connection, SteadyTime now) {
  return now - connection.idle_since >= std::chrono::milliseconds(idle_lifetime_ms.load());
}

// The pool key: proxy, scheme, host and port.
void poolKey(const ProxyRoute& route, const Url& url, std::string* key) {
  key->assign(route.url).push_back(' ');
  key->append(url.scheme).append("://").append(url.host).push_back(':');
  char digits[8];
  const std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, url.effectivePort());
  key->append(digits, end.ptr);
}

}  // namespace

long HttpLoop::connectLimitMs() { return kConnectLimitMs; }
long HttpLoop::handshakeLimitMs() { return tls_handshake_limit_ms.load(); }
long HttpLoop::stallWindowMs() { return stall_window_ms.load(); }

// Without memory for its buffer the loop still exists; its exchanges fail with a message.
HttpLoop::HttpLoop() : receive_buffer_(new (std::nothrow) char[kReceiveBufferSize]) {}

HttpLoop::~HttpLoop() {
  for (IdleList& list : idle_) {
    for (Connection* connection : list.connections) {
      connection->detach();
      sharedPool().put(connection);
    }
  }
  for (Connection* connection : spare_) delete connection;
  for (Connection* connection : retired_) delete connection;
}

bool HttpLoop::runOnce(std::chrono::milliseconds max_wait) {
  const bool ok = events_.runOnce(max_wait);
  spare_.insert(spare_.end(), retired_.begin(), retired_.end());
  retired_.clear();
  return ok;
}

HttpLoop::IdleList* HttpLoop::idleList(const std::string& key, bool create) {
  for (IdleList& list : idle_) {
    if (list.key == key) return &list;
  }
  if (!create) return nullptr;
  idle_.push_back({key, {}});
  return &idle_.back();
}

Connection* HttpLoop::takeIdle(const std::string& key) {
  const SteadyTime now = events_.now();
  if (IdleList* list = idleList(key, false)) {
    while (!list->connections.empty()) {
      Connection* connection = list->connections.back();
      list->connections.pop_back();
      if (!expired(*connection, now)) return connection;
      release(connection, false);
    }
  }
  while (Connection* connection = sharedPool().take(key)) {
    connection->attach(this);
    if (!expired(*connection, now)) return connection;
    release(connection, false);
  }
  return nullptr;
}

Connection* HttpLoop::fresh() {
  if (spare_.empty()) return new Connection();
  Connection* connection = spare_.back();
  spare_.pop_back();
  return connection;
}

void HttpLoop::retire(Connection* connection) {
  if (connection->slotted) sharedPool().givePlace(connection->key);
  connection->slotted = false;
  connection->close();
  retired_.push_back(connection);
}

void HttpLoop::release(Connection* connection, bool reusable) {
  if (!reusable || (!connection->slotted && !sharedPool().takePlace(connection->key))) {
    retire(connection);
    return;
  }
  connection->slotted = true;
  // A connection is released from the loop's event handling, or just after it: the loop's last
  // reading of the clock is recent enough for a lifetime of 60 s.
  const SteadyTime now = events_.cachedNow();
  connection->idle_since = now;
  connection->setIdle();
  IdleList* list = idleList(connection->key, true);
  // The oldest kept connections are the first to expire.
  size_t gone = 0;
  while (gone < list->connections.size() && expired(*list->connections[gone], now)) {
    retire(list->connections[gone]);
    ++gone;
  }
  list->connections.erase(list->connections.begin(),
                          list->connections.begin() + static_cast<std::ptrdiff_t>(gone));
  list->connections.push_back(connection);
}

void HttpLoop::dropIdle(Connection* connection) {
  if (IdleList* list = idleList(connection->key, false)) {
    auto it = std::find(list->connections.begin(), list->connections.end(), connection);
    if (it != list->connections.end()) list->connections.erase(it);
  }
  retire(connection);
}

void HttpExchange::start(HttpLoop& loop, const Request& request, BodyMode mode, Response* response,
                         ExchangeDone* done) {
  loop_ = &loop;
  request_ = &request;
  mode_ = mode;
  response_ = response;
  done_ = done;
  ok_ = false;
  error_.clear();
  retried_ = false;
  const Url& url = request.url;
  if (url.scheme != "http" && url.scheme != "https") {
    error_ = "unsupported protocol scheme " + quoted(url.scheme);
    complete(false);
    return;
  }
  if (url.host.empty()) {
    error_ = "no Host in request URL";
    complete(false);
    return;
  }
  route_ = processProxyRules().choose(url, &error_);
  if (route_ == nullptr) {
    complete(false);
    return;
  }
  if (loop.receiveBuffer() == nullptr) {
    error_ = "out of memory for the receive buffer of a connection";
    complete(false);
    return;
  }
  https_ = url.scheme == "https";
  head_request_ = request.method == "HEAD";
  ask_gzip_ = !request.headers.hasCanonical("Accept-Encoding") &&
              !request.headers.hasCanonical("Range") && !head_request_;
  const bool direct = route_->url.empty();
  absolute_ = !direct && !https_ && (route_->scheme == "http" || route_->scheme == "https");
  poolKey(*route_, url, &key_);
  attempt(true);
}

void HttpExchange::attempt(bool allow_kept) {
  Connection* connection = allow_kept ? loop_->takeIdle(key_) : nullptr;
  const bool kept = connection != nullptr;
  if (!kept) {
    connection = loop_->fresh();
    connection->key = key_;
  }
  HeadForm form;
  form.absolute = absolute_;
  if (absolute_ && route_->has_user) {
    // Encoded once per proxy user, not per request.
    if (credentials_user_ != route_->user || credentials_password_ != route_->password ||
        credentials_.empty()) {
      credentials_user_ = route_->user;
      credentials_password_ = route_->password;
      credentials_ = basicCredentials(route_->user, route_->password);
    }
    form.proxy_credentials = credentials_;
  }
  form.ask_gzip = ask_gzip_;
  if (!writeRequestHead(*request_, form, &connection->head(), &error_)) {
    loop_->release(connection, kept);
    complete(false);
    return;
  }
  connection->reader().start(response_, mode_, head_request_, ask_gzip_, https_);
  if (kept) {
    connection->send(this, request_->body, request_->has_body ? request_->body_size : 0);
    return;
  }
  if (route_->url.empty()) {
    peer_host_ = request_->url.host;
    peer_port_ = request_->url.effectivePort();
  } else {
    const std::optional<Url> proxy = Url::parse(route_->url);
    peer_host_ = proxy ? proxy->host : "";
    peer_port_ = proxy ? proxy->effectivePort() : 0;
  }
  ConnectionSetUp set_up;
  set_up.route = route_;
  set_up.proxy_tls = route_->scheme == "https";
  set_up.tunnel = !route_->url.empty() && !absolute_;
  set_up.target_tls = https_;
  set_up.proxy_host = peer_host_;
  set_up.target_host = request_->url.host;
  set_up.target_port = request_->url.effectivePort();
  if (set_up.proxy_tls || set_up.target_tls) {
    set_up.context = sharedTlsContext(&error_);
    if (set_up.context == nullptr) {
      loop_->release(connection, false);
      complete(false);
      return;
    }
  }
  connection->connect(loop_, this, peer_host_, peer_port_, !route_->url.empty(), std::move(set_up));
}

void HttpExchange::connectionReady(Connection* connection) {
  connection->send(this, request_->body, request_->has_body ? request_->body_size : 0);
}

void HttpExchange::connectionFinished(Connection* connection, const Connection::Outcome& outcome) {
  if (outcome.failure == TransportFailure::kNone) {
    loop_->release(connection, connection->reusable());
    complete(true);
    return;
  }
  loop_->release(connection, false);
  if (outcome.retryable && !retried_) {
    retried_ = true;
    attempt(false);
    return;
  }
  FailurePlace place;
  place.host = request_->url.host;
  place.port = request_->url.effectivePort();
  std::optional<Url> proxy;
  if (!route_->url.empty()) {
    proxy = Url::parse(route_->url);
    if (proxy) {
      place.proxy_host = proxy->host;
      place.proxy_port = proxy->effectivePort();
    }
  }
  place.at_proxy = outcome.at_proxy;
  if (outcome.tls_proxy) {
    // The TLS with an https proxy failed: its certificate and port are the ones to look at.
    place.host = place.proxy_host;
    place.port = place.proxy_port;
  }
  FailureLimits limits;
  limits.connect_ms = HttpLoop::connectLimitMs();
  limits.handshake_ms = HttpLoop::handshakeLimitMs();
  limits.stall_window_ms = HttpLoop::stallWindowMs();
  limits.stall_bytes = HttpLoop::kStallBytes;
  error_ = transportErrorText(outcome.failure, place, outcome.detail, limits);
  complete(false);
}

void HttpExchange::complete(bool ok) {
  ok_ = ok;
  done_->exchangeDone(*this);
}

namespace {

// The loop of a thread that uses the blocking round trip, and its one exchange.
struct BlockingSide final : ExchangeDone {
  HttpLoop loop;
  HttpExchange exchange;
  bool done = false;
  void exchangeDone(HttpExchange&) override { done = true; }
};

thread_local BlockingSide blocking_side;

}  // namespace

bool HttpTransport::roundTrip(const Request& request, BodyMode mode, Response* response,
                              std::string* error) {
  // Memory running out (thousands of threads in a small address space) is a failed request,
  // which its caller reports, not an abort.
  try {
    BlockingSide& side = blocking_side;
    side.done = false;
    side.exchange.start(side.loop, request, mode, response, &side);
    while (!side.done) {
      if (!side.loop.runOnce(std::chrono::milliseconds(1000))) {
        *error = std::string("the event loop failed: ") + std::strerror(errno);
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  BlockingSide& side = blocking_side;
  if (!side.exchange.ok()) {
    *error = side.exchange.error();
    return false;
  }
  return true;
}

TrustedRoots readTrustedRoots(const char* (*lookup)(const char* name)) {
  TrustedRoots roots;
  if (const char* file = lookup("SSL_CERT_FILE")) roots.ca_file = file;
  if (const char* dir = lookup("SSL_CERT_DIR")) roots.ca_dir = dir;
  return roots;
}

TrustedRoots currentTrustedRoots() {
  std::lock_guard<std::mutex> lock(roots_lock);
  return loadedRoots();
}

void setTrustedRootsForTesting(const TrustedRoots& roots) {
  std::lock_guard<std::mutex> lock(roots_lock);
  trusted_roots = roots;
  roots_loaded = true;
  ++roots_generation;
}

void setIdleConnectionLifetimeForTesting(long milliseconds) {
  idle_lifetime_ms.store(milliseconds);
}

void setTlsHandshakeLimitForTesting(long milliseconds) {
  tls_handshake_limit_ms.store(milliseconds);
}

void setStallWindowForTesting(long milliseconds) { stall_window_ms.store(milliseconds); }

void setPooledConnectionLimitForTesting(int limit) { pooled_limit.store(limit); }

int pooledConnections(const std::string& url) {
  std::string error;
  Url parsed;
  if (!Url::parseInto(url, &parsed, &error)) return 0;
  std::string key;
  poolKey(ProxyRoute{}, parsed, &key);
  return sharedPool().places(key);
}

void initHttp() {
  static std::once_flag once;
  // Every send of ours says MSG_NOSIGNAL; this covers anything else in the process that writes
  // to a socket the peer has closed.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

HttpTransport::HttpTransport() = default;

HttpTransport HTTPTransport;
