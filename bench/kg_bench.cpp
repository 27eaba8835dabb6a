// Knowledge graph: extraction throughput, recording rate, removal cost as the
// graph grows, and expansion latency on a large graph.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kg/kg_expander.h"

namespace {

using tessark::ChunkNode;
using tessark::ChunkStore;
using tessark::Entity;
using tessark::KGExpander;
using tessark::KGExtractor;
using tessark::KnowledgeGraph;
using tessark::QueryResult;

const char* const kSyllables[] = {"ka", "lo",  "mi", "ren", "sa", "tor", "vin", "da",
                                  "el", "gar", "hu", "ion", "ju", "ber", "cas", "no"};
const char* const kWords[] = {"the",    "report", "said",   "that",  "a",      "new",
                              "system", "was",    "built",  "by",    "team",   "of",
                              "people", "in",     "for",    "and",   "with",   "data",
                              "during", "while",  "before", "after", "across", "their"};

// A capitalised pseudo-name per index, distinct for distinct indices.
std::string name(uint32_t index) {
  std::string out;
  do {
    out += kSyllables[index % 16];
    index /= 16;
  } while (index > 0);
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Prose with a realistic share of names, acronyms and numbers: about one
// capitalised word in five, now and then two in a row. With `hub` set, one
// acronym turns up in most sentences, as a company's own name does in its
// documents: it relates to nearly every entity of the graph.
std::string prose(std::mt19937& rng, std::size_t bytes, uint32_t names, bool hub = false) {
  std::string text;
  while (text.size() < bytes) {
    text += "Then";
    const int words = 8 + static_cast<int>(rng() % 12);
    for (int w = 0; w < words; ++w) {
      text += ' ';
      const uint32_t r = rng() % 100;
      if (r < 14) {
        text += name(rng() % names);
      } else if (r < 18) {
        text += name(rng() % names) + " " + name(rng() % names);
      } else if (r < 20) {
        if (hub) {
          text += "NASA";
        } else {
          std::string acronym = name(rng() % 300);
          for (char& c : acronym) c = static_cast<char>(c & ~0x20);
          text += acronym;
        }
      } else if (r < 22) {
        text += std::to_string(1900 + rng() % 200);
      } else {
        text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      }
    }
    text += ". ";
  }
  return text;
}

std::vector<Entity> entityList(std::mt19937& rng, std::size_t count, uint32_t vocabulary) {
  std::vector<Entity> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(
        Entity{"entity " + std::to_string(rng() % vocabulary), "PROPER_NOUN", 0, 1, 0.75f});
  }
  return list;
}

void BM_ExtractProse(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::string text = prose(rng, static_cast<std::size_t>(state.range(0)), 5000);
  KGExtractor extractor;
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractProse)->Arg(511)->Arg(64 << 10)->Arg(1 << 20);

// Ten entities per chunk (45 relation pairs), drawn from 50,000 texts.
void BM_AddChunkEntities(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<std::vector<Entity>> lists;
  for (int i = 0; i < 4096; ++i) lists.push_back(entityList(rng, 10, 50000));
  KnowledgeGraph graph;
  uint64_t id = 1;
  for (auto _ : state) {
    graph.addChunkEntities(id, lists[id % lists.size()]);
    ++id;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddChunkEntities);

// A graph of `chunks` chunks with ten entities each. With `common` set, every
// chunk also carries one entity that occurs everywhere, so one list grows
// with the graph; otherwise the vocabulary grows with the graph and lists
// keep about ten ids.
std::unique_ptr<KnowledgeGraph> buildGraph(uint64_t chunks, bool common) {
  std::mt19937 rng(3);
  auto graph = std::make_unique<KnowledgeGraph>();
  const auto vocabulary = static_cast<uint32_t>(chunks);
  for (uint64_t id = 1; id <= chunks; ++id) {
    auto list = entityList(rng, 10, vocabulary);
    if (common) list.push_back(Entity{"everywhere", "PROPER_NOUN", 0, 1, 0.75f});
    graph->addChunkEntities(id, list);
  }
  return graph;
}

// Removes chunks 1, 2, ... in turn; 5,000 removals leave at least half of the
// smaller graph in place.
void BM_RemoveChunk(benchmark::State& state) {
  const auto chunks = static_cast<uint64_t>(state.range(0));
  const auto graph = buildGraph(chunks, state.range(1) != 0);
  uint64_t id = 1;
  for (auto _ : state) benchmark::DoNotOptimize(graph->removeChunk(id++));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RemoveChunk)
    ->ArgNames({"chunks", "common"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// What removal would cost without the chunk index: the same lists, every one
// scanned for the id.
void BM_RemoveChunkFullScan(benchmark::State& state) {
  const auto chunks = static_cast<uint64_t>(state.range(0));
  std::mt19937 rng(3);
  std::unordered_map<std::string, std::vector<uint64_t>> lists;
  for (uint64_t id = 1; id <= chunks; ++id) {
    for (const auto& e : entityList(rng, 10, static_cast<uint32_t>(chunks))) {
      lists[e.text].push_back(id);
    }
  }
  uint64_t id = 1;
  for (auto _ : state) {
    for (auto& entry : lists) {
      auto& ids = entry.second;
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    ++id;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RemoveChunkFullScan)
    ->ArgName("chunks")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// 100,000 chunks of prose recorded through the extractor, as inserts do; the
// query's five results are five of those chunks.
struct ExpansionFixture {
  KGExtractor extractor;
  KnowledgeGraph graph;
  ChunkStore store;
  std::vector<QueryResult> results;

  explicit ExpansionFixture(bool hub) {
    std::mt19937 rng(4);
    for (uint64_t id = 1; id <= 100000; ++id) {
      std::string text = prose(rng, 300, 20000, hub);
      text.resize(std::min<std::size_t>(text.size(), 511));
      graph.addChunkEntities(id, extractor.extract(text));
      if (id % 20000 == 0) {
        ChunkNode node;
        std::memset(&node, 0, sizeof node);
        node.id = id;
        std::memcpy(node.text, text.data(), text.size());
        results.push_back(tessark::makeQueryResult(node));
      }
    }
  }
};

// Built on first use and shared by the benchmarks that read it.
const ExpansionFixture& expansionFixture(bool hub) {
  if (hub) {
    static const ExpansionFixture with_hub(true);
    return with_hub;
  }
  static const ExpansionFixture plain(false);
  return plain;
}

void BM_Expand(benchmark::State& state) {
  const bool hub = state.range(0) != 0;
  const ExpansionFixture& fixture = expansionFixture(hub);
  KGExpander expander(&fixture.graph, &fixture.extractor, &fixture.store);
  std::size_t returned = 0;
  for (auto _ : state) {
    const auto ids = expander.expand(fixture.results, 5);
    returned = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["returned"] = static_cast<double>(returned);
  std::size_t pool = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (const auto& e : fixture.extractor.extract(fixture.results[i].text)) {
      pool += fixture.graph.getRelatedEntities(e.text, 1).size();
    }
  }
  state.counters["seed_neighbours"] = static_cast<double>(pool);
}
BENCHMARK(BM_Expand)->ArgName("hub")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The expansion as it was first written, over the graph's public lookups:
// a copied neighbour set per seed, a copied list per pool entity and a hash
// map of counts. Kept as the baseline for BM_Expand.
std::vector<uint64_t> referenceExpand(const KnowledgeGraph& graph, const KGExtractor& extractor,
                                      const std::vector<QueryResult>& results, int32_t budget) {
  std::unordered_set<uint64_t> result_ids;
  for (const auto& r : results) result_ids.insert(r.chunk_id);
  std::unordered_set<std::string> seeds;
  for (std::size_t i = 0; i < std::min<std::size_t>(results.size(), 3); ++i) {
    for (auto& e : extractor.extract(results[i].text)) seeds.insert(std::move(e.text));
  }
  std::unordered_set<std::string> pool;
  for (const auto& seed : seeds) {
    auto related = graph.getRelatedEntities(seed, 1);
    pool.insert(std::make_move_iterator(related.begin()), std::make_move_iterator(related.end()));
  }
  pool.insert(seeds.begin(), seeds.end());
  std::unordered_map<uint64_t, int32_t> counts;
  for (const auto& entity : pool) {
    for (const uint64_t id : graph.getChunksForEntity(entity)) {
      if (result_ids.count(id) == 0) ++counts[id];
    }
  }
  std::vector<std::pair<uint64_t, int32_t>> ranked(counts.begin(), counts.end());
  const std::size_t keep = std::min(ranked.size(), static_cast<std::size_t>(budget));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), [](const auto& a, const auto& b) {
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  std::vector<uint64_t> out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].first);
  return out;
}

void BM_ExpandReference(benchmark::State& state) {
  const bool hub = state.range(0) != 0;
  const ExpansionFixture& fixture = expansionFixture(hub);
  KGExpander expander(&fixture.graph, &fixture.extractor, &fixture.store);
  const auto expected = expander.expand(fixture.results, 5);
  std::vector<uint64_t> ids;
  for (auto _ : state) {
    ids = referenceExpand(fixture.graph, fixture.extractor, fixture.results, 5);
    benchmark::DoNotOptimize(ids.data());
  }
  if (ids != expected) state.SkipWithError("expand and the reference disagree");
}
BENCHMARK(BM_ExpandReference)->ArgName("hub")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
