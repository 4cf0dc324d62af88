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

// HMAC-SHA1 under one key whose two pad blocks are hashed once, here: each sign() then hashes
// only the content and the inner digest. sign() may run on many threads at once.
class HmacSha1Key {
 public:
  explicit HmacSha1Key(std::string_view key);
  ~HmacSha1Key();
  HmacSha1Key(const HmacSha1Key&) = delete;
  HmacSha1Key& operator=(const HmacSha1Key&) = delete;

  Sha1Digest sign(std::string_view content) const;

  // Room for libcrypto's SHA-1 state (its SHA_CTX, checked where it is used).
  static constexpr size_t kStateSize = 96;

 private:
  alignas(8) unsigned char inner_[kStateSize];  // SHA-1 state after the key ^ ipad block
  alignas(8) unsigned char outer_[kStateSize];  // after the key ^ opad block
};
// HMAC-SHA256 of content under key.
Sha256Digest hmacSHA256(std::string_view key, std::string_view content);
Md5Digest md5(const void* data, size_t size);
Sha256Digest sha256(const void* data, size_t size);

// Base64 with the standard alphabet and "=" padding (RFC 4648).
std::string base64Encode(const void* data, size_t size);
// The same into out, which holds at least 4 * ceil(size / 3) + 1 bytes (a NUL ends it); returns
// the length without the NUL. For short inputs, without a string.
size_t base64EncodeInto(const void* data, size_t size, char* out);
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
