#ifndef HTTP_TRANSPORT_SETTINGS_H_
#define HTTP_TRANSPORT_SETTINGS_H_

#include <string>

// Where TLS server certificates are checked against: SSL_CERT_FILE and SSL_CERT_DIR when set,
// else OpenSSL's default bundle and directory of the system.
struct TrustedRoots {
  std::string ca_file;  // a PEM bundle; empty: the system's
  std::string ca_dir;   // a ":"-separated list of hashed directories; empty: the system's
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR through lookup (getenv, or a table in tests), which
// returns nullptr for a variable that is not set.
TrustedRoots readTrustedRoots(const char* (*lookup)(const char* name));

// The roots of this process: read from the environment at the first call, or as a test set them.
TrustedRoots currentTrustedRoots();

// Test-only knobs of HTTPTransport, each taking effect at the next request of every thread.
// Production code never calls them.

// Replaces the roots read from the environment at the first request.
void setTrustedRootsForTesting(const TrustedRoots& roots);
// Milliseconds after which an idle connection is closed instead of reused (60 s in production).
void setIdleConnectionLifetimeForTesting(long milliseconds);
// How long a TLS handshake may take after the TCP connect (10 s in production).
void setTlsHandshakeLimitForTesting(long milliseconds);
// How many connections per pool key may be kept (4096 in production).
void setPooledConnectionLimitForTesting(int limit);

#endif  // HTTP_TRANSPORT_SETTINGS_H_
