/*
 * Reduces a lowercase English word to a stem by rewriting or cutting its ending in place. stem
 * works on a copy and hands it on only if it qualifies. stemLetters matches endings as integers,
 * takes at most one suffix branch, then tidies what is left.
 */
#include "query/keyword_stemmer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/ascii.h"

namespace tessark {

namespace {

bool isVowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

// Up to the last 4 bytes of a word as one integer, the last byte lowest, so
// that suffix tests are integer compares.
constexpr uint32_t suffix(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool ends(uint32_t last4, std::string_view s) {
  // Shifting a 32-bit value by 32 is undefined, so 4-byte suffixes get the full mask.
  const uint32_t mask = s.size() >= 4 ? 0xffffffffu : (1u << (8 * s.size())) - 1;
  return (last4 & mask) == suffix(s);
}

}  // namespace

std::size_t KeywordStemmer::stemLetters(char* w, std::size_t n) {
  uint32_t last4 = 0;
  if (n >= 4) {
    std::memcpy(&last4, w + n - 4, 4);
    last4 = __builtin_bswap32(last4);
  } else {
    for (std::size_t i = 0; i < n; ++i) last4 = (last4 << 8) | static_cast<unsigned char>(w[i]);
  }
  auto hasVowel = [w](std::size_t len) { return std::any_of(w, w + len, isVowel); };
  std::size_t m = n;
  bool verb = false;
  // flies becomes fly; ties is too short, falls to the -s rule and ends as ti, as tie does.
  if ((ends(last4, "ies") || ends(last4, "ied")) && n >= 5) {
    w[n - 3] = 'y';
    m = n - 2;
  } else if (ends(last4, "sses")) {
    m = n - 2;
  } else if (n >= 5 && (ends(last4, "xes") || ends(last4, "zes") || ends(last4, "ches") ||
                        ends(last4, "shes"))) {
    m = n - 2;
  } else if (ends(last4, "s")) {
    if (n >= 4 && !ends(last4, "ss") && !ends(last4, "us") && !ends(last4, "is")) m = n - 1;
  } else if (ends(last4, "ing")) {
    if (n >= 5 && hasVowel(n - 3)) {
      m = n - 3;
      verb = true;
    }
  } else if (ends(last4, "ed") && !ends(last4, "eed")) {
    if (n >= 4 && hasVowel(n - 2)) {
      m = n - 2;
      verb = true;
    }
  }
  // last4 still describes the original word, so w is read instead: running gives runn, then run.
  if (verb && m >= 2) {
    const char last = w[m - 1];
    if (last == w[m - 2] && !isVowel(last) && last != 'l' && last != 's' && last != 'z') --m;
  }
  // Applies after every branch, so making and make both end as mak.
  if (m >= 3 && w[m - 1] == 'e') --m;
  return m;
}

std::string KeywordStemmer::stem(std::string_view word) {
  std::string w(word);
  const bool letters = std::all_of(
      w.begin(), w.end(), [](char c) { return ascii::isLower(static_cast<unsigned char>(c)); });
  // all_of also accepts an empty word, which the size test keeps out.
  if (w.size() >= 3 && letters) w.resize(stemLetters(w.data(), w.size()));
  return w;
}

}  // namespace tessark
