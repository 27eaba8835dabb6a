#include "query/classic_ranker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "query/stopwords.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "util/ascii.h"

namespace tessark {

namespace {

// A word with its 64-bit FNV-1a hash; equal words have equal hashes, and the
// text decides between different words that collide, so sets stay exact.
struct Word {
  uint64_t hash;
  std::string_view text;
  bool operator==(const Word& o) const { return hash == o.hash && text == o.text; }
};

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(std::string_view text) {
  uint64_t h = kFnvOffset;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return h;
}

// Open-addressing set of words. Slots carry the generation that filled them,
// so emptying the set for the next candidate is one increment, not a sweep.
class WordSet {
 public:
  // Empties the set and makes room for `words` distinct words.
  void reset(std::size_t words) {
    std::size_t capacity = 16;
    while (capacity < 2 * words) capacity *= 2;
    if (capacity > slots_.size()) {
      slots_.assign(capacity, Slot{});
      generation_ = 0;
    }
    mask_ = slots_.size() - 1;
    size_ = 0;
    if (++generation_ == 0) {  // wrapped: old stamps could look current
      slots_.assign(slots_.size(), Slot{});
      generation_ = 1;
    }
  }

  // True when the word was not in the set yet.
  bool insert(const Word& w) {
    for (std::size_t i = w.hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = Slot{w, generation_};
        ++size_;
        return true;
      }
      if (slot.word == w) return false;
    }
  }

  bool contains(const Word& w) const {
    for (std::size_t i = w.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.generation != generation_) return false;
      if (slot.word == w) return true;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Word word{0, {}};
    uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  uint32_t generation_ = 0;
};

const WordSet& stopwordSet() {
  static const WordSet set = [] {
    WordSet words;
    words.reset(kQueryStopwords.size());
    for (std::string_view w : kQueryStopwords) words.insert({fnv1a(w), w});
    return words;
  }();
  return set;
}

// Calls `fn` with every keyword of the text (lowercased in `buffer`, which
// the words point into), stopwords dropped, in text order.
template <typename Fn>
void forEachKeyword(std::string_view text, std::string& buffer, Fn&& fn) {
  const WordSet& stopwords = stopwordSet();
  buffer.assign(text.begin(), text.end());
  const std::size_t n = buffer.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !ascii::isAlnum(static_cast<unsigned char>(buffer[i]))) ++i;
    const std::size_t begin = i;
    uint64_t h = kFnvOffset;
    while (i < n && ascii::isAlnum(static_cast<unsigned char>(buffer[i]))) {
      buffer[i] = ascii::toLower(buffer[i]);
      h = (h ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
      ++i;
    }
    if (i > begin) {
      const Word word{h, std::string_view(buffer.data() + begin, i - begin)};
      if (!stopwords.contains(word)) fn(word);
    }
  }
}

// The query's keyword set, built once per ranking; each candidate text is
// then compared against it without sorting or allocating.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::string_view query) {
    query_words_.reset(query.size() / 2 + 1);
    forEachKeyword(query, query_buffer_, [&](const Word& w) { query_words_.insert(w); });
  }

  // |Q n C| / |Q u C| over distinct keywords; 0 when either side has none.
  float overlap(std::string_view text) {
    if (query_words_.size() == 0) return 0.0f;
    text_words_.reset(text.size() / 2 + 1);
    std::size_t common = 0;
    forEachKeyword(text, text_buffer_, [&](const Word& w) {
      if (text_words_.insert(w) && query_words_.contains(w)) ++common;
    });
    if (text_words_.size() == 0) return 0.0f;
    const std::size_t all = query_words_.size() + text_words_.size() - common;
    return static_cast<float>(common) / static_cast<float>(all);
  }

 private:
  std::string query_buffer_;
  std::string text_buffer_;
  WordSet query_words_;
  WordSet text_words_;
};

}  // namespace

ClassicRanker::ClassicRanker(float vector_weight, float page_weight, float keyword_weight)
    : vector_weight_(vector_weight), page_weight_(page_weight), keyword_weight_(keyword_weight) {}

std::vector<std::string> ClassicRanker::tokenizeKeywords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !stopwordSet().contains(Word{fnv1a(word), word})) words.push_back(word);
    word.clear();
  };
  for (char c : text) {
    if (ascii::isAlnum(static_cast<unsigned char>(c))) {
      word.push_back(ascii::toLower(c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

float ClassicRanker::keywordOverlap(const std::string& a, const std::string& b) {
  KeywordMatcher matcher(a);
  return matcher.overlap(b);
}

std::vector<QueryResult> ClassicRanker::rank(const RankingInput& input) const {
  std::vector<QueryResult> results;
  if (input.candidates == nullptr || input.candidates->empty() || input.chunk_store == nullptr) {
    return results;
  }
  const auto& candidates = *input.candidates;

  // The anchor is the most similar candidate, the first of equals.
  std::size_t anchor = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (1.0f - candidates[i].second > 1.0f - candidates[anchor].second) anchor = i;
  }
  const uint64_t anchor_id = candidates[anchor].first;
  KeywordMatcher keywords(input.query_text);

  results.reserve(candidates.size());
  QueryResult r;
  for (const auto& [chunk_id, distance] : candidates) {
    if (!input.chunk_store->read(chunk_id, [&](const ChunkNode& c) { r = makeQueryResult(c); })) {
      continue;
    }
    r.vector_score = 1.0f - distance;
    if (chunk_id == anchor_id) {
      r.page_score = 1.0f;
    } else {
      r.page_score =
          input.page_index ? input.page_index->computePageProximity(chunk_id, anchor_id) : 0.0f;
    }
    r.keyword_score = keywords.overlap(std::string_view(r.text, strnlen(r.text, sizeof r.text)));
    // Two fused steps, so every caller gets the same bits for the same inputs.
    const float p = r.page_score * page_weight_;
    const float s = std::fma(vector_weight_, r.vector_score, p);
    r.score = std::fma(keyword_weight_, r.keyword_score, s);
    results.push_back(r);
  }
  // NaN weights must not break the ordering (std::sort needs a strict weak
  // order), so a NaN score sorts as the lowest.
  auto key = [](float score) { return std::isnan(score) ? -INFINITY : score; };
  std::sort(results.begin(), results.end(), [&](const QueryResult& a, const QueryResult& b) {
    if (key(a.score) != key(b.score)) return key(a.score) > key(b.score);
    return a.chunk_id < b.chunk_id;
  });
  if (input.top_k > 0 && static_cast<std::size_t>(input.top_k) < results.size()) {
    results.resize(static_cast<std::size_t>(input.top_k));
  }
  return results;
}

}  // namespace tessark
