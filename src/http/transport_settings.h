#ifndef HTTP_TRANSPORT_SETTINGS_H_
#define HTTP_TRANSPORT_SETTINGS_H_

#include <string>

// Where TLS server certificates are checked against: SSL_CERT_FILE and SSL_CERT_DIR when set,
// else libcurl's built-in system bundle and directory.
struct TrustedRoots {
  std::string ca_file;  // CURLOPT_CAINFO; empty: the system bundle
  std::string ca_dir;   // CURLOPT_CAPATH, a ":"-separated list; empty: the system directory
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR through lookup (getenv, or a table in tests), which
// returns nullptr for a variable that is not set.
TrustedRoots readTrustedRoots(const char* (*lookup)(const char* name));

// Test-only knobs of HTTPTransport, each taking effect at the next request of every thread.
// Production code never calls them.

// Replaces the roots read from the environment at the first request.
void setTrustedRootsForTesting(const TrustedRoots& roots);
// Seconds after which an idle connection is closed instead of reused (60 in production).
void setIdleConnectionLifetimeForTesting(long seconds);
// How long a TLS handshake may take after the TCP connect (10 s in production).
void setTlsHandshakeLimitForTesting(long milliseconds);
// How many threads may hold a pooled connection at once, and how many idle handles are kept
// for the next threads (4096 in production).
void setPooledConnectionLimitForTesting(int limit);
// Threads that hold a pooled connection now.
int pooledConnectionHolders();

#endif  // HTTP_TRANSPORT_SETTINGS_H_
