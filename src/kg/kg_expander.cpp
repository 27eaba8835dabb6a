#include "kg/kg_expander.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

namespace tessark {

KGExpander::KGExpander(const KnowledgeGraph* graph, const KGExtractor* extractor,
                       const ChunkStore* chunk_store)
    : graph_(graph), extractor_(extractor), chunk_store_(chunk_store) {}

std::vector<uint64_t> KGExpander::expand(const std::vector<QueryResult>& results,
                                         int32_t max_expansion) const {
  std::vector<uint64_t> out;
  if (!graph_ || !extractor_ || !chunk_store_ || results.empty() || max_expansion <= 0) {
    return out;
  }

  std::unordered_set<uint64_t> result_ids;
  for (const auto& r : results) result_ids.insert(r.chunk_id);

  std::vector<std::string> seeds;
  const std::size_t seeding = std::min(results.size(), kSeedResults);
  for (std::size_t i = 0; i < seeding; ++i) {
    // A result's text is at most 511 bytes; the bound keeps a record without
    // its terminator from being read past the field.
    const char* text = results[i].text;
    const std::size_t limit = sizeof results[i].text - 1;
    const void* zero = std::memchr(text, 0, limit);
    const std::string chunk_text(
        text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : limit);
    for (auto& entity : extractor_->extract(chunk_text)) seeds.push_back(std::move(entity.text));
  }
  if (seeds.empty()) return out;
  // Pool, counts and ranking happen inside the graph under one shared lock,
  // on its internal numbering, without copying texts or lists.
  return graph_->expandFrom(seeds, result_ids, max_expansion);
}

}  // namespace tessark
