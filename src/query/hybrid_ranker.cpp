#include "query/hybrid_ranker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "tessark/chunk_store.h"
#include "tessark/page_index.h"

namespace tessark {

namespace {

const std::unordered_set<std::string>& queryStopwords() {
  static const std::unordered_set<std::string> words = {
      "the",  "a",    "an",    "is",    "in",     "of",    "and",  "to",    "for",   "with",
      "on",   "at",   "by",    "it",    "or",     "as",    "be",   "was",   "are",   "were",
      "been", "has",  "have",  "had",   "do",     "does",  "did",  "will",  "would", "could",
      "should", "may", "might", "can",  "this",   "that",  "these", "those", "he",   "she",
      "they", "we",   "you",   "i",     "me",     "my",    "his",  "her",   "its",   "not"};
  return words;
}

bool isKeywordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::unordered_set<std::string> keywordSet(const std::string& text) {
  const auto words = HybridRanker::tokenizeKeywords(text);
  return std::unordered_set<std::string>(words.begin(), words.end());
}

float jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0f;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  for (const auto& w : small) common += large.count(w);
  const std::size_t all = a.size() + b.size() - common;
  return static_cast<float>(common) / static_cast<float>(all);
}

}  // namespace

HybridRanker::HybridRanker(float vector_weight, float page_weight, float keyword_weight)
    : vector_weight_(vector_weight), page_weight_(page_weight), keyword_weight_(keyword_weight) {}

std::vector<std::string> HybridRanker::tokenizeKeywords(const std::string& text) {
  std::vector<std::string> words;
  const auto& stop = queryStopwords();
  std::string word;
  auto flush = [&] {
    if (!word.empty() && stop.count(word) == 0) words.push_back(word);
    word.clear();
  };
  for (char c : text) {
    if (isKeywordByte(static_cast<unsigned char>(c))) {
      word.push_back(lowerAscii(c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

float HybridRanker::keywordOverlap(const std::string& a, const std::string& b) {
  return jaccard(keywordSet(a), keywordSet(b));
}

std::vector<QueryResult> HybridRanker::rank(const RankingInput& input) const {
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
  const auto query_words = keywordSet(input.query_text);

  results.reserve(candidates.size());
  ChunkNode chunk;
  for (const auto& [chunk_id, distance] : candidates) {
    if (!input.chunk_store->get(chunk_id, chunk)) continue;
    QueryResult r = makeQueryResult(chunk);
    r.vector_score = 1.0f - distance;
    if (chunk_id == anchor_id) {
      r.page_score = 1.0f;
    } else {
      r.page_score =
          input.page_index ? input.page_index->computePageProximity(chunk_id, anchor_id) : 0.0f;
    }
    r.keyword_score =
        jaccard(query_words, keywordSet(std::string(r.text, strnlen(r.text, sizeof r.text))));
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
