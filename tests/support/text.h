#ifndef SUPPORT_TEXT_H_
#define SUPPORT_TEXT_H_

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Small text helpers shared by the fake server's wire code and its bucket model.

namespace fake {

// ASCII case-insensitive comparison, as HTTP header names and tokens are compared.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Decodes %XX escapes; a malformed escape is kept as it stands. "+" stays "+".
std::string percentDecode(std::string_view text);
// Escapes every byte outside the unreserved set (and "/" unless keep_slash), as S3 does for
// encoding-type=url listings.
std::string percentEncode(std::string_view text, bool keep_slash);
// Escapes &, <, >, " and ' for XML text and attribute values.
std::string xmlEscape(std::string_view text);
std::string base64(const unsigned char* data, size_t size);
// The value of the header token list `value` contains `token` (comma-separated, any case).
bool hasToken(std::string_view value, std::string_view token);

// MD5 of a body that arrives in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view data);
  // Finishes the digest into its 16 bytes; update must not be called afterwards.
  std::string finish();

 private:
  EVP_MD_CTX* context_;
};

std::string md5Base64(std::string_view data);
std::string md5Hex(std::string_view data);

// An "x-amz-request-id" and "x-amz-id-2" pair, different for every call.
std::pair<std::string, std::string> newRequestIds();

// "Tue, 15 Nov 1994 08:12:31 GMT" and "1994-11-15T08:12:31.000Z".
std::string httpDate(std::chrono::system_clock::time_point time);
std::string isoDate(std::chrono::system_clock::time_point time);

}  // namespace fake

#endif  // SUPPORT_TEXT_H_
