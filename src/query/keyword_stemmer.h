#ifndef TESSARK_QUERY_KEYWORD_STEMMER_H_
#define TESSARK_QUERY_KEYWORD_STEMMER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessark {

// Light English suffix stripping, applied so that a word and its inflections
// meet on one keyword term. The keyword file stores stemmed terms, so any
// change to these rules changes which stored terms a query can reach: a
// saved index would have to be rebuilt. Stateless; safe on any thread.
class KeywordStemmer {
 public:
  // The stem of a lowercased word of letters only; anything else (a digit,
  // an upper-case letter, a byte above 127, fewer than 3 bytes) comes back
  // unchanged. At most one of, in this order:
  //   -ies/-ied -> -y (5+ letters)    -sses -> -ss
  //   -xes/-zes/-ches/-shes -> drop -es (5+ letters)
  //   -s -> drop (4+ letters, not after s, u or i)
  //   -ing (5+ letters) / -ed (4+ letters, not -eed) -> drop, when a vowel
  //   (a e i o u y) remains; then a doubled final consonant other than l, s,
  //   z is undoubled
  // and finally a trailing -e is dropped from 3+ letters.
  static std::string stem(std::string_view word);

  // stem() in place on `n` bytes that the caller knows to be lowercase
  // letters, at least 3 of them; returns the stem's length (never longer).
  static std::size_t stemLetters(char* w, std::size_t n);
};

}  // namespace tessark

#endif  // TESSARK_QUERY_KEYWORD_STEMMER_H_
