#ifndef SUPPORT_FAKE_S3_SERVER_H_
#define SUPPORT_FAKE_S3_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An in-process HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel) that plays an S3 store
// for the tests: keep-alive, one thread per connection, a journal of every request exactly as it
// arrived, scripted answers and faults, and an in-memory versioned bucket model behind them.
// It also stands in for a proxy: an absolute-form target ("GET http://host/b/k") is answered as
// its path, and an unscripted CONNECT host:port is tunnelled to 127.0.0.1:port whatever the host.

namespace fake {

// One request as the server received it.
struct JournalEntry {
  std::string method;
  std::string target;   // the request target exactly as on the request line
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  uint64_t body_size = 0;
  std::string body_md5_base64;  // of the whole body received
  std::string body;             // the first kMaxKeptBody bytes of the body
  int connection_id = 0;        // 1, 2, ... in the order connections were accepted
  bool tls = false;
  std::chrono::steady_clock::time_point received;
  // With requireSignatures(): the S3 error code the request was refused with for its
  // signature, empty when it was signed right (or signatures are not checked).
  std::string signature_error;

  static constexpr size_t kMaxKeptBody = 1 << 20;

  // First value of the header, by case-insensitive name; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  int headerCount(std::string_view name) const;
  // The path part of the target (before "?"; of an absolute-form target, as a client sends to a
  // proxy, the path after the authority), and the query part (after "?", or empty).
  std::string path() const;
  std::string query() const;
  // Value of a query parameter (percent-decoded), nullopt when absent.
  std::optional<std::string> queryParam(std::string_view name) const;
};

// A scripted answer. Unless a fault is set, the server writes the status line, the headers (with
// "Content-Length" added unless chunked or given) and the body.
struct Reply {
  enum class Fault {
    kNone,
    kCloseWithoutAnswer,  // read the request, then close the connection without a byte
    kMalformed,           // answer with a line that is no HTTP status line, then close
    kCloseMidHead,        // send the first half of the head, then close
    kCloseMidBody,        // send the head (with the whole length) and half the body, then close
  };
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // send the body with Transfer-Encoding: chunked
  bool gzip = false;     // gzip the body and add "Content-Encoding: gzip"
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool continue_first = false;         // a "100 Continue" interim answer goes before this one
  // "HTTP/1.0" with no Content-Length: the body ends when the server closes the connection.
  bool http10_until_close = false;
  // The body goes out one byte at a time with this pause before each byte (the head at once).
  std::chrono::milliseconds drip{0};

  static Reply status_only(int status);
  // An S3 error document: <Error><Code>code</Code><Message>message</Message>...</Error>.
  static Reply s3Error(int status, std::string_view code, std::string_view message);
  // A small gzip body (about a thousandth of its size) that inflates to inflated_size zero bytes,
  // sent as it is with "Content-Encoding: gzip".
  static Reply gzipBomb(int status, uint64_t inflated_size);
};

// What the server does to every connection, whatever the answers: hang-ups that real stores and
// proxies make on kept-alive connections without announcing them ("Connection: close" is not sent).
struct ConnectionFaults {
  int close_after_answers = 0;  // close each connection after this many answers; 0: never
  // Close a connection that has waited this long for its next request after at least one answer
  // (plain connections only); 0: never.
  std::chrono::milliseconds idle_close{0};
  // Hang up with a reset (SO_LINGER 0, once the client has acknowledged every byte of the last
  // answer) instead of an orderly close.
  bool reset = false;
};

// One answer as the server sent it (faults that send no answer are not recorded).
struct AnswerRecord {
  std::string method;
  std::string target;
  int status = 0;
  uint64_t body_size = 0;  // bytes of the body as stored or scripted, before any gzip
};

// Decides the answer to one request; nullopt hands the request on to the next rule, and at the
// end to the bucket model.
using Rule = std::function<std::optional<Reply>(const JournalEntry&)>;

struct ObjectVersion {
  std::string key;
  std::string version_id;  // "null" for an object written while versioning was off
  bool delete_marker = false;
  std::string data;
};

struct ServerOptions {
  bool tls = false;           // serve HTTPS with the certificate below
  std::string cert_pem_file;  // server certificate chain (PEM)
  std::string key_pem_file;   // its private key (PEM)
  bool http2_only = false;    // with tls: offer only "h2" by ALPN and refuse HTTP/1.1 clients
};

class FakeS3Server {
 public:
  explicit FakeS3Server(ServerOptions options = {});
  ~FakeS3Server();  // stops the listener and every connection thread
  FakeS3Server(const FakeS3Server&) = delete;
  FakeS3Server& operator=(const FakeS3Server&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with tls).
  std::string url() const;

  // Rules are consulted in the order they were added, before the bucket model.
  void addRule(Rule rule);
  // The next `count` requests whose method equals `method` (any when empty) and whose target
  // contains `target_part` get `reply`; later ones go on to the other rules.
  void replyNext(int count, std::string_view method, std::string_view target_part, Reply reply);
  void clearRules();

  std::vector<JournalEntry> journal() const;
  void clearJournal();
  // Every answer sent so far, in the order they were decided: the store's own count of what
  // succeeded and what it refused.
  std::vector<AnswerRecord> answers() const;
  // Number of connections accepted so far.
  int connectionCount() const;
  // Journal entries keep the first `bytes` of each body (default JournalEntry::kMaxKeptBody).
  // Benchmark runs with large objects set it low, or the journal holds a copy of every upload.
  void setKeptBodyLimit(size_t bytes);

  // The bucket model: CreateBucket (PUT /b), PUT /b?versioning, PUT/GET/HEAD/DELETE of objects,
  // GET /b?versions with max-keys, key-marker and version-id-marker (paging as S3 does),
  // POST /b?delete (Quiet or not), answering NoSuchBucket / NoSuchKey as S3 does. Paths may carry
  // an endpoint prefix before the bucket only when set with setPathPrefix.
  void createBucket(const std::string& bucket, bool versioning = false);
  bool hasBucket(const std::string& bucket) const;
  void deleteBucket(const std::string& bucket);
  // Puts an object (a new version when versioning is on) or a delete marker directly.
  void putObject(const std::string& bucket, const std::string& key, std::string data);
  void putDeleteMarker(const std::string& bucket, const std::string& key);
  // Every version and delete marker of the bucket, in listing order (keys ascending, newest
  // version of a key first).
  std::vector<ObjectVersion> versions(const std::string& bucket) const;
  // From now on every request but CONNECT must carry a valid Signature Version 2 or 4 of one of
  // the keys given this way (checked by the fake's own code, not the signing under test); others
  // are answered 403 with SignatureDoesNotMatch or InvalidAccessKeyId, before any rule runs.
  void requireSignatures(const std::string& access_key, const std::string& secret_key);

  // Whether CreateBucket of an existing bucket answers 409 BucketAlreadyOwnedByYou (the default
  // is 200, as the real store on our test machines answers).
  void setCreateExistingFails(bool fails);
  void setPathPrefix(std::string prefix);
  // Applies to requests read from now on (a connection waiting for its next request keeps the
  // idle time it started with).
  void setConnectionFaults(ConnectionFaults faults);
  // How many connections the connection faults have hung up so far.
  int hangUps() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A CA and a server certificate for 127.0.0.1 / localhost, made at test time under dir.
struct TestCertificates {
  std::string ca_pem_file;
  std::string cert_pem_file;
  std::string key_pem_file;
};
TestCertificates makeTestCertificates(const std::string& dir);
// The same with more DNS names in the server certificate, for a store reached by a made-up host
// name through the server acting as a proxy (CONNECT tunnels to 127.0.0.1 whatever the name).
TestCertificates makeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& extra_dns_names);

}  // namespace fake

#endif  // SUPPORT_FAKE_S3_SERVER_H_
