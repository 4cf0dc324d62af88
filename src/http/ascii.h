#ifndef HTTP_ASCII_H_
#define HTTP_ASCII_H_

#include <string>
#include <string_view>

// Case and white space of protocol text (header names, schemes, host names, signed header names,
// XML values) by ASCII alone: never <cctype>, whose idea of a letter or a space follows the C
// locale that a host program may have set.

inline constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline constexpr bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Space and horizontal tab: the blanks around HTTP field values.
inline constexpr bool isAsciiBlank(char c) { return c == ' ' || c == '\t'; }

// The six white-space bytes: space, \t, \n, \v, \f, \r.
inline constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// text without leading and trailing bytes for which drop(c) holds.
template <typename Drop>
std::string_view trimAscii(std::string_view text, Drop drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// text without leading and trailing blanks (space, tab).
inline std::string_view trimAsciiBlanks(std::string_view text) {
  return trimAscii(text, isAsciiBlank);
}

// Lower-cases every ASCII letter of *text in place.
inline void lowerAsciiInPlace(std::string* text) {
  for (char& c : *text) c = asciiLower(c);
}

// A lower-cased copy of text.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  lowerAsciiInPlace(&out);
  return out;
}

// Whether a and b are equal when ASCII letters are compared without case.
inline bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

#endif  // HTTP_ASCII_H_
