#include "signing/digest.h"

// The prepared HMAC-SHA1 key copies SHA-1 states by value: libcrypto's own SHA1_* functions,
// which OpenSSL 3 marks deprecated in favour of EVP, whose context copy allocates and frees a
// state and takes two reference counts per digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace {

// OpenSSL wants a non-null pointer even for empty input.
const unsigned char* bytes(const void* data) {
  static const unsigned char kNothing = 0;
  return data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing;
}

enum class Algorithm { kSha1, kSha256, kMd5 };

// Fetched once: OpenSSL 3 looks up an algorithm under a process-wide lock whenever it is named
// implicitly (EVP_sha1(), HMAC()), which serialised the workers' signing (13 us per HMAC with 15
// threads against 0.8 us this way).
const EVP_MD* algorithm(Algorithm which) {
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  switch (which) {
    case Algorithm::kSha1:
      return sha1 != nullptr ? sha1 : EVP_sha1();
    case Algorithm::kSha256:
      return sha256 != nullptr ? sha256 : EVP_sha256();
    case Algorithm::kMd5:
      return md5 != nullptr ? md5 : EVP_md5();
  }
  return nullptr;
}

// One context per thread, initialised afresh for every digest: creating and freeing one per call
// contends on the allocator and on reference counts shared by all threads.
EVP_MD_CTX* threadContext() {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
  return context.get();
}

void digestInto(Algorithm which, const void* first, size_t first_size, const void* second,
                size_t second_size, unsigned char* out) {
  EVP_MD_CTX* context = threadContext();
  unsigned int length = 0;
  EVP_DigestInit_ex2(context, algorithm(which), nullptr);
  EVP_DigestUpdate(context, bytes(first), first_size);
  EVP_DigestUpdate(context, bytes(second), second_size);
  EVP_DigestFinal_ex(context, out, &length);
}

template <size_t N>
std::array<unsigned char, N> digest(Algorithm which, const void* data, size_t size) {
  std::array<unsigned char, N> out{};
  digestInto(which, data, size, nullptr, 0, out.data());
  return out;
}

// The key padded to the block size, or hashed first when longer than a block.
void paddedKey(Algorithm which, std::string_view key, unsigned char (&pad)[64]) {
  std::memset(pad, 0, sizeof pad);
  if (key.size() > sizeof pad) {
    digestInto(which, key.data(), key.size(), nullptr, 0, pad);
  } else {
    std::memcpy(pad, bytes(key.data()), key.size());
  }
}

// RFC 2104: H((K ^ opad) || H((K ^ ipad) || content)), with K padded to the block size, or
// hashed first when longer than a block.
template <size_t N>
std::array<unsigned char, N> hmac(Algorithm which, std::string_view key, std::string_view content) {
  constexpr size_t kBlockSize = 64;  // of SHA-1 and SHA-256 alike
  static_assert(N <= kBlockSize);
  unsigned char pad[kBlockSize];
  paddedKey(which, key, pad);
  for (unsigned char& c : pad) c ^= 0x36;
  std::array<unsigned char, N> inner{};
  digestInto(which, pad, sizeof(pad), content.data(), content.size(), inner.data());
  for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
  std::array<unsigned char, N> out{};
  digestInto(which, pad, sizeof(pad), inner.data(), inner.size(), out.data());
  OPENSSL_cleanse(pad, sizeof(pad));
  return out;
}

}  // namespace

Sha1Digest hmacSHA1(std::string_view key, std::string_view content) {
  return hmac<20>(Algorithm::kSha1, key, content);
}

static_assert(sizeof(SHA_CTX) <= HmacSha1Key::kStateSize && alignof(SHA_CTX) <= 8);

namespace {

SHA_CTX* shaState(unsigned char* storage) { return reinterpret_cast<SHA_CTX*>(storage); }
const SHA_CTX* shaState(const unsigned char* storage) {
  return reinterpret_cast<const SHA_CTX*>(storage);
}

}  // namespace

HmacSha1Key::HmacSha1Key(std::string_view key) {
  unsigned char pad[64];
  paddedKey(Algorithm::kSha1, key, pad);
  for (unsigned char& c : pad) c ^= 0x36;
  SHA1_Init(shaState(inner_));
  SHA1_Update(shaState(inner_), pad, sizeof pad);
  for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
  SHA1_Init(shaState(outer_));
  SHA1_Update(shaState(outer_), pad, sizeof pad);
  OPENSSL_cleanse(pad, sizeof pad);
}

HmacSha1Key::~HmacSha1Key() {
  OPENSSL_cleanse(inner_, sizeof inner_);
  OPENSSL_cleanse(outer_, sizeof outer_);
}

// A copy of a prepared state costs less than hashing the pad block again.
Sha1Digest HmacSha1Key::sign(std::string_view content) const {
  SHA_CTX context = *shaState(inner_);
  Sha1Digest inner{};
  SHA1_Update(&context, bytes(content.data()), content.size());
  SHA1_Final(inner.data(), &context);
  context = *shaState(outer_);
  Sha1Digest out{};
  SHA1_Update(&context, inner.data(), inner.size());
  SHA1_Final(out.data(), &context);
  return out;
}

Sha256Digest hmacSHA256(std::string_view key, std::string_view content) {
  return hmac<32>(Algorithm::kSha256, key, content);
}

Md5Digest md5(const void* data, size_t size) { return digest<16>(Algorithm::kMd5, data, size); }

Sha256Digest sha256(const void* data, size_t size) {
  return digest<32>(Algorithm::kSha256, data, size);
}

std::string base64Encode(const void* data, size_t size) {
  std::string out((size + 2) / 3 * 4 + 1, '\0');
  out.resize(base64EncodeInto(data, size, out.data()));
  return out;
}

// EVP_EncodeBlock takes an int length and writes a terminating NUL; pieces of whole groups of
// three bytes keep the padding at the very end.
size_t base64EncodeInto(const void* data, size_t size, char* out) {
  size_t written = 0;
  const unsigned char* in = bytes(data);
  constexpr size_t kChunk = size_t{3} * 1024;
  do {
    const size_t n = size < kChunk ? size : kChunk;
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + written), in, static_cast<int>(n)));
    in += n;
    size -= n;
  } while (size > 0);
  return written;
}

std::string hexEncode(const void* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* in = bytes(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 0xf];
  }
  return out;
}
