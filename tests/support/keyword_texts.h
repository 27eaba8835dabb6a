#ifndef TESSARK_TESTS_SUPPORT_KEYWORD_TEXTS_H_
#define TESSARK_TESTS_SUPPORT_KEYWORD_TEXTS_H_

#include <cstdint>
#include <string>

namespace tessark::testing {

// Text i of a set that packs long posting lists: a word in every text, a
// rare word far apart (gaps of several varint bytes), a word repeated up to
// 199 times (frequencies of two varint bytes) and a thousand others.
inline std::string longListText(uint32_t i) {
  std::string text = "common";
  if (i % 7919 == 0) text += " seldom";
  const uint32_t repeats = i % 500 == 0 ? 150 + i % 50 : i % 3;
  for (uint32_t r = 0; r < repeats; ++r) text += " q";
  text += " w" + std::to_string(i % 1000);
  return text;
}

}  // namespace tessark::testing

#endif  // TESSARK_TESTS_SUPPORT_KEYWORD_TEXTS_H_
