// The request head, written by hand into a connection's buffer.
#include "http/request_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/ascii.h"
#include "http/client.h"
#include "http/quote.h"

namespace {

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!isHttpTokenByte(c)) return false;
  }
  return true;
}

// Control bytes other than tab, and DEL, would end the line or confuse the peer's parser.
bool validHeaderValue(std::string_view value) {
  const char* const end = value.data() + value.size();
  // A tab is allowed, so the search resumes one byte past it; reaching end means no other control
  // byte was found.
  for (const char* p = findAsciiControl(value.data(), end); p != end;
       p = findAsciiControl(p + 1, end)) {
    if (*p != '\t') return false;
  }
  return true;
}

void appendDecimal(uint64_t value, std::string* out) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615, so the conversion always fits.
  char digits[20];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, end.ptr);
}

void appendHeader(std::string_view name, std::string_view value, std::string* out) {
  out->append(name).push_back(':');
  if (!value.empty()) out->append(" ").append(value);
  out->append("\r\n");
}

// The caller's header lines, sized before they are written: "Name: value\r\n", or "Name:\r\n"
// for an empty value.
size_t fieldSize(std::string_view name, std::string_view value) {
  return name.size() + 1 + (value.empty() ? 0 : 1 + value.size()) + 2;
}

// Checks no bounds: the caller must have made room for all of bytes.
char* putBytes(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Returns the position after the line, where the next field starts.
char* putField(char* out, std::string_view name, std::string_view value) {
  out = putBytes(out, name);
  *out++ = ':';
  if (!value.empty()) {
    *out++ = ' ';
    out = putBytes(out, value);
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// The Host line comes from the URL, and Content-Length from the body.
bool writtenFromHeaders(std::string_view name) {
  return name != "Host" && name != "Content-Length";
}

}  // namespace

bool writeRequestHead(const Request& request, const HeadForm& form, std::string* head,
                      std::string* error) {
  const HeaderSet& headers = request.headers;
  size_t fields_size = 0;
  bool has_user_agent = false;
  // This first pass validates and sizes every field before *head is touched, so a rejected header
  // leaves the old contents of *head in place.
  for (const auto& [name, values] : headers) {
    if (!validHeaderName(name)) {
      *error = "invalid header field name " + quoted(name);
      return false;
    }
    // Host and Content-Length are still validated, but add nothing to the size because they are
    // skipped when writing.
    const bool written = writtenFromHeaders(name);
    // The name alone counts, so a caller's User-Agent with an empty value also suppresses the
    // default.
    has_user_agent = has_user_agent || name == "User-Agent";
    for (const std::string& value : values) {
      if (!validHeaderValue(value)) {
        *error = "invalid header field value for " + quoted(name);
        return false;
      }
      if (written) fields_size += fieldSize(name, value);
    }
  }
  std::string& out = *head;
  out.clear();
  out.append(request.method).push_back(' ');
  if (form.absolute) {
    out.append(request.url.scheme).append("://");
    request.url.appendHostPort(&out);
  }
  request.url.appendRequestTarget(&out);
  out.append(" HTTP/1.1\r\nHost: ");
  request.url.appendHostPort(&out);
  out.append("\r\n");
  if (!has_user_agent) appendHeader("User-Agent", kDefaultUserAgent, &out);
  // The caller's lines in one piece, copied into room made once.
  const size_t fields_at = out.size();
  // Resizing may move the buffer, so the write pointer is taken only afterwards.
  out.resize(fields_at + fields_size);
  char* field = out.data() + fields_at;
  for (const auto& [name, values] : headers) {
    // The same names must be skipped here as in the sizing pass, or the copy would overrun the
    // room or leave zero bytes in the head.
    if (!writtenFromHeaders(name)) continue;
    for (const std::string& value : values) field = putField(field, name, value);
  }
  // A body of size 0 still gets "Content-Length: 0"; has_body decides, not the size.
  if (request.has_body) {
    out.append("Content-Length: ");
    appendDecimal(request.body_size, &out);
    out.append("\r\n");
  }
  if (form.ask_gzip) out.append("Accept-Encoding: gzip\r\n");
  // Without the absolute form the credentials are left out, even if form carries them.
  if (form.absolute && !form.proxy_credentials.empty()) {
    out.append("Proxy-Authorization: Basic ").append(form.proxy_credentials).append("\r\n");
  }
  out.append("\r\n");
  return true;
}

std::string basicCredentials(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = user + ":" + password;
  std::string out;
  // Four characters for each started group of three bytes: 7 bytes give (7 + 2) / 3 * 4 = 12.
  out.reserve((plain.size() + 2) / 3 * 4);
  for (size_t i = 0; i < plain.size(); i += 3) {
    const size_t left = plain.size() - i;
    // Packs up to three bytes into 24 bits, then cuts them into 6-bit indexes. "a:b" yields 24,
    // 19, 41, 34, which is "YTpi". The unsigned casts keep bytes from 0x80 up from spreading sign
    // bits over their neighbours.
    uint32_t v = static_cast<unsigned char>(plain[i]) << 16;
    if (left > 1) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (left > 2) v |= static_cast<unsigned char>(plain[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // Missing bytes become padding: the single byte ":" encodes as "Og==".
    out.push_back(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}
