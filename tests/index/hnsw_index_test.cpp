#include "index/hnsw_index.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/distance.h"
#include "index/vector_data.h"
#include "storage/chunk_store.h"
#include "support/test_util.h"

namespace tessark {
namespace {

using ::tessark::testing::ClusteredGenerator;
using ::tessark::testing::exactKnn;
using ::tessark::testing::recallOf;
using ::tessark::testing::TempDirTest;
using ::tessark::testing::VectorSet;

constexpr uint64_t kIdBase = 1000;

std::vector<float> axis(int d, float scale = 1.0f) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  v[d] = scale;
  return v;
}

void insertAll(HNSWIndex& index, const VectorSet& base) {
  for (std::size_t i = 0; i < base.size(); ++i) index.insert(kIdBase + i, base.row(i));
}

double meanRecall(const HNSWIndex& index, const VectorSet& base, const VectorSet& queries,
                  int32_t k, int32_t ef, const std::vector<bool>& alive = {}) {
  double sum = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto found = index.knnSearch(queries.row(q), k, ef);
    sum += recallOf(found, exactKnn(base, queries.row(q), static_cast<std::size_t>(k), alive),
                    kIdBase);
  }
  return sum / static_cast<double>(queries.size());
}

void expectWellFormed(const HNSWIndex::SearchResult& result, std::size_t k) {
  EXPECT_LE(result.size(), k);
  std::set<uint64_t> ids;
  for (std::size_t j = 0; j < result.size(); ++j) {
    EXPECT_TRUE(ids.insert(result[j].first).second) << "id returned twice: " << result[j].first;
    if (j > 0) {
      EXPECT_LE(result[j - 1].second, result[j].second);
    }
  }
}

// --- insertion, removal, search ------------------------------------------------

TEST(HNSWIndexTest, EmptyIndexAndNonPositiveKGiveNothing) {
  HNSWIndex index;
  const auto q = axis(0);
  EXPECT_TRUE(index.knnSearch(q.data(), 10, -1).empty());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.maxLevel(), -1);
  index.insert(1, q.data());
  for (int32_t k : {0, -1, INT_MIN}) EXPECT_TRUE(index.knnSearch(q.data(), k, 64).empty());
}

TEST(HNSWIndexTest, FirstInsertIsTheEntryPointAndIsFound) {
  HNSWIndex index;
  const auto v = axis(3);
  index.insert(42, v.data());
  EXPECT_EQ(index.nodeCount(), 1u);
  EXPECT_EQ(index.entryPoint(), 0u);
  EXPECT_EQ(index.maxLevel(), index.nodeLevel(0));
  for (int32_t layer = 0; layer <= index.nodeLevel(0); ++layer) {
    EXPECT_TRUE(index.neighbors(0, layer).empty());
  }
  const auto q = axis(4);
  const auto result = index.knnSearch(q.data(), 5, -1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].first, 42u);
  EXPECT_FLOAT_EQ(result[0].second, 1.0f);
  EXPECT_NE(index.getEmbedding(0), nullptr);
  EXPECT_EQ(index.getEmbedding(0)[3], 1.0f);
  EXPECT_EQ(index.getEmbedding(1), nullptr);
}

TEST(HNSWIndexTest, ReinsertUpdatesTheIdAndKeepsTheOldSlotDeleted) {
  HNSWIndex index(8, 50, 32);
  ClusteredGenerator gen(7, 4, 0.5f);
  const VectorSet base = gen.draw(50);
  insertAll(index, base);
  const auto moved = axis(0);
  index.insert(kIdBase + 5, moved.data());
  EXPECT_EQ(index.size(), 50u);
  EXPECT_EQ(index.nodeCount(), 51u);
  EXPECT_TRUE(index.isDeleted(5));
  EXPECT_FALSE(index.isDeleted(50));

  // The old vector no longer answers for the id; the new one does.
  for (const auto& hit : index.knnSearch(base.row(5), 51, 200)) {
    if (hit.first == kIdBase + 5) {
      EXPECT_NEAR(hit.second, 1.0f - base.row(5)[0], 1e-5);
    }
  }
  const auto top = index.knnSearch(moved.data(), 1, -1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, kIdBase + 5);
  EXPECT_NEAR(top[0].second, 0.0f, 1e-6);

  // Many updates of one id: still one live node, never returned twice.
  for (int r = 0; r < 100; ++r) index.insert(kIdBase + 7, base.row(r % 50));
  EXPECT_EQ(index.size(), 50u);
  EXPECT_EQ(index.nodeCount(), 151u);
  for (int q = 0; q < 20; ++q) expectWellFormed(index.knnSearch(base.row(q), 20, -1), 20);
}

TEST(HNSWIndexTest, RemoveMarksOnlyLiveIds) {
  HNSWIndex index;
  const auto v = axis(1);
  index.insert(9, v.data());
  EXPECT_FALSE(index.remove(8));
  EXPECT_TRUE(index.remove(9));
  EXPECT_FALSE(index.remove(9));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.nodeCount(), 1u);
  // Only a deleted entry node is left: it is walked, never returned.
  EXPECT_TRUE(index.knnSearch(v.data(), 3, -1).empty());
  EXPECT_TRUE(index.searchLayer(v.data(), 0, 10, 0).empty());
}

TEST(HNSWIndexTest, RemovedEntryPointStillLeadsToTheOtherNodes) {
  HNSWIndex index(8, 60, 32);
  ClusteredGenerator gen(11, 5, 0.6f);
  const VectorSet base = gen.draw(400);
  insertAll(index, base);
  const uint32_t entry = index.entryPoint();
  const int32_t top = index.maxLevel();
  ASSERT_TRUE(index.remove(kIdBase + entry));
  EXPECT_EQ(index.entryPoint(), entry);
  EXPECT_EQ(index.maxLevel(), top);

  std::size_t self_found = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto result = index.knnSearch(base.row(i), 10, 64);
    for (const auto& hit : result) EXPECT_NE(hit.first, kIdBase + entry);
    if (i != entry && !result.empty() && result[0].first == kIdBase + i) ++self_found;
  }
  EXPECT_GE(self_found, base.size() - 1 - 4);
  // A search of the entry's own vector still answers with live neighbours.
  EXPECT_EQ(index.knnSearch(base.row(entry), 10, 64).size(), 10u);
}

TEST(HNSWIndexTest, RemovingEverythingLeavesEmptyAnswers) {
  HNSWIndex index(4, 20, 10);
  ClusteredGenerator gen(3, 3, 0.5f);
  const VectorSet base = gen.draw(120);
  insertAll(index, base);
  for (std::size_t i = 0; i < base.size(); ++i) EXPECT_TRUE(index.remove(kIdBase + i));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.knnSearch(base.row(0), 10, 500).empty());
  // The graph starts afresh from the next live node, and goes on growing.
  const auto v = axis(2);
  index.insert(5, v.data());
  EXPECT_EQ(index.entryPoint(), 120u);
  const auto result = index.knnSearch(v.data(), 3, 200);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].first, 5u);
  const VectorSet more = gen.draw(40);
  for (std::size_t i = 0; i < more.size(); ++i) index.insert(10 + i, more.row(i));
  EXPECT_EQ(index.knnSearch(more.row(0), 20, 200).size(), 20u);
  EXPECT_EQ(index.knnSearch(more.row(7), 1, -1)[0].first, 17u);
}

TEST(HNSWIndexTest, NeighbourListsRespectTheirBudgets) {
  struct Case {
    int32_t m;
    std::size_t nodes;
  };
  for (const Case c : {Case{16, 300}, Case{4, 300}, Case{2, 200}}) {
    SCOPED_TRACE("M=" + std::to_string(c.m));
    HNSWIndex index(c.m, 40, 32);
    ClusteredGenerator gen(21, 6, 0.7f);
    const VectorSet base = gen.draw(c.nodes);
    insertAll(index, base);
    ASSERT_EQ(index.maxM0(), 2 * c.m);
    std::size_t full0 = 0;
    for (uint32_t i = 0; i < index.nodeCount(); ++i) {
      for (int32_t layer = 0; layer <= index.nodeLevel(i); ++layer) {
        const auto list = index.neighbors(i, layer);
        const std::size_t budget = static_cast<std::size_t>(layer == 0 ? 2 * c.m : c.m);
        EXPECT_LE(list.size(), budget);
        std::set<uint32_t> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), list.size()) << "duplicate neighbour of " << i;
        for (uint32_t n : list) {
          EXPECT_NE(n, i);
          EXPECT_LT(n, index.nodeCount());
          EXPECT_GE(index.nodeLevel(n), layer);
        }
        if (layer == 0 && list.size() == budget) ++full0;
      }
      EXPECT_LE(index.nodeLevel(i), index.maxLevel());
    }
    EXPECT_EQ(index.nodeLevel(index.entryPoint()), index.maxLevel());
    if (c.m <= 4) {
      EXPECT_GT(full0, 0u) << "budgets never reached: the test shows nothing";
    }
  }
}

TEST(HNSWIndexTest, ResultCountFollowsKAndTheWidth) {
  HNSWIndex index(16, 100, 64);
  ClusteredGenerator gen(5, 4, 0.6f);
  const VectorSet base = gen.draw(300);
  insertAll(index, base);
  struct Case {
    int32_t k, ef;
    std::size_t expected;
  };
  const Case cases[] = {
      {10, -1, 10},    {100, -1, 100},      // width max(k, ef_search)
      {1, 0, 1},       {5, INT_MIN, 5},     // ef below k
      {300, 5, 300},   {1000, -1, 300},     // everything live
      {5, INT_MAX, 5}, {INT_MAX, 10, 300},  // no allocation from the request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + "/" + std::to_string(c.ef));
    const auto result = index.knnSearch(base.row(17), c.k, c.ef);
    // A graph may leave the odd node without incoming links; allow for one.
    EXPECT_LE(result.size(), c.expected);
    EXPECT_GE(result.size() + (c.expected == 300 ? 1 : 0), c.expected);
    expectWellFormed(result, c.expected);
  }
}

// With the width at the node count the layer-0 search is exhaustive over what
// the graph reaches: the distances are exact and nearly every true neighbour
// is there.
TEST(HNSWIndexTest, ExhaustiveWidthMatchesExactSearch) {
  HNSWIndex index(16, 100, 16);
  ClusteredGenerator gen(8, 6, 0.8f);
  const VectorSet base = gen.draw(500);
  const VectorSet queries = gen.draw(20);
  insertAll(index, base);
  std::size_t matched = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto found = index.knnSearch(queries.row(q), 10, 500);
    const auto truth = exactKnn(base, queries.row(q), 10);
    ASSERT_EQ(found.size(), 10u);
    for (std::size_t j = 0; j < 10; ++j) {
      matched += found[j].first == kIdBase + truth[j];
      EXPECT_NEAR(found[j].second,
                  testing::exactDistance(base.row(found[j].first - kIdBase), queries.row(q)), 1e-5);
    }
  }
  EXPECT_GE(matched, 198u);
}

TEST(HNSWIndexTest, EqualDistancesGoToTheEarlierInsertedNode) {
  HNSWIndex index;
  const auto same = axis(10);
  const auto other = axis(11);
  index.insert(70, other.data());
  index.insert(50, same.data());
  index.insert(30, same.data());
  index.insert(60, same.data());
  const auto result = index.knnSearch(same.data(), 4, -1);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].first, 50u);
  EXPECT_EQ(result[1].first, 30u);
  EXPECT_EQ(result[2].first, 60u);
  EXPECT_EQ(result[3].first, 70u);
  // Cut inside the tie: the earliest ones win.
  const auto two = index.knnSearch(same.data(), 2, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 50u);
  EXPECT_EQ(two[1].first, 30u);
}

// --- identical vectors -----------------------------------------------------------

// How many copies of the vector at row `row` a neighbour list holds, at most,
// over every node and layer.
std::size_t mostCopiesInOneList(const HNSWIndex& index, const float* v) {
  std::size_t most = 0;
  for (uint32_t i = 0; i < index.nodeCount(); ++i) {
    for (int32_t layer = 0; layer <= index.nodeLevel(i); ++layer) {
      std::size_t copies = 0;
      for (uint32_t n : index.neighbors(i, layer)) {
        copies += std::memcmp(index.getEmbedding(n), v, kEmbeddingBytes) == 0;
      }
      most = std::max(most, copies);
    }
  }
  return most;
}

// Copies of one vector inserted among other data: a query equal to it gets
// the copies first, in insertion order, however many there are, and no
// neighbour list spends more than one place on them.
TEST(HNSWIndexTest, CopiesShareOnePositionAndAllAreReturned) {
  for (const std::size_t copies : {2u, 7u, 40u, 400u}) {
    SCOPED_TRACE(copies);
    HNSWIndex index(8, 60, 32);
    index.seedLevelGenerator(3);
    ClusteredGenerator gen(13, 5, 0.6f);
    const VectorSet base = gen.draw(400);
    const float* v = base.row(0);
    // Copies arrive spread over the build, the first with the base row.
    std::vector<uint64_t> copy_ids;
    for (std::size_t i = 0; i < base.size(); ++i) {
      index.insert(kIdBase + i, base.row(i));
      if (i == 0) copy_ids.push_back(kIdBase);
      for (std::size_t c = copy_ids.size(); c < copies && c * base.size() <= i * copies; ++c) {
        copy_ids.push_back(copy_ids.size());
        index.insert(copy_ids.back(), v);
      }
    }
    while (copy_ids.size() < copies) {
      copy_ids.push_back(copy_ids.size());
      index.insert(copy_ids.back(), v);
    }
    std::sort(copy_ids.begin() + 1, copy_ids.end());
    ASSERT_EQ(index.size(), base.size() + copies - 1);
    EXPECT_LE(mostCopiesInOneList(index, v), 1u);

    for (const int32_t k : {5, 30, 60}) {
      const auto result = index.knnSearch(v, k, -1);
      ASSERT_EQ(result.size(), static_cast<std::size_t>(k));
      expectWellFormed(result, static_cast<std::size_t>(k));
      const std::size_t expect_copies = std::min<std::size_t>(copies, static_cast<std::size_t>(k));
      // Insertion order: the first copy (the base row, id kIdBase) was
      // inserted before the others, whose ids count up from 1.
      for (std::size_t j = 0; j < expect_copies; ++j) {
        EXPECT_EQ(result[j].first, j == 0 ? kIdBase : copy_ids[j]) << "rank " << j;
        EXPECT_NEAR(result[j].second, result[0].second, 1e-6);
      }
      if (expect_copies < result.size()) {
        EXPECT_GT(result[expect_copies].second, result[0].second + 1e-4);
      }
    }
    // The rest of the data is found as before.
    std::size_t self = 0;
    for (std::size_t i = 1; i < base.size(); ++i) {
      self += index.knnSearch(base.row(i), 1, -1)[0].first == kIdBase + i;
    }
    EXPECT_GE(self, base.size() - 3);
  }
}

// Removing a copy, the first one included, never hides the others; a copy
// inserted after all were removed is found again.
TEST(HNSWIndexTest, RemovingCopiesLeavesTheOthersReturnable) {
  HNSWIndex index(8, 60, 32);
  ClusteredGenerator gen(17, 4, 0.6f);
  const VectorSet base = gen.draw(300);
  insertAll(index, base);
  const auto v = axis(5, 1.0f);
  for (uint64_t id = 1; id <= 6; ++id) index.insert(id, v.data());
  auto copiesFound = [&](int32_t k) {
    std::vector<uint64_t> ids;
    for (const auto& hit : index.knnSearch(v.data(), k, -1)) {
      if (hit.second < 1e-6f) ids.push_back(hit.first);
    }
    return ids;
  };
  EXPECT_EQ(copiesFound(10), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(index.remove(1));  // the copy that holds the graph position
  EXPECT_EQ(copiesFound(10), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(copiesFound(2), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(index.remove(4));
  index.insert(3, axis(6).data());  // an update moves a copy away
  EXPECT_EQ(copiesFound(10), (std::vector<uint64_t>{2, 5, 6}));
  index.insert(7, v.data());  // joins the position of the removed first copy
  EXPECT_EQ(copiesFound(10), (std::vector<uint64_t>{2, 5, 6, 7}));
  for (uint64_t id : {2, 5, 6, 7}) ASSERT_TRUE(index.remove(id));
  EXPECT_TRUE(copiesFound(10).empty());
  EXPECT_EQ(index.knnSearch(v.data(), 10, -1).size(), 10u);
  // Insert more data so the dead position can lose its links, then a copy.
  insertAll(index, gen.draw(200));
  index.insert(8, v.data());
  EXPECT_EQ(copiesFound(10), (std::vector<uint64_t>{8}));
  EXPECT_EQ(index.size(), 300u + 2u);  // the base, the moved id 3 and id 8
}

// Degenerate inputs: each set is inserted among ordinary vectors and then
// queried. Results stay well formed and complete, builds stay fast, and the
// copies take one neighbour place each.
TEST(HNSWIndexTest, DegenerateVectorsGiveCompleteAnswers) {
  struct Case {
    const char* name;
    std::size_t n;
    std::function<std::vector<float>(std::size_t)> make;
    bool identical;
    // Zero and tiny vectors are at distance 1 from everything: the answer is
    // then the earliest live nodes (ties), not the copies.
    bool plateau;
  };
  const Case cases[] = {
      {"10,000 identical", 10000, [](std::size_t) { return axis(3); }, true, false},
      {"all zero", 2000, [](std::size_t) { return std::vector<float>(kEmbeddingDim, 0.0f); }, true,
       true},
      {"huge identical", 1000, [](std::size_t) { return axis(4, 1e30f); }, true, false},
      {"tiny identical", 1000, [](std::size_t) { return axis(4, 1e-30f); }, true, true},
      {"huge distinct", 500,
       [](std::size_t i) {
         auto v = axis(static_cast<int>(i % kEmbeddingDim), 1e20f);
         v[(i * 7 + 1) % kEmbeddingDim] = -3e19f;
         return v;
       },
       false, false},
      {"tiny distinct", 500,
       [](std::size_t i) {
         auto v = axis(static_cast<int>(i % kEmbeddingDim), 1e-30f);
         v[(i * 7 + 1) % kEmbeddingDim] = 5e-31f;
         return v;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HNSWIndex index(8, 60, 32);
    ClusteredGenerator gen(29, 4, 0.6f);
    const VectorSet base = gen.draw(200);
    insertAll(index, base);
    constexpr uint64_t kFirst = uint64_t{1} << 40;  // clear of the base ids
    for (std::size_t i = 0; i < c.n; ++i) index.insert(kFirst + i, c.make(i).data());
    insertAll(index, gen.draw(100));  // overwrites ids kIdBase..: still 200 + n live
    ASSERT_EQ(index.size(), 200u + c.n);
    const auto first = c.make(0);
    const auto result = index.knnSearch(first.data(), 30, -1);
    expectWellFormed(result, 30);
    EXPECT_EQ(result.size(), 30u);
    if (c.identical) {
      EXPECT_LE(mostCopiesInOneList(index, first.data()), 1u);
    }
    if (c.identical && !c.plateau) {
      for (std::size_t j = 0; j < result.size(); ++j) EXPECT_EQ(result[j].first, kFirst + j);
    }
    if (c.plateau) {
      // Base rows 0..99 were updated, so rows 100.. are the earliest live.
      for (std::size_t j = 0; j < result.size(); ++j) EXPECT_EQ(result[j].first, kIdBase + 100 + j);
    }
    const auto other = index.knnSearch(base.row(3), 10, -1);
    expectWellFormed(other, 10);
    EXPECT_EQ(other.size(), 10u);
  }
}

// One-hot vectors are all at the same distance from one another, so every
// neighbour list overflows with ties. Nodes inserted last must still be
// linked to: a handful near an axis nobody holds is found by a query on it.
TEST(HNSWIndexTest, NodesAmongEquidistantOnesStayReachable) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    HNSWIndex index(4, 40, 16);
    index.seedLevelGenerator(seed);
    for (int d = 5; d < 45; ++d) index.insert(static_cast<uint64_t>(d), axis(d).data());
    constexpr uint64_t kNear = 1000;
    for (int i = 0; i < 4; ++i) {
      auto v = axis(0);
      v[static_cast<std::size_t>(1 + i)] = 0.05f;
      index.insert(kNear + static_cast<uint64_t>(i), v.data());
    }
    const auto result = index.knnSearch(axis(0).data(), 4, -1);
    std::set<uint64_t> ids;
    for (const auto& hit : result) ids.insert(hit.first);
    EXPECT_EQ(ids, (std::set<uint64_t>{kNear, kNear + 1, kNear + 2, kNear + 3}));
  }
}

// Boilerplate-heavy data: many exact copies, some in large groups. Recall
// (counted by distance, since copies tie) stays at the level of the same
// data without its copies, over several level seeds.
TEST(HNSWIndexTest, CopiesDoNotLowerRecall) {
  ClusteredGenerator gen(41, 10, 0.5f);
  const VectorSet distinct = gen.draw(2500);
  const VectorSet queries = gen.draw(150);
  VectorSet with_copies = distinct;
  std::mt19937 rng(8);
  auto copyRow = [&](std::size_t row, std::size_t times) {
    for (std::size_t t = 0; t < times; ++t) {
      with_copies.data.insert(with_copies.data.end(), distinct.row(row),
                              distinct.row(row) + kEmbeddingDim);
    }
  };
  for (std::size_t g = 0; g < 6; ++g) copyRow(rng() % distinct.size(), 150);  // boilerplate
  for (std::size_t g = 0; g < 150; ++g) copyRow(rng() % distinct.size(), 2);  // repeats
  // Interleave the copies with the rest, as documents arrive.
  std::vector<std::size_t> order(with_copies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  VectorSet shuffled;
  for (std::size_t i : order) {
    shuffled.data.insert(shuffled.data.end(), with_copies.row(i),
                         with_copies.row(i) + kEmbeddingDim);
  }

  constexpr int32_t k = 30;
  auto recallByDistance = [&](const HNSWIndex& index, const VectorSet& base) {
    double sum = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const auto truth = exactKnn(base, queries.row(q), k);
      const float bound = testing::exactDistance(base.row(truth.back()), queries.row(q)) + 1e-5f;
      std::size_t hits = 0;
      for (const auto& hit : index.knnSearch(queries.row(q), k, -1)) hits += hit.second <= bound;
      sum += static_cast<double>(hits) / k;
    }
    return sum / static_cast<double>(queries.size());
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    HNSWIndex plain(8, 100, 32), copied(8, 100, 32);
    plain.seedLevelGenerator(seed);
    copied.seedLevelGenerator(seed);
    insertAll(plain, distinct);
    insertAll(copied, shuffled);
    const double without = recallByDistance(plain, distinct);
    const double with = recallByDistance(copied, shuffled);
    RecordProperty("recall_without_" + std::to_string(seed), std::to_string(without));
    RecordProperty("recall_with_" + std::to_string(seed), std::to_string(with));
    EXPECT_GE(with, without - 0.02);
    EXPECT_GE(with, 0.9);
  }
}

TEST(HNSWIndexTest, NonFiniteVectorsDoNotBreakTheSearch) {
  HNSWIndex index(4, 20, 10);
  ClusteredGenerator gen(2, 3, 0.5f);
  const VectorSet base = gen.draw(100);
  insertAll(index, base);
  // Each twice: bit-identical copies that are no vector to group by.
  std::vector<float> bad(kEmbeddingDim, std::numeric_limits<float>::quiet_NaN());
  index.insert(1, bad.data());
  index.insert(3, bad.data());
  bad.assign(kEmbeddingDim, std::numeric_limits<float>::infinity());
  index.insert(2, bad.data());
  index.insert(4, bad.data());
  insertAll(index, gen.draw(50));
  expectWellFormed(index.knnSearch(base.row(3), 20, 64), 20);
  expectWellFormed(index.knnSearch(bad.data(), 20, 64), 20);
}

TEST(HNSWIndexTest, ClearThenInsertBehavesLikeAFreshIndex) {
  HNSWIndex index(6, 30, 20);
  ClusteredGenerator gen(4, 3, 0.5f);
  insertAll(index, gen.draw(80));
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.nodeCount(), 0u);
  EXPECT_EQ(index.maxLevel(), -1);
  EXPECT_EQ(index.entryPoint(), 0u);
  EXPECT_TRUE(index.knnSearch(axis(0).data(), 5, -1).empty());
  EXPECT_EQ(index.m(), 6);
  EXPECT_EQ(index.efConstruction(), 30);
  EXPECT_EQ(index.efSearch(), 20);

  const auto v = axis(7);
  index.insert(kIdBase, v.data());
  EXPECT_EQ(index.entryPoint(), 0u);
  EXPECT_EQ(index.maxLevel(), index.nodeLevel(0));
  const auto result = index.knnSearch(v.data(), 1, -1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].first, kIdBase);
}

TEST(HNSWIndexTest, ParametersAreClampedToWorkableValues) {
  struct Case {
    int32_t m, ef_construction, ef_search;
    int32_t expect_m, expect_efc;
  };
  const Case cases[] = {
      {16, 200, 64, 16, 200},
      {1, 0, 0, 2, 1},  // 1/ln(1) would be infinite
      {0, -5, -5, 2, 1},
      {INT_MIN, INT_MIN, INT_MIN, 2, 1},
      {INT_MAX, INT_MAX, INT_MAX, HNSWIndex::kMaxM, INT_MAX},  // 2M would overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m));
    HNSWIndex index(c.m, c.ef_construction, c.ef_search);
    EXPECT_EQ(index.m(), c.expect_m);
    EXPECT_EQ(index.maxM0(), 2 * c.expect_m);
    EXPECT_EQ(index.efConstruction(), c.expect_efc);
    EXPECT_EQ(index.efSearch(), c.ef_search);
    for (int i = 0; i < 2000; ++i) {
      const int32_t level = index.randomLevel();
      ASSERT_GE(level, 0);
      ASSERT_LE(level, HNSWIndex::kMaxLevel);
    }
    if (c.ef_construction == INT_MAX) continue;  // a full build would take long
    ClusteredGenerator gen(6, 3, 0.5f);
    const VectorSet base = gen.draw(60);
    insertAll(index, base);
    const auto result = index.knnSearch(base.row(0), 5, -1);
    expectWellFormed(result, 5);
    EXPECT_FALSE(result.empty());
    // ef_construction 1 builds a graph too sparse to promise more.
    if (c.expect_efc > 1) {
      EXPECT_EQ(result.size(), 5u);
      EXPECT_EQ(result[0].first, kIdBase);
    }
  }
}

TEST(HNSWIndexTest, LevelsFollowTheGeometricDraw) {
  // P(level >= j) = M^-j: a wrong multiplier shifts these counts by far more
  // than the five standard deviations allowed here.
  HNSWIndex index(16, 200, 64);
  constexpr int kDraws = 40000;
  int at_least1 = 0, at_least2 = 0;
  for (int i = 0; i < kDraws; ++i) {
    const int32_t level = index.randomLevel();
    at_least1 += level >= 1;
    at_least2 += level >= 2;
  }
  const double p1 = 1.0 / 16, p2 = 1.0 / 256;
  EXPECT_NEAR(at_least1, kDraws * p1, 5 * std::sqrt(kDraws * p1 * (1 - p1)));
  EXPECT_NEAR(at_least2, kDraws * p2, 5 * std::sqrt(kDraws * p2 * (1 - p2)));
}

// Seeded builds repeat exactly; the clock seed of the constructor does not.
TEST(HNSWIndexTest, SeededLevelGeneratorRepeatsTheBuild) {
  ClusteredGenerator gen(12, 4, 0.6f);
  const VectorSet base = gen.draw(300);
  auto build = [&](HNSWIndex& index, uint32_t seed) {
    index.clear();
    index.seedLevelGenerator(seed);
    insertAll(index, base);
  };
  auto shape = [](const HNSWIndex& index) {
    std::vector<std::vector<uint32_t>> out;
    for (uint32_t i = 0; i < index.nodeCount(); ++i) {
      for (int32_t layer = 0; layer <= index.nodeLevel(i); ++layer) {
        out.push_back(index.neighbors(i, layer));
      }
      out.push_back({static_cast<uint32_t>(index.nodeLevel(i))});
    }
    return out;
  };
  HNSWIndex a(8, 40, 32), b(8, 40, 32);
  build(a, 99);
  build(b, 99);
  EXPECT_EQ(shape(a), shape(b));
  EXPECT_EQ(a.entryPoint(), b.entryPoint());
  const auto first = shape(a);
  build(a, 99);  // after clear, the same seed gives the same graph again
  EXPECT_EQ(shape(a), first);
  build(b, 100);
  EXPECT_NE(shape(b), first);
  b.seedLevelGenerator(7);
  const int32_t level = b.randomLevel();
  b.seedLevelGenerator(7);
  EXPECT_EQ(b.randomLevel(), level);
}

TEST(HNSWIndexTest, SetEfSearchChangesTheDefaultWidth) {
  HNSWIndex index(8, 40, 64);
  ClusteredGenerator gen(9, 4, 0.6f);
  const VectorSet base = gen.draw(200);
  insertAll(index, base);
  index.setEfSearch(150);
  EXPECT_EQ(index.efSearch(), 150);
  EXPECT_EQ(index.knnSearch(base.row(1), 150, -1).size(), 150u);
  index.setEfSearch(-3);  // any value: the width never falls below k
  EXPECT_EQ(index.knnSearch(base.row(1), 7, -1).size(), 7u);
}

// --- recall against exact search ------------------------------------------------

// Tight, well-separated clusters: choosing each node's m nearest as its
// neighbours cuts them into islands no search crosses (recall 0.78-0.89
// here); the pruning choice keeps links between them (1.0).
TEST(HNSWIndexTest, RecallOnClusteredDataAgainstExactSearch) {
  HNSWIndex index(16, 100, 64);
  ClusteredGenerator gen(2024, 8, 0.35f);
  const VectorSet base = gen.draw(3000);
  const VectorSet queries = gen.draw(200);
  insertAll(index, base);
  const double recall = meanRecall(index, base, queries, 10, 64);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.97);
}

// The walk on the 8-bit codes finds what the walk on the floats finds, within
// a few thousandths of recall at the same ef, and every distance it returns
// is the exact one. (Where the CPU has no kernel for the codes both are the
// walk on the floats.)
TEST(HNSWIndexTest, CodedWalkKeepsRecallAndReturnsExactDistances) {
  HNSWIndex index(16, 100, 64);
  ClusteredGenerator gen(4242, 12, 0.6f);
  const VectorSet base = gen.draw(4000);
  const VectorSet queries = gen.draw(300);
  insertAll(index, base);
  RecordProperty("coded", index.codedTraversal() ? "yes" : "no (no kernel on this CPU)");
  for (const int32_t ef : {16, 32, 64}) {
    SCOPED_TRACE(ef);
    index.setCodedTraversal(false);
    const double floats = meanRecall(index, base, queries, 10, ef);
    index.setCodedTraversal(true);
    const double codes = meanRecall(index, base, queries, 10, ef);
    RecordProperty("recall_floats_ef" + std::to_string(ef), std::to_string(floats));
    RecordProperty("recall_codes_ef" + std::to_string(ef), std::to_string(codes));
    EXPECT_GE(codes, floats - 0.01);
  }
  const auto dot = dotProductKernel();
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto found = index.knnSearch(queries.row(q), 10, 32);
    for (std::size_t j = 0; j < found.size(); ++j) {
      EXPECT_EQ(found[j].second, 1.0f - dot(queries.row(q), base.row(found[j].first - kIdBase)));
      if (j > 0) {
        EXPECT_LE(found[j - 1].second, found[j].second);
      }
    }
  }
}

// Removed nodes keep carrying searches: with half the nodes gone, recall over
// the rest stays at the level of an index built from the rest alone. (If the
// search stopped at removed nodes, recall here would drop to about 0.8.)
TEST(HNSWIndexTest, RecallHoldsAfterRemovingHalf) {
  ClusteredGenerator gen(77, 8, 0.35f);
  const VectorSet base = gen.draw(3000);
  const VectorSet queries = gen.draw(200);
  HNSWIndex index(8, 100, 16);
  insertAll(index, base);

  std::mt19937 rng(5);
  std::vector<bool> alive(base.size(), true);
  std::vector<std::size_t> order(base.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t j = 0; j < base.size() / 2; ++j) {
    alive[order[j]] = false;
    ASSERT_TRUE(index.remove(kIdBase + order[j]));
  }

  HNSWIndex fresh(8, 100, 16);
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (alive[i]) fresh.insert(kIdBase + i, base.row(i));
  }
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (const auto& hit : index.knnSearch(queries.row(q), 10, 16)) {
      ASSERT_TRUE(alive[hit.first - kIdBase]) << "removed id returned";
    }
  }
  const double after = meanRecall(index, base, queries, 10, 16, alive);
  const double rebuilt = meanRecall(fresh, base, queries, 10, 16, alive);
  RecordProperty("recall_after", std::to_string(after));
  RecordProperty("recall_rebuilt", std::to_string(rebuilt));
  EXPECT_GE(after, 0.90);
  EXPECT_GE(after, rebuilt - 0.03);
}

// --- file -----------------------------------------------------------------------

class HNSWIndexFileTest : public TempDirTest {};

TEST_F(HNSWIndexFileTest, SaveAndOpenGiveIdenticalSearches) {
  const std::string file = path("hnsw.bin");
  ClusteredGenerator gen(31, 6, 0.5f);
  const VectorSet base = gen.draw(400);
  const VectorSet queries = gen.draw(30);
  HNSWIndex index(file, 8, 50, 40);
  insertAll(index, base);
  for (uint64_t id = kIdBase; id < kIdBase + 40; id += 3) index.remove(id);
  index.insert(kIdBase + 100, base.row(7));  // an update: two records for one id

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(index.save());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: Saved 401 nodes to " + file + "\n");

  // The record sizes add up to the file: 1549 + 4 (L + 1) + 4 (sum of counts).
  uint64_t expected_bytes = HNSWIndex::kHeaderBytes;
  for (uint32_t i = 0; i < index.nodeCount(); ++i) {
    expected_bytes += 1549 + 4 * (index.nodeLevel(i) + 1);
    for (int32_t layer = 0; layer <= index.nodeLevel(i); ++layer) {
      expected_bytes += 4 * index.neighbors(i, layer).size();
    }
  }
  const std::string bytes = testing::readFile(file);
  ASSERT_EQ(bytes.size(), expected_bytes);
  EXPECT_EQ(bytes.compare(0, 8, std::string("TSRKHNS\0", 8)), 0);

  // Different constructor parameters: the file's M, max_m0 and ef_construction
  // win, ef_search stays the constructor's.
  HNSWIndex reopened(file, 24, 300, 99);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: Loaded 401 nodes from " + file + "\n");
  EXPECT_EQ(reopened.m(), 8);
  EXPECT_EQ(reopened.maxM0(), 16);
  EXPECT_EQ(reopened.efConstruction(), 50);
  EXPECT_EQ(reopened.efSearch(), 99);
  EXPECT_EQ(reopened.size(), index.size());
  EXPECT_EQ(reopened.nodeCount(), 401u);
  EXPECT_EQ(reopened.entryPoint(), index.entryPoint());
  EXPECT_EQ(reopened.maxLevel(), index.maxLevel());
  EXPECT_TRUE(reopened.isDeleted(100));
  EXPECT_TRUE(reopened.isDeleted(0));
  for (std::size_t q = 0; q < queries.size(); ++q) {
    EXPECT_EQ(reopened.knnSearch(queries.row(q), 10, 40), index.knnSearch(queries.row(q), 10, 40));
  }
  // Inserting after a reload keeps working on the loaded graph.
  reopened.insert(1, base.row(4));
  const auto twins = reopened.knnSearch(base.row(4), 2, -1);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].first, kIdBase + 4);
  EXPECT_EQ(twins[1].first, 1u);
}

TEST_F(HNSWIndexFileTest, EmptyIndexWritesTheBareHeader) {
  const std::string file = path("hnsw.bin");
  HNSWIndex index(file, 16, 200, 64);
  ASSERT_TRUE(index.save());
  std::string expected("TSRKHNS\0", 8);
  const int32_t header[] = {1, 16, 32, 200, 0, 0, -1};
  expected.append(reinterpret_cast<const char*>(header), sizeof header);
  EXPECT_EQ(testing::readFile(file), expected);

  HNSWIndex reopened(file, 8, 10, 10);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopened.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: Loaded 0 nodes from " + file + "\n");
  EXPECT_EQ(reopened.size(), 0u);
  EXPECT_EQ(reopened.maxLevel(), -1);
  EXPECT_EQ(reopened.m(), 16);
}

TEST_F(HNSWIndexFileTest, MissingPathsAndFiles) {
  const auto v = axis(0);
  HNSWIndex no_path;
  no_path.insert(1, v.data());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(no_path.save());
  EXPECT_TRUE(no_path.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(no_path.size(), 1u);

  HNSWIndex missing(path("absent.bin"), 16, 200, 64);
  missing.insert(1, v.data());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(missing.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: No existing file, starting empty\n");
  EXPECT_EQ(missing.size(), 1u);

  const std::string unwritable = path("no/such/dir/hnsw.bin");
  HNSWIndex cannot(unwritable, 16, 200, 64);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cannot.save());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark ERROR] HNSWIndex: Cannot open " + unwritable + " for writing\n");
}

TEST_F(HNSWIndexFileTest, WrongMagicLeavesTheIndexAlone) {
  const std::string file = path("hnsw.bin");
  const std::string cases[] = {std::string("TSRKCHK\0", 8) + std::string(40, '\0'),
                               std::string("TSRKHNS", 7), std::string()};
  for (const std::string& content : cases) {
    testing::writeFile(file, content);
    HNSWIndex index(file, 16, 200, 64);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(index.open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark ERROR] HNSWIndex: Invalid magic\n");
    EXPECT_EQ(index.nodeCount(), 0u);
    EXPECT_EQ(index.maxLevel(), -1);
  }
}

// A file written field by field, independent of save().
struct FileRecord {
  uint64_t id;
  int32_t level;
  uint8_t deleted;
  int axis;
  std::vector<std::vector<uint32_t>> lists;  // layers 0..level
};

struct FileImage {
  uint32_t version = 1;
  int32_t m = 4, max_m0 = 8, ef_construction = 20;
  uint32_t count = 4, entry = 0;
  int32_t max_level = 1;
  std::vector<FileRecord> records = {
      {100, 1, 0, 0, {{1, 2, 3}, {3}}},
      {101, 0, 0, 1, {{0, 2}}},
      {102, 0, 1, 2, {{0, 1}}},
      {103, 1, 0, 3, {{0, 1}, {0}}},
  };
  bool raw_count_override = false;  // record 1, layer 0
  uint32_t raw_count = 0;

  std::string bytes() const {
    std::string out("TSRKHNS\0", 8);
    auto put = [&out](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(version);
    put(m);
    put(max_m0);
    put(ef_construction);
    put(count);
    put(entry);
    put(max_level);
    for (std::size_t r = 0; r < records.size(); ++r) {
      const FileRecord& rec = records[r];
      put(rec.id);
      put(rec.level);
      put(rec.deleted);
      const auto v = axis(rec.axis);
      out.append(reinterpret_cast<const char*>(v.data()), kEmbeddingBytes);
      for (std::size_t layer = 0; layer < rec.lists.size(); ++layer) {
        const bool raw = raw_count_override && r == 1 && layer == 0;
        put(raw ? raw_count : static_cast<uint32_t>(rec.lists[layer].size()));
        for (uint32_t n : rec.lists[layer]) put(n);
      }
    }
    return out;
  }
};

TEST_F(HNSWIndexFileTest, OpensAFileWrittenToTheFormat) {
  const std::string file = path("hnsw.bin");
  testing::writeFile(file, FileImage().bytes());
  HNSWIndex index(file, 16, 200, 33);
  ASSERT_TRUE(index.open());
  EXPECT_EQ(index.nodeCount(), 4u);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.m(), 4);
  EXPECT_EQ(index.maxM0(), 8);
  EXPECT_EQ(index.efConstruction(), 20);
  EXPECT_EQ(index.efSearch(), 33);
  EXPECT_EQ(index.maxLevel(), 1);
  EXPECT_EQ(index.neighbors(0, 0), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(index.neighbors(3, 1), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(index.isDeleted(2));
  const auto result = index.knnSearch(axis(2).data(), 4, -1);
  ASSERT_EQ(result.size(), 3u);      // 102 is deleted
  EXPECT_EQ(result[0].first, 100u);  // all at distance 1: internal order
  EXPECT_EQ(result[1].first, 101u);
  EXPECT_EQ(result[2].first, 103u);
  EXPECT_EQ(index.knnSearch(axis(3).data(), 1, -1)[0].first, 103u);

  // Two live records for one id: the later one is the live node.
  FileImage twice;
  twice.records[3].id = 101;
  testing::writeFile(file, twice.bytes());
  ASSERT_TRUE(index.open());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.isDeleted(1));
  EXPECT_FALSE(index.isDeleted(3));
  EXPECT_TRUE(index.remove(101));
  EXPECT_EQ(index.size(), 1u);
}

// A file pays for its upper-layer lists by what they hold: nodes claiming the
// top level with empty lists must not cost M words per level each, and the
// lists grow to their budget when inserts need them.
// Six nodes, M 4, all at level 3 with empty upper lists: every upper list
// starts with no room at all.
FileImage sparseUpperImage() {
  FileImage image;
  image.m = 4;
  image.max_m0 = 8;
  image.count = 6;
  image.max_level = 3;
  image.records.clear();
  for (uint32_t i = 0; i < image.count; ++i) {
    FileRecord rec{200 + i, 3, 0, static_cast<int>(i), {{(i + 1) % image.count}, {}, {}, {}}};
    image.records.push_back(rec);
  }
  return image;
}

// Unit length, so that each vector is its own nearest neighbour.
std::vector<std::vector<float>> unitVectors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(kEmbeddingDim));
  for (auto& v : out) {
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

TEST_F(HNSWIndexFileTest, UpperListsTakeRoomByWhatTheFileHolds) {
  const std::string file = path("hnsw.bin");
  const FileImage image = sparseUpperImage();
  testing::writeFile(file, image.bytes());
  HNSWIndex index(file, 4, 50, 50);
  ASSERT_TRUE(index.open());
  index.seedLevelGenerator(11);
  const std::vector<std::vector<float>> added = unitVectors(300, 5);
  for (std::size_t n = 0; n < added.size(); ++n) index.insert(1000 + n, added[n].data());
  std::size_t widened = 0;
  for (uint32_t i = 0; i < index.nodeCount(); ++i) {
    for (int32_t layer = 1; layer <= index.nodeLevel(i); ++layer) {
      const auto list = index.neighbors(i, layer);
      EXPECT_LE(list.size(), 4u);
      if (i < image.count) widened += list.size();
    }
  }
  EXPECT_GT(widened, 0u) << "no loaded upper list ever took a link";
  for (std::size_t n = 0; n < added.size(); ++n) {
    const auto hit = index.knnSearch(added[n].data(), 1, 400);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].first, 1000 + n);
  }
  ASSERT_TRUE(index.save());
  HNSWIndex reloaded(file, 4, 50, 50);
  ASSERT_TRUE(reloaded.open());
  for (uint32_t i = 0; i < index.nodeCount(); ++i) {
    for (int32_t layer = 0; layer <= index.nodeLevel(i); ++layer) {
      ASSERT_EQ(reloaded.neighbors(i, layer), index.neighbors(i, layer)) << i << "/" << layer;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(HNSWIndexFileTest, OpenAllocatesInProportionToTheFile) {
  // The widest lists there are and every node at the top level, all empty:
  // with room for M per level this file would cost 128 times its size.
  FileImage image;
  image.m = HNSWIndex::kMaxM;
  image.max_m0 = 2 * HNSWIndex::kMaxM;
  image.count = 600;
  image.max_level = HNSWIndex::kMaxLevel;
  image.records.clear();
  for (uint32_t i = 0; i < image.count; ++i) {
    image.records.push_back({i + 1, HNSWIndex::kMaxLevel, 0, static_cast<int>(i % 384),
                             std::vector<std::vector<uint32_t>>(HNSWIndex::kMaxLevel + 1)});
  }
  const std::string bytes = image.bytes();
  testing::writeFile(path("hnsw.bin"), bytes);
  HNSWIndex index(path("hnsw.bin"), 16, 200, 64);
  const std::size_t before = mallinfo2().uordblks;
  ASSERT_TRUE(index.open());
  const std::size_t used = mallinfo2().uordblks - before;
  // The layer-0 lists keep their fixed width (2 M + 1 words a node), which
  // is most of what this file costs.
  EXPECT_LT(used, 10 * bytes.size()) << used << " bytes for a file of " << bytes.size();
}
#endif

// A graph written before copies shared a position: four copies of one vector
// linked to each other (a clique), one of them with a single link to an
// earlier copy but with incoming links, so it is not taken for a follower.
TEST_F(HNSWIndexFileTest, OpensAnOlderGraphWithACliqueOfCopies) {
  const std::string file = path("hnsw.bin");
  FileImage image;
  image.count = 6;
  image.records = {
      {100, 1, 0, 0, {{1, 5}, {5}}}, {101, 0, 0, 7, {{2, 3, 4, 0}}}, {102, 0, 0, 7, {{1}}},
      {103, 0, 0, 7, {{1, 2, 4}}},   {104, 0, 1, 7, {{1, 2, 3}}},    {105, 1, 0, 3, {{0, 1}, {0}}},
  };
  testing::writeFile(file, image.bytes());
  HNSWIndex index(file, 4, 20, 16);
  ASSERT_TRUE(index.open());
  auto ids = [&](int32_t k) {
    std::vector<uint64_t> out;
    for (const auto& hit : index.knnSearch(axis(7).data(), k, -1)) out.push_back(hit.first);
    return out;
  };
  EXPECT_EQ(ids(3), (std::vector<uint64_t>{101, 102, 103}));
  // New copies hang off the old position and come back in order.
  index.insert(106, axis(7).data());
  index.insert(107, axis(7).data());
  EXPECT_EQ(index.neighbors(6, 0).size(), 1u);
  EXPECT_EQ(ids(5), (std::vector<uint64_t>{101, 102, 103, 106, 107}));
  ASSERT_TRUE(index.remove(101));
  EXPECT_EQ(ids(5), (std::vector<uint64_t>{102, 103, 106, 107, 100}));

  // Saved and opened again, the followers are recognised: same answers.
  ASSERT_TRUE(index.save());
  HNSWIndex again(file, 4, 20, 16);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(again.open());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.knnSearch(axis(7).data(), 5, -1), index.knnSearch(axis(7).data(), 5, -1));
  EXPECT_TRUE(again.remove(106));
  again.insert(108, axis(7).data());
  std::vector<uint64_t> found;
  for (const auto& hit : again.knnSearch(axis(7).data(), 5, -1)) found.push_back(hit.first);
  EXPECT_EQ(found, (std::vector<uint64_t>{102, 103, 107, 108, 100}));
}

// Many copies saved and reopened: followers keep their one link, the file
// holds one record per id, and every copy still comes back.
TEST_F(HNSWIndexFileTest, ThousandsOfCopiesSurviveSaveAndOpen) {
  const std::string file = path("hnsw.bin");
  HNSWIndex index(file, 8, 40, 32);
  ClusteredGenerator gen(37, 4, 0.6f);
  const VectorSet base = gen.draw(200);
  insertAll(index, base);
  constexpr uint64_t kFirst = uint64_t{1} << 40;  // clear of the base ids
  for (uint64_t j = 0; j < 3000; ++j) index.insert(kFirst + j, base.row(10));
  ASSERT_TRUE(index.remove(kIdBase + 10));  // the position itself
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(index.save());
  HNSWIndex again(file, 8, 40, 32);
  ASSERT_TRUE(again.open());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.nodeCount(), 3200u);
  EXPECT_EQ(again.size(), 3199u);
  const auto result = again.knnSearch(base.row(10), 40, -1);
  ASSERT_EQ(result.size(), 40u);
  for (std::size_t j = 0; j < result.size(); ++j) EXPECT_EQ(result[j].first, kFirst + j);
  EXPECT_EQ(result, index.knnSearch(base.row(10), 40, -1));
  EXPECT_LE(mostCopiesInOneList(again, base.row(10)), 1u);
}

TEST_F(HNSWIndexFileTest, CorruptFilesAreRejectedWhole) {
  struct Case {
    const char* name;
    std::function<void(FileImage&)> edit;
    int64_t resize_by;  // bytes cut (negative) or appended at the end
  };
  constexpr int64_t kCutToHeaderMiddle = INT64_MIN;
  const std::vector<Case> cases = {
      {"header cut short", [](FileImage&) {}, kCutToHeaderMiddle},
      {"last record cut short", [](FileImage&) {}, -1},
      {"bytes after the last record", [](FileImage&) {}, 4},
      {"count beyond the file", [](FileImage& f) { f.count = 5; }, 0},
      {"count near 2^32", [](FileImage& f) { f.count = 0xFFFFFFFFu; }, 0},
      {"entry point not below N", [](FileImage& f) { f.entry = 4; }, 0},
      {"max level not the entry's", [](FileImage& f) { f.max_level = 0; }, 0},
      {"max level above 32", [](FileImage& f) { f.max_level = 33; }, 0},
      {"empty graph with a level",
       [](FileImage& f) {
         f.count = 0;
         f.records.clear();
         f.max_level = 0;
       },
       0},
      {"neighbour index not below N",
       [](FileImage& f) {
         f.records[1].lists[0] = {0, 4};
       },
       0},
      {"upper neighbour not below N", [](FileImage& f) { f.records[3].lists[1] = {7}; }, 0},
      {"level above 32", [](FileImage& f) { f.records[1].level = 33; }, 0},
      {"negative level", [](FileImage& f) { f.records[1].level = -1; }, 0},
      {"level larger than its lists", [](FileImage& f) { f.records[2].level = 3; }, 0},
      {"layer-0 count over budget",
       [](FileImage& f) { f.records[1].lists[0] = {0, 2, 3, 0, 2, 3, 0, 2, 3}; }, 0},
      {"upper count over budget",
       [](FileImage& f) {
         f.records[0].lists[1] = {3, 3, 3, 3, 3};
       },
       0},
      {"negative count",
       [](FileImage& f) {
         f.raw_count_override = true;
         f.raw_count = 0xFFFFFFFFu;
       },
       0},
      {"M of 1", [](FileImage& f) { f.m = 1; }, 0},
      {"M beyond the cap", [](FileImage& f) { f.m = 1 << 20; }, 0},
      {"max_m0 of 0", [](FileImage& f) { f.max_m0 = 0; }, 0},
      {"ef_construction of 0", [](FileImage& f) { f.ef_construction = 0; }, 0},
      // A version this library never wrote is refused rather than read as its
      // own layout, which the rest of the file may well fit.
      {"version 0", [](FileImage& f) { f.version = 0; }, 0},
      {"version 2", [](FileImage& f) { f.version = 2; }, 0},
      {"version 2^32 - 1", [](FileImage& f) { f.version = 0xFFFFFFFFu; }, 0},
  };

  const std::string file = path("hnsw.bin");
  ClusteredGenerator gen(13, 3, 0.5f);
  const VectorSet base = gen.draw(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileImage image;
    c.edit(image);
    std::string bytes = image.bytes();
    if (c.resize_by == kCutToHeaderMiddle) {
      bytes.resize(20);
    } else if (c.resize_by < 0) {
      bytes.resize(bytes.size() - static_cast<std::size_t>(-c.resize_by));
    } else {
      bytes.append(static_cast<std::size_t>(c.resize_by), '\0');
    }
    testing::writeFile(file, bytes);
    const std::string line = image.version == 1
                                 ? "[Tessark ERROR] HNSWIndex: Corrupt file " + file + "\n"
                                 : "[Tessark ERROR] HNSWIndex: Unsupported version " +
                                       std::to_string(image.version) + " in " + file +
                                       " (reads version 1)\n";

    HNSWIndex index(file, 16, 50, 32);
    insertAll(index, base);
    const auto before = index.knnSearch(base.row(4), 5, -1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(index.open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(index.nodeCount(), 20u);
    EXPECT_EQ(index.size(), 20u);
    EXPECT_EQ(index.m(), 16);
    EXPECT_EQ(index.knnSearch(base.row(4), 5, -1), before);

    HNSWIndex fresh(file, 16, 50, 32);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(fresh.nodeCount(), 0u);
    EXPECT_EQ(fresh.maxLevel(), -1);
  }
}

TEST_F(HNSWIndexFileTest, EveryTruncationOfASavedFileIsRejected) {
  const std::string file = path("hnsw.bin");
  ClusteredGenerator gen(17, 3, 0.5f);
  HNSWIndex source(file, 4, 20, 10);
  insertAll(source, gen.draw(6));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(source.save());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: Saved 6 nodes to " + file + "\n");
  const std::string bytes = testing::readFile(file);
  // Every cut inside the header, at each record boundary region and mid-list.
  for (std::size_t cut = 8; cut < bytes.size(); cut += (cut < 64 ? 1 : 97)) {
    SCOPED_TRACE(cut);
    testing::writeFile(file, bytes.substr(0, cut));
    HNSWIndex index(file, 4, 20, 10);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(index.open());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Corrupt file"), std::string::npos);
    EXPECT_EQ(index.nodeCount(), 0u);
  }
}

// --- concurrency ----------------------------------------------------------------

// Searches and saves under the shared lock beside one thread that inserts,
// updates, removes and changes ef_search. Run under ThreadSanitizer in CI: a
// shared visited set or an unguarded ef_search shows up as a race there.
class HNSWIndexConcurrency : public TempDirTest {};

// Loaded lists without room are widened under the exclusive lock while other
// inserts and searches run; none of them may see a list mid-move.
TEST_F(HNSWIndexConcurrency, ParallelInsertsWidenLoadedLists) {
  const std::string file = path("hnsw.bin");
  testing::writeFile(file, sparseUpperImage().bytes());
  HNSWIndex index(file, 4, 40, 40);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(index.open());
  ::testing::internal::GetCapturedStderr();
  constexpr std::size_t kPerThread = 80;
  const std::vector<std::vector<float>> added = unitVectors(3 * kPerThread, 9);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = t * kPerThread; n < (t + 1) * kPerThread; ++n) {
        index.insert(1000 + n, added[n].data());
      }
    });
  }
  std::atomic<int> malformed{0};
  threads.emplace_back([&] {
    for (int round = 0; round < 200; ++round) {
      const auto result = index.knnSearch(added[static_cast<std::size_t>(round)].data(), 5, 20);
      for (const auto& hit : result) {
        if (hit.first < 200 || (hit.first > 205 && hit.first < 1000)) ++malformed;
      }
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(index.size(), 6 + added.size());
  for (uint32_t i = 0; i < index.nodeCount(); ++i) {
    for (int32_t layer = 1; layer <= index.nodeLevel(i); ++layer) {
      EXPECT_LE(index.neighbors(i, layer).size(), 4u);
    }
  }
  // Lists of 4 let the pruning strand the odd node whose last incoming link
  // it drops, threads or not; a list torn by a move would lose many.
  std::size_t missed = 0;
  for (std::size_t n = 0; n < added.size(); ++n) {
    const auto hit = index.knnSearch(added[n].data(), 1, 400);
    ASSERT_EQ(hit.size(), 1u);
    missed += hit[0].first != 1000 + n;
  }
  EXPECT_LE(missed, added.size() / 40);
}

TEST_F(HNSWIndexConcurrency, SearchesAndSavesBesideInsertsAndRemovals) {
  ClusteredGenerator gen(23, 5, 0.5f);
  const VectorSet base = gen.draw(700);
  const std::string file = path("hnsw.bin");
  HNSWIndex index(file, 8, 40, 24);
  for (std::size_t i = 0; i < 300; ++i) index.insert(kIdBase + i, base.row(i));

  // The writer's script, and the live ids (with their rows) it leaves behind.
  struct Op {
    enum Kind { kInsert, kRemove, kEf } kind;
    uint64_t id;
    std::size_t row;
  };
  std::vector<Op> script;
  std::mt19937 rng(1);
  for (std::size_t i = 300; i < base.size(); ++i) {
    script.push_back({Op::kInsert, kIdBase + i, i});
    const std::size_t victim = rng() % i;
    if (i % 3 == 0) script.push_back({Op::kRemove, kIdBase + victim, 0});
    if (i % 7 == 0) script.push_back({Op::kInsert, kIdBase + victim, i});  // an update
    if (i % 50 == 0) script.push_back({Op::kEf, 0, 16 + i % 64});
  }
  std::map<uint64_t, std::size_t> live;
  for (std::size_t i = 0; i < 300; ++i) live[kIdBase + i] = i;
  for (const Op& op : script) {
    if (op.kind == Op::kInsert) live[op.id] = op.row;
    if (op.kind == Op::kRemove) live.erase(op.id);
  }

  std::atomic<int> malformed{0};
  std::thread writer([&] {
    for (const Op& op : script) {
      if (op.kind == Op::kInsert) index.insert(op.id, base.row(op.row));
      if (op.kind == Op::kRemove) index.remove(op.id);
      if (op.kind == Op::kEf) index.setEfSearch(static_cast<int32_t>(op.row));
    }
  });
  ::testing::internal::CaptureStderr();  // the save lines
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 local(100 + t);
      // A fixed number of rounds: readers that spin until the writer is done
      // would starve it on a reader-preferring lock.
      for (int round = 0; round < 150; ++round) {
        const auto result = index.knnSearch(base.row(local() % base.size()), 10, t == 0 ? -1 : 32);
        std::set<uint64_t> seen;
        for (std::size_t j = 0; j < result.size(); ++j) {
          if (!seen.insert(result[j].first).second) ++malformed;
          if (result[j].first < kIdBase || result[j].first >= kIdBase + base.size()) ++malformed;
          if (j > 0 && result[j - 1].second > result[j].second) ++malformed;
        }
        if (result.size() != 10) ++malformed;  // well over 10 live nodes throughout
        if (t == 0 && round % 50 == 0 && !index.save()) ++malformed;
        std::this_thread::yield();
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // Three saves, each line whole though written beside other threads.
  const std::string save_log = ::testing::internal::GetCapturedStderr();
  std::istringstream save_lines(save_log);
  int saved = 0;
  for (std::string line; std::getline(save_lines, line); ++saved) {
    EXPECT_EQ(line.rfind("[Tessark INFO]  HNSWIndex: Saved ", 0), 0u) << line;
  }
  EXPECT_EQ(saved, 3);
  EXPECT_EQ(malformed.load(), 0);

  // Each save wrote a consistent snapshot; the last one loads whole.
  HNSWIndex snapshot(file, 8, 40, 24);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(snapshot.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[Tessark INFO]  HNSWIndex: Loaded ", 0),
            0u);
  EXPECT_GE(snapshot.nodeCount(), 300u);

  EXPECT_EQ(index.size(), live.size());
  std::size_t found = 0;
  for (const auto& [id, row] : live) {
    const auto top = index.knnSearch(base.row(row), 1, 64);
    ASSERT_FALSE(top.empty());
    // Updates may leave two ids on one row; either is an exact hit.
    if (top[0].second < 1e-5f && live.count(top[0].first)) ++found;
  }
  EXPECT_GE(found, live.size() * 95 / 100);
}

// Two threads insert at once (their own ids, some ids both insert, copies of
// one vector from both), a third removes, a fourth searches and saves. After
// the run the graph must be whole: lists within budget and pointing at real
// nodes of the right level, the live nodes reachable from the entry point (a
// copy through the position it hangs off), and each id returned for its own
// vector.
TEST_F(HNSWIndexConcurrency, ParallelInsertsBesideRemovalsSearchesAndSaves) {
  ClusteredGenerator gen(31, 6, 0.5f);
  const VectorSet base = gen.draw(1400);
  const std::string file = path("hnsw.bin");
  HNSWIndex index(file, 8, 40, 24);
  constexpr std::size_t kPrefill = 200;
  for (std::size_t i = 0; i < kPrefill; ++i) index.insert(kIdBase + i, base.row(i));
  const float* shared_vector = base.row(kPrefill);
  constexpr uint64_t kCopyBase = uint64_t{1} << 40;
  constexpr uint64_t kSameId = uint64_t{1} << 41;

  std::atomic<int> malformed{0};
  auto inserter = [&](std::size_t first) {
    for (std::size_t i = first; i < base.size(); i += 2) {
      index.insert(kIdBase + i, base.row(i));
      if (i % 10 == 0) index.insert(kCopyBase + i, shared_vector);
      if (i % 25 == 0) index.insert(kSameId + i / 50, base.row(i));  // both threads, one id
    }
  };
  std::thread a(inserter, kPrefill);
  std::thread b(inserter, kPrefill + 1);
  std::thread remover([&] {
    for (std::size_t i = 0; i < kPrefill; i += 3) {
      if (!index.remove(kIdBase + i)) ++malformed;
    }
  });
  ::testing::internal::CaptureStderr();
  std::thread searcher([&] {
    std::mt19937 rng(4);
    for (int round = 0; round < 120; ++round) {
      const auto result = index.knnSearch(base.row(rng() % base.size()), 10, -1);
      std::set<uint64_t> seen;
      for (std::size_t j = 0; j < result.size(); ++j) {
        if (!seen.insert(result[j].first).second) ++malformed;
        if (j > 0 && result[j - 1].second > result[j].second) ++malformed;
      }
      if (result.size() != 10) ++malformed;
      if (round % 40 == 0 && !index.save()) ++malformed;
    }
  });
  a.join();
  b.join();
  remover.join();
  searcher.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(malformed.load(), 0);

  // Expected live ids and their rows.
  std::map<uint64_t, const float*> live;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (i >= kPrefill || i % 3 != 0) live[kIdBase + i] = base.row(i);
    if (i >= kPrefill && i % 10 == 0) live[kCopyBase + i] = shared_vector;
  }
  std::size_t same_ids = 0;
  for (std::size_t i = kPrefill; i < base.size(); ++i) same_ids += i % 25 == 0 && i % 50 < 25;
  ASSERT_EQ(index.size(), live.size() + same_ids);

  // Structure.
  const uint32_t n = static_cast<uint32_t>(index.nodeCount());
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> todo{index.entryPoint()};
  reached[index.entryPoint()] = 1;
  while (!todo.empty()) {
    const uint32_t x = todo.back();
    todo.pop_back();
    for (int32_t layer = 0; layer <= index.nodeLevel(x); ++layer) {
      const auto list = index.neighbors(x, layer);
      ASSERT_LE(list.size(), layer == 0 ? 16u : 8u);
      for (uint32_t y : list) {
        ASSERT_LT(y, n);
        ASSERT_GE(index.nodeLevel(y), layer);
        if (!reached[y]) {
          reached[y] = 1;
          todo.push_back(y);
        }
      }
    }
  }
  std::size_t unreachable = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (index.isDeleted(i) || reached[i]) continue;
    const auto up = index.neighbors(i, 0);
    const bool copy =
        up.size() == 1 && reached[up[0]] &&
        std::memcmp(index.getEmbedding(up[0]), index.getEmbedding(i), kEmbeddingBytes) == 0;
    unreachable += !copy;
  }
  // The pruning rule can strand the odd node whose last incoming link it
  // drops, threads or not (a one-thread build of this data strands 0-1).
  EXPECT_LE(unreachable, n / 200);

  // Answers.
  std::size_t found = 0;
  for (const auto& [id, row] : live) {
    const int32_t k = row == shared_vector ? 200 : 1;
    for (const auto& hit : index.knnSearch(row, k, 64)) found += hit.first == id;
  }
  EXPECT_GE(found * 200, live.size() * 199);  // an approximate search
  HNSWIndex snapshot(file, 8, 40, 24);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(snapshot.open());
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(snapshot.nodeCount(), kPrefill);
}

}  // namespace
}  // namespace tessark
