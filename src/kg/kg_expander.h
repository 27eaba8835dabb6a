#ifndef TESSARK_KG_KG_EXPANDER_H_
#define TESSARK_KG_KG_EXPANDER_H_

#include <cstdint>
#include <vector>

#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "query/query_types.h"
#include "storage/chunk_store.h"

namespace tessark {

// Widens a query's results with chunks that share entities with its best
// results. Holds three non-owning pointers, fixed at construction; the chunk
// store is only checked for presence. Changes nothing.
//
// Thread-safe as long as no addDomainTerms() runs on the extractor: expand()
// keeps no state, and the graph takes its own lock per call, so a concurrent
// insertion or removal may show in between.
class KGExpander {
 public:
  static constexpr std::size_t kSeedResults = 3;

  KGExpander(const KnowledgeGraph* graph, const KGExtractor* extractor,
             const ChunkStore* chunk_store);

  // At most `max_expansion` chunk ids, none of them a result's id, that share
  // entities with the first three results (or with their direct neighbours in
  // the graph). Ordered by the number of shared entities, highest first, then
  // by id ascending. Empty when a collaborator is missing, `results` is empty,
  // or `max_expansion` <= 0.
  std::vector<uint64_t> expand(const std::vector<QueryResult>& results,
                               int32_t max_expansion) const;

 private:
  const KnowledgeGraph* graph_;
  const KGExtractor* extractor_;
  const ChunkStore* chunk_store_;
};

}  // namespace tessark

#endif  // TESSARK_KG_KG_EXPANDER_H_
