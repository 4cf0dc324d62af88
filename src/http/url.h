#ifndef HTTP_URL_H_
#define HTTP_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A URL as the HTTP layer reads it: "scheme://[user[:password]@]host[:port][/path][?query]".
// Parsing is lenient in the way the request path needs: a text without "://" parses with an empty
// scheme (sending it then fails with the unsupported-scheme error), and a path keeps both its
// decoded form and the form in which the text wrote it.
struct Url {
  std::string text;      // the URL exactly as given
  std::string scheme;    // lower-cased: "http", "https", "socks5", ... or empty
  std::string user;      // decoded user name, if any
  std::string password;  // decoded password, if any
  bool has_user = false;
  bool has_password = false;
  std::string host;       // without brackets for IPv6 literals, lower-cased
  std::string port;       // as written, empty when absent
  std::string path;       // percent-decoded path
  std::string raw_path;   // the path as written in the text
  std::string raw_query;  // after "?", without the "?"
  bool has_query = false;

  // Parses text; returns nullopt and fills *error with the reason when it is no URL at all (for
  // example an invalid percent escape in the path or a bad port).
  static std::optional<Url> parse(std::string_view text, std::string* error = nullptr);
  // The same into an existing Url, whose strings keep their storage; false with *error (when
  // given) on a text that is no URL, *url then holding no usable value.
  static bool parseInto(std::string_view text, Url* url, std::string* error);

  // Appends plain (letters, digits and - . _ ~ only) to the path, as if it had been written at
  // the end of the text: the cheap way to the URLs of a run's objects, which differ only in the
  // end of their last segment. False, with nothing changed, for other bytes, for a URL with a
  // query or without a path, or one whose text does not end with its path.
  bool appendToPath(std::string_view plain);

  // The path as it goes on the request line: the form written in the text when that is a valid
  // encoding of the path, "*" unchanged, otherwise the path escaped so that every byte outside
  // the letters, digits and - . _ ~ $ & + , / : ; = @ becomes %XX (upper-case hex).
  std::string escapedPath() const;
  // escapedPath(), then "?" and the raw query when there is one; "/" when the path is empty.
  std::string requestTarget() const;
  // The same two, appended to *out.
  void appendEscapedPath(std::string* out) const;
  void appendRequestTarget(std::string* out) const;
  // "host" or "host:port" when a port is written; IPv6 literals in brackets.
  std::string hostPort() const;
  void appendHostPort(std::string* out) const;
  // The port number, from the text or the scheme's default (80, 443, 1080 for socks5).
  uint16_t effectivePort() const;
};

// Resolves reference (a "Location" value) against base as RFC 3986 section 5.2 does, dot
// segments removed; false with *error when the result is no URL.
bool resolveReference(const Url& base, std::string_view reference, Url* out, std::string* error);

// Percent-decodes text; returns false on an invalid escape.
bool percentDecode(std::string_view text, std::string* out);
// Escapes every byte of text that is not an unreserved character (letters, digits, - . _ ~) as
// %XX with upper-case hex digits. Used for query values and path segments.
std::string percentEncodeStrict(std::string_view text);

#endif  // HTTP_URL_H_
