#include "tessark/kg_expander.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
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

  std::unordered_set<std::string> seeds;
  const std::size_t seeding = std::min(results.size(), kSeedResults);
  for (std::size_t i = 0; i < seeding; ++i) {
    // A result's text is at most 511 bytes; the bound keeps a record without
    // its terminator from being read past the field.
    const char* text = results[i].text;
    const std::size_t limit = sizeof results[i].text - 1;
    const void* zero = std::memchr(text, 0, limit);
    const std::string chunk_text(
        text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : limit);
    for (auto& entity : extractor_->extract(chunk_text)) seeds.insert(std::move(entity.text));
  }
  if (seeds.empty()) return out;

  std::unordered_set<std::string> pool;
  for (const auto& seed : seeds) {
    auto related = graph_->getRelatedEntities(seed, 1);
    pool.insert(std::make_move_iterator(related.begin()), std::make_move_iterator(related.end()));
  }
  pool.insert(seeds.begin(), seeds.end());

  // One point per pool entity recorded for a chunk, one more per repeated
  // recording.
  std::unordered_map<uint64_t, int32_t> counts;
  for (const auto& entity : pool) {
    for (const uint64_t id : graph_->getChunksForEntity(entity)) {
      if (result_ids.count(id) == 0) ++counts[id];
    }
  }

  std::vector<std::pair<uint64_t, int32_t>> ranked(counts.begin(), counts.end());
  // Count descending, then id ascending: a total order, so equal counts come
  // back the same way every time.
  auto better = [](const std::pair<uint64_t, int32_t>& a, const std::pair<uint64_t, int32_t>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  const std::size_t keep = std::min(ranked.size(), static_cast<std::size_t>(max_expansion));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), better);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].first);
  return out;
}

}  // namespace tessark
