#ifndef TESSARK_QUERY_KEYWORD_TOKENIZER_H_
#define TESSARK_QUERY_KEYWORD_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tessark {

// Turns text into the keyword index's terms: maximal runs of ASCII letters
// and digits, lowercased (every other byte, including all bytes above 127,
// separates); the query stopwords and question words dropped; then words of
// letters only stemmed (KeywordStemmer). The keyword file stores these terms,
// so the rules may not change without a rebuild of every saved index.
//
// Owns the scratch space a text is folded into, grown to the largest text
// seen and reused, so that a tokeniser kept between texts allocates nothing
// per text or word. One tokeniser serves one thread at a time; the results of
// findWords() and forEachTerm() point into it.
class KeywordTokenizer {
 public:
  // The words of one text, word i being folded[starts[i]] up to
  // folded[ends[i]], folded to lower case. The bytes are writable (a caller
  // may stem them in place) and valid until the tokeniser is used again.
  struct Words {
    char* folded;  // the text folded, with 16 bytes of slack after it
    const uint32_t* starts;
    const uint32_t* ends;
    std::size_t count;
  };

  // Folds the text into the scratch space and finds its words. Throws
  // std::length_error for a text of 2 GiB or more.
  Words findWords(std::string_view text);

  // Calls fn(bytes, length, head) on each term of the text, in text order,
  // head being its first 8 bytes zero padded. The bytes are valid only
  // during the call, with at least 16 readable bytes after the term.
  template <typename Fn>
  void forEachTerm(std::string_view text, Fn&& fn) {
    const Words words = findWords(text);
    for (std::size_t i = 0; i < words.count; ++i) {
      char* const w = words.folded + words.starts[i];
      std::size_t n = words.ends[i] - words.starts[i];
      uint64_t head = headOf(w, n);
      if (wordToTerm(w, n, head)) fn(static_cast<const char*>(w), n, head);
    }
  }

  // The terms of a text, in text order with repetitions.
  static std::vector<std::string> terms(std::string_view text);

  // Turns one word from findWords() into its term: false for a dropped word,
  // else the word is stemmed in place and `n` and `head` describe the term.
  static bool wordToTerm(char* w, std::size_t& n, uint64_t& head);

  // The first 8 bytes of a word, zero padded; the word must be followed by
  // at least 8 readable bytes, as findWords() leaves every word.
  static uint64_t headOf(const char* w, std::size_t length) {
    uint64_t head;
    std::memcpy(&head, w, sizeof head);
    // The mask of the low min(length, 8) bytes, made without a branch.
    const uint64_t partial = (uint64_t{1} << (8 * (length & 7))) - 1;
    return head & (partial | (uint64_t{0} - uint64_t{length >= sizeof head}));
  }

 private:
  std::string folded_;
  std::vector<uint64_t> bits_;    // a bit per byte of the text: a letter or digit
  std::vector<uint32_t> bounds_;  // where words start and end
};

}  // namespace tessark

#endif  // TESSARK_QUERY_KEYWORD_TOKENIZER_H_
