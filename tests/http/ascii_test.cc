#include "http/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

// Every byte outside ASCII stays what it is, whatever locale the process runs under (a Latin-1
// locale would make <cctype> call 0xC4 a letter and lower it to 0xE4).
TEST(Ascii, ClassesAndCaseIgnoreTheLocale) {
  std::setlocale(LC_ALL, "");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    const bool digit = b >= '0' && b <= '9';
    EXPECT_EQ(isAsciiAlpha(c), upper || lower);
    EXPECT_EQ(isAsciiAlnum(c), upper || lower || digit);
    EXPECT_EQ(isAsciiSpace(c), b == ' ' || (b >= 9 && b <= 13));
    EXPECT_EQ(asciiLower(c), upper ? static_cast<char>(b + 32) : c);
  }
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(asciiLower("X-Amz-\xC4\xD6"), "x-amz-\xC4\xD6");
  EXPECT_TRUE(equalsIgnoringAsciiCase("TrUe", "true"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xC4", "\xE4"));
  EXPECT_EQ(trimAsciiSpace("\r\n\t true \v\f"), "true");
  EXPECT_EQ(trimAsciiBlanks("\t 5 \n"), "5 \n");
}

}  // namespace
