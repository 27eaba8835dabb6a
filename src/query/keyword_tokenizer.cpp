#include "query/keyword_tokenizer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "query/keyword_stemmer.h"
#include "query/stopwords.h"

namespace tessark {

namespace {

// The dropped words, each packed into one integer (they are at most 8 bytes;
// the zero padding keeps lengths apart because word bytes are never zero), in
// a small open-addressing table: the check runs on every word of every text.
class DroppedWords {
 public:
  DroppedWords() {
    auto add = [this](std::string_view word) {
      max_length_ = std::max(max_length_, word.size());
      const uint64_t key = pack(word.data(), word.size());
      std::size_t i = slot(key);
      while (keys_[i] != 0) i = (i + 1) % keys_.size();
      keys_[i] = key;
    };
    for (const std::string_view word : kQueryStopwords) add(word);
    for (const std::string_view word : kQuestionWords) add(word);
  }
  // `head`: the word's first 8 bytes, zero padded.
  bool contains(uint64_t head, std::size_t n) const {
    if (n > max_length_) return false;
    const uint64_t key = head;
    for (std::size_t i = slot(key);; i = (i + 1) % keys_.size()) {
      if (keys_[i] == key) return true;
      if (keys_[i] == 0) return false;
    }
  }

 private:
  static uint64_t pack(const char* w, std::size_t n) {
    uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i)
      key |= uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
    return key;
  }
  static std::size_t slot(uint64_t key) { return (key * 0x9e3779b97f4a7c15ull) >> 57; }

  std::array<uint64_t, 128> keys_{};
  std::size_t max_length_ = 0;
};

static_assert(kQueryStopwords.size() + kQuestionWords.size() < 128 / 2, "table stays sparse");
const DroppedWords kDropped;

// Folds `n` bytes: letters and digits lowercased (for them that is setting
// bit 0x20), every other byte 0. Sets bit i of `bits` for each kept byte i.
void foldBytes(const unsigned char* in, std::size_t n, char* out, uint64_t* bits) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i a = _mm_set1_epi8('a');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i twenty_five = _mm_set1_epi8(25);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lower = _mm_or_si128(c, case_bit);
    const __m128i d = _mm_sub_epi8(c, zero_digit);
    const __m128i l = _mm_sub_epi8(lower, a);
    const __m128i keep = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d),
                                      _mm_cmpeq_epi8(_mm_min_epu8(l, twenty_five), l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(keep, lower));
    bits[i / 64] |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(keep))} << (i % 64);
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = in[i];
    const unsigned char lower = c | 0x20;
    const bool keep =
        static_cast<unsigned char>(c - '0') < 10 || static_cast<unsigned char>(lower - 'a') < 26;
    out[i] = static_cast<char>(keep ? lower : 0);
    bits[i / 64] |= uint64_t{keep} << (i % 64);
  }
}

// Writes the positions of the set bits of `m`, each plus `base`, to `out`
// and returns how many there were. Eight are written per round whatever the
// count, so that the usual few cost no mispredicted branch; `out` needs room
// for 8 beyond the count.
std::size_t setBits(uint64_t m, uint32_t base, uint32_t* out) {
  const auto count = static_cast<std::size_t>(__builtin_popcountll(m));
  for (std::size_t done = 0; done < count; done += 8) {
    for (std::size_t i = 0; i < 8; ++i) {
      out[done + i] = base + static_cast<uint32_t>(__builtin_ctzll(m | (uint64_t{1} << 63)));
      m &= m - 1;
    }
  }
  return count;
}

}  // namespace

KeywordTokenizer::Words KeywordTokenizer::findWords(std::string_view text) {
  // The whole text is folded first, which vectorises, with a bit per kept
  // byte; the words' first and last-plus-one bytes are then the rising and
  // falling edges of those bits, found a machine word at a time. The slack
  // lets a word's first 16 bytes be read as two 8-byte loads.
  const std::size_t size = text.size();
  if (size >= UINT32_MAX / 2) throw std::length_error("KeywordIndex: text too long");
  const std::size_t blocks = size / 64 + 1;
  // At most one word per two bytes, plus room for setBits' rounds of 8.
  const std::size_t most_words = size / 2 + 1 + 8;
  folded_.resize(size + 16);
  bits_.assign(blocks, 0);
  if (bounds_.size() < 2 * most_words) bounds_.resize(2 * most_words);
  char* const folded = folded_.data();
  uint64_t* const bits = bits_.data();
  foldBytes(reinterpret_cast<const unsigned char*>(text.data()), size, folded, bits);
  std::memset(folded + size, 0, 16);

  uint32_t* const starts = bounds_.data();
  uint32_t* const ends = starts + most_words;
  std::size_t count = 0;
  std::size_t ended = 0;
  uint64_t carry = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const uint64_t kept = bits[b];
    const uint64_t before = (kept << 1) | carry;
    carry = kept >> 63;
    const auto base = static_cast<uint32_t>(b * 64);
    count += setBits(kept & ~before, base, starts + count);
    ended += setBits(~kept & before, base, ends + ended);
  }
  return Words{folded, starts, ends, count};
}

bool KeywordTokenizer::wordToTerm(char* w, std::size_t& n, uint64_t& head) {
  if (kDropped.contains(head, n)) return false;
  if (n >= 3) {
    constexpr uint64_t kLetterBits = 0x4040404040404040ull;  // set in a-z, clear in 0-9
    const uint64_t want =
        n < sizeof head ? kLetterBits & ((uint64_t{1} << (8 * n)) - 1) : kLetterBits;
    bool letters = (head & want) == want;
    for (std::size_t i = sizeof head; letters && i < n; ++i) letters = (w[i] & 0x40) != 0;
    if (letters) {
      n = KeywordStemmer::stemLetters(w, n);
      head = headOf(w, n);
    }
  }
  return true;
}

std::vector<std::string> KeywordTokenizer::terms(std::string_view text) {
  std::vector<std::string> out;
  KeywordTokenizer tokenizer;
  tokenizer.forEachTerm(text, [&](const char* term, std::size_t length, uint64_t) {
    out.emplace_back(term, length);
  });
  return out;
}

}  // namespace tessark
