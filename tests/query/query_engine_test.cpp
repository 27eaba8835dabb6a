/*
 * Runs the query engine over small in-memory corpora whose vector order is known in advance, and
 * checks the rows, scores and context it returns. The base fixture writes each chunk to the store,
 * vector index, page index and knowledge graph under one id, then builds an engine over pointers
 * to those parts; a null pointer stands for a part that is not attached. The query vector is axis
 * 0 throughout, so a chunk's first embedding component is its cosine to the query. A derived
 * fixture adds objects and relations to test narrowing the candidates by an object's field.
 */
#include "query/query_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "kg/kg_expander.h"
#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "query/classic_ranker.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"

namespace tessark {
namespace {

std::vector<float> axis(int i) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

// Query on axis 0; chunk i sits at cosine (1 - i / 20) from it, so the vector
// order is the insertion order.
std::vector<float> nearAxis0(int i) {
  // The second component brings the length to 1, so the dot product with axis 0 equals the cosine:
  // i = 3 gives c = 0.85 and about 0.527 beside it.
  std::vector<float> v(kEmbeddingDim, 0.0f);
  const float c = 1.0f - static_cast<float>(i) / 20.0f;
  v[0] = c;
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

class QueryEngineTest : public ::testing::Test {
 protected:
  // The id that the store hands out is the key in the other three structures, so the store write
  // has to come first. Entities are extracted from the full text, while the node keeps at most 511
  // bytes of it.
  uint64_t add(const std::string& text, const std::vector<float>& embedding, uint32_t doc,
               uint32_t page) {
    ChunkNode node;
    // strncpy adds no terminator when the text fills all 511 bytes; the zeroed node supplies it.
    std::memset(&node, 0, sizeof node);
    std::strncpy(node.text, text.c_str(), 511);
    std::memcpy(node.embedding, embedding.data(), kEmbeddingBytes);
    node.doc_id = doc;
    node.page_number = page;
    const uint64_t id = store_.put(node);
    index_.insert(id, embedding.data());
    pages_.insert(id, doc, page);
    graph_.addChunkEntities(id, extractor_.extract(text));
    return id;
  }

  // The engine holds pointers into the fixture, so it must not outlive the test. The two trailing
  // nulls are the object store and the relation index.
  QueryEngine engine(const ClassicRanker* ranker, const KGExpander* expander = nullptr) const {
    return QueryEngine(&store_, &index_, &pages_, ranker, &extractor_, &graph_, expander, nullptr,
                       nullptr);
  }

  static std::vector<uint64_t> ids(const QueryResponse& r) {
    std::vector<uint64_t> out;
    for (const auto& row : r.results) out.push_back(row.chunk_id);
    return out;
  }

  ChunkStore store_;
  HNSWIndex index_{16, 200, 64};
  PageIndex pages_;
  KGExtractor extractor_;
  KnowledgeGraph graph_;
  ClassicRanker ranker_{0.7f, 0.2f, 0.1f};
};

TEST_F(QueryEngineTest, WithoutRankerScoresAreSimilaritiesInVectorOrder) {
  std::vector<uint64_t> inserted;
  // Pages run from 8 down to 1 while similarity falls, so page order is the reverse of the
  // expected vector order.
  for (int i = 0; i < 8; ++i) inserted.push_back(add("text", nearAxis0(i), 1, 8 - i));
  CombinedQuery q;
  q.top_k = 4;
  const QueryResponse r = engine(nullptr).query(q, axis(0).data());
  EXPECT_EQ(ids(r), (std::vector<uint64_t>(inserted.begin(), inserted.begin() + 4)));
  for (const auto& row : r.results) {
    EXPECT_EQ(row.score, row.vector_score);
    EXPECT_EQ(row.page_score, 0.0f);
    EXPECT_EQ(row.keyword_score, 0.0f);
  }
}

TEST_F(QueryEngineTest, RankedResultsContextAndTokenEstimate) {
  const uint64_t best = add("alpha", nearAxis0(0), 1, 2);
  add("beta", nearAxis0(3), 1, 3);
  CombinedQuery q;
  q.top_k = 5;
  const QueryResponse r = engine(&ranker_).query(q, axis(0).data());
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].chunk_id, best);
  EXPECT_FLOAT_EQ(r.results[0].page_score, 1.0f);
  EXPECT_FLOAT_EQ(r.results[1].page_score, 0.5f);
  EXPECT_EQ(r.context, "[Page 2] alpha\n\n[Page 3] beta\n\n");
  EXPECT_FALSE(r.truncated);
  // 30 / 3.5 is about 8.57, which the cast cuts to 8.
  EXPECT_EQ(r.estimated_tokens, static_cast<int32_t>(30 / 3.5f));
}

TEST_F(QueryEngineTest, NonPositiveTopKAndMissingComponentsGiveEmptyAnswers) {
  add("alpha", nearAxis0(0), 1, 1);
  for (int32_t top_k : {0, -1, -1000}) {
    CombinedQuery q;
    q.top_k = top_k;
    const QueryResponse r = engine(&ranker_).query(q, axis(0).data());
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.context, "");
    EXPECT_EQ(r.estimated_tokens, 0);
  }
  // The first engine lacks the vector index and the second the store; either gap must give an
  // empty answer rather than a crash.
  const QueryEngine no_index(&store_, nullptr, &pages_, &ranker_, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  EXPECT_TRUE(no_index.query(CombinedQuery{}, axis(0).data()).results.empty());
  const QueryEngine no_store(nullptr, &index_, &pages_, &ranker_, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  EXPECT_TRUE(no_store.query(CombinedQuery{}, axis(0).data()).results.empty());
}

// The index still returns a chunk that the store no longer holds; it is left
// out and the next candidate moves up.
TEST_F(QueryEngineTest, ChunksGoneFromTheStoreLeaveNoGap) {
  std::vector<uint64_t> ids_in;
  for (int i = 0; i < 6; ++i) ids_in.push_back(add("t", nearAxis0(i), 1, 1));
  // Removes the chunk from the store alone; the vector index, page index and graph still know its
  // id.
  store_.remove(ids_in[1]);
  CombinedQuery q;
  q.top_k = 3;
  // Both paths must skip the missing chunk: plain vector order and the ranked one. The casts give
  // the braced list a single element type, which nullptr beside a pointer would not.
  for (const ClassicRanker* ranker :
       {static_cast<const ClassicRanker*>(nullptr), static_cast<const ClassicRanker*>(&ranker_)}) {
    const QueryResponse r = engine(ranker).query(q, axis(0).data());
    EXPECT_EQ(ids(r), (std::vector<uint64_t>{ids_in[0], ids_in[2], ids_in[3]}));
  }
}

TEST_F(QueryEngineTest, ExpansionRowsFollowWithZeroScoresBeyondTopK) {
  const uint64_t hit = add("Then Ilsa Marrow met Odo Brand.", nearAxis0(0), 1, 1);
  // These fillers have cosines from 0.95 down to 0.75, against 0 for the two chunks below, so
  // those two can enter the answer through shared entities but not through nearness.
  for (int i = 1; i < 6; ++i) add("filler without names", nearAxis0(i), 1, 1);
  const uint64_t via_ilsa = add("Later Ilsa Marrow left.", axis(7), 2, 4);
  const uint64_t via_both = add("Later Ilsa Marrow and Odo Brand left.", axis(8), 2, 5);
  const KGExpander expander(&graph_, &extractor_, &store_);
  CombinedQuery q;
  q.top_k = 1;
  q.expand_kg = true;
  const QueryResponse r = engine(&ranker_, &expander).query(q, axis(0).data());
  // The chunk sharing two names with the hit comes before the one sharing a single name, although
  // it was added later. Three rows come back for a top_k of 1.
  ASSERT_EQ(ids(r), (std::vector<uint64_t>{hit, via_both, via_ilsa}));
  for (std::size_t i = 1; i < r.results.size(); ++i) {
    EXPECT_EQ(r.results[i].score, 0.0f);
    EXPECT_EQ(r.results[i].vector_score, 0.0f);
    EXPECT_EQ(r.results[i].page_score, 0.0f);
    EXPECT_EQ(r.results[i].keyword_score, 0.0f);
  }
  EXPECT_EQ(r.results[1].page_number, 5u);

  // The expander stays attached, so the flag alone has to switch expansion off.
  q.expand_kg = false;
  EXPECT_EQ(ids(engine(&ranker_, &expander).query(q, axis(0).data())),
            (std::vector<uint64_t>{hit}));
}

// A seeded random unit vector: nearly orthogonal to every axis.
std::vector<float> scattered(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(kEmbeddingDim);
  float norm = 0.0f;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// Chunks 1..40 lie far from the query; 41..44 nearest first. Object 7 is the
// one open "contract".
class ObjectFilterTest : public QueryEngineTest {
 protected:
  // The tests name chunks by literal ids, which relies on the store numbering them from 1 in
  // insertion order. Adding a chunk before the near ones would shift 41 to 44.
  void SetUp() override {
    for (unsigned i = 0; i < 40; ++i) add("far", scattered(i), 9, 1);
    for (int i = 0; i < 4; ++i) add("near", nearAxis0(i), 1, 1);
    objects_.put("contract", tessark::json::parse(R"({"id":7,"status":"open"})"));
    objects_.put("contract", tessark::json::parse(R"({"id":8,"status":"closed"})"));
  }

  // Runs without a ranker, so the rows that pass the filter stay in vector order. The relation
  // index is a parameter so that a test can leave it out.
  std::vector<uint64_t> filtered(const std::string& value, int32_t top_k,
                                 const RelationIndex* relations) {
    CombinedQuery q;
    q.top_k = top_k;
    q.filter_by_object = true;
    q.object_type = "contract";
    q.object_field = "status";
    q.object_value = value;
    const QueryEngine scoped(&store_, &index_, &pages_, nullptr, &extractor_, &graph_, nullptr,
                             &objects_, relations);
    const QueryResponse r = scoped.query(q, axis(0).data());
    if (r.results.empty()) {
      EXPECT_EQ(r.context, "");
    }
    return ids(r);
  }

  ObjectStore objects_;
  RelationIndex relations_;
};

TEST_F(ObjectFilterTest, KeepsTheCandidatesLinkedEitherWay) {
  relations_.addRelation("sourceDocument", 7, 42);
  relations_.addRelation("sourceDocument", 43, 7);
  // Chunk 41 is the nearest of all, so it would lead the result if a closed contract's link
  // counted.
  relations_.addRelation("sourceDocument", 8, 41);  // a closed contract's chunk
  relations_.addRelation("mentions", 7, 44);
  EXPECT_EQ(filtered("open", 2, &relations_), (std::vector<uint64_t>{42, 43}));
}

TEST_F(ObjectFilterTest, UnscopedWhenNothingLinksOrNothingIsAttached) {
  const std::vector<uint64_t> unfiltered{41, 42};
  relations_.addRelation("SourceDocument", 7, 42);  // names match exactly, case included
  EXPECT_EQ(filtered("open", 2, &relations_), unfiltered);
  EXPECT_EQ(filtered("no such status", 2, &relations_), unfiltered);
  // This link would narrow the result to 43, so the missing relation index is what leaves the next
  // query unscoped.
  relations_.addRelation("sourceDocument", 7, 43);
  EXPECT_EQ(filtered("open", 2, nullptr), unfiltered);
}

// Unlike the case where nothing links, a link that exists but points outside the candidates gives
// an empty answer, not the unfiltered one.
TEST_F(ObjectFilterTest, LinkedChunksBeyondTheCandidatesLeaveNothing) {
  relations_.addRelation("sourceDocument", 7, 44);
  // top_k 1 draws three candidates, 41..43.
  EXPECT_EQ(filtered("open", 1, &relations_), std::vector<uint64_t>{});
  // A top_k of 2 draws enough candidates to reach 44, the fourth nearest; the answer then holds
  // one row, not topped up with unlinked chunks.
  EXPECT_EQ(filtered("open", 2, &relations_), std::vector<uint64_t>{44});
}

}  // namespace
}  // namespace tessark
