#ifndef SIGNING_DIGEST_H_
#define SIGNING_DIGEST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Thin wrappers over libcrypto; each call owns its state, so all are safe from any thread.

using Sha1Digest = std::array<unsigned char, 20>;
using Sha256Digest = std::array<unsigned char, 32>;
using Md5Digest = std::array<unsigned char, 16>;

// HMAC-SHA1 (RFC 2104) of content under key.
Sha1Digest hmacSHA1(std::string_view key, std::string_view content);
// HMAC-SHA256 of content under key.
Sha256Digest hmacSHA256(std::string_view key, std::string_view content);
Md5Digest md5(const void* data, size_t size);
Sha256Digest sha256(const void* data, size_t size);

// Base64 with the standard alphabet and "=" padding (RFC 4648).
std::string base64Encode(const void* data, size_t size);
// Lower-case hexadecimal.
std::string hexEncode(const void* data, size_t size);

template <size_t N>
std::string base64Encode(const std::array<unsigned char, N>& digest) {
  return base64Encode(digest.data(), digest.size());
}
template <size_t N>
std::string hexEncode(const std::array<unsigned char, N>& digest) {
  return hexEncode(digest.data(), digest.size());
}

#endif  // SIGNING_DIGEST_H_
