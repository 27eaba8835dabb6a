#ifndef TESSARK_UTIL_ASCII_H_
#define TESSARK_UTIL_ASCII_H_

namespace tessark {
namespace ascii {

// Fixed "C" locale character classes. <cctype> follows the process locale,
// and a host that calls setlocale() must not change which tokens, keywords or
// entities a text yields. Bytes above 127 belong to no class.

constexpr bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(unsigned char c) { return isUpper(c) || isLower(c) || isDigit(c); }

constexpr bool isPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Space, tab, line feed and carriage return: the white space of every text
// format the library reads (vertical tab and form feed are not).
constexpr bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr char toLower(char c) {
  return isUpper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace ascii
}  // namespace tessark

#endif  // TESSARK_UTIL_ASCII_H_
