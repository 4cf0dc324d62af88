// Client TLS on OpenSSL over memory buffers: the shared context with its roots, and the per
// connection session whose BIO reads and writes our own buffers instead of a socket.

#include "http/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "http/transport_settings.h"

// The two directions between the session and its connection. in: ciphertext fed but not yet read
// by OpenSSL; out: ciphertext written by OpenSSL but not yet sent.
struct TlsSession::Pipe {
  std::vector<char> in;
  size_t in_start = 0;
  size_t in_end = 0;
  std::vector<char> out;
  size_t out_start = 0;
  size_t out_end = 0;
  bool ended = false;  // the peer closed its side

  void clear() {
    in_start = in_end = out_start = out_end = 0;
    ended = false;
  }
};

namespace {

// Room for `n` more bytes after end in buffer: moves the unread bytes to the front first, and
// grows the buffer (kept for good) only when that is not enough.
void makeRoom(std::vector<char>& buffer, size_t& start, size_t& end, size_t n) {
  if (buffer.size() - end >= n) return;
  if (start > 0) {
    std::memmove(buffer.data(), buffer.data() + start, end - start);
    end -= start;
    start = 0;
  }
  if (buffer.size() - end >= n) return;
  // Small exchanges keep small buffers (thousands of connections hold one each); large
  // transfers grow them once, to the size they work at.
  constexpr size_t kFirstSize = size_t{4} * 1024;
  buffer.resize(std::max({buffer.size() * 2, end + n, kFirstSize}));
}

TlsSession::Pipe* pipeOf(BIO* bio) { return static_cast<TlsSession::Pipe*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  TlsSession::Pipe& pipe = *pipeOf(bio);
  // Never refused: write() bounds what piles up here by what plaintext it hands to OpenSSL, so
  // OpenSSL never meets a full buffer and a write never has to be repeated.
  makeRoom(pipe.out, pipe.out_start, pipe.out_end, static_cast<size_t>(size));
  std::memcpy(pipe.out.data() + pipe.out_end, data, static_cast<size_t>(size));
  pipe.out_end += static_cast<size_t>(size);
  return size;
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  TlsSession::Pipe& pipe = *pipeOf(bio);
  size_t available = pipe.in_end - pipe.in_start;
  if (available == 0) {
    if (pipe.ended) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(available, static_cast<size_t>(size));
  std::memcpy(data, pipe.in.data() + pipe.in_start, n);
  pipe.in_start += n;
  if (pipe.in_start == pipe.in_end) pipe.in_start = pipe.in_end = 0;
  return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long, void*) {
  TlsSession::Pipe& pipe = *pipeOf(bio);
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(pipe.in_end - pipe.in_start);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(pipe.out_end - pipe.out_start);
    case BIO_CTRL_EOF:
      return pipe.ended && pipe.in_end == pipe.in_start ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* newPipeBio(TlsSession::Pipe* pipe) {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kb tls pipe");
    if (method == nullptr) return method;
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioControl);
    BIO_meth_set_create(method, bioCreate);
    return method;
  }();
  if (kMethod == nullptr) return nullptr;
  BIO* bio = BIO_new(kMethod);
  if (bio != nullptr) BIO_set_data(bio, pipe);
  return bio;
}

// OpenSSL's text for the oldest error on this thread's queue, which is then emptied.
std::string takeOpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text;
}

bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A file name of a hashed directory: eight hex digits, ".", a decimal number ("a1b2c3d4.0").
bool isHashName(const char* name) {
  size_t i = 0;
  for (; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[i++] != '.' || name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Adds every certificate of the hashed directory (as `openssl rehash` lays one out) to store;
// an error text, or empty. The whole directory is read now rather than file by file during
// handshakes: no file system work while connections are made, and no store that grows under
// concurrent handshakes.
std::string loadHashedDirectory(X509_STORE* store, const std::string& dir) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::strerror(errno);
  while (const dirent* entry = ::readdir(listing)) {
    if (!isHashName(entry->d_name)) continue;
    BIO* file = BIO_new_file((dir + "/" + entry->d_name).c_str(), "r");
    if (file == nullptr) continue;  // as OpenSSL's own lookup, an unreadable entry is passed over
    while (X509* cert = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(file);
  }
  ::closedir(listing);
  ERR_clear_error();
  return "";
}

// A short printable rendering of bytes that a peer sent instead of TLS: the first line in
// quotes when it is text, else the first bytes in hex.
std::string describePeerBytes(const char* data, size_t size) {
  size_t line = 0;
  while (line < size && data[line] != '\r' && data[line] != '\n') ++line;
  bool text =
      line > 0 && std::all_of(data, data + line, [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
      });
  if (text) return "it answered \"" + std::string(data, std::min<size_t>(line, 60)) + "\"";
  static const char kHex[] = "0123456789abcdef";
  std::string hex = "its first bytes are";
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    hex += ' ';
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::make(const TrustedRoots& roots, std::string* error) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = "cannot set up TLS: " + takeOpenSslError("SSL_CTX_new failed");
    return nullptr;
  }
  std::shared_ptr<TlsContext> made(new TlsContext(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Every connection pays for a full handshake: no session cache, no tickets asked for.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // No renegotiation means a write never has to wait for the peer.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

  if (!roots.ca_file.empty()) {
    if (::access(roots.ca_file.c_str(), R_OK) != 0) {
      *error = "cannot read the trusted roots file " + roots.ca_file + ": " + std::strerror(errno);
      return nullptr;
    }
    if (SSL_CTX_load_verify_file(context, roots.ca_file.c_str()) != 1) {
      *error = "cannot load the trusted roots file " + roots.ca_file + ": " +
               takeOpenSslError("no certificate in it");
      return nullptr;
    }
  } else {
    // The system bundle may be missing; verification then fails with the chain's own error.
    SSL_CTX_load_verify_file(context, X509_get_default_cert_file());
    ERR_clear_error();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!roots.ca_dir.empty()) {
    std::string_view list = roots.ca_dir;
    while (!list.empty()) {
      size_t colon = list.find(':');
      std::string dir(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      if (dir.empty()) continue;
      std::string unusable = loadHashedDirectory(store, dir);
      if (!unusable.empty()) {
        *error = "cannot use the trusted roots directory ";
        *error += dir;
        *error += ": ";
        *error += unusable;
        return nullptr;
      }
    }
  } else {
    loadHashedDirectory(store, X509_get_default_cert_dir());
  }
  // OpenSSL fills a certificate's extension cache at its first use, and threads that verify
  // against the same fresh root at once race on it; filled here, it is only ever read.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (root != nullptr) X509_check_purpose(root, -1, 0);
  }
  ERR_clear_error();
  return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

TlsSession::TlsSession() : pipe_(std::make_unique<Pipe>()) {}

TlsSession::~TlsSession() { reset(); }

TlsSession::TlsSession(TlsSession&& other) noexcept : pipe_(std::make_unique<Pipe>()) {
  *this = std::move(other);
}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this == &other) return *this;
  reset();
  // The BIO points at the Pipe, which moves with its SSL; the other side keeps ours, emptied.
  std::swap(context_, other.context_);
  std::swap(ssl_, other.ssl_);
  std::swap(pipe_, other.pipe_);
  std::swap(host_, other.host_);
  std::swap(handshake_done_, other.handshake_done_);
  std::swap(truncated_, other.truncated_);
  std::swap(failure_, other.failure_);
  std::swap(detail_, other.detail_);
  std::swap(first_bytes_, other.first_bytes_);
  std::swap(first_bytes_size_, other.first_bytes_size_);
  other.reset();
  return *this;
}

bool TlsSession::open(std::shared_ptr<TlsContext> context, std::string_view host,
                      std::string* error) {
  reset();
  if (context == nullptr) {
    *error = "no TLS context";
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // "example.com." names the same host; certificates and SNI carry the name without the dot.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
      })) {
    *error = "no usable host name for TLS";
    return false;
  }
  host_.assign(host);

  ERR_clear_error();
  SSL* ssl = SSL_new(context->context_);
  BIO* bio = ssl != nullptr ? newPipeBio(pipe_.get()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    *error = "cannot set up TLS: " + takeOpenSslError("out of memory");
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  bool set;
  if (isIpLiteral(host_)) {
    // No SNI for addresses (RFC 6066 allows only host names there).
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set =
        SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 && SSL_set1_host(ssl, host_.c_str()) == 1;
  }
  if (!set) {
    SSL_free(ssl);
    *error = "cannot set up TLS for " + host_ + ": " + takeOpenSslError("host name refused");
    return false;
  }
  ssl_ = ssl;
  context_ = std::move(context);
  return true;
}

void TlsSession::feed(const char* data, size_t size) {
  if (size == 0) return;
  std::span<char> room = inputSpace(size);
  std::memcpy(room.data(), data, size);
  fed(size);
}

std::span<char> TlsSession::inputSpace(size_t at_least) {
  Pipe& pipe = *pipe_;
  makeRoom(pipe.in, pipe.in_start, pipe.in_end, at_least);
  return {pipe.in.data() + pipe.in_end, pipe.in.size() - pipe.in_end};
}

void TlsSession::fed(size_t n) {
  Pipe& pipe = *pipe_;
  if (n == 0) return;
  if (first_bytes_size_ < first_bytes_.size() && !handshake_done_) {
    size_t keep = std::min(n, first_bytes_.size() - first_bytes_size_);
    std::memcpy(first_bytes_.data() + first_bytes_size_, pipe.in.data() + pipe.in_end, keep);
    first_bytes_size_ += keep;
  }
  pipe.in_end += n;
}

void TlsSession::feedEnd() { pipe_->ended = true; }

std::string_view TlsSession::output() const {
  return {pipe_->out.data() + pipe_->out_start, pipe_->out_end - pipe_->out_start};
}

void TlsSession::consumed(size_t n) {
  Pipe& pipe = *pipe_;
  pipe.out_start += std::min(n, pipe.out_end - pipe.out_start);
  if (pipe.out_start == pipe.out_end) pipe.out_start = pipe.out_end = 0;
}

size_t TlsSession::bufferBytes() const { return pipe_->in.size() + pipe_->out.size(); }

bool TlsSession::peerSpeaksNoTls() const {
  // Every TLS record begins with a content type of 20-24 and the major version 3.
  if (first_bytes_size_ == 0) return false;
  unsigned char type = static_cast<unsigned char>(first_bytes_[0]);
  if (type < 20 || type > 24) return true;
  return first_bytes_size_ >= 2 && first_bytes_[1] != 3;
}

TlsStatus TlsSession::fail(TlsFailure failure, std::string detail) {
  failure_ = failure;
  detail_ = std::move(detail);
  ERR_clear_error();
  return TlsStatus::kFailed;
}

TlsStatus TlsSession::failFromOpenSsl(int code, const char* during) {
  unsigned long error = ERR_peek_error();
  int reason = ERR_GET_REASON(error);
  if (!handshake_done_ && peerSpeaksNoTls()) {
    return fail(TlsFailure::kNotTls, "the peer speaks no TLS: " +
                                         describePeerBytes(first_bytes_.data(), first_bytes_size_));
  }
  if (pipe_->ended &&
      (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING || (code == SSL_ERROR_SYSCALL && error == 0))) {
    truncated_ = true;
    return fail(TlsFailure::kProtocol,
                handshake_done_ ? "the peer closed the connection without a TLS close_notify"
                                : "the peer closed the connection during the TLS handshake");
  }
  if (code == SSL_ERROR_ZERO_RETURN) {
    return fail(TlsFailure::kProtocol, "the peer ended the TLS session during the handshake");
  }
  long verified = SSL_get_verify_result(ssl_);
  if (!handshake_done_ && verified != X509_V_OK) {
    const char* why = X509_verify_cert_error_string(verified);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return fail(TlsFailure::kNameMismatch,
                  "the server's certificate is not valid for " + host_ + " (" + why + ")");
    }
    return fail(TlsFailure::kUntrusted,
                std::string("the server's certificate is not trusted (") + why + ")");
  }
  std::string text = takeOpenSslError(during);
  return fail(TlsFailure::kProtocol, text);
}

TlsStatus TlsSession::handshake() {
  if (failure_ != TlsFailure::kNone) return TlsStatus::kFailed;
  if (ssl_ == nullptr) return fail(TlsFailure::kProtocol, "the TLS session is not open");
  if (handshake_done_) return TlsStatus::kDone;
  if (peerSpeaksNoTls()) return failFromOpenSsl(SSL_ERROR_SSL, "no TLS");
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshake_done_ = true;
    return TlsStatus::kDone;
  }
  int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ && !pipe_->ended) return TlsStatus::kWantInput;
  return failFromOpenSsl(code, "TLS handshake failed");
}

TlsStatus TlsSession::read(char* buf, size_t size, size_t* n) {
  *n = 0;
  if (!handshake_done_) {
    TlsStatus status = handshake();
    if (status != TlsStatus::kDone) return status;
  }
  if (failure_ != TlsFailure::kNone) return TlsStatus::kFailed;
  if (size == 0) return TlsStatus::kDone;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, size, n) == 1) return TlsStatus::kDone;
  int code = SSL_get_error(ssl_, 0);
  if (code == SSL_ERROR_WANT_READ && !pipe_->ended) return TlsStatus::kWantInput;
  if (code == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return TlsStatus::kClosed;
  }
  return failFromOpenSsl(code, "TLS read failed");
}

TlsStatus TlsSession::write(const char* data, size_t size, size_t* n) {
  *n = 0;
  if (failure_ != TlsFailure::kNone) return TlsStatus::kFailed;
  if (!handshake_done_) return fail(TlsFailure::kProtocol, "TLS write before the handshake");
  size_t pending = pipe_->out_end - pipe_->out_start;
  if (size == 0 || pending >= kMaxBufferedOutput) return TlsStatus::kDone;
  size_t piece = std::min(size, kMaxBufferedOutput - pending);
  ERR_clear_error();
  if (SSL_write_ex(ssl_, data, piece, n) == 1) return TlsStatus::kDone;
  int code = SSL_get_error(ssl_, 0);
  if (code == SSL_ERROR_ZERO_RETURN) {
    return fail(TlsFailure::kProtocol, "the peer ended the TLS session");
  }
  return failFromOpenSsl(code, "TLS write failed");
}

void TlsSession::shutdown() {
  if (ssl_ == nullptr || !handshake_done_ || failure_ != TlsFailure::kNone) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsSession::reset() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  context_.reset();
  if (pipe_ != nullptr) pipe_->clear();
  host_.clear();
  handshake_done_ = false;
  truncated_ = false;
  failure_ = TlsFailure::kNone;
  detail_.clear();
  first_bytes_size_ = 0;
  ERR_clear_error();
}
