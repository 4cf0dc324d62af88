/*
 * Converts text and bytes into the forms that HTTP, XML and S3-style answers need: case-blind
 * comparison, percent and XML escaping, base64 and hex, MD5 digests, request ids and dates. The
 * functions stand alone except where they build on each other: the one-shot digest functions run
 * an Md5 object from construction through update to finish, and the request ids are made from
 * those digests. The only state shared between calls is the id counter, which is atomic.
 */
#include "support/text.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace fake {

namespace {

// Changes A to Z only and ignores the locale, so bytes of 0x80 and above compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: a plain char may be negative from 0x80 up, and the shift would
  // then index outside the digit table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::tm utcTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so threads formatting dates at once do not share a
  // buffer.
  gmtime_r(&seconds, &utc);
  return utc;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after the percent sign. "%2F" gives 2 * 16 + 15 = 47, a
    // slash. When the digits are bad only the "%" is copied and scanning goes on with the next
    // character, so "%%41" becomes "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percentEncode(std::string_view text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters: a UTF-8 letter stored as C3 A9 becomes "%C3%A9", and a space
  // becomes "%20".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string base64(const unsigned char* data, size_t size) {
  // Every started group of 3 bytes takes 4 characters, so a 16-byte digest needs 4 * (18 / 3) =
  // 24. EVP_EncodeBlock also writes a zero byte behind them, which falls on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Compares whole list items, so "gzip, Chunked" holds the token "chunked" but "xchunked" does
    // not. Without a comma, substr takes all that is left.
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Md5::Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }

Md5::~Md5() { EVP_MD_CTX_free(context_); }

void Md5::update(std::string_view data) { EVP_DigestUpdate(context_, data.data(), data.size()); }

std::string Md5::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  // The digest is raw bytes and may contain zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string md5Base64(std::string_view data) {
  Md5 md5;
  md5.update(data);
  std::string digest = md5.finish();
  return base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

std::string md5Hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return hex(md5.finish());
}

std::pair<std::string, std::string> newRequestIds() {
  // fetch_add hands each caller its own number, also across threads. The first id is
  // "FAKE0000000000000001"; the second value joins two 24-character digests into 48 characters.
  static std::atomic<uint64_t> next{1};
  uint64_t n = next.fetch_add(1);
  char id[32];
  std::snprintf(id, sizeof id, "FAKE%016llX", static_cast<unsigned long long>(n));
  std::string host_id = md5Base64(id) + md5Base64(std::to_string(n));
  return {id, host_id};
}

std::string httpDate(std::chrono::system_clock::time_point time) {
  std::tm utc = utcTime(time);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc));
}

std::string isoDate(std::chrono::system_clock::time_point time) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm utc = utcTime(time);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues where strftime stopped, over its terminator: 250 milliseconds append ".250Z".
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis.count()));
  return text;
}

}  // namespace fake
