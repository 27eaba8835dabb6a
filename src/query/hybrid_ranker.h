#ifndef TESSARK_QUERY_HYBRID_RANKER_H_
#define TESSARK_QUERY_HYBRID_RANKER_H_

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query/keyword_index.h"
#include "query/query_types.h"

namespace tessark {

class ChunkStore;
class HNSWIndex;

// The hybrid ranking (RankingMode::kHybrid): the keyword index's BM25 list
// and the vector index's nearest list, each min-max normalised and fused
// with the query's weights, then mixed with the BM25 of each candidate's
// whole page and the question's word pairs the passage holds (see
// HybridParams). The best pages of the whole index bring
// every passage they hold into the candidates. Passages of the same text
// take one row unless the query keeps copies.
//
// Holds plain pointers to components owned elsewhere; the chunk store must
// be there, either index may be null (its list is then empty). Stateless
// beyond them, so one ranker serves any number of concurrent queries.
class HybridRanker {
 public:
  HybridRanker(const ChunkStore* chunk_store, const HNSWIndex* hnsw_index,
               const KeywordIndex* keyword_index);

  // Appends the ranked rows and their score parts to `response`, best
  // first (equal scores by chunk id), at most top_k of them. `embedding`
  // may be null, which skips the vector list. With `allowed`, only its
  // chunks are candidates; the keyword statistics still cover every chunk.
  void rank(const CombinedQuery& query, const float* embedding,
            const std::unordered_set<uint64_t>* allowed, QueryResponse& response) const;

 private:
  // What the two lists say of one candidate; zero where it is missing.
  struct Candidate {
    float vector_norm = 0.0f;
    float bm25_norm = 0.0f;
    float vector = 0.0f;
    float bm25 = 0.0f;
    bool has_vector = false;
  };
  using Candidates = std::unordered_map<uint64_t, Candidate>;
  using ScoredList = std::vector<std::pair<uint64_t, float>>;

  // The vector_depth nearest allowed chunks, (chunk id, similarity).
  ScoredList nearestChunks(const HybridParams& p, const float* embedding,
                           const std::unordered_set<uint64_t>* allowed) const;
  // The BM25 list and page evidence; page scores are also asked for the
  // nearest chunks, whose pages may hold no BM25 hit.
  KeywordHits keywordHits(const CombinedQuery& query, const ScoredList& nearest,
                          const std::unordered_set<uint64_t>* allowed) const;
  // Both lists normalised into one candidate per chunk, plus the chunks of
  // the best pages (with zero list scores).
  static Candidates gatherCandidates(const ScoredList& nearest, const KeywordHits& keyword,
                                     const std::unordered_set<uint64_t>* allowed);
  // A row and its fused parts per candidate still stored; a candidate
  // without a vector score gets the embedding's dot product with its own.
  void readRows(const Candidates& candidates, const HybridParams& p, const float* embedding,
                std::vector<QueryResult>& rows, std::vector<ScoreParts>& parts) const;
  // Sets each row's page evidence and final score.
  static void mixPageEvidence(const KeywordHits& keyword, const HybridParams& p,
                              std::vector<QueryResult>& rows, std::vector<ScoreParts>& parts);
  // Adds to each row's score the share of the question's adjacent term
  // pairs its passage holds (phrase_weight; not for a one-word question)
  // and how much of it reads as sentences (prose_weight), dividing back to
  // [0, 1]; then the feedback evidence.
  void addPassageEvidence(const CombinedQuery& query, std::vector<QueryResult>& rows) const;
  // Adds feedback_weight times each passage's BM25 over a few telling terms
  // of the best passage so far, relative to the best, and divides back.
  // `asked` holds the question's term keys, sorted; row i's term keys are
  // keys[starts[i]] up to keys[starts[i + 1]].
  void addFeedbackEvidence(const CombinedQuery& query, const std::vector<uint64_t>& asked,
                           const std::vector<uint64_t>& keys, const std::vector<uint32_t>& starts,
                           std::vector<QueryResult>& rows) const;
  // The best passage's terms that most tell it apart (tf * idf), leaving out
  // the question's (`asked`, sorted keys) and those no other chunk holds;
  // `average` receives the mean chunk length in terms.
  std::vector<KeywordIndex::TermStats> feedbackTerms(const QueryResult& best,
                                                     const std::vector<uint64_t>& asked,
                                                     double& average) const;
  // The top_k best rows into `response`, copies of one text collapsed onto
  // the best of them unless the query keeps copies.
  static void keepBest(const CombinedQuery& query, const std::vector<QueryResult>& rows,
                       const std::vector<ScoreParts>& parts, QueryResponse& response);

  const ChunkStore* chunk_store_;
  const HNSWIndex* hnsw_index_;
  const KeywordIndex* keyword_index_;
};

}  // namespace tessark

#endif  // TESSARK_QUERY_HYBRID_RANKER_H_
