/*
 * Accepts loopback connections on one thread and serves each on a thread of its own until the
 * client leaves, a fault hangs up or the server stops. Each request is read whole, checked for its
 * signature and journalled; then a refusal, the first rule that replies, a CONNECT tunnel or the
 * bucket model settles it, in that order. The public methods run on the test's thread and meet the
 * connection threads only through Impl, whose mutexes guard the rules, the journal and the
 * connection list separately. Stopping sets a flag, wakes every wait and joins the threads before
 * Impl is freed.
 */
#include "support/fake_s3_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/bucket_model.h"
#include "support/signature_check.h"
#include "support/text.h"
#include "support/tls.h"
#include "support/tunnel.h"
#include "support/wire.h"

namespace fake {

namespace {

std::string_view targetWithoutAuthority(std::string_view target) {
  // An absolute-form target ("http://host:port/path?q", as sent to a proxy) keeps only its path.
  size_t scheme_end = target.find("://");
  // The leading slash is tested first so that a "://" inside the query of an ordinary target is
  // not taken for a scheme. A CONNECT target such as "host:443" has no "://" and passes unchanged.
  if (target.empty() || target[0] == '/' || scheme_end == std::string_view::npos) return target;
  size_t path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  if (target[path_start] == '?') return "/";
  return target.substr(path_start);
}

// Either side can end the connection: a scripted "Connection: close" is looked at first, then the
// client's own. With neither, HTTP/1.1 stays open and HTTP/1.0 closes unless the client asked for
// keep-alive.
bool wantsClose(const JournalEntry& entry, const Reply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (equalsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  }
  std::string connection = entry.header("Connection");
  if (hasToken(connection, "close")) return true;
  return entry.version == "HTTP/1.0" && !hasToken(connection, "keep-alive");
}

}  // namespace

std::string JournalEntry::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equalsIgnoreCase(header_name, name)) return value;
  }
  return "";
}

bool JournalEntry::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

// Counts repeats of a header, which header() hides by returning the first value; a test can tell a
// header sent twice from one sent once.
int JournalEntry::headerCount(std::string_view name) const {
  int count = 0;
  for (const auto& [header_name, value] : headers) {
    if (equalsIgnoreCase(header_name, name)) ++count;
  }
  return count;
}

std::string JournalEntry::path() const {
  std::string_view rest = targetWithoutAuthority(target);
  // Without a "?" find() gives npos, and substr() then takes the whole rest.
  return std::string(rest.substr(0, rest.find('?')));
}

std::string JournalEntry::query() const {
  size_t question = target.find('?');
  return question == std::string::npos ? "" : target.substr(question + 1);
}

// Walks the parameters from left to right and returns the first match. In "versions&max-keys=2",
// "versions" yields an empty string and "max-keys" yields "2", so a present but valueless
// parameter differs from an absent one. Names are decoded before they are compared, so an encoded
// name matches too.
std::optional<std::string> JournalEntry::queryParam(std::string_view name) const {
  std::string all = query();
  std::string_view rest = all;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t equals = param.find('=');
    if (percentDecode(param.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? "" : percentDecode(param.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::status_only(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::s3Error(int status, std::string_view code, std::string_view message) {
  // One pair of ids serves both the headers and the document, so the two agree within an answer.
  auto [request_id, host_id] = newRequestIds();
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/xml"},
                   {"x-amz-request-id", request_id},
                   {"x-amz-id-2", host_id}};
  reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscape(code) +
               "</Code><Message>" + xmlEscape(message) + "</Message><RequestId>" + request_id +
               "</RequestId><HostId>" + host_id + "</HostId></Error>";
  return reply;
}

Reply Reply::gzipBomb(int status, uint64_t inflated_size) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/xml"}, {"Content-Encoding", "gzip"}};
  // The body is compressed already, so the gzip flag stays false; setting it would ask for a
  // second compression.
  reply.body = gzipZeros(inflated_size);
  return reply;
}

// Lives behind a unique_ptr, so its address stays fixed while the threads use it. Where two
// mutexes are held together, rule_call_mutex is taken before rules_mutex; the reverse order could
// deadlock.
struct FakeS3Server::Impl {
  struct Connection {
    int fd = -1;  // -1 once the connection thread has closed it
    int id = 0;
    bool done = false;
    std::thread thread;
  };

  ServerOptions options;
  std::unique_ptr<TlsContext> tls;
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread accept_thread;
  BucketModel model;

  std::mutex rules_mutex;  // guards rules and keys
  std::vector<Rule> rules;
  std::map<std::string, std::string> keys;  // access key -> secret; empty: signatures unchecked
  // Held while rules run, so that rules run one at a time and may keep plain state.
  std::mutex rule_call_mutex;

  mutable std::mutex journal_mutex;  // guards journal
  std::vector<JournalEntry> journal;
  // Atomic because connection threads read it without a lock while a test may change it.
  std::atomic<size_t> kept_body_limit{JournalEntry::kMaxKeptBody};
  std::vector<AnswerRecord> answers;  // guarded by journal_mutex

  mutable std::mutex connections_mutex;  // guards the members below and each Connection's fields
  std::condition_variable stop_signal;   // wakes answers waiting out a delay
  bool stopping = false;
  ConnectionFaults connection_faults;
  int hang_ups = 0;
  // A list, because each thread keeps a pointer to its element: adding, removing or splicing other
  // elements must not move it.
  std::list<Connection> connections;
  // Only grows, and gives each connection its id, so it counts accepted connections and not open
  // ones.
  int connection_count = 0;

  void acceptLoop();
  void serve(Connection* connection);
  void serveRequests(Stream& stream, int fd, int connection_id);
  void tunnel(Stream& stream, int fd, RequestReader& reader, const JournalEntry& entry);
  std::optional<Reply> applyRules(const JournalEntry& entry);
  std::optional<Reply> refuseSignature(JournalEntry* entry);
  bool waitOut(std::chrono::milliseconds delay);
  ConnectionFaults faults() const;
  bool idleExpired(Stream& stream, int fd, const RequestReader& reader);
  void hangUp(Stream& stream, int fd, bool reset);
};

void FakeS3Server::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up while queued says nothing about the listener,
      // so the next accept is tried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::unique_lock<std::mutex> lock(connections_mutex);
      if (stopping) return;
      // Out of descriptors or memory: let the running connections finish some work.
      stop_signal.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    // Answers go out as head and body; Nagle would hold the body back for a delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Collects the connections whose threads are done, so that they are joined after the lock is
    // released and a thread still winding down holds nobody up. Reaping happens only when a new
    // connection arrives; the destructor joins whatever is left.
    std::list<Connection> finished;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      // A connection may be accepted just as the destructor sets the flag. It is closed here,
      // since a thread started now would serve a server that is stopping.
      if (stopping) {
        ::close(fd);
        return;
      }
      for (auto it = connections.begin(); it != connections.end();) {
        // The successor is taken before the splice, because afterwards the iterator belongs to the
        // other list.
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
      Connection& connection = connections.emplace_back();
      connection.fd = fd;
      connection.id = ++connection_count;
      // Started under the lock: serve() first takes the same mutex, so it cannot read the fields
      // before they are filled in.
      connection.thread = std::thread(&Impl::serve, this, &connection);
    }
    for (Connection& connection : finished) connection.thread.join();
  }
}

void FakeS3Server::Impl::serve(Connection* connection) {
  int fd;
  int id;
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    fd = connection->fd;
    id = connection->id;
  }
  std::unique_ptr<Stream> stream = tls ? tls->accept(fd) : makePlainStream(fd);
  // No stream means that the connection could not be set up, as when a TLS handshake fails; the
  // descriptor is still closed below.
  if (stream) serveRequests(*stream, fd, id);
  // The stream works on the descriptor, so it goes before the number is given back to the system.
  stream.reset();
  // The last touch of *connection: after this the accept thread may join and free it.
  std::lock_guard<std::mutex> lock(connections_mutex);
  ::close(connection->fd);
  // Cleared under the same lock as the close, so the destructor never shuts down a number the
  // system has since given to another descriptor.
  connection->fd = -1;
  connection->done = true;
}

// Serves the requests of one connection in turn. Returning ends the connection, but the descriptor
// stays open until serve() closes it.
void FakeS3Server::Impl::serveRequests(Stream& stream, int fd, int connection_id) {
  RequestReader reader(stream);
  for (int answered = 0;; ++answered) {
    // Read afresh for each request, so a change takes effect on connections already open. With
    // close_after_answers at 2, the rounds with answered at 0 and 1 are served and the third hangs
    // up before reading.
    const ConnectionFaults faults = this->faults();
    if (faults.close_after_answers > 0 && answered >= faults.close_after_answers) {
      hangUp(stream, fd, faults.reset);
      return;
    }
    if (answered > 0 && idleExpired(stream, fd, reader)) {
      hangUp(stream, fd, faults.reset);
      return;
    }
    JournalEntry entry;
    entry.connection_id = connection_id;
    entry.tls = stream.tls();
    RequestReader::Head head = reader.readHead(entry);
    if (head == RequestReader::Head::kClosed) return;
    if (head == RequestReader::Head::kMalformed) {
      writeReply(stream, Reply::s3Error(400, "BadRequest", "Malformed HTTP request"), nullptr,
                 false, true);
      return;
    }
    if (entry.version != "HTTP/1.1" && entry.version != "HTTP/1.0") {
      // An HTTP/2 preface or the like: record that it came, then hang up.
      entry.body_md5_base64 = md5Base64("");
      std::lock_guard<std::mutex> lock(journal_mutex);
      journal.push_back(std::move(entry));
      return;
    }
    // The interim answer goes out before the signature or the rules are looked at, so a request
    // that will be refused still has its body read.
    if (expectsBody(entry) && hasToken(entry.header("Expect"), "100-continue") &&
        !stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    // The model needs whole object bodies and delete documents; the journal keeps a prefix.
    std::string full_body;
    // For other methods full_body stays empty, and that is what the model receives.
    bool keep_full = entry.method == "PUT" || entry.method == "POST";
    bool body_complete =
        reader.readBody(entry, kept_body_limit.load(), keep_full ? &full_body : nullptr);
    // Must come before the journal entry is stored, because it writes signature_error into the
    // entry. A body that broke off is not checked.
    std::optional<Reply> refused = body_complete ? refuseSignature(&entry) : std::nullopt;
    {
      // Stored before anything is answered, so a client that has its answer finds its request in
      // the journal. A request with a broken-off body is recorded too, then dropped without an
      // answer.
      std::lock_guard<std::mutex> lock(journal_mutex);
      journal.push_back(entry);
    }
    if (!body_complete) return;

    ModelAnswer answer;
    if (refused) {
      answer.reply = std::move(*refused);
    } else if (std::optional<Reply> scripted = applyRules(entry)) {
      answer.reply = std::move(*scripted);
    } else if (entry.method == "CONNECT") {
      tunnel(stream, fd, reader, entry);
      return;
    } else {
      answer = model.handle(entry, std::move(full_body));
    }
    const Reply& reply = answer.reply;
    // False means that the server is stopping, so the answer is given up.
    if (reply.delay.count() > 0 && !waitOut(reply.delay)) return;
    if (reply.fault == Reply::Fault::kCloseWithoutAnswer) return;
    if (reply.fault == Reply::Fault::kMalformed) {
      stream.writeAll("THIS IS NOT HTTP\r\n\r\n");
      return;
    }
    // Recorded before the write, so the record exists by the time the client sees the answer. An
    // answer cut off in its head or body still goes to writeReply() but leaves no record.
    if (reply.fault == Reply::Fault::kNone) {
      std::lock_guard<std::mutex> lock(journal_mutex);
      answers.push_back({entry.method, entry.target, reply.status,
                         answer.shared_body ? answer.shared_body->size() : reply.body.size()});
    }
    bool close = wantsClose(entry, reply);
    auto pause = [this](std::chrono::milliseconds wait) { return waitOut(wait); };
    // A false result ends the connection just as an agreed close does. The pause callback lets a
    // slow, dripping body stop early when the server stops.
    if (!writeReply(stream, reply, answer.shared_body.get(), entry.method == "HEAD", close,
                    pause) ||
        close) {
      stream.finish();
      return;
    }
  }
}

void FakeS3Server::Impl::tunnel(Stream& stream, int fd, RequestReader& reader,
                                const JournalEntry& entry) {
  std::optional<uint16_t> target_port = connectPort(entry.target);
  if (!target_port) {
    writeReply(stream, Reply::status_only(400), nullptr, false, true);
    return;
  }
  int upstream = connectLoopback(*target_port);
  if (upstream < 0) {
    writeReply(stream, Reply::status_only(502), nullptr, false, true);
    return;
  }
  // A 2xx answer to CONNECT has no body and must not announce one.
  if (!stream.writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
    ::close(upstream);
    return;
  }
  // Over TLS (an HTTPS proxy) the tunnel's bytes are the stream's plaintext.
  relay(stream, fd, upstream, reader.takeBuffered());
}

// Returns the first reply and leaves later rules uncalled. Since the list is copied per request, a
// rule added or cleared by a running rule takes effect from the next request. A rule that blocks
// holds up every other connection that has reached this point.
std::optional<Reply> FakeS3Server::Impl::applyRules(const JournalEntry& entry) {
  std::lock_guard<std::mutex> calling(rule_call_mutex);
  std::vector<Rule> current;
  {
    // A copy, so that a rule may add or clear rules without deadlock.
    std::lock_guard<std::mutex> lock(rules_mutex);
    current = rules;
  }
  for (const Rule& rule : current) {
    if (std::optional<Reply> reply = rule(entry)) return reply;
  }
  return std::nullopt;
}

// Gives no reply when the request may go on. CONNECT is exempt, and so is everything until a first
// key is set.
std::optional<Reply> FakeS3Server::Impl::refuseSignature(JournalEntry* entry) {
  if (entry->method == "CONNECT") return std::nullopt;
  std::map<std::string, std::string> current;
  {
    std::lock_guard<std::mutex> lock(rules_mutex);
    if (keys.empty()) return std::nullopt;
    // Copied so that the check runs without holding the lock.
    current = keys;
  }
  // The check reads the whole body for a V4 payload digest; a body cut short by the kept-body
  // limit is taken on the digest the client sent.
  const SignatureVerdict verdict = checkSignature(*entry, current);
  if (verdict.ok) return std::nullopt;
  entry->signature_error = verdict.code;
  const char* message =
      verdict.code == "InvalidAccessKeyId"
          ? "The AWS Access Key Id you provided does not exist in our records."
          : "The request signature we calculated does not match the signature you provided. "
            "Check your key and signing method.";
  return Reply::s3Error(403, verdict.code, message);
}

// Returns true when the whole delay has passed and false when the server is stopping, at once if
// the flag is already set.
bool FakeS3Server::Impl::waitOut(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(connections_mutex);
  return !stop_signal.wait_for(lock, delay, [this] { return stopping; });
}

ConnectionFaults FakeS3Server::Impl::faults() const {
  std::lock_guard<std::mutex> lock(connections_mutex);
  return connection_faults;
}

bool FakeS3Server::Impl::idleExpired(Stream& stream, int fd, const RequestReader& reader) {
  const std::chrono::milliseconds idle = faults().idle_close;
  // A TLS session may hold decrypted bytes the socket no longer shows: plain connections only.
  if (idle.count() <= 0 || stream.tls() || reader.buffered()) return false;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(idle.count()));
  } while (ready < 0 && errno == EINTR);
  // The destructor's shutdown() makes the socket readable, so a stop never waits out the time.
  return ready == 0;
}

void FakeS3Server::Impl::hangUp(Stream& stream, int fd, bool reset) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    // Counted before the connection ends, so a client that notices the hang-up finds it in
    // hangUps().
    ++hang_ups;
  }
  if (!reset) {
    stream.finish();
    return;
  }
  // A reset drops whatever the kernel has not yet sent; wait (bounded) until the client has
  // acknowledged the last answer, so that only the next request meets the reset.
  for (int i = 0; i < 2000; ++i) {
    int unsent = 0;
    // SIOCOUTQ gives the bytes not yet acknowledged. At one millisecond a round, 2000 rounds bound
    // the wait at about two seconds, and a stop ends it sooner.
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    if (!waitOut(std::chrono::milliseconds(1))) break;
  }
  // Lingering on with a time of zero makes the later close() in serve() send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

FakeS3Server::FakeS3Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Reads the stored options, since the parameter has been moved from. It runs before the socket
  // is opened, so a throw here leaves no descriptor behind.
  if (impl_->options.tls) impl_->tls = std::make_unique<TlsContext>(impl_->options);

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("fake S3 server: socket failed");
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then overwrites address with the real port.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved before close(), which may change errno.
    std::string reason = std::strerror(errno);
    ::close(impl_->listen_fd);
    throw std::runtime_error("fake S3 server: cannot listen on 127.0.0.1: " + reason);
  }
  impl_->port = ntohs(address.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  impl_->accept_thread = std::thread(&Impl::acceptLoop, impl_.get());
}

FakeS3Server::~FakeS3Server() {
  {
    std::lock_guard<std::mutex> lock(impl_->connections_mutex);
    // Set under the lock, so a thread about to wait either sees the flag or gets the notification.
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  // shutdown() wakes the blocked accept() and every read of an idle keep-alive connection.
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Joined first: from here on no connection can be added, so the list below is complete.
  impl_->accept_thread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->connections_mutex);
    for (Impl::Connection& connection : impl_->connections) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  // The lock must be free here, because serve() takes it to finish. Nothing else changes the list
  // any more.
  for (Impl::Connection& connection : impl_->connections) connection.thread.join();
  ::close(impl_->listen_fd);
}

uint16_t FakeS3Server::port() const { return impl_->port; }

std::string FakeS3Server::url() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeS3Server::addRule(Rule rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mutex);
  impl_->rules.push_back(std::move(rule));
}

// With a count of 2 the first two matching requests get the reply and the third falls through. An
// empty target_part matches every target. The used-up rule stays in the list until clearRules().
void FakeS3Server::replyNext(int count, std::string_view method, std::string_view target_part,
                             Reply reply) {
  // Rules run one at a time (rule_call_mutex), so the count needs no atomic.
  auto remaining = std::make_shared<int>(count);
  addRule([remaining, method = std::string(method), target_part = std::string(target_part),
           reply = std::move(reply)](const JournalEntry& entry) -> std::optional<Reply> {
    if (*remaining <= 0 || (!method.empty() && entry.method != method) ||
        entry.target.find(target_part) == std::string::npos) {
      return std::nullopt;
    }
    --*remaining;
    return reply;
  });
}

void FakeS3Server::requireSignatures(const std::string& access_key, const std::string& secret_key) {
  std::lock_guard<std::mutex> lock(impl_->rules_mutex);
  // The first key switches the checking on. Giving the same access key again replaces its secret.
  impl_->keys[access_key] = secret_key;
}

// Removes only the rules; keys given to requireSignatures() stay in force.
void FakeS3Server::clearRules() {
  std::lock_guard<std::mutex> lock(impl_->rules_mutex);
  impl_->rules.clear();
}

std::vector<JournalEntry> FakeS3Server::journal() const {
  std::lock_guard<std::mutex> lock(impl_->journal_mutex);
  return impl_->journal;
}

// The answer records are kept, so after this answers() can reach further back than journal().
void FakeS3Server::clearJournal() {
  std::lock_guard<std::mutex> lock(impl_->journal_mutex);
  impl_->journal.clear();
}

std::vector<AnswerRecord> FakeS3Server::answers() const {
  std::lock_guard<std::mutex> lock(impl_->journal_mutex);
  return impl_->answers;
}

int FakeS3Server::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->connections_mutex);
  return impl_->connection_count;
}

// Applies to bodies whose reading starts afterwards; entries already stored keep what they have.
void FakeS3Server::setKeptBodyLimit(size_t bytes) { impl_->kept_body_limit.store(bytes); }

// This and the other bucket calls go straight to the model, which has its own lock, so they bypass
// the rules, the signature check and the journal.
void FakeS3Server::createBucket(const std::string& bucket, bool versioning) {
  impl_->model.createBucket(bucket, versioning);
}

bool FakeS3Server::hasBucket(const std::string& bucket) const {
  return impl_->model.hasBucket(bucket);
}

void FakeS3Server::deleteBucket(const std::string& bucket) { impl_->model.deleteBucket(bucket); }

void FakeS3Server::putObject(const std::string& bucket, const std::string& key, std::string data) {
  impl_->model.putObject(bucket, key, std::move(data));
}

void FakeS3Server::putDeleteMarker(const std::string& bucket, const std::string& key) {
  impl_->model.putDeleteMarker(bucket, key);
}

std::vector<ObjectVersion> FakeS3Server::versions(const std::string& bucket) const {
  return impl_->model.versions(bucket);
}

void FakeS3Server::setCreateExistingFails(bool fails) {
  impl_->model.setCreateExistingFails(fails);
}

void FakeS3Server::setPathPrefix(std::string prefix) {
  impl_->model.setPathPrefix(std::move(prefix));
}

int FakeS3Server::hangUps() const {
  std::lock_guard<std::mutex> lock(impl_->connections_mutex);
  return impl_->hang_ups;
}

void FakeS3Server::setConnectionFaults(ConnectionFaults faults) {
  std::lock_guard<std::mutex> lock(impl_->connections_mutex);
  // Replaces all the settings together, so a field left at its default switches that fault off.
  impl_->connection_faults = faults;
}

}  // namespace fake
