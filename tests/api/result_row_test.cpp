/*
 * Checks that copying one query result into a caller's struct gives the same values as reading
 * each field through its own accessor, and that a refused copy writes nothing. The fixture opens a
 * database, creates an embedder and stores six short texts; the tests then query them. Result sets
 * stay alive while their rows are compared, because a row's text points into its set. Rows start
 * out filled with a byte pattern, so a field left unwritten, or written during a refusal, shows
 * up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "api/api_fixture.h"

namespace tessark {
namespace {

using testing::ApiTest;

std::string vocabPath() { return testing::sourceDir() + "/data/vocab.txt"; }

// struct_size has to be set after the fill: the copy is refused unless it equals the size of the
// struct.
tsrk_result_row freshRow() {
  tsrk_result_row row;
  std::memset(&row, 0xAB, sizeof row);  // stale bytes a copy must overwrite
  row.struct_size = sizeof(tsrk_result_row);
  return row;
}

class ResultRowTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(), nullptr);
    embedder_ = tsrk_embedder_create("model.onnx", vocabPath().c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
    // Shared names give the knowledge graph something to expand through.
    const char* kTexts[] = {
        "Kestrel Vane met Arlo Finch at Port Ellery.",
        "Arlo Finch sailed from Port Ellery at dawn.",
        "The storm surge warning went out by radio from the tower.",
        "Kestrel Vane keeps the harbour ledger at the tide station.",
        "Granite blocks line the mouth of the river near the museum.",
        "Winter storms raised the water level above the flood mark.",
    };
    // Documents alternate between 1 and 2 while the page rises every second text, so no two texts
    // share both: i = 3 gives document 2, page 2.
    for (uint32_t i = 0; i < 6; ++i) {
      ASSERT_EQ(tsrk_insert_text(db_, embedder_, kTexts[i], 1 + i % 2, 1 + i / 2, nullptr),
                TSRK_OK);
    }
  }
  void TearDown() override {
    tsrk_embedder_destroy(embedder_);
    ApiTest::TearDown();
  }

  // Null until SetUp creates it. TearDown also runs when an ASSERT in SetUp stopped early, and
  // then passes this null on.
  tsrk_embedder* embedder_ = nullptr;
};

// Every field against its single accessor, including the text pointer itself
// (it must point into the set, not at a copy that dies with the call).
void expectRowsMatchAccessors(const tsrk_results* r) {
  for (int32_t i = 0; i < tsrk_result_count(r); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    // A new row on each pass keeps values of the previous row from hiding a field that was not
    // written.
    tsrk_result_row row = freshRow();
    // A failed ASSERT leaves only this helper; the calling test goes on and still frees its set.
    ASSERT_EQ(tsrk_result_row_get(r, i, &row), TSRK_OK);
    EXPECT_EQ(row.struct_size, sizeof(tsrk_result_row));
    EXPECT_EQ(row.chunk_id, tsrk_result_chunk_id(r, i));
    EXPECT_EQ(row.doc_id, tsrk_result_doc_id(r, i));
    EXPECT_EQ(row.page, tsrk_result_page(r, i));
    // Compares two addresses, not the characters, so an equal copy of the text would fail here.
    EXPECT_EQ(row.text, tsrk_result_text(r, i));
    EXPECT_EQ(row.score, tsrk_result_score(r, i));
    EXPECT_EQ(row.vector_score, tsrk_result_vector_score(r, i));
    EXPECT_EQ(row.bm25_score, tsrk_result_bm25_score(r, i));
    EXPECT_EQ(row.page_score, tsrk_result_page_score(r, i));
    EXPECT_EQ(row.fused_score, tsrk_result_fused_score(r, i));
    EXPECT_EQ(row.is_expansion, tsrk_result_is_expansion(r, i));
    EXPECT_EQ(row.copies, 0);  // every text here is a different one
  }
}

TEST_F(ResultRowTest, EveryRowEqualsTheSingleAccessorsInBothRankings) {
  int expansion_rows = 0;
  for (const int32_t ranking : {TSRK_RANKING_HYBRID, TSRK_RANKING_CLASSIC}) {
    for (const char* question : {"Kestrel Vane", "storm warning", "zzz"}) {
      SCOPED_TRACE(std::string(question) + " ranking " + std::to_string(ranking));
      tsrk_query_options o;
      tsrk_default_query_options(&o);
      o.ranking = ranking;
      // Two direct hits out of six texts leave others for the knowledge graph to add as expansion
      // rows.
      o.top_k = 2;
      o.use_kg = 1;
      tsrk_results* r = tsrk_query_text_ex(db_, embedder_, question, &o);
      ASSERT_NE(r, nullptr);
      // Without a row the comparison loop would pass having checked nothing. This holds for "zzz"
      // too, which occurs in none of the texts.
      ASSERT_GE(tsrk_result_count(r), 1);
      expectRowsMatchAccessors(r);
      for (int32_t i = 0; i < tsrk_result_count(r); ++i) {
        expansion_rows += tsrk_result_is_expansion(r, i);
      }
      tsrk_query_free(r);
    }
  }
  // The comparison must have covered expansion rows too.
  EXPECT_GT(expansion_rows, 0);

  // Sets from the older calls carry the same fields.
  tsrk_results* old = tsrk_query_text(db_, embedder_, "Arlo Finch", 3, 1);
  ASSERT_NE(old, nullptr);
  ASSERT_GE(tsrk_result_count(old), 1);
  expectRowsMatchAccessors(old);
  tsrk_query_free(old);
}

TEST_F(ResultRowTest, RefusalsLeaveTheRowUntouched) {
  tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "Kestrel Vane", nullptr);
  ASSERT_NE(r, nullptr);
  const int32_t count = tsrk_result_count(r);
  ASSERT_GE(count, 1);
  tsrk_query_options none;
  tsrk_default_query_options(&none);
  // A limit of 0 still yields a set, not null, so index 0 can be tried where no row exists.
  none.top_k = 0;
  tsrk_results* empty = tsrk_query_text_ex(db_, embedder_, "Kestrel Vane", &none);
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(tsrk_result_count(empty), 0);

  struct Case {
    const char* name;
    const tsrk_results* results;
    int32_t index;
    uint32_t struct_size;
    bool null_out;
    tsrk_status expected;
  };
  const uint32_t size = sizeof(tsrk_result_row);
  // Two cases break two rules at once and so fix the order of the checks: a null set is reported
  // before a null out pointer, and a wrong struct_size before a bad index. Sizes one below and
  // eight above are both refused.
  const Case cases[] = {
      {"null results", nullptr, 0, size, false, TSRK_ERR_NULL_HANDLE},
      {"null results and null out", nullptr, 0, size, true, TSRK_ERR_NULL_HANDLE},
      {"null out", r, 0, size, true, TSRK_ERR_INVALID_ARGUMENT},
      {"struct_size 0", r, 0, 0, false, TSRK_ERR_INVALID_ARGUMENT},
      {"struct_size one short", r, 0, size - 1, false, TSRK_ERR_INVALID_ARGUMENT},
      {"struct_size of a later version", r, 0, size + 8, false, TSRK_ERR_INVALID_ARGUMENT},
      {"struct_size checked before the index", r, -1, 0, false, TSRK_ERR_INVALID_ARGUMENT},
      {"index -1", r, -1, size, false, TSRK_ERR_NOT_FOUND},
      {"index = count", r, count, size, false, TSRK_ERR_NOT_FOUND},
      {"index INT32_MAX", r, INT32_MAX, size, false, TSRK_ERR_NOT_FOUND},
      {"index INT32_MIN", r, INT32_MIN, size, false, TSRK_ERR_NOT_FOUND},
      {"index 0 of an empty set", empty, 0, size, false, TSRK_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsrk_result_row row = freshRow();
    row.struct_size = c.struct_size;
    // Taken after the case's struct_size is stored, so that the deliberately wrong size is part of
    // what must survive the call.
    tsrk_result_row before = row;
    EXPECT_EQ(tsrk_result_row_get(c.results, c.index, c.null_out ? nullptr : &row), c.expected);
    EXPECT_EQ(std::memcmp(&row, &before, sizeof row), 0);
  }
  // The case table holds both pointers, so the sets can be freed only after the loop.
  tsrk_query_free(empty);
  tsrk_query_free(r);
}

}  // namespace
}  // namespace tessark
