/*
 * Checks the digest, HMAC and Base64 helpers against published test vectors, and long Base64
 * output against OpenSSL's decoder. Digests are compared as lowercase hex, so hexEncode is
 * exercised along with them. The cases sit in tables, and SCOPED_TRACE names the one that failed.
 * The tests share no state and can run in any order.
 */
#include "signing/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

// For last = 25 this gives the bytes 0x01 to 0x19, the key of the fourth HMAC-SHA1 vector.
std::string bytesFrom1To(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// key and data are std::string so that their lengths travel with the raw bytes.
struct MacCase {
  std::string key;
  std::string data;
  const char* hex;
};

TEST(Digest, HmacSha1MatchesRfc2202) {
  // The 80-byte keys exceed the 64-byte block of SHA-1, so HMAC hashes them first; shorter keys
  // are padded with zeros. The truncation vector is compared at its full 20 bytes.
  const MacCase cases[] = {
      {repeat('\x0b', 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat('\xaa', 20), repeat('\xdd', 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {bytesFrom1To(25), repeat('\xcd', 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat('\x0c', 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat('\xaa', 80),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hexEncode(hmacSHA1(c.key, c.data)), c.hex);
    // The prepared key, signing twice: its states are copied, never used up.
    const HmacSha1Key key(c.key);
    EXPECT_EQ(hexEncode(key.sign(c.data)), c.hex);
    EXPECT_EQ(hexEncode(key.sign(c.data)), c.hex);
  }
}

TEST(Digest, HmacSha256MatchesRfc4231) {
  // SHA-256 also has a 64-byte block, so the 131-byte key takes the path that hashes the key
  // first.
  const MacCase cases[] = {
      {repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hexEncode(hmacSHA256(c.key, c.data)), c.hex);
  }
}

TEST(Digest, Md5MatchesRfc1321) {
  struct Case {
    std::string data;
    const char* hex;
  };
  // The lengths matter too: with 62 bytes, the padding and the 8-byte length no longer fit in the
  // first 64-byte block, and the 80-byte input fills more than one block by itself.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hexEncode(md5(c.data.data(), c.data.size())), c.hex);
  }
  // A null pointer with size 0 must be accepted as empty input. This is the Content-MD5 value of
  // an empty body.
  EXPECT_EQ(base64Encode(md5(nullptr, 0)), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Digest, Sha256OfEmptyAndAbc) {
  EXPECT_EQ(hexEncode(sha256(nullptr, 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(sha256("abc", 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Base64MatchesRfc4648) {
  struct Case {
    const char* data;
    const char* base64;
  };
  // The inputs of 0 to 6 bytes cover each remainder modulo 3, and so no padding, two "=" and one
  // "=".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const size_t size = std::char_traits<char>::length(c.data);
    EXPECT_EQ(base64Encode(c.data, size), c.base64);
    // The longest case, "foobar", needs 8 characters. The returned count sets the string's length,
    // so no terminator is needed.
    char into[16];
    EXPECT_EQ(std::string(into, base64EncodeInto(c.data, size, into)), c.base64);
  }
  // These bytes split into the 6-bit values 62, 63, 63, 62, which pins the standard alphabet's "+"
  // and "/" rather than the URL-safe "-" and "_".
  EXPECT_EQ(base64Encode(std::array<unsigned char, 3>{0xfb, 0xff, 0xfe}), "+//+");
}

// Long inputs are encoded in pieces; padding must appear only at the very end.
TEST(Digest, Base64OfLongInputDecodesBack) {
  // 3072 is a multiple of 3 and its neighbours leave remainders 2 and 1, so each padding length
  // occurs around that size.
  for (const size_t size : {3071u, 3072u, 3073u, 10000u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // 131 is odd, so every run of 256 positions holds each byte value once.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    const std::string text = base64Encode(data.data(), data.size());
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    // find returns the first "=", so one placed too early fails here. For 3071 bytes the text has
    // 4096 characters and the "=" is at 4095; for 3073 it has 4100 and the first is at 4098.
    EXPECT_EQ(text.find('='), size % 3 == 0 ? std::string::npos : text.size() - (3 - size % 3));
    std::vector<unsigned char> decoded(text.size());
    const int n =
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes: 3071 input bytes come back as 3072.
    // The comparison below therefore takes just the first size bytes.
    ASSERT_EQ(n, static_cast<int>(text.size() / 4 * 3));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.data()), size), data);
  }
}

}  // namespace
