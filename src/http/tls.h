#ifndef HTTP_TLS_H_
#define HTTP_TLS_H_

// Client TLS over memory buffers: the trusted roots and OpenSSL settings shared by every
// connection (TlsContext), and one connection's TLS state (TlsSession). Neither touches a socket;
// the connection moves ciphertext between a session and its socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
struct TrustedRoots;

enum class TlsStatus { kDone, kWantInput, kClosed, kFailed };

enum class TlsFailure {
  kNone,
  kNotTls,        // the peer answered something that is no TLS, e.g. plain HTTP
  kUntrusted,     // the certificate chain does not lead to a trusted root
  kNameMismatch,  // the certificate is not valid for the host name or address
  kProtocol,      // any other handshake or record error, the peer's alerts included
};

// One per set of roots, shared by all sessions and threads (an SSL_CTX is safe for that once set
// up). TLS 1.2 and later, peer verification on, no ALPN, no session resumption.
class TlsContext {
 public:
  // Roots from roots.ca_file and the ":"-separated directories of roots.ca_dir (hashed as by
  // `openssl rehash`, and read whole now: files added later are not seen); an empty field means
  // OpenSSL's default file or directory. nullptr with *error when a named file or directory
  // cannot be used.
  static std::shared_ptr<TlsContext> make(const TrustedRoots& roots, std::string* error);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsSession;
  explicit TlsContext(SSL_CTX* context) : context_(context) {}
  SSL_CTX* context_;
};

// One connection's client TLS. Ciphertext from the peer goes in through feed() (or inputSpace()
// and fed()); ciphertext for the peer comes out of output(). Buffers are kept across reads,
// writes and reset(), so a warm session allocates nothing of its own (OpenSSL 3.0's record layer
// still allocates a small bookkeeping record per TLS record). Not thread-safe: a session belongs
// to its connection.
class TlsSession {
 public:
  // Ciphertext that write() lets pile up in output() before it takes no more plaintext.
  static constexpr size_t kMaxBufferedOutput = size_t{128} * 1024;

  TlsSession();
  ~TlsSession();
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Starts a client session for host (an IPv6 literal with or without brackets): SNI and
  // host-name verification for names, IP-address verification (and no SNI) for literals. false
  // with *error when OpenSSL cannot set it up; an open session is reset first.
  bool open(std::shared_ptr<TlsContext> context, std::string_view host, std::string* error);

  // Ciphertext received from the peer.
  void feed(const char* data, size_t size);
  // Room for at least `at_least` bytes of ciphertext, to receive into directly; then fed(n)
  // with the number of bytes put there. The span is valid until the next call on the session.
  std::span<char> inputSpace(size_t at_least);
  void fed(size_t n);
  // The peer closed its side of the connection: no more ciphertext will come.
  void feedEnd();

  // Ciphertext to send now (may be empty); consumed(n) after n bytes of it were sent.
  std::string_view output() const;
  void consumed(size_t n);

  // Runs the handshake; call again after feed() while it gives kWantInput, and send output()
  // after every call (the last flight comes with kDone).
  TlsStatus handshake();
  // Plaintext into buf (running the handshake first if it is not done). kDone with *n > 0;
  // kWantInput: feed more; kClosed: the peer sent close_notify; kFailed: see failure(). Send
  // output() after reads as well: TLS 1.3 answers a peer's key update.
  TlsStatus read(char* buf, size_t size, size_t* n);
  // Encrypts up to size bytes into output(); *n = bytes taken, 0 while kMaxBufferedOutput or more
  // waits to be sent. kDone or kFailed (kWantInput never happens here). Only after the handshake.
  TlsStatus write(const char* data, size_t size, size_t* n);
  // Queues this side's close_notify in output().
  void shutdown();

  // After kFailed: the cause and the detail (OpenSSL's or the certificate check's own text).
  TlsFailure failure() const { return failure_; }
  std::string failureDetail() const { return detail_; }
  // Whether the failure was the peer closing the connection without a close_notify.
  bool truncated() const { return truncated_; }

  // The capacity of the session's own buffers (OpenSSL's are not counted), for memory accounting.
  size_t bufferBytes() const;

  bool isOpen() const { return ssl_ != nullptr; }
  bool handshakeDone() const { return handshake_done_; }
  // Frees the OpenSSL state (keeping the buffers), ready for open() again.
  void reset();

  // The BIO's view of the buffers (internal to tls.cc).
  struct Pipe;

 private:
  TlsStatus fail(TlsFailure failure, std::string detail);
  TlsStatus failFromOpenSsl(int code, const char* during);
  bool peerSpeaksNoTls() const;

  std::shared_ptr<TlsContext> context_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Pipe> pipe_;
  std::string host_;
  bool handshake_done_ = false;
  bool truncated_ = false;
  TlsFailure failure_ = TlsFailure::kNone;
  std::string detail_;
  // The first bytes the peer sent, kept to tell a server that speaks no TLS.
  std::array<char, 64> first_bytes_{};
  size_t first_bytes_size_ = 0;
};

#endif  // HTTP_TLS_H_
