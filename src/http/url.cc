/*
 * Turns URL text into its parts and writes the parts back as a request target, a host with port,
 * or escaped text. parseInto() refuses control characters, lets splitText() cut the text into
 * views, has parseAuthority() check and decode the authority, and keeps the path both as written
 * and decoded. The append functions build output from those fields, and their string-returning
 * twins wrap them. resolveReference() joins base and reference as text and parses the result
 * again, so a resolved URL meets the same checks as a given one.
 */
#include "http/url.h"

#include <array>

#include "http/ascii.h"
#include "http/quote.h"

namespace {

constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Bytes that the path escaping leaves as they are.
bool keptInEscapedPath(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return isUnreserved(c);
  }
}

// Bytes that a path written in the URL text may hold for that form to go on the request line. A
// table: every request's path runs through it.
constexpr std::array<bool, 256> kValidInWrittenPath = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    // A '%' passes here without a look at the digits behind it; appendEscapedPath() has
    // decodesTo() check the escapes.
    table[b] = isUnreserved(b) || isSubDelim(b) || b == ':' || b == '[' || b == ']' || b == '%' ||
               b == '/' || b == '@';
  }
  return table;
}();
bool validInWrittenPath(unsigned char c) { return kValidInWrittenPath[c]; }

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// c must stay unsigned: as a negative char, a byte from 0x80 up would index before the digit
// table. A space (0x20) becomes "%20".
void appendEscaped(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(kHexDigits[c >> 4]);
  out->push_back(kHexDigits[c & 15]);
}

// Decodes text into *out; on a bad escape returns false with *bad holding it ("%zz", "%4").
bool decode(std::string_view text, std::string* out, std::string_view* bad) {
  // text must not view *out, whose old contents go before text is read. After a failure *out holds
  // what was decoded before the bad escape.
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A digit past the end counts as -1, so a cut-off escape fails like a wrong digit. For "%2F",
    // 2 and 15 give 47, the slash.
    const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      *bad = text.substr(i, 3);
      return false;
    }
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Whether written percent-decodes to exactly decoded, without building the decoded text.
bool decodesTo(std::string_view written, std::string_view decoded) {
  // i walks the written bytes and j the decoded ones; an escape moves i by three and j by one.
  // "/a%20b" against "/a b" ends with i at 6 and j at 4.
  size_t j = 0;
  for (size_t i = 0; i < written.size(); ++i, ++j) {
    char c = written[i];
    if (c == '%') {
      const int high = i + 1 < written.size() ? hexValue(written[i + 1]) : -1;
      const int low = i + 2 < written.size() ? hexValue(written[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (j >= decoded.size() || decoded[j] != c) return false;
  }
  // A shorter j means that decoded has bytes left over which written does not produce.
  return j == decoded.size();
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (unsigned char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The pieces of a URL text, as written.
struct TextParts {
  // The views point into the text given to splitText(), which must outlive them.
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;
  bool has_authority = false;
  // Tells "/a?" from "/a": the query is empty in both, but the first keeps its "?" on the request
  // line.
  bool has_query = false;
};

// Splits text at "scheme://", the authority, "?" and "#" (the fragment is dropped: it never goes
// on the wire).
bool splitText(std::string_view text, TextParts* parts, std::string* error) {
  // The fragment goes first, so that a '/' or '?' inside it is not taken for a delimiter.
  text = text.substr(0, text.find('#'));
  const size_t stop = text.find_first_of(":/?");
  if (stop != std::string_view::npos && text.substr(stop, 3) == "://") {
    parts->scheme = text.substr(0, stop);
    if (parts->scheme.empty()) {
      setError(error, "missing protocol scheme");
      return false;
    }
    if (!validScheme(parts->scheme)) {
      setError(error, "invalid scheme " + quoted(parts->scheme));
      return false;
    }
    text.remove_prefix(stop + 3);
    // The authority may end at "?" without a path: "h:80?q" gives the authority "h:80", an empty
    // path and the query "q".
    const size_t end = text.find_first_of("/?");
    parts->has_authority = true;
    parts->authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  const size_t query = text.find('?');
  parts->path = text.substr(0, query);
  if (query != std::string_view::npos) {
    parts->has_query = true;
    parts->query = text.substr(query + 1);
  }
  return true;
}

// Checks the written form, before decoding. '@' may appear because the caller splits at the last
// one, and '%' because decode() checks the escapes.
bool validUserinfo(std::string_view userinfo) {
  for (unsigned char c : userinfo) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// '%' is missing on purpose of the check: host names are stored without decoding, so an escape in
// one is an error.
bool validHostByte(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c >= 0x80; }

// What may stand between the brackets: an IPv6 address (hex digits, colons, dots for an embedded
// IPv4 address), then optionally "%25" and a zone of unreserved characters. Anything else would
// not read back as the same host once written out again by appendHostPort().
bool validIpLiteral(std::string_view literal) {
  const size_t zone = literal.find("%25");
  const std::string_view address = literal.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  for (unsigned char c : address) {
    if (hexValue(c) < 0 && c != ':' && c != '.') return false;
  }
  if (zone == std::string_view::npos) return true;
  const std::string_view name = literal.substr(zone + 3);
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isUnreserved(c)) return false;
  }
  return true;
}

// port is the text after the colon, written the same with the colon, for the error. An empty port
// passes, so "host:" reads like "host".
bool parsePort(std::string_view port, std::string_view written, std::string* error) {
  unsigned long value = 0;
  // The length limit refuses long digit strings whatever value becomes, so one that wraps round
  // cannot slip under 65535.
  bool ok = port.size() <= 5;
  for (unsigned char c : port) {
    ok = ok && isDigit(c);
    value = value * 10 + (c - '0');
  }
  if (!ok || value > 65535) {
    setError(error, "invalid port " + quoted(written) + " after host");
    return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, Url* url, std::string* error) {
  // The last '@' ends the userinfo: "u:p@q@h" gives user "u", password "p@q" and host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // The reason names no part of the text: the userinfo may hold a password.
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    std::string_view bad;
    if (!validUserinfo(userinfo) || !decode(userinfo.substr(0, colon), &url->user, &bad) ||
        (colon != std::string_view::npos &&
         !decode(userinfo.substr(colon + 1), &url->password, &bad))) {
      setError(error, "invalid userinfo");
      return false;
    }
    url->has_user = true;
    // Set for "u:@h" too, where the password is present but empty.
    url->has_password = colon != std::string_view::npos;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;
  // Brackets must be handled before the search for a port, since the address has colons of its
  // own. In "[::1]:80" close is 4, which leaves "::1" as host and ":80" as port_part.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      setError(error, "missing ']' in host");
      return false;
    }
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      setError(error, "invalid port " + quoted(port_part) + " after host");
      return false;
    }
    if (!validIpLiteral(host)) {
      setError(error, "invalid IPv6 address " + quoted(host) + " in host");
      return false;
    }
    // An IPv6 zone is written "%25zone", the only escape left; the host keeps it decoded.
    std::string_view bad;
    decode(host, &url->host, &bad);
  } else {
    // Without brackets the first colon starts the port, so a bare "::1" has an empty host and
    // fails in parsePort().
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_part = authority.substr(colon);
    for (size_t i = 0; i < host.size(); ++i) {
      if (!validHostByte(static_cast<unsigned char>(host[i]))) {
        setError(error, "invalid character " + quoted(host.substr(i, 1)) + " in host name");
        return false;
      }
    }
    url->host.assign(host);
  }
  if (!port_part.empty()) {
    if (!parsePort(port_part.substr(1), port_part, error)) return false;
    url->port.assign(port_part.substr(1));
  }
  lowerAsciiInPlace(&url->host);
  return true;
}

// RFC 3986 section 5.2.4 on an escaped path.
std::string removeDotSegments(std::string_view input) {
  // Each round takes a dot segment or one whole segment with its leading slash off the input, so
  // that ".." can drop exactly the last one from output. "/a/b/../c" puts out "/a" and "/b", drops
  // "/b" and adds "/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const size_t last = output.rfind('/');
      // With nothing left to drop, ".." stays at the root: "/../a" gives "/a".
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts behind the segment's own slash; from 0 it would find that slash, and the
      // loop would never advance.
      const size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

}  // namespace

bool Url::parseInto(std::string_view text, Url* url, std::string* error) {
  // text must not view a string of *url, as these are overwritten before text is split.
  url->text.assign(text);
  // The steps below fill user, host and port only when the text has them, so a reused Url would
  // otherwise keep those of its former text.
  url->scheme.clear();
  url->user.clear();
  url->password.clear();
  url->has_user = false;
  url->has_password = false;
  url->host.clear();
  url->port.clear();
  url->path.clear();
  url->raw_path.clear();
  url->raw_query.clear();
  url->has_query = false;
  // The raw query goes onto the request line as it stands, where a line break would end the line
  // early.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      setError(error, "invalid control character in URL");
      return false;
    }
  }
  TextParts parts;
  if (!splitText(text, &parts, error)) return false;
  url->scheme.assign(parts.scheme);
  lowerAsciiInPlace(&url->scheme);
  if (parts.has_authority && !parseAuthority(parts.authority, url, error)) return false;
  url->raw_path.assign(parts.path);
  std::string_view bad;
  // Only the path is decoded here; a bad escape in the query is no error.
  if (!decode(parts.path, &url->path, &bad)) {
    setError(error, "invalid URL escape " + quoted(bad));
    return false;
  }
  url->has_query = parts.has_query;
  url->raw_query.assign(parts.query);
  return true;
}

std::optional<Url> Url::parse(std::string_view text, std::string* error) {
  Url url;
  if (!parseInto(text, &url, error)) return std::nullopt;
  return url;
}

bool Url::appendToPath(std::string_view plain) {
  // Every check comes before the first append, which is what leaves the URL unchanged on false.
  if (has_query || raw_path.empty() || text.size() < raw_path.size() ||
      text.compare(text.size() - raw_path.size(), raw_path.size(), raw_path) != 0) {
    return false;
  }
  for (unsigned char c : plain) {
    if (!isUnreserved(c)) return false;
  }
  // Unreserved bytes look the same written and decoded, so one text fits all three strings and
  // keeps them in step: "17" after "/b/o" makes each end in "/b/o17".
  text.append(plain);
  raw_path.append(plain);
  path.append(plain);
  return true;
}

void Url::appendEscapedPath(std::string* out) const {
  // Without branches per byte: every request's path comes through here, twice.
  unsigned valid = raw_path.empty() ? 0 : 1;
  unsigned escapes = 0;
  // valid falls to 0 at a byte outside the table and stays there; escapes becomes 1 at a '%'.
  for (const unsigned char c : raw_path) {
    valid &= static_cast<unsigned>(validInWrittenPath(c));
    escapes |= static_cast<unsigned>(c == '%');
  }
  // Without escapes the written form decodes to itself.
  if (valid != 0 && (escapes != 0 ? decodesTo(raw_path, path) : raw_path == path)) {
    out->append(raw_path);
    return;
  }
  // '*' is not among the bytes kept below and would become "%2A".
  if (path == "*") {
    out->append(path);
    return;
  }
  // Reached by a path written "/a b", which goes out as "/a%20b". The written form is preferred
  // above because this one cannot restore an escaped slash: "/a%2Fb" is decoded to "/a/b" and
  // would stay so.
  for (unsigned char c : path) {
    if (keptInEscapedPath(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      appendEscaped(c, out);
    }
  }
}

std::string Url::escapedPath() const {
  std::string out;
  appendEscapedPath(&out);
  return out;
}

void Url::appendRequestTarget(std::string* out) const {
  // *out may already hold other text, so an empty path shows only as no growth since start.
  const size_t start = out->size();
  appendEscapedPath(out);
  if (out->size() == start) out->push_back('/');
  if (has_query) {
    out->push_back('?');
    out->append(raw_query);
  }
}

std::string Url::requestTarget() const {
  std::string out;
  appendRequestTarget(&out);
  return out;
}

void Url::appendHostPort(std::string* out) const {
  // In a parsed host only an IPv6 literal has a colon. Its zone was decoded and is escaped again
  // here: "fe80::1%eth0" becomes "[fe80::1%25eth0]".
  if (host.find(':') != std::string::npos) {
    out->push_back('[');
    for (char c : host) {
      if (c == '%') {
        out->append("%25");
      } else {
        out->push_back(c);
      }
    }
    out->push_back(']');
  } else {
    out->append(host);
  }
  if (!port.empty()) {
    out->push_back(':');
    out->append(port);
  }
}

std::string Url::hostPort() const {
  std::string out;
  appendHostPort(&out);
  return out;
}

uint16_t Url::effectivePort() const {
  if (!port.empty()) {
    // A parsed port is at most five digits up to 65535; looked at per request (the pool key).
    unsigned value = 0;
    for (const char c : port) {
      if (!isDigit(static_cast<unsigned char>(c))) break;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return static_cast<uint16_t>(value);
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5") return 1080;
  // An unknown or empty scheme without a written port ends here.
  return 0;
}

bool resolveReference(const Url& base, std::string_view reference, Url* out, std::string* error) {
  // A colon marks a scheme only as the first delimiter: "mailto:x" takes the branch below, "a/b:c"
  // does not.
  const size_t colon = reference.find_first_of(":/?#");
  if (colon != std::string_view::npos && reference[colon] == ':' &&
      validScheme(reference.substr(0, colon)) && reference.substr(colon, 3) != "://") {
    // "scheme:rest" without "//": nothing to resolve, and no URL that this layer can send.
    return Url::parseInto(reference, out, error);
  }
  // The recursion goes one level deep, since the new reference begins with the scheme, or with ":"
  // when the base has none.
  if (reference.starts_with("//")) {
    // The network-path form takes the base's scheme and is then an absolute reference.
    return resolveReference(base, base.scheme + ":" + std::string(reference), out, error);
  }
  TextParts ref;
  if (!splitText(reference, &ref, error)) return false;
  std::string text;
  std::string_view query = ref.query;
  bool has_query = ref.has_query;
  if (ref.has_authority) {
    text.assign(ref.scheme);
    text += "://";
    text += ref.authority;
    text += removeDotSegments(ref.path);
  } else {
    TextParts own;
    // The authority is taken from the base's text, so userinfo, port and brackets carry over as
    // written.
    if (!splitText(base.text, &own, error)) return false;
    text = base.scheme + "://" + std::string(own.authority);
    const std::string base_path = base.escapedPath();
    // Against "/a?x=1", an empty reference keeps "/a?x=1", while "?y=2" gives "/a?y=2".
    if (ref.path.empty()) {
      text += base_path;
      if (!has_query) {
        has_query = base.has_query;
        query = base.raw_query;
      }
    } else if (ref.path[0] == '/') {
      text += removeDotSegments(ref.path);
    } else {
      // The reference replaces what follows the last slash: "c" against "/a/b" gives "/a/c". A
      // base without a path counts as "/".
      const size_t slash = base_path.rfind('/');
      std::string merged = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
      merged += ref.path;
      text += removeDotSegments(merged);
    }
  }
  if (has_query) {
    text += '?';
    text += query;
  }
  // out may be the base itself, because text is a separate string and base is no longer read.
  return Url::parseInto(text, out, error);
}

// A '+' stays a '+'; it is not read as a space.
bool percentDecode(std::string_view text, std::string* out) {
  std::string_view bad;
  return decode(text, out, &bad);
}

// The slash is escaped too: "a/b c" becomes "a%2Fb%20c".
std::string percentEncodeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(c, &out);
    }
  }
  return out;
}
