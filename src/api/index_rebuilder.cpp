#include "api/index_rebuilder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "query/keyword_index.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "util/log.h"

namespace tessark {

void IndexRebuilder::rebuild(const ChunkStore& chunks, const Targets& targets) {
  // The keyword index has a bulk build of its own over the store.
  if (targets.keywords != nullptr) targets.keywords->rebuild(chunks);
  if (targets.vectors == nullptr && targets.pages == nullptr && targets.graph == nullptr) return;

  std::vector<uint64_t> ids = chunks.getAllIds();
  std::sort(ids.begin(), ids.end());
  if (targets.vectors != nullptr) {
    targets.vectors->clear();
    targets.vectors->reserve(ids.size());
  }
  if (targets.pages != nullptr) targets.pages->clear();
  KnowledgeGraph* graph = targets.extractor != nullptr ? targets.graph : nullptr;
  if (targets.graph != nullptr) targets.graph->clear();

  // One walk over the records feeds every index; a chunk removed meanwhile
  // is simply not there.
  std::string text;
  for (const uint64_t id : ids) {
    const bool stored = chunks.read(id, [&](const ChunkNode& node) {
      if (targets.vectors != nullptr) targets.vectors->insert(id, node.embedding);
      if (targets.pages != nullptr) targets.pages->insert(id, node.doc_id, node.page_number);
      if (graph != nullptr) text.assign(node.text, strnlen(node.text, sizeof node.text));
    });
    // Outside the store's lock: extraction is the slow part.
    if (stored && graph != nullptr) graph->addChunkEntities(id, targets.extractor->extract(text));
  }
  if (targets.vectors != nullptr) {
    logInfo("HNSWIndex", "Rebuilt with %zu nodes", targets.vectors->size());
  }
  if (targets.pages != nullptr) {
    logInfo("Tessark", "Rebuilt the page index from the chunk store (%zu chunks)", ids.size());
  }
  if (targets.graph != nullptr) {
    logInfo("Tessark", "Rebuilt the knowledge graph from the chunk store (%zu chunks)", ids.size());
  }
}

}  // namespace tessark
