#ifndef HTTP_QUOTE_H_
#define HTTP_QUOTE_H_

#include <string>
#include <string_view>

// text in double quotes with backslash escapes for quotes, backslashes and control bytes, the form
// in which error messages of this layer show a value ("%q").
std::string quoted(std::string_view text);

#endif  // HTTP_QUOTE_H_
