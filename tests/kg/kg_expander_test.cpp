#include "kg/kg_expander.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessark {
namespace {

using Ids = std::vector<uint64_t>;

QueryResult result(uint64_t id, const std::string& text) {
  ChunkNode node;
  std::memset(&node, 0, sizeof node);
  node.id = id;
  std::memcpy(node.text, text.data(), std::min(text.size(), sizeof node.text - 1));
  return makeQueryResult(node);
}

void record(KnowledgeGraph& graph, uint64_t chunk, const std::vector<std::string>& texts) {
  std::vector<Entity> list;
  for (const auto& t : texts) list.push_back(Entity{t, "PROPER_NOUN", 0, 0, 0.75f});
  graph.addChunkEntities(chunk, list);
}

class KGExpanderTest : public ::testing::Test {
 protected:
  KnowledgeGraph graph_;
  KGExtractor extractor_;
  ChunkStore store_;
  KGExpander expander_{&graph_, &extractor_, &store_};
};

TEST_F(KGExpanderTest, FollowsSeedsAndTheirNeighbours) {
  record(graph_, 1, {"alice", "bob"});
  record(graph_, 2, {"bob", "carol"});
  record(graph_, 3, {"carol"});
  // The text yields "alice" and "bob"; "carol" joins the pool as bob's
  // neighbour, so chunk 2 scores 2 and chunk 3 scores 1.
  EXPECT_EQ(expander_.expand({result(1, "Then Alice met x Bob.")}, 5), (Ids{2, 3}));
}

TEST_F(KGExpanderTest, NoEntitiesNoCollaboratorsOrNoResultsGiveNothing) {
  record(graph_, 1, {"alice"});
  record(graph_, 2, {"alice"});
  EXPECT_EQ(expander_.expand({result(1, "nothing capitalised here.")}, 5), Ids{});
  EXPECT_EQ(expander_.expand({}, 5), Ids{});
  const std::vector<QueryResult> results = {result(1, "x Alice.")};
  EXPECT_EQ(expander_.expand(results, 5), Ids{2});
  EXPECT_EQ(KGExpander(nullptr, &extractor_, &store_).expand(results, 5), Ids{});
  EXPECT_EQ(KGExpander(&graph_, nullptr, &store_).expand(results, 5), Ids{});
  EXPECT_EQ(KGExpander(&graph_, &extractor_, nullptr).expand(results, 5), Ids{});
}

TEST_F(KGExpanderTest, RanksByCountThenIdAndSkipsResults) {
  record(graph_, 40, {"alice"});
  record(graph_, 30, {"alice", "bob"});
  record(graph_, 20, {"bob"});
  record(graph_, 10, {"alice"});
  record(graph_, 50, {"alice"});
  record(graph_, 50, {"alice"});        // recorded twice: two points
  record(graph_, 2, {"alice", "bob"});  // a result, however well it scores
  const std::vector<QueryResult> results = {result(1, "x Alice and x Bob."),
                                            result(2, "no entities.")};
  EXPECT_EQ(expander_.expand(results, 10), (Ids{30, 50, 10, 20, 40}));
  EXPECT_EQ(expander_.expand(results, 2), (Ids{30, 50}));
}

TEST_F(KGExpanderTest, OnlyTheFirstThreeResultsSeed) {
  record(graph_, 20, {"alice"});
  record(graph_, 21, {"bob"});
  record(graph_, 22, {"carol"});
  record(graph_, 23, {"dave"});
  record(graph_, 4, {"alice"});  // the fourth result is still never returned
  const std::vector<QueryResult> results = {result(1, "x Alice."), result(2, "x Bob."),
                                            result(3, "x Carol."), result(4, "x Dave.")};
  EXPECT_EQ(expander_.expand(results, 5), (Ids{20, 21, 22}));
}

TEST_F(KGExpanderTest, BudgetCapsTheOutput) {
  for (uint64_t id = 10; id < 18; ++id) record(graph_, id, {"alice"});
  const std::vector<QueryResult> results = {result(1, "x Alice.")};
  EXPECT_EQ(expander_.expand(results, 5), (Ids{10, 11, 12, 13, 14}));
  EXPECT_EQ(expander_.expand(results, 0), Ids{});
  EXPECT_EQ(expander_.expand(results, -3), Ids{});
}

TEST_F(KGExpanderTest, EveryChunkRemovedGivesNothing) {
  // Related entities survive removal, so the seeds are known but no chunk is.
  record(graph_, 1, {"alice", "bob"});
  graph_.removeChunk(1);
  EXPECT_EQ(expander_.expand({result(9, "x Alice.")}, 5), Ids{});
  EXPECT_EQ(graph_.expandFrom({"bob"}, {}, INT32_MAX), Ids{});
}

TEST_F(KGExpanderTest, UnterminatedTextIsReadTo511Bytes) {
  record(graph_, 9, {"alice"});
  QueryResult r = result(1, "");
  std::memset(r.text, 'z', sizeof r.text);
  std::memcpy(r.text, "x Alice ", 8);
  // A capitalised word that only the 512th byte would complete.
  std::memcpy(r.text + 509, " B", 2);
  std::memset(r.text + 511, 'Q', 1);
  record(graph_, 8, {"bq"});
  EXPECT_EQ(expander_.expand({r}, 5), Ids{9});
}

// The expansion rule written out directly, over the graph's public lookups:
// the reference the graph's own one-pass counting must match id for id.
Ids referenceExpand(const KnowledgeGraph& graph, const KGExtractor& extractor,
                    const std::vector<QueryResult>& results, int32_t max_expansion) {
  Ids out;
  if (results.empty() || max_expansion <= 0) return out;
  std::unordered_set<uint64_t> result_ids;
  for (const auto& r : results) result_ids.insert(r.chunk_id);
  std::unordered_set<std::string> seeds;
  for (std::size_t i = 0; i < std::min<std::size_t>(results.size(), 3); ++i) {
    const std::string text(results[i].text, strnlen(results[i].text, sizeof results[i].text - 1));
    for (auto& entity : extractor.extract(text)) seeds.insert(entity.text);
  }
  std::unordered_set<std::string> pool;
  for (const auto& seed : seeds) {
    const auto related = graph.getRelatedEntities(seed, 1);
    pool.insert(related.begin(), related.end());
  }
  pool.insert(seeds.begin(), seeds.end());
  std::unordered_map<uint64_t, int32_t> counts;
  for (const auto& entity : pool) {
    for (const uint64_t id : graph.getChunksForEntity(entity)) {
      if (result_ids.count(id) == 0) ++counts[id];
    }
  }
  std::vector<std::pair<uint64_t, int32_t>> ranked(counts.begin(), counts.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& entry : ranked) {
    if (out.size() >= static_cast<std::size_t>(max_expansion)) break;
    out.push_back(entry.first);
  }
  return out;
}

// Names the extractor takes as they are ("Kalo" -> "kalo").
std::string nameOf(uint32_t index) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vin", "du"};
  std::string out = "Zu";
  do {
    out += kSyllables[index % 8];
    index /= 8;
  } while (index > 0);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

class KGExpanderOracleTest : public testing::TempDirTest {};

// Random histories of recordings (with repeated texts and repeated chunks),
// removals, reloads and one chunk recorded hundreds of times, over graphs with
// and without an entity present nearly everywhere: small pools take one
// counting path, pools covering most of the graph the other.
TEST_F(KGExpanderOracleTest, MatchesTheDirectRuleOnRandomGraphs) {
  KGExtractor extractor;
  ChunkStore store;
  std::mt19937 rng(77);
  const int32_t budgets[] = {0, 1, 5, 40, INT32_MAX, -2};
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    KnowledgeGraph graph(path("kg.bin"));
    KGExpander expander(&graph, &extractor, &store);
    const bool hub = round % 2 == 0;
    // Every sixth round is large enough for the walk over the most recorded
    // chunks to settle before it has done a full count's work.
    const bool large = round % 6 == 0;
    const uint32_t vocabulary = large ? 400 : 5 + rng() % 60;
    const uint64_t id_range = large ? 3000 : 10 + rng() % 300;
    const int steps = large ? 4000 : 50 + static_cast<int>(rng() % 400);
    for (int step = 0; step < steps; ++step) {
      const uint64_t chunk = rng() % id_range;
      const uint32_t op = rng() % 100;
      if (op < 80) {
        std::vector<std::string> texts;
        const int n = static_cast<int>(rng() % (large ? 12 : 7));
        for (int i = 0; i < n; ++i) texts.push_back(lower(nameOf(rng() % vocabulary)));
        if (hub && rng() % 10 < 8) texts.push_back("zuhub");
        record(graph, chunk, texts);
      } else if (op < 97) {
        graph.removeChunk(chunk);
      } else if (op < 99) {
        ASSERT_TRUE(graph.save());
        ASSERT_TRUE(graph.open());
      } else {
        // Past the largest bucket of recordings.
        for (int k = 0; k < 150; ++k) record(graph, chunk, {"zuhub", lower(nameOf(k % 3))});
      }
    }
    for (int query = 0; query < 20; ++query) {
      std::vector<QueryResult> results;
      const int n = static_cast<int>(rng() % 6);
      for (int r = 0; r < n; ++r) {
        std::string text = "x";
        const int names = static_cast<int>(rng() % 4);
        for (int k = 0; k < names; ++k) {
          const bool hub_name = rng() % (large ? 3 : 15) == 0;
          text += " " + (hub_name ? std::string("Zuhub") : nameOf(rng() % (vocabulary + 3)));
          text += " x";
        }
        results.push_back(result(rng() % (id_range + 5), text + "."));
      }
      for (const int32_t budget : budgets) {
        ASSERT_EQ(expander.expand(results, budget),
                  referenceExpand(graph, extractor, results, budget))
            << "round " << round << ", query " << query << ", budget " << budget;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 60 * 20 * 6);
}

}  // namespace
}  // namespace tessark
