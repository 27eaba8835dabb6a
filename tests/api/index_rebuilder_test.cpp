/*
 * Fills a chunk store, removes part of it, and checks that a rebuild makes the indexes match what
 * is left. The fixture prepares the store and some stale vectors; each test first puts stale
 * entries into its indexes, then names them in Targets and rebuilds. Stale ids start at
 * kStaleBase, above the ids the store gives, so a leftover is told from a real chunk by its id
 * alone.
 */
#include "api/index_rebuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "index/vector_data.h"
#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "query/keyword_index.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"

namespace tessark {
namespace {

using ::tessark::testing::ClusteredGenerator;
using ::tessark::testing::VectorSet;

// The 150 ids given by the store have to stay below this, as the first test relies on it to spot
// leftovers.
constexpr uint64_t kStaleBase = 1000;

// 150 chunks, every fifth removed again: the rebuilt indexes must hold the
// 120 left and nothing of what they held before.
class IndexRebuilderTest : public ::testing::Test {
 protected:
  // Document and page follow from the position: chunk 37 is page 7 of document 3. Removing
  // positions 0, 5, up to 145 takes out 30 of the 150.
  void SetUp() override {
    ClusteredGenerator gen(19, 4, 0.5f);
    vectors_ = gen.draw(150);
    for (std::size_t i = 0; i < vectors_.size(); ++i) {
      ChunkNode node{};
      std::memcpy(node.embedding, vectors_.row(i), kEmbeddingBytes);
      std::snprintf(node.text, sizeof node.text, "A report by Alice Carter in Paris, passage %zu",
                    i);
      node.doc_id = static_cast<uint32_t>(i / 10);
      node.page_number = static_cast<uint32_t>(i % 10);
      ids_.push_back(store_.put(node));
    }
    for (std::size_t i = 0; i < 30; ++i) store_.remove(ids_[i * 5]);
    stale_ = gen.draw(40);
  }

  // Must match the removal loop in SetUp. It takes a position in ids_, not a chunk id.
  bool removed(std::size_t i) const { return i % 5 == 0; }

  ChunkStore store_;
  VectorSet vectors_;
  VectorSet stale_;
  std::vector<uint64_t> ids_;
};

TEST_F(IndexRebuilderTest, RebuildHoldsExactlyTheStoresChunks) {
  HNSWIndex index(8, 60, 40);
  for (std::size_t i = 0; i < stale_.size(); ++i) index.insert(kStaleBase + i, stale_.row(i));
  // One entry is removed beforehand, so the rebuild also starts from an index that has seen a
  // removal.
  index.remove(kStaleBase);
  IndexRebuilder::Targets targets;
  targets.vectors = &index;
  ::testing::internal::CaptureStderr();
  IndexRebuilder::rebuild(store_, targets);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  HNSWIndex: Rebuilt with 120 nodes\n");
  EXPECT_EQ(index.size(), 120u);
  EXPECT_EQ(index.nodeCount(), 120u);
  for (std::size_t i = 0; i < vectors_.size(); ++i) {
    // A stored vector is its own nearest neighbour, so a kept chunk must find itself, while a
    // removed one must find some other chunk.
    const auto top = index.knnSearch(vectors_.row(i), 1, 64);
    ASSERT_EQ(top.size(), 1u);
    if (!removed(i)) {
      EXPECT_EQ(top[0].first, ids_[i]);
    } else {
      EXPECT_NE(top[0].first, ids_[i]);
    }
    EXPECT_LT(top[0].first, kStaleBase);
  }

  // Rebuilding from an empty store must clear the 120 nodes, not keep them.
  ChunkStore empty;
  IndexRebuilder::rebuild(empty, targets);
  EXPECT_EQ(index.nodeCount(), 0u);
  EXPECT_EQ(index.maxLevel(), -1);
}

// Every index in one walk: each holds the store's chunks with their places
// and texts, and a stale entry is gone; an index not named is left alone.
TEST_F(IndexRebuilderTest, EveryTargetHoldsTheStoresChunksAndNothingElse) {
  HNSWIndex vectors(8, 60, 40);
  PageIndex pages;
  pages.insert(kStaleBase, 99, 1);
  KeywordIndex keywords;
  KnowledgeGraph graph;
  Entity stale;
  stale.text = "stale entity";
  graph.addChunkEntities(kStaleBase, {stale});
  KGExtractor extractor;
  HNSWIndex untouched(8, 60, 40);
  untouched.insert(kStaleBase, stale_.row(0));

  IndexRebuilder::Targets targets;
  targets.vectors = &vectors;
  targets.pages = &pages;
  targets.keywords = &keywords;
  targets.graph = &graph;
  // The graph needs entities, and the store holds only text, so an extractor is passed along with
  // it.
  targets.extractor = &extractor;
  ::testing::internal::CaptureStderr();
  IndexRebuilder::rebuild(store_, targets);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Rebuilt the page index from the chunk store (120 chunks)"),
            std::string::npos);
  EXPECT_NE(log.find("Rebuilt the knowledge graph from the chunk store (120 chunks)"),
            std::string::npos);

  EXPECT_EQ(vectors.size(), 120u);
  EXPECT_EQ(keywords.size(), 120u);
  EXPECT_EQ(untouched.size(), 1u);
  uint32_t doc = 0, page = 0;
  EXPECT_FALSE(pages.getPage(kStaleBase, doc, page));
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages.getPage(ids_[i], doc, page), !removed(i));
    // For a removed chunk the lookup fails, and doc and page say nothing about it, so they are
    // checked only for kept ones.
    if (!removed(i)) {
      EXPECT_EQ(doc, i / 10);
      EXPECT_EQ(page, i % 10);
    }
  }
  // The texts say "Paris" but the lookup uses lower case, and must still find all 120 chunks.
  const std::vector<uint64_t> paris = graph.getChunksForEntity("paris");
  EXPECT_EQ(paris.size(), 120u);
  EXPECT_TRUE(graph.getChunksForEntity("stale entity").empty());
}

}  // namespace
}  // namespace tessark
