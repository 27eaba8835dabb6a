#ifndef TESSARK_QUERY_ENGINE_H_
#define TESSARK_QUERY_ENGINE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessark/export.h"
#include "tessark/query_types.h"

namespace tessark {

class ChunkStore;
class HNSWIndex;
class PageIndex;
class HybridRanker;
class KGExtractor;
class KnowledgeGraph;
class KGExpander;
class ObjectStore;
class RelationIndex;

// Answers one CombinedQuery: draws 3 x top_k nearest chunks from the vector
// index, optionally keeps only those linked by "sourceDocument" relations to
// the objects the query selects, ranks them (vector, page and keyword
// signals), optionally appends up to five chunks found through the knowledge
// graph, and builds a page-labelled context string cut to a token budget.
//
// Holds plain pointers to components owned elsewhere (any may be null, which
// turns the step that needs it off). Keeps no state between queries and
// takes no lock of its own, so any number of queries may run at once; each
// component call sees that component as it is at that moment.
class TSRK_API QueryEngine {
 public:
  QueryEngine(const ChunkStore* chunk_store, const HNSWIndex* hnsw_index,
              const PageIndex* page_index, const HybridRanker* ranker, const KGExtractor* extractor,
              const KnowledgeGraph* graph, const KGExpander* expander,
              const ObjectStore* object_store, const RelationIndex* relation_index);

  // `embedding` points to EMBEDDING_DIM floats. Ranked results come first,
  // expansion results (all scores 0) after them. Empty response without a
  // vector index or chunk store, or for top_k <= 0.
  QueryResponse query(const CombinedQuery& query, const float* embedding) const;

  // Page-labelled blocks "[Page N] text\n\n" in result order until the token
  // budget (bytes / chars_per_token) runs out; then a cut block (only if more
  // than 10 tokens remain) and "\n[Context truncated for length]", with
  // `truncated` set. A chars_per_token that is not a positive number gives an
  // empty context with `truncated` set.
  std::string assembleContext(const std::vector<QueryResult>& results, int32_t max_tokens,
                              float chars_per_token, bool& truncated) const;

 private:
  // Keeps only the candidates linked by "sourceDocument" edges to the objects
  // the query selects; all of them when no linked chunk exists at all.
  void filterByObjects(const CombinedQuery& query,
                       std::vector<std::pair<uint64_t, float>>& candidates) const;

  // Appends a zero-scored result for a stored chunk; false if it is gone.
  bool appendStored(uint64_t chunk_id, std::vector<QueryResult>& results) const;

  const ChunkStore* chunk_store_;
  const HNSWIndex* hnsw_index_;
  const PageIndex* page_index_;
  const HybridRanker* ranker_;
  const KGExtractor* extractor_;
  const KnowledgeGraph* graph_;
  const KGExpander* expander_;
  const ObjectStore* object_store_;
  const RelationIndex* relation_index_;
};

}  // namespace tessark

#endif  // TESSARK_QUERY_ENGINE_H_
