/*
 * Appends an escaped form of each byte to one growing string, so a value with line breaks still
 * shows on a single line.
 */
#include "http/quote.h"

#include <cstdio>

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up pass through unchanged instead of counting as below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
