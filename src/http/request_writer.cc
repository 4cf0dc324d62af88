// The request head, written by hand into a connection's buffer.
#include "http/request_writer.h"

#include <charconv>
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

// Control bytes other than tab would end the line or confuse the peer's parser.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void appendDecimal(uint64_t value, std::string* out) {
  char digits[20];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, end.ptr);
}

void appendHeader(std::string_view name, std::string_view value, std::string* out) {
  out->append(name).push_back(':');
  if (!value.empty()) out->append(" ").append(value);
  out->append("\r\n");
}

}  // namespace

bool writeRequestHead(const Request& request, const HeadForm& form, std::string* head,
                      std::string* error) {
  const HeaderSet& headers = request.headers;
  for (const auto& [name, values] : headers) {
    if (!validHeaderName(name)) {
      *error = "invalid header field name " + quoted(name);
      return false;
    }
    for (const std::string& value : values) {
      if (!validHeaderValue(value)) {
        *error = "invalid header field value for " + quoted(name);
        return false;
      }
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
  if (!headers.hasCanonical("User-Agent")) appendHeader("User-Agent", kDefaultUserAgent, &out);
  for (const auto& [name, values] : headers) {
    // The Host line comes from the URL, and Content-Length from the body.
    if (name == "Host" || name == "Content-Length") continue;
    for (const std::string& value : values) appendHeader(name, value, &out);
  }
  if (request.has_body) {
    out.append("Content-Length: ");
    appendDecimal(request.body_size, &out);
    out.append("\r\n");
  }
  if (form.ask_gzip) out.append("Accept-Encoding: gzip\r\n");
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
  out.reserve((plain.size() + 2) / 3 * 4);
  for (size_t i = 0; i < plain.size(); i += 3) {
    const size_t left = plain.size() - i;
    uint32_t v = static_cast<unsigned char>(plain[i]) << 16;
    if (left > 1) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (left > 2) v |= static_cast<unsigned char>(plain[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}
