#ifndef HTTP_ASCII_H_
#define HTTP_ASCII_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// ASCII classes, case and trimming for protocol text (header names, schemes, host names, signed
// header names, XML values). Unlike <cctype> none of these reads the locale: a byte outside ASCII
// is never a letter, a digit or a space here.

// ' ' and '\t', the blanks around HTTP field values.
constexpr bool isAsciiBlank(char c) { return c == ' ' || c == '\t'; }
// The six ASCII white-space bytes: ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }

// RFC 7230 token bytes, the only ones a header name may hold: letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~. A table, since every header name of every request and answer runs
// through it.
inline constexpr std::array<bool, 256> kHttpTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isAsciiAlnum(static_cast<char>(c));
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();
constexpr bool isHttpTokenByte(char c) { return kHttpTokenBytes[static_cast<unsigned char>(c)]; }

// The first byte from p on that is an ASCII control (below 0x20, tab included) or DEL, or end
// when there is none: the ends of lines and the bytes that may not stand in a header value.
// Eight bytes at a time: every request head and answer head is scanned with it.
inline const char* findAsciiControl(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // A high bit for each byte below 0x20, and for each byte equal to 0x7f (the classic tests
    // for a byte below n and a zero byte, exact as to whether there is one).
    const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
    const uint64_t del = word ^ (kOnes * 0x7f);
    const uint64_t has_del = (del - kOnes) & ~del & kHighBits;
    if ((below_space | has_del) != 0) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return p;
  }
  return end;
}

// c with 'A'..'Z' made 'a'..'z' (asciiUpper: the other way); every other byte unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
inline void lowerAsciiInPlace(std::string* text) {
  for (char& c : *text) c = asciiLower(c);
}
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  lowerAsciiInPlace(&out);
  return out;
}

// Whether a and b are equal when ASCII letters are compared without case.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// text without leading and trailing bytes for which drop(c) holds.
template <typename Drop>
constexpr std::string_view trimAscii(std::string_view text, Drop drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}
// text without leading and trailing blanks (' ', '\t').
constexpr std::string_view trimAsciiBlanks(std::string_view text) {
  return trimAscii(text, isAsciiBlank);
}
// text without leading and trailing ASCII white space.
constexpr std::string_view trimAsciiSpace(std::string_view text) {
  return trimAscii(text, isAsciiSpace);
}

#endif  // HTTP_ASCII_H_
