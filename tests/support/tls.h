#ifndef SUPPORT_TLS_H_
#define SUPPORT_TLS_H_

#include <memory>

#include "support/fake_s3_server.h"
#include "support/wire.h"

typedef struct ssl_ctx_st SSL_CTX;

// The TLS side of the fake server, on OpenSSL.

namespace fake {

class TlsContext {
 public:
  // Loads the certificate chain and key of options; throws std::runtime_error when they do not
  // load. With options.http2_only, ALPN offers "h2" alone and clients without it are refused.
  explicit TlsContext(const ServerOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Runs the server handshake on the connected socket fd (still owned by the caller); nullptr
  // when the handshake fails or the client is refused.
  std::unique_ptr<Stream> accept(int fd) const;

 private:
  SSL_CTX* context_;
  bool http2_only_;
};

}  // namespace fake

#endif  // SUPPORT_TLS_H_
