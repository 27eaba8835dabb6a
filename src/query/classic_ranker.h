#ifndef TESSARK_QUERY_CLASSIC_RANKER_H_
#define TESSARK_QUERY_CLASSIC_RANKER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "query/query_types.h"

namespace tessark {

class ChunkStore;
class PageIndex;

// What the query engine hands to the ranker. Pointers are borrowed for the
// duration of one rank() call; the page index may be null.
struct RankingInput {
  const std::vector<std::pair<uint64_t, float>>* candidates = nullptr;  // (chunk id, distance)
  std::string query_text;
  const ChunkStore* chunk_store = nullptr;
  const PageIndex* page_index = nullptr;
  int32_t top_k = 0;
};

// Scores vector candidates by vector similarity, page proximity to the best
// hit and keyword overlap with the query text, with three fixed weights that
// are used as given (not normalised). Stateless beyond the weights, so one
// ranker serves any number of concurrent queries.
class ClassicRanker {
 public:
  ClassicRanker(float vector_weight, float page_weight, float keyword_weight);

  // Ranked results, best first; equal scores ordered by chunk id. Candidates
  // whose chunk is no longer stored are left out. top_k > 0 caps the list.
  std::vector<QueryResult> rank(const RankingInput& input) const;

  // Jaccard index of the two texts' keyword sets; 0 when either has none.
  static float keywordOverlap(const std::string& a, const std::string& b);

  // Maximal runs of ASCII letters and digits, lowercased, query stopwords
  // dropped, in text order with repetitions.
  static std::vector<std::string> tokenizeKeywords(const std::string& text);

  float vectorWeight() const { return vector_weight_; }
  float pageWeight() const { return page_weight_; }
  float keywordWeight() const { return keyword_weight_; }

 private:
  float vector_weight_;
  float page_weight_;
  float keyword_weight_;
};

}  // namespace tessark

#endif  // TESSARK_QUERY_CLASSIC_RANKER_H_
