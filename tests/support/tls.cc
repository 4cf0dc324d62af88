/*
 * Puts TLS on accepted sockets and produces the certificates to do it with. makeTestCertificates
 * writes a CA, a server chain and a key as PEM files; a TlsContext loads the chain and key named
 * in its options, and its accept wraps a socket in a custom BIO, runs the handshake and hands back
 * a Stream. Ownership runs from the stream to the SSL object to the BIO, while the socket itself
 * stays with the caller. OpenSSL keeps errors in a queue per thread, so the failure paths empty it
 * to keep old entries out of later messages.
 */
#include "support/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake {

namespace {

int socketFd(BIO* bio) { return *static_cast<const int*>(BIO_get_data(bio)); }

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the client has gone;
// this one sends with MSG_NOSIGNAL so the test process needs no signal set-up.
int bioWrite(BIO* bio, const char* data, int size) {
  // With no retry flag set, OpenSSL takes a result of -1 as a final failure and not as a request
  // to call again. Only an interrupted call is repeated, here in the loop.
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(socketFd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(socketFd(bio), data, static_cast<size_t>(size), 0);
    // Zero means that the peer has closed its sending side, and is passed on as it is.
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// OpenSSL flushes the BIO while it sends handshake messages and treats a failed flush as an error,
// so flush must report success although nothing is buffered here. Other commands are answered with
// 0, as unsupported.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO* bio) {
  // Frees only the heap copy of the descriptor number; the socket is not closed. The pointer is
  // null if BIO_set_data was never reached, and deleting null does nothing.
  delete static_cast<int*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO* newSocketBio(int fd) {
  // The method table is built once, on first use, and kept for the life of the process, because
  // every BIO made from it goes on pointing to it.
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fake-s3 socket");
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioControl);
    BIO_meth_set_create(method, bioCreate);
    BIO_meth_set_destroy(method, bioDestroy);
    return method;
  }();
  BIO* bio = BIO_new(kMethod);
  if (bio != nullptr) BIO_set_data(bio, new int(fd));
  return bio;
}

class TlsStream : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    // Frees the BIO as well, since SSL_set_bio gave it to the SSL object.
    SSL_free(ssl_);
    ERR_clear_error();
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  size_t readSome(char* data, size_t size) override {
    size_t n = 0;
    // End of stream and failure both come back as 0, so callers cannot tell a clean close from a
    // broken connection.
    if (SSL_read_ex(ssl_, data, size, &n) == 1) return n;
    ERR_clear_error();
    return 0;
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(written);
    }
    return true;
  }

  bool tls() const override { return true; }

  void finish() override {
    // Sends the close_notify alert once and does not wait for the peer's.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  SSL* ssl_;
};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* offered, unsigned int offered_length, void* arg) {
  bool http2_only = *static_cast<const bool*>(arg);
  // ALPN lists hold names with a length byte in front. sizeof also counts the literal's closing
  // zero, hence the minus one: 3 bytes for h2 and 9 for http/1.1.
  static const unsigned char kH2[] = "\x02h2";
  static const unsigned char kHttp11[] = "\x08http/1.1";
  const unsigned char* ours = http2_only ? kH2 : kHttp11;
  unsigned int ours_length = http2_only ? sizeof kH2 - 1 : sizeof kHttp11 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, ours, ours_length, offered, offered_length) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // An h2-only server fails the handshake of a client that cannot speak h2.
  return http2_only ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

[[noreturn]] void fail(const std::string& what) {
  // Takes the oldest queued error, usually the root cause, and then drops the rest. With an empty
  // queue the reason stays blank.
  unsigned long code = ERR_get_error();
  char reason[256] = "";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("fake S3 server: " + what + ": " + reason);
}

void addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
    fail(std::string("certificate extension ") + value);
  }
  X509_EXTENSION_free(extension);
}

// A certificate for key named common_name, signed by issuer_key (self-signed when issuer is
// null), valid from an hour ago for 30 days.
X509* makeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::string>& extra_dns_names) {
  // Serial numbers must differ between certificates of one issuer. The counter starts at the clock
  // time in seconds times 100, so runs started in different seconds begin at least 100 apart, and
  // being atomic it gives each call its own number.
  static std::atomic<long> serial{static_cast<long>(std::time(nullptr)) * 100};
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  // The key must be in place before the extensions below, because the "hash" key identifier is
  // computed from it.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells the extension code whose certificate is the issuer's. A self-signed
  // certificate is its own issuer.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    addExtension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is copied from this one; "keyid:always"
    // fails if the issuer has none.
    addExtension(cert, &context, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, &context, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, &context, NID_ext_key_usage, "serverAuth");
    // Clients check the host against these names rather than the CN. An extra name "a.test"
    // appends ",DNS:a.test".
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& dns_name : extra_dns_names) names += ",DNS:" + dns_name;
    addExtension(cert, &context, NID_subject_alt_name, names.c_str());
    addExtension(cert, &context, NID_subject_key_identifier, "hash");
    addExtension(cert, &context, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("signing a certificate");
  return cert;
}

// Writes the given parts in a fixed order: first, second, key. A null part is skipped, and the key
// is written without encryption.
void writePem(const std::string& path, X509* first, X509* second, EVP_PKEY* key) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  if (file == nullptr) fail("cannot write " + path);
  bool ok = (first == nullptr || PEM_write_bio_X509(file, first) == 1) &&
            (second == nullptr || PEM_write_bio_X509(file, second) == 1) &&
            (key == nullptr ||
             PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  BIO_free(file);
  if (!ok) fail("cannot write " + path);
}

}  // namespace

TlsContext::TlsContext(const ServerOptions& options)
    : context_(SSL_CTX_new(TLS_server_method())), http2_only_(options.http2_only) {
  if (context_ == nullptr) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context_, options.cert_pem_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, options.key_pem_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context_) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here before
    // fail does so.
    SSL_CTX_free(context_);
    fail("cannot load " + options.cert_pem_file + " and " + options.key_pem_file);
  }
  // The callback receives the address of the member, so this object has to stay where it is while
  // handshakes run; copying is deleted.
  SSL_CTX_set_alpn_select_cb(context_, selectProtocol, &http2_only_);
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

std::unique_ptr<Stream> TlsContext::accept(int fd) const {
  SSL* ssl = SSL_new(context_);
  BIO* bio = ssl != nullptr ? newSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  // The same BIO serves both directions, and the SSL object now owns it.
  SSL_set_bio(ssl, bio, bio);
  // The stream takes over the SSL object before the handshake, so that each early return below
  // frees it.
  auto stream = std::make_unique<TlsStream>(ssl);
  if (SSL_accept(ssl) != 1) return nullptr;
  if (http2_only_) {
    // A client that offers no ALPN at all never reaches the selection callback.
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    if (length == 0) return nullptr;
  }
  return stream;
}

TestCertificates makeTestCertificates(const std::string& dir) {
  return makeTestCertificates(dir, {});
}

TestCertificates makeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& extra_dns_names) {
  // The CA key signs both certificates and is never written to disk; only the server's key gets a
  // file.
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  if (ca_key == nullptr || server_key == nullptr) fail("key generation");
  X509* ca = makeCertificate(ca_key, "korvane-bench test CA", nullptr, ca_key, {});
  X509* server = makeCertificate(server_key, "localhost", ca, ca_key, extra_dns_names);

  TestCertificates files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  writePem(files.ca_pem_file, ca, nullptr, nullptr);
  // A chain file must start with the server's own certificate, followed by its issuer.
  writePem(files.cert_pem_file, server, ca, nullptr);
  writePem(files.key_pem_file, nullptr, nullptr, server_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return files;
}

}  // namespace fake
