/*
 * Exercises inserting, removing and querying chunks through the C calls, then looks behind the
 * handle at the chunk store and the vector, page, keyword and knowledge indexes to see that they
 * agree. Each test opens the database into db_ before using it, and some close and reopen it to
 * see what lasts. A query returns a separate result set that the test must release with
 * tsrk_query_free, even after the handle is gone. Embeddings come from the fixture's axis and
 * unitVector helpers, and the same argument is passed again wherever a query has to match a stored
 * chunk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"

namespace tessark {
namespace {

using testing::ApiTest;

TEST_F(ApiTest, InsertHandsOutIdsFromOne) {
  ASSERT_NE(open(), nullptr);
  uint64_t id = 0;
  EXPECT_EQ(tsrk_insert_chunk(db_, "first", axis(0).data(), 1, 1, &id), TSRK_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(tsrk_insert_chunk(db_, "second", axis(1).data(), 1, 2, &id), TSRK_OK);
  EXPECT_EQ(id, 2u);
  // The id output is optional: a null pointer still stores the chunk, which is why both sizes
  // below are 3.
  EXPECT_EQ(tsrk_insert_chunk(db_, "no out id", axis(2).data(), 1, 3, nullptr), TSRK_OK);
  EXPECT_EQ(db_->chunk_store->size(), 3u);
  EXPECT_EQ(db_->hnsw_index->size(), 3u);
}

// A chunk the keyword index has no room for is in no store afterwards, so the
// directory keeps opening; a removal makes room again.
TEST_F(ApiTest, ChunkTheKeywordIndexHasNoRoomForIsStoredNowhere) {
  ASSERT_NE(open(), nullptr);
  // Lowers the limit so that the third insert is the one refused, without having to fill a real
  // index.
  db_->keyword_index->setCapacity(2);
  uint64_t id = 0;
  ASSERT_EQ(tsrk_insert_chunk(db_, "first", axis(0).data(), 1, 1, &id), TSRK_OK);
  ASSERT_EQ(tsrk_insert_chunk(db_, "second", axis(1).data(), 1, 2, &id), TSRK_OK);
  // A marker value: the refused insert must leave the caller's variable alone, so 77 has to
  // survive the call.
  id = 77;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tsrk_insert_chunk(db_, "third", axis(2).data(), 1, 3, &id), TSRK_ERR_IO);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(id, 77u);
  // Each store is checked separately, because a chunk left in just one of them after the refusal
  // would make them disagree.
  EXPECT_EQ(db_->chunk_store->size(), 2u);
  EXPECT_EQ(db_->hnsw_index->size(), 2u);
  EXPECT_EQ(db_->page_index->getChunksForDoc(1).size(), 2u);
  EXPECT_EQ(db_->keyword_index->size(), 2u);

  ASSERT_EQ(tsrk_remove_chunk(db_, 1), TSRK_OK);
  EXPECT_EQ(tsrk_insert_chunk(db_, "third", axis(2).data(), 1, 3, &id), TSRK_OK);
  // The refused insert used up no id: 1 and 2 were given out, the failure took none, and the retry
  // gets 3. The sizes stay at 2 because chunk 1 was removed.
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(db_->chunk_store->size(), 2u);
  EXPECT_EQ(db_->keyword_index->size(), 2u);
}

TEST_F(ApiTest, NullArgumentsAndNonFiniteEmbeddings) {
  ASSERT_NE(open(), nullptr);
  const auto e = axis(0);
  EXPECT_EQ(tsrk_insert_chunk(nullptr, "t", e.data(), 1, 1, nullptr), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_insert_chunk(db_, nullptr, e.data(), 1, 1, nullptr), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_insert_chunk(db_, "t", nullptr, 1, 1, nullptr), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_remove_chunk(nullptr, 1), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_query_vector(nullptr, e.data(), "q", 5), nullptr);
  EXPECT_EQ(tsrk_query_vector(db_, nullptr, "q", 5), nullptr);

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    auto v = axis(0);
    // The bad value goes in the last of the 384 components, so a check that stops early would let
    // it through.
    v[383] = bad;
    uint64_t id = 77;
    EXPECT_EQ(tsrk_insert_chunk(db_, "t", v.data(), 1, 1, &id), TSRK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(tsrk_query_vector(db_, v.data(), "q", 5), nullptr);
  }
  // None of the refused inserts above, whether for a null argument or a NaN or infinity, may leave
  // a chunk behind.
  EXPECT_EQ(db_->chunk_store->size(), 0u);
}

TEST_F(ApiTest, RemovalReachesEveryIndex) {
  ASSERT_NE(open(), nullptr);
  uint64_t id = 0;
  ASSERT_EQ(tsrk_insert_chunk(db_, "Then Amsel Varga spoke.", axis(0).data(), 4, 2, &id), TSRK_OK);
  EXPECT_EQ(tsrk_remove_chunk(db_, id), TSRK_OK);
  // Removal is idempotent: a second removal of the same id, and the removal of an id that was
  // never given out, both report success.
  EXPECT_EQ(tsrk_remove_chunk(db_, id), TSRK_OK);
  EXPECT_EQ(tsrk_remove_chunk(db_, 987654), TSRK_OK);
  EXPECT_EQ(db_->chunk_store->size(), 0u);
  EXPECT_EQ(db_->hnsw_index->size(), 0u);
  EXPECT_TRUE(db_->page_index->getChunksForDoc(4).empty());
  // The graph is asked for the name in lower case although the text spells it with capitals. The
  // sentence contains a name so that there is an entity link to clean up.
  EXPECT_TRUE(db_->knowledge_graph->getChunksForEntity("amsel varga").empty());
  tsrk_results* results = tsrk_query_vector(db_, axis(0).data(), "", 5);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(tsrk_result_count(results), 0);
  tsrk_query_free(results);
}

TEST_F(ApiTest, TopKEdgesStayBoundedByTheDatabase) {
  ASSERT_NE(open(), nullptr);
  const auto q = unitVector(99);
  // A query before any insert.
  tsrk_results* empty = tsrk_query_vector(db_, q.data(), "anything", 5);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(tsrk_result_count(empty), 0);
  EXPECT_STREQ(tsrk_result_context_string(empty), "");
  tsrk_query_free(empty);

  for (unsigned i = 0; i < 10; ++i) {
    ASSERT_EQ(tsrk_insert_chunk(db_, ("chunk " + std::to_string(i)).c_str(), unitVector(i).data(),
                                1, i, nullptr),
              TSRK_OK);
  }
  struct Case {
    int32_t top_k;
    int32_t rows;
  };
  // With ten chunks stored, zero and negative limits give no rows, 3 gives 3, and larger limits
  // stop at 10. The extreme int32_t values also catch arithmetic on top_k that would overflow or
  // size a buffer by the request.
  const Case cases[] = {{0, 0}, {-1, 0},       {std::numeric_limits<int32_t>::min(), 0},
                        {3, 3}, {1000000, 10}, {std::numeric_limits<int32_t>::max(), 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top_k);
    tsrk_results* results = tsrk_query_vector(db_, q.data(), nullptr, c.top_k);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(tsrk_result_count(results), c.rows);
    if (c.rows == 0) {
      EXPECT_STREQ(tsrk_result_context_string(results), "");
    }
    tsrk_query_free(results);
  }
}

TEST_F(ApiTest, AccessorsOutOfRangeAndNullSets) {
  ASSERT_NE(open(), nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(tsrk_insert_chunk(db_, "row", axis(i).data(), 1, 7, nullptr), TSRK_OK);
  }
  tsrk_results* results = tsrk_query_vector(db_, axis(0).data(), "row", 3);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(tsrk_result_count(results), 3);
  // Index 2 is the last valid row of three; the loop below starts with 3, the first one past the
  // end.
  EXPECT_STREQ(tsrk_result_text(results, 2), "row");
  EXPECT_EQ(tsrk_result_page(results, 2), 7u);
  // The same bad indexes run against a real set and a null one, since both must give the same
  // neutral values: an empty string or zero, never a null pointer for text.
  for (const tsrk_results* set :
       {static_cast<const tsrk_results*>(results), static_cast<const tsrk_results*>(nullptr)}) {
    for (int32_t index :
         {3, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
      SCOPED_TRACE(index);
      EXPECT_STREQ(tsrk_result_text(set, index), "");
      EXPECT_EQ(tsrk_result_score(set, index), 0.0f);
      EXPECT_EQ(tsrk_result_chunk_id(set, index), 0u);
      EXPECT_EQ(tsrk_result_page(set, index), 0u);
    }
  }
  EXPECT_EQ(tsrk_result_count(nullptr), 0);
  EXPECT_STREQ(tsrk_result_context_string(nullptr), "");
  tsrk_query_free(nullptr);
  tsrk_query_free(results);
}

TEST_F(ApiTest, ResultSetsOutliveTheHandle) {
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(tsrk_insert_chunk(db_, "kept after close", axis(0).data(), 1, 3, nullptr), TSRK_OK);
  tsrk_results* results = tsrk_query_vector(db_, axis(0).data(), nullptr, 5);
  ASSERT_NE(results, nullptr);
  // From here on the set has to stand on its own, so its texts and context string must not depend
  // on storage that goes away with the handle.
  closeDb();
  EXPECT_STREQ(tsrk_result_text(results, 0), "kept after close");
  EXPECT_STREQ(tsrk_result_context_string(results), "[Page 3] kept after close\n\n");
  tsrk_query_free(results);
}

TEST_F(ApiTest, NullQueryTextActsAsEmpty) {
  ASSERT_NE(open(), nullptr);
  for (unsigned i = 0; i < 6; ++i) {
    tsrk_insert_chunk(db_, "some words here", unitVector(i).data(), 1, i, nullptr);
  }
  const auto q = unitVector(42);
  tsrk_results* a = tsrk_query_vector(db_, q.data(), nullptr, 4);
  tsrk_results* b = tsrk_query_vector(db_, q.data(), "", 4);
  // Equal id lists also mean equal row counts, so the loop over a's rows stays within b. Scores
  // are compared exactly, because both calls must take the same path.
  EXPECT_EQ(ids(a), ids(b));
  for (int32_t i = 0; i < tsrk_result_count(a); ++i) {
    EXPECT_EQ(tsrk_result_score(a, i), tsrk_result_score(b, i));
  }
  tsrk_query_free(a);
  tsrk_query_free(b);
}

// Chunk 2 is far from the query in vector space but shares an entity with
// chunk 1, so it can only arrive through the knowledge graph.
TEST_F(ApiTest, ExpansionFollowsEnableKg) {
  for (int32_t enable_kg : {1, 0}) {
    SCOPED_TRACE(enable_kg);
    // Each pass starts from an empty directory; otherwise the second would open what the first
    // left and find entities recorded while the graph was enabled.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    ASSERT_NE(open(enable_kg), nullptr);
    uint64_t near_id = 0;
    uint64_t far_id = 0;
    ASSERT_EQ(tsrk_insert_chunk(db_, "Then Ilsa Marrow signed the lease.", axis(0).data(), 1, 1,
                                &near_id),
              TSRK_OK);
    // The fillers name nobody, so they share no entity with the first chunk and can't be pulled in
    // through the graph.
    for (int i = 1; i <= 6; ++i) {
      tsrk_insert_chunk(db_, "filler text without names", axis(i).data(), 1, 1, nullptr);
    }
    ASSERT_EQ(
        tsrk_insert_chunk(db_, "Later Ilsa Marrow sold the farm.", axis(9).data(), 2, 5, &far_id),
        TSRK_OK);
    // A limit of 1 lets the vector search supply only the nearest chunk, so a second row can only
    // come from expansion.
    tsrk_results* results = tsrk_query_vector(db_, axis(0).data(), "", 1);
    ASSERT_NE(results, nullptr);
    if (enable_kg) {
      // Expansion adds rows beyond top_k, after the ranked ones and with a score of 0: one hit
      // plus one linked chunk gives two rows here.
      ASSERT_EQ(ids(results), (std::vector<uint64_t>{near_id, far_id}));
      EXPECT_EQ(tsrk_result_score(results, 1), 0.0f);
      EXPECT_EQ(tsrk_result_page(results, 1), 5u);
      EXPECT_FALSE(db_->knowledge_graph->getChunksForEntity("ilsa marrow").empty());
    } else {
      EXPECT_EQ(ids(results), (std::vector<uint64_t>{near_id}));
      EXPECT_TRUE(db_->knowledge_graph->getChunksForEntity("ilsa marrow").empty());
    }
    tsrk_query_free(results);
    closeDb();
  }
}

TEST_F(ApiTest, SaveAndReopenKeepsEverything) {
  ASSERT_NE(open(), nullptr);
  for (unsigned i = 0; i < 20; ++i) {
    tsrk_insert_chunk(db_, ("Then Odo Brand wrote page " + std::to_string(i)).c_str(),
                      unitVector(i).data(), 1, i, nullptr);
  }
  tsrk_results* before = tsrk_query_vector(db_, unitVector(3).data(), "page", 5);
  const auto ids_before = ids(before);
  // Copied into a std::string because the returned pointer belongs to the set, which is freed on
  // the next line.
  const std::string context_before = tsrk_result_context_string(before);
  tsrk_query_free(before);
  EXPECT_EQ(tsrk_save(db_), TSRK_OK);
  closeDb();
  // A new directory gets the mapped format.
  for (const char* name :
       {"records.bin", "texts.bin", "vectors.bin", "graph.bin", "keywords.bin", "entities.bin"}) {
    EXPECT_TRUE(testing::fileExists(path(name))) << name;
  }
  ASSERT_NE(open(), nullptr);
  tsrk_results* after = tsrk_query_vector(db_, unitVector(3).data(), "page", 5);
  EXPECT_EQ(ids(after), ids_before);
  EXPECT_EQ(tsrk_result_context_string(after), context_before);
  tsrk_query_free(after);
  uint64_t id = 0;
  EXPECT_EQ(tsrk_insert_chunk(db_, "next", axis(0).data(), 1, 1, &id), TSRK_OK);
  // The id counter survives the reopen: ids 1 to 20 were used before the save, so the next is 21.
  EXPECT_EQ(id, 21u);
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own, which a test
// filter can select.
class ChunkApiConcurrency : public ApiTest {};

TEST_F(ChunkApiConcurrency, InsertsRemovalsAndQueriesFromSeveralThreads) {
  ASSERT_NE(open(), nullptr);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the threads run; the shared flag
    // and the fixture are reached by reference.
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 60; ++i) {
        uint64_t id = 0;
        const std::string text = "Then Kestrel Vane met Arlo " + std::to_string(i);
        if (tsrk_insert_chunk(db_, text.c_str(), unitVector(t * 1000 + i).data(), t, i, &id) !=
            TSRK_OK) {
          failed = true;
        }
        // A thread removes only the chunk it has just inserted, so the two writers never compete
        // for an id. It happens for i = 0, 4, ..., 56, which is 15 of 60, leaving the 45 per
        // writer counted at the end.
        if (i % 4 == 0 && tsrk_remove_chunk(db_, id) != TSRK_OK) failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 60; ++i) {
        tsrk_results* r =
            tsrk_query_vector(db_, unitVector(5000 + t * 100 + i).data(), "kestrel vane", 5);
        // Rows depend on how the threads interleave, so only a missing set counts as a failure.
        if (r == nullptr) failed = true;
        tsrk_query_free(r);
      }
    });
  }
  // The counts below are exact only once every writer has finished.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(db_->chunk_store->size(), 2u * 45u);
  EXPECT_EQ(db_->hnsw_index->size(), 2u * 45u);
}

}  // namespace
}  // namespace tessark
