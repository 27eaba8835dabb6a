#ifndef TESSARK_QUERY_QUERY_ENGINE_H_
#define TESSARK_QUERY_QUERY_ENGINE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query/hybrid_ranker.h"
#include "query/query_types.h"

namespace tessark {

class ChunkStore;
class HNSWIndex;
class PageIndex;
class ClassicRanker;
class KGExtractor;
class KnowledgeGraph;
class KGExpander;
class ObjectStore;
class RelationIndex;
class KeywordIndex;

// Answers one CombinedQuery. Classic ranking draws 3 x top_k nearest chunks
// from the vector index, optionally keeps only those linked by
// "sourceDocument" relations to the objects the query selects, and ranks
// them (vector, page and keyword signals; ClassicRanker). Hybrid ranking
// fuses the keyword index's BM25 list with the vector list and mixes in page
// evidence (HybridRanker); the object filter narrows both lists. Either way the engine
// then optionally appends up to five chunks found through the knowledge
// graph, and builds a page-labelled context string cut to a token budget.
//
// Holds plain pointers to components owned elsewhere (any may be null, which
// turns the step that needs it off). Keeps no state between queries and
// takes no lock of its own, so any number of queries may run at once; each
// component call sees that component as it is at that moment.
class QueryEngine {
 public:
  QueryEngine(const ChunkStore* chunk_store, const HNSWIndex* hnsw_index,
              const PageIndex* page_index, const ClassicRanker* ranker,
              const KGExtractor* extractor, const KnowledgeGraph* graph, const KGExpander* expander,
              const ObjectStore* object_store, const RelationIndex* relation_index,
              const KeywordIndex* keyword_index = nullptr);

  // `embedding` points to kEmbeddingDim floats. Ranked results come first,
  // expansion results (all scores 0) after them. Empty response without a
  // chunk store or for top_k <= 0; classic ranking also needs the vector
  // index. Hybrid ranking runs on whichever of the vector and keyword
  // indexes are attached, and skips the vector list for a null embedding.
  QueryResponse query(const CombinedQuery& query, const float* embedding) const;

  // Page-labelled blocks "[Page N] text\n\n" in result order until the token
  // budget (bytes / chars_per_token) runs out; then a cut block (only if more
  // than 10 tokens remain) and "\n[Context truncated for length]", with
  // `truncated` set. A chars_per_token that is not a positive number gives an
  // empty context with `truncated` set. With `sources`, a block whose
  // document has a name there is labelled "[name, page N]" instead.
  std::string assembleContext(
      const std::vector<QueryResult>& results, int32_t max_tokens, float chars_per_token,
      bool& truncated, const std::unordered_map<uint32_t, std::string>* sources = nullptr) const;

 private:
  // The chunks linked by "sourceDocument" edges to the objects the query
  // selects. False (no filtering) when the query sets no filter, a component
  // is missing, or no linked chunk exists at all.
  bool allowedChunks(const CombinedQuery& query, std::unordered_set<uint64_t>& allowed) const;

  // The name a context block of the document is labelled with: the "title"
  // of its "document" object (the one whose "doc_id" it is), else the last
  // part of its "path"; "" when there is none.
  std::string sourceName(uint32_t doc_id) const;

  // Keeps only the candidates in the allowed set, when there is one.
  void filterByObjects(const CombinedQuery& query,
                       std::vector<std::pair<uint64_t, float>>& candidates) const;

  void rankClassic(const CombinedQuery& query, const float* embedding,
                   QueryResponse& response) const;

  // Appends a zero-scored result for a stored chunk; false if it is gone.
  bool appendStored(uint64_t chunk_id, std::vector<QueryResult>& results) const;

  const ChunkStore* chunk_store_;
  const HNSWIndex* hnsw_index_;
  const PageIndex* page_index_;
  const ClassicRanker* ranker_;
  // Taken for the constructor's contract; the expander does the graph work.
  [[maybe_unused]] const KGExtractor* extractor_;
  [[maybe_unused]] const KnowledgeGraph* graph_;
  const KGExpander* expander_;
  const ObjectStore* object_store_;
  const RelationIndex* relation_index_;
  HybridRanker hybrid_ranker_;  // over the same components, the keyword index among them
};

}  // namespace tessark

#endif  // TESSARK_QUERY_QUERY_ENGINE_H_
