/*
 * Checks the query side of the C interface against small corpora whose ranking can be worked out
 * by hand: which options are accepted, how each scoring part orders the rows, and what the result
 * accessors report. The fixtures open a database, fill it through the insert calls and release it
 * at teardown; a test then takes the defaults, changes a few fields, queries, reads the rows and
 * frees the set. Chunk ids are taken to run from 1 in insertion order, so adding, removing or
 * reordering inserts changes the ids that the expectations name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"

namespace tessark {
namespace {

using testing::ApiTest;

// Returned by value, so a caller that needs a C string has to use it within the statement that
// makes the call.
std::string vocabPath() { return testing::sourceDir() + "/data/vocab.txt"; }

// A unit vector at cosine c from axis 0.
std::vector<float> atCosine(float c) {
  // 384 is also the length of the buffer that tsrk_embed_text fills below, so the two have to
  // change together.
  std::vector<float> v(384, 0.0f);
  v[0] = c;
  // Gives the vector length 1: for c = 0.6 the second component is 0.8, and 0.36 + 0.64 = 1. The
  // dot product with axis 0 is then c itself. A c outside -1..1 would take the root of a negative
  // number and put NaN in the vector.
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

// Tests start from this and then change single fields, because the default call also sets
// struct_size, which the query calls check before they accept the options.
tsrk_query_options defaults() {
  tsrk_query_options o;
  tsrk_default_query_options(&o);
  return o;
}

// Adds an embedder to the database of ApiTest, so that tests can insert and query by text and need
// not supply vectors.
class QueryOptionsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_ and
    // embedder_ without checking them again.
    ASSERT_NE(open(), nullptr);
    embedder_ = tsrk_embedder_create("model.onnx", vocabPath().c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
  }
  void TearDown() override {
    // Released before the base fixture tears down, the reverse of the order in SetUp.
    tsrk_embedder_destroy(embedder_);
    ApiTest::TearDown();
  }

  // ASSERT_EQ leaves just this helper when it fails; the calling test carries on with one passage
  // fewer, and later ids may then no longer fit.
  void insertText(const char* text, uint32_t doc, uint32_t page) {
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, text, doc, page, nullptr), TSRK_OK);
  }

  // Tests rely on the number of passages, eight, and on their ids, 1 to 8. One of them also relies
  // on the document and page of the fifth.
  void insertSmallCorpus() {
    const char* kTexts[] = {
        "Kestrel Vane keeps the harbour ledger at the tide station.",
        "The storm surge warning went out by radio from the tower.",
        "Arlo Finch read the gauge every morning before the ferry left.",
        "Granite blocks line the mouth of the river near the museum.",
        "The survey of the island charted every beach and sand bar.",
        "Copper cable links the sensor hut to the office computer.",
        "Winter storms raised the water level above the flood mark.",
        "Students from the school visited the tide gauge with Arlo Finch.",
    };
    // Documents cycle through 1, 2, 3 and pages advance every second passage. The island survey,
    // at i = 4, gets document 1 + 4 % 3 = 2 and page 4 / 2 = 2.
    for (uint32_t i = 0; i < 8; ++i) insertText(kTexts[i], 1 + i % 3, i / 2);
  }

  tsrk_embedder* embedder_ = nullptr;
};

// Every byte of every row and the context, so "the same" means the same.
void expectSameResults(const tsrk_results* a, const tsrk_results* b) {
  // The null and count checks are fatal so that the loop below reads rows that exist in both sets.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(tsrk_result_count(a), tsrk_result_count(b));
  for (int32_t i = 0; i < tsrk_result_count(a); ++i) {
    EXPECT_EQ(tsrk_result_chunk_id(a, i), tsrk_result_chunk_id(b, i));
    // Exact float equality on purpose, with no tolerance: the two calls are expected to do the
    // same arithmetic, not merely to come close.
    EXPECT_EQ(tsrk_result_score(a, i), tsrk_result_score(b, i));
    EXPECT_EQ(tsrk_result_page(a, i), tsrk_result_page(b, i));
    EXPECT_STREQ(tsrk_result_text(a, i), tsrk_result_text(b, i));
    EXPECT_EQ(tsrk_result_page_score(a, i), tsrk_result_page_score(b, i));
    EXPECT_EQ(tsrk_result_is_expansion(a, i), tsrk_result_is_expansion(b, i));
  }
  EXPECT_STREQ(tsrk_result_context_string(a), tsrk_result_context_string(b));
}

// Runs 4 questions by 4 values of top_k by 2 of use_kg, 32 combinations, and compares the older
// call with its options form in each. A top_k of 0 and the 50 that exceeds the corpus cover both
// ends of the row count.
TEST_F(QueryOptionsTest, ClassicThroughNewCallsEqualsOldCalls) {
  insertSmallCorpus();
  for (const char* question : {"Who reads the tide gauge?", "storm warning", "", "zzz"}) {
    for (const int32_t top_k : {0, 1, 3, 50}) {
      for (const int32_t use_kg : {0, 1}) {
        SCOPED_TRACE(std::string(question) + " k=" + std::to_string(top_k) +
                     " kg=" + std::to_string(use_kg));
        // Built afresh in each round, since use_kg is overwritten further down for the vector
        // calls.
        tsrk_query_options o = defaults();
        o.ranking = TSRK_RANKING_CLASSIC;
        o.top_k = top_k;
        o.use_kg = use_kg;
        tsrk_results* old_text = tsrk_query_text(db_, embedder_, question, top_k, use_kg);
        tsrk_results* new_text = tsrk_query_text_ex(db_, embedder_, question, &o);
        if (*question == '\0') {
          // No word: both refuse.
          EXPECT_EQ(old_text, nullptr);
          EXPECT_EQ(new_text, nullptr);
        } else {
          expectSameResults(old_text, new_text);
        }

        // The vector call always expands; its new form does so when asked.
        o.use_kg = 1;
        float embedding[384];
        // Embedding the empty question has to succeed too: unlike the text calls, the vector calls
        // must return a set for it, which expectSameResults checks by refusing null.
        ASSERT_EQ(tsrk_embed_text(embedder_, question, embedding), TSRK_OK);
        tsrk_results* old_vector = tsrk_query_vector(db_, embedding, question, top_k);
        tsrk_results* new_vector = tsrk_query_vector_ex(db_, embedding, question, &o);
        expectSameResults(old_vector, new_vector);
        // For the empty question the two text results are null here, so this loop also passes null
        // to tsrk_query_free.
        for (tsrk_results* r : {old_text, new_text, old_vector, new_vector}) tsrk_query_free(r);
      }
    }
  }
}

TEST_F(QueryOptionsTest, OptionsThisVersionCannotHonourGiveNull) {
  insertSmallCorpus();
  // The lambdas below capture nothing, which is what lets them convert to this plain function
  // pointer.
  struct Case {
    const char* name;
    void (*change)(tsrk_query_options&);
  };
  // Each entry spoils one field of otherwise default options, so a null result can be put down to
  // that field. Together they state the accepted ranges: weights, page_mix and b within 0 to 1,
  // depths within 0 to 10000, no NaN or infinity, and a struct_size that matches a known version
  // exactly.
  const Case kCases[] = {
      {"struct_size 0", [](tsrk_query_options& o) { o.struct_size = 0; }},
      {"struct_size between two versions", [](tsrk_query_options& o) { o.struct_size -= 4; }},
      {"struct_size below the first version", [](tsrk_query_options& o) { o.struct_size = 64; }},
      {"struct_size larger", [](tsrk_query_options& o) { o.struct_size += 8; }},
      {"ranking 2", [](tsrk_query_options& o) { o.ranking = 2; }},
      {"ranking -1", [](tsrk_query_options& o) { o.ranking = -1; }},
      {"bm25_weight negative", [](tsrk_query_options& o) { o.bm25_weight = -0.1f; }},
      {"vector_weight above 1", [](tsrk_query_options& o) { o.vector_weight = 1.5f; }},
      {"page_mix NaN", [](tsrk_query_options& o) { o.page_mix = std::nanf(""); }},
      {"page_mix infinite",
       [](tsrk_query_options& o) { o.page_mix = std::numeric_limits<float>::infinity(); }},
      {"bm25_depth negative", [](tsrk_query_options& o) { o.bm25_depth = -1; }},
      {"vector_depth too deep", [](tsrk_query_options& o) { o.vector_depth = 10001; }},
      {"page_depth too deep", [](tsrk_query_options& o) { o.page_depth = INT32_MAX; }},
      {"k1 NaN", [](tsrk_query_options& o) { o.bm25_k1 = std::nanf(""); }},
      {"b above 1", [](tsrk_query_options& o) { o.bm25_b = 2.0f; }},
      {"phrase_weight negative", [](tsrk_query_options& o) { o.phrase_weight = -0.5f; }},
      {"phrase_weight NaN", [](tsrk_query_options& o) { o.phrase_weight = std::nanf(""); }},
      {"prose_weight negative", [](tsrk_query_options& o) { o.prose_weight = -0.1f; }},
      {"prose_weight above 1", [](tsrk_query_options& o) { o.prose_weight = 1.01f; }},
      {"feedback_weight NaN", [](tsrk_query_options& o) { o.feedback_weight = std::nanf(""); }},
      {"feedback_weight above 1", [](tsrk_query_options& o) { o.feedback_weight = 2.0f; }},
  };
  const auto e = axis(0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case keep the change made by one from hiding what the next one
    // tests.
    tsrk_query_options o = defaults();
    c.change(o);
    EXPECT_EQ(tsrk_query_vector_ex(db_, e.data(), "tide", &o), nullptr);
    EXPECT_EQ(tsrk_query_text_ex(db_, embedder_, "tide", &o), nullptr);
  }
  // The range ends themselves are accepted.
  tsrk_query_options edge = defaults();
  // Ends of the ranges that the cases above overstep: 10000 passes as a depth where 10001 was
  // refused, and 1.0 passes as a weight where 1.01 was not.
  edge.bm25_weight = 0.0f;
  edge.vector_weight = 1.0f;
  edge.page_mix = 1.0f;
  edge.bm25_depth = 10000;
  edge.vector_depth = 0;
  edge.page_depth = 0;
  edge.bm25_b = 0.0f;
  edge.phrase_weight = 1.0f;
  edge.prose_weight = 1.0f;
  edge.feedback_weight = 1.0f;
  tsrk_results* r = tsrk_query_vector_ex(db_, e.data(), "tide", &edge);
  EXPECT_NE(r, nullptr);
  tsrk_query_free(r);

  tsrk_query_options o = defaults();
  // A missing database, vector, embedder or question is answered with null, like bad options.
  // These calls use valid options, so the missing argument is the sole reason to refuse.
  EXPECT_EQ(tsrk_query_vector_ex(nullptr, e.data(), "q", &o), nullptr);
  EXPECT_EQ(tsrk_query_vector_ex(db_, nullptr, "q", &o), nullptr);
  EXPECT_EQ(tsrk_query_text_ex(nullptr, embedder_, "q", &o), nullptr);
  EXPECT_EQ(tsrk_query_text_ex(db_, nullptr, "q", &o), nullptr);
  EXPECT_EQ(tsrk_query_text_ex(db_, embedder_, nullptr, &o), nullptr);
  auto bad = axis(0);
  // One NaN among 384 components is enough for refusal, so no score computed from it can reach the
  // sort.
  bad[3] = std::nanf("");
  EXPECT_EQ(tsrk_query_vector_ex(db_, bad.data(), "q", &o), nullptr);
  (tsrk_default_query_options)(nullptr);  // ignored
  tsrk_default_query_options_sized(nullptr, sizeof(tsrk_query_options));
  // The accessors accept a null set and answer zero, so a caller that skipped the null check reads
  // an empty row.
  EXPECT_EQ(tsrk_result_doc_id(nullptr, 0), 0u);
  EXPECT_EQ(tsrk_result_bm25_score(nullptr, 0), 0.0f);
  EXPECT_EQ(tsrk_result_is_expansion(nullptr, 0), 0);

  // NULL options are the defaults.
  tsrk_results* a = tsrk_query_text_ex(db_, embedder_, "tide gauge", nullptr);
  // Here o still holds untouched defaults, which is what makes it a fair partner for the null
  // options above.
  tsrk_results* b = tsrk_query_text_ex(db_, embedder_, "tide gauge", &o);
  expectSameResults(a, b);
  tsrk_query_free(a);
  tsrk_query_free(b);
}

TEST_F(QueryOptionsTest, HardQuestionsGiveAResultNeverACrash) {
  // Covers a question of common words, one above 100 KiB, one of mixed bytes and one with
  // malformed UTF-8. Each must yield a set, since null is kept for refused input.
  insertSmallCorpus();
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "tide gauge harbour ledger x";
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 37 % 256 + 1));
  const std::string questions[] = {"what is the it of there", huge, binary,
                                   "Gez\xc3\xa4hlt \xe2\x80\x94 tide \xff\xfe gauge"};
  for (const std::string& q : questions) {
    for (const int32_t top_k : {0, -1, 5, INT32_MAX}) {
      SCOPED_TRACE(std::to_string(q.size()) + " bytes, top_k " + std::to_string(top_k));
      // Negative and zero top_k are not errors, unlike the out-of-range fields tested above: they
      // ask for no rows and get an empty set.
      tsrk_query_options o = defaults();
      o.top_k = top_k;
      o.use_kg = 1;
      tsrk_results* r = tsrk_query_text_ex(db_, embedder_, q.c_str(), &o);
      ASSERT_NE(r, nullptr);
      // With top_k at INT32_MAX the count must stay bounded by what is stored, 8 passages plus at
      // most 5 further rows, so 13. A top_k of 0 or -1 must give 0 rows, with expansion switched
      // on as well.
      EXPECT_LE(tsrk_result_count(r), top_k > 0 ? 8 + 5 : 0);
      tsrk_query_free(r);
    }
  }
}

// A question with no word in it matches nothing by its words and
// everything alike by its embedding: both text calls refuse it.
TEST_F(QueryOptionsTest, AQuestionWithoutAWordIsRefused) {
  insertSmallCorpus();
  tsrk_query_options o = defaults();
  for (const char* question : {"", "   ", "?!", " \t\n--- ...", "123", "caf\xc3\xa9"}) {
    SCOPED_TRACE(question);
    // Works out the expected answer from the bytes: a digit, a lower-case letter or the lead byte
    // 0xC3 counts as a word. The first four questions have none and must be refused; "123" and the
    // accented word must be served. An upper-case question added to the list would need the set
    // extended.
    const bool word = std::string(question).find_first_of(
                          "0123456789abcdefghijklmnopqrstuvwxyz"
                          "\xc3") != std::string::npos;
    tsrk_results* ex = tsrk_query_text_ex(db_, embedder_, question, &o);
    tsrk_results* plain = tsrk_query_text(db_, embedder_, question, 5, 0);
    // Compares null-ness with the expectation in both directions, so a wrongly refused question
    // fails as well as a wrongly accepted one.
    EXPECT_EQ(ex != nullptr, word);
    EXPECT_EQ(plain != nullptr, word);
    tsrk_query_free(ex);
    tsrk_query_free(plain);
  }
}

TEST_F(QueryOptionsTest, HybridFindsByKeywordAndReportsDocumentAndParts) {
  insertSmallCorpus();
  tsrk_query_options o = defaults();
  o.top_k = 3;
  // "charted" and "island" appear in the passage as they stand, while "beaches" meets it only as
  // "beach".
  tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "Who charted the island beaches?", &o);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(tsrk_result_count(r), 1);
  EXPECT_STREQ(tsrk_result_text(r, 0),
               "The survey of the island charted every beach and sand bar.");
  // The survey is the fifth passage inserted, which insertSmallCorpus puts in document 2, page 2.
  EXPECT_EQ(tsrk_result_doc_id(r, 0), 2u);
  EXPECT_EQ(tsrk_result_page(r, 0), 2u);
  EXPECT_GT(tsrk_result_bm25_score(r, 0), 0.0f);
  EXPECT_EQ(tsrk_result_is_expansion(r, 0), 0);
  // A row index past the end reads as 0, as a null set does.
  EXPECT_EQ(tsrk_result_doc_id(r, 99), 0u);
  tsrk_query_free(r);

  // Everything removed: an empty set, not an error.
  for (uint64_t id = 1; id <= 8; ++id) ASSERT_EQ(tsrk_remove_chunk(db_, id), TSRK_OK);
  // Removal has to reach the keyword index as well as the stored chunks, or the query below could
  // still find "island" there.
  EXPECT_EQ(db_->keyword_index->size(), 0u);
  r = tsrk_query_text_ex(db_, embedder_, "island", &o);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tsrk_result_count(r), 0);
  tsrk_query_free(r);
}

// The first passage names Arlo Finch and Port Ellery, and the second names both again without
// naming Kestrel Vane. That shared ground lets expansion add a row beyond top_k; the third passage
// shares no name with either.
TEST_F(QueryOptionsTest, ExpansionRowsAreMarked) {
  insertText("Kestrel Vane met Arlo Finch at Port Ellery.", 1, 1);
  insertText("Arlo Finch sailed from Port Ellery at dawn.", 2, 1);
  insertText("Nothing about anyone here, only weather.", 3, 1);
  tsrk_query_options o = defaults();
  o.top_k = 1;
  o.use_kg = 1;
  tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "Kestrel Vane", &o);
  ASSERT_NE(r, nullptr);
  // At least two rows are required, otherwise the loop below would check nothing and the test
  // would pass without any expansion.
  ASSERT_GE(tsrk_result_count(r), 2);
  EXPECT_EQ(tsrk_result_is_expansion(r, 0), 0);
  for (int32_t i = 1; i < tsrk_result_count(r); ++i) {
    EXPECT_EQ(tsrk_result_is_expansion(r, i), 1);
    // Expansion rows come after the ranked ones and carry zero scores, so a score of 0 there is no
    // measure of relevance.
    EXPECT_EQ(tsrk_result_score(r, i), 0.0f);
    EXPECT_EQ(tsrk_result_bm25_score(r, i), 0.0f);
  }
  tsrk_query_free(r);
}

// Passage BM25 favours chunk 1, the vector favours chunk 3, and page (2, 1)
// holds more of the query than page (1, 1), so each part of the score decides
// its own ordering. b = 0 keeps the short page from winning on length alone.
class FusionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(0), nullptr);
    add("kestrel harbour", 1, 1, 0.1f);             // 1
    add("kestrel kestrel", 2, 1, 0.2f);             // 2
    add("harbour harbour", 2, 1, 0.9f);             // 3
    add("kestrel survey tide ledger", 2, 1, 0.5f);  // 4
    add("ledger gauge survey", 3, 1, 0.3f);         // 5
    add("tide survey ledger", 4, 1, 0.4f);          // 6
  }
  // The cosine argument sets how close the chunk lies to axis 0, the query vector in this fixture,
  // so a test picks the vector order by number and needs no embedder.
  void add(const char* text, uint32_t doc, uint32_t page, float cosine) {
    ASSERT_EQ(tsrk_insert_chunk(db_, text, atCosine(cosine).data(), doc, page, nullptr), TSRK_OK);
  }
  // Switches prose and feedback off, so the score is made of the three given weights and the
  // optional phrase weight. A top_k of 10 exceeds the six chunks, so the whole ordering can be
  // compared.
  tsrk_results* query(float bm25_weight, float vector_weight, float page_mix,
                      float phrase_weight = 0.0f) {
    tsrk_query_options o = defaults();
    o.top_k = 10;
    o.bm25_b = 0.0f;
    o.bm25_weight = bm25_weight;
    o.vector_weight = vector_weight;
    o.page_mix = page_mix;
    o.phrase_weight = phrase_weight;
    o.prose_weight = 0.0f;
    o.feedback_weight = 0.0f;
    return tsrk_query_vector_ex(db_, axis(0).data(), "kestrel harbour", &o);
  }
};

TEST_F(FusionTest, EachPartDecidesItsOwnOrdering) {
  tsrk_results* r = query(1.0f, 0.0f, 0.0f);
  // Chunk 1 holds both words. "harbour" is in two chunks and "kestrel" in three, so the rarer word
  // puts chunk 3 ahead of chunk 2; chunk 4 has "kestrel" once. Chunks 5 and 6 match nothing and
  // fall back to id order.
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{1, 3, 2, 4, 5, 6}));
  tsrk_query_free(r);

  r = query(0.0f, 1.0f, 0.0f);
  // This is the order of the cosines given in SetUp, from 0.9 for chunk 3 down to 0.1 for chunk 1.
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{3, 4, 6, 5, 2, 1}));
  tsrk_query_free(r);

  r = query(0.0f, 0.0f, 1.0f);
  ASSERT_EQ(tsrk_result_count(r), 6);
  // With page_mix 1 a chunk counts for no more than its page. Chunks 2, 3 and 4 share the best
  // page and tie, so they follow id order; chunk 1 is alone on a weaker page; the pages of 5 and 6
  // hold no query word.
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{2, 3, 4, 1, 5, 6}));
  // Page scores are relative to the best page, which gets 1. Row 3 is chunk 1, strictly between 0
  // and 1, and row 4 is chunk 5, at exactly 0.
  EXPECT_FLOAT_EQ(tsrk_result_page_score(r, 0), 1.0f);
  EXPECT_GT(tsrk_result_page_score(r, 3), 0.0f);
  EXPECT_LT(tsrk_result_page_score(r, 3), 1.0f);
  EXPECT_EQ(tsrk_result_page_score(r, 4), 0.0f);
  tsrk_query_free(r);
}

TEST_F(FusionTest, ScoresFollowTheFormulaFromTheirParts) {
  // Only chunk 1 holds "kestrel harbour" in that order: phrase' 1, all others 0.
  tsrk_results* r = query(0.8f, 0.2f, 0.6f, 0.1f);
  ASSERT_EQ(tsrk_result_count(r), 6);
  // The ranges are gathered from the returned rows, which works because all six chunks come back.
  // With a smaller top_k the extremes could lie in rows left out, and the formula below would no
  // longer fit.
  float bm_lo = INFINITY, bm_hi = -INFINITY, v_lo = INFINITY, v_hi = -INFINITY;
  for (int32_t i = 0; i < 6; ++i) {
    const float bm = tsrk_result_bm25_score(r, i);
    // Chunks without a keyword hit stay out of the BM25 range. Counting their zeros would pull the
    // lower end to 0 and change the share of each real hit.
    if (bm > 0.0f) {
      bm_lo = std::min(bm_lo, bm);
      bm_hi = std::max(bm_hi, bm);
    }
    v_lo = std::min(v_lo, tsrk_result_vector_score(r, i));
    v_hi = std::max(v_hi, tsrk_result_vector_score(r, i));
  }
  for (int32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const float bm = tsrk_result_bm25_score(r, i);
    // The weakest hit maps to (lo - lo) / (hi - lo) = 0, the same as no hit at all, and the
    // strongest maps to 1.
    const float nb = bm > 0.0f ? (bm - bm_lo) / (bm_hi - bm_lo) : 0.0f;
    const float nv = (tsrk_result_vector_score(r, i) - v_lo) / (v_hi - v_lo);
    const float fused = 0.8f * nb + 0.2f * nv;
    EXPECT_NEAR(tsrk_result_fused_score(r, i), fused, 1e-5);
    const float phrase = tsrk_result_chunk_id(r, i) == 1 ? 0.1f : 0.0f;
    // 0.4 is 1 - page_mix, and dividing by 1 + phrase_weight keeps the top score at 1. Chunk 1 has
    // the best BM25 and the lowest cosine, so its fused score is 0.8 * 1 + 0.2 * 0 = 0.8, and its
    // final score is (0.32 + 0.6 * page score + 0.1) / 1.1.
    EXPECT_NEAR(tsrk_result_score(r, i),
                (0.4f * fused + 0.6f * tsrk_result_page_score(r, i) + phrase) / 1.1f, 1e-5);
    if (i > 0) {
      EXPECT_GE(tsrk_result_score(r, i - 1), tsrk_result_score(r, i));
    }
  }
  tsrk_query_free(r);
}

// The same words, in the question's order or not, over stopwords and
// stems: only the passages holding a pair of adjacent question words in
// order gain, in proportion to the pairs they hold.
TEST_F(QueryOptionsTest, PassagesHoldingTheQuestionsWordPairsRankFirst) {
  insertText("gauge the tide at the harbour", 1, 1);            // 1: no pair in order
  insertText("the harbour tides are gauged daily", 2, 1);       // 2: harbour tide, tide gauge
  insertText("harbour of the tide; gauge stands apart", 3, 1);  // 3: harbour tide
  insertText("a gauge, a tide, a harbour", 4, 1);               // 4: none
  // Leaves BM25 and phrase evidence as the only parts with weight, so a change of order between
  // two calls comes from phrase_weight.
  const auto order = [&](const char* question, float phrase_weight) {
    tsrk_query_options o = defaults();
    o.vector_weight = 0.0f;
    o.bm25_weight = 1.0f;
    o.page_mix = 0.0f;
    o.bm25_b = 0.0f;  // equal bags of words score equally
    o.phrase_weight = phrase_weight;
    o.prose_weight = 0.0f;
    o.feedback_weight = 0.0f;
    std::vector<uint64_t> out;
    tsrk_results* r = tsrk_query_text_ex(db_, embedder_, question, &o);
    // The ASSERT macros need a function returning void, which this lambda is not, so the check is
    // non-fatal and the loop guards against null itself.
    EXPECT_NE(r, nullptr);
    for (int32_t i = 0; r != nullptr && i < tsrk_result_count(r); ++i) {
      out.push_back(tsrk_result_chunk_id(r, i));
    }
    tsrk_query_free(r);
    return out;
  };
  EXPECT_EQ(order("harbour tide gauges", 0.0f), (std::vector<uint64_t>{1, 2, 3, 4}))
      << "without phrase evidence four equal scores fall back to id order";
  // The question has two pairs, "harbour tide" and "tide gauge". Passage 2 holds both and leads,
  // passage 3 follows, and passages 1 and 4 hold none and keep their id order.
  EXPECT_EQ(order("harbour tide gauges", 0.5f), (std::vector<uint64_t>{2, 3, 1, 4}));
  EXPECT_EQ(order("tide", 0.5f), (std::vector<uint64_t>{1, 2, 3, 4}))
      << "a one-word question has no pairs";
}

// Two passages with the same question words, once in a sentence and once
// in a list of names (a menu, an index): with prose evidence the sentence
// ranks first, by exactly what the formula gives it.
TEST_F(QueryOptionsTest, PassagesThatReadAsSentencesRankAboveListsOfTheSameWords) {
  insertText("Tide gauge, harbour ledger, survey, ferry", 1, 1);  // no common word
  insertText("The tide gauge is read at the harbour", 2, 1);      // 3 of 7 common
  // Returns scores along with ids, because the test checks the amount that prose evidence adds and
  // not just the order it produces.
  const auto ranked = [&](float prose_weight) {
    tsrk_query_options o = defaults();
    o.vector_weight = 0.0f;
    o.bm25_weight = 1.0f;
    o.page_mix = 0.0f;
    o.bm25_b = 0.0f;  // the same words score the same
    o.phrase_weight = 0.0f;
    o.feedback_weight = 0.0f;
    o.prose_weight = prose_weight;
    std::vector<std::pair<uint64_t, float>> out;
    tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "tide gauge", &o);
    EXPECT_NE(r, nullptr);
    for (int32_t i = 0; r != nullptr && i < tsrk_result_count(r); ++i) {
      out.emplace_back(tsrk_result_chunk_id(r, i), tsrk_result_score(r, i));
    }
    tsrk_query_free(r);
    return out;
  };
  const auto flat = ranked(0.0f);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].first, 1u) << "equal scores fall back to id order";
  // The tie matters for what follows: with equal BM25, any difference in the second run comes from
  // prose_weight.
  EXPECT_FLOAT_EQ(flat[0].second, flat[1].second);
  const auto prose = ranked(0.3f);
  ASSERT_EQ(prose.size(), 2u);
  EXPECT_EQ(prose[0].first, 2u);
  // Both passages tie on BM25, a range of zero width, and the expected values count such a tie as
  // 1 for each. The sentence gets (1 + 0.3) / 1.3 = 1 and the list 1 / 1.3, about 0.77.
  EXPECT_FLOAT_EQ(prose[0].second, (1.0f + 0.3f) / 1.3f) << "a sentence scores its full share";
  EXPECT_FLOAT_EQ(prose[1].second, 1.0f / 1.3f) << "a list scores none";
}

// A passage without a word of the question that says what the best passage
// says in its own words gains over one that says something else; without
// feedback the two tie and fall back to id order.
TEST_F(FusionTest, PassagesSharingTheBestPassagesTellingTermsGain) {
  // Joins the six chunks from SetUp and is the only one to hold "nest", which makes it the best
  // passage for the question. It shares "falcons" and "ledges" with chunk 9 and nothing telling
  // with chunk 8.
  add("kestrel harbour falcons nest on ledges", 7, 1, 0.5f);  // 7: the best for "kestrel nest"
  add("gulls circle over the beach", 8, 1, 0.5f);             // 8: unrelated
  add("falcons return to the ledges", 9, 1, 0.5f);            // 9: the best one's terms
  const auto order = [&](float feedback_weight) {
    tsrk_query_options o = defaults();
    o.bm25_weight = 1.0f;
    o.vector_weight = 0.0f;
    o.page_mix = 0.0f;
    o.phrase_weight = 0.0f;
    o.prose_weight = 0.0f;
    o.feedback_weight = feedback_weight;
    tsrk_results* r = tsrk_query_vector_ex(db_, axis(0).data(), "kestrel nest", &o);
    std::vector<uint64_t> got = ids(r);
    tsrk_query_free(r);
    // Gives the position in the ranking. A missing id yields the length of the list, so it counts
    // as last; if both were missing, the positions would be equal and both strict comparisons
    // below would fail.
    const auto at = [&](uint64_t id) {
      return std::find(got.begin(), got.end(), id) - got.begin();
    };
    return std::make_pair(at(8), at(9));
  };
  const auto without = order(0.0f);
  // Chunk 8 comes first on its lower id alone. Feedback has to turn that round, so the second
  // comparison cannot pass by tie order.
  EXPECT_LT(without.first, without.second);
  const auto with = order(0.2f);
  EXPECT_GT(with.first, with.second);
}

TEST_F(FusionTest, ObjectFilterNarrowsBothLists) {
  uint64_t object = 0;
  ASSERT_EQ(tsrk_object_put(db_, "report", R"({"status":"open"})", &object), TSRK_OK);
  // One relation runs from the object to chunk 4 and the other from chunk 5 to the object, so the
  // filter has to follow links in both directions.
  ASSERT_EQ(tsrk_relation_add(db_, "sourceDocument", object, 4), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(db_, "sourceDocument", 5, object), TSRK_OK);
  for (const int32_t ranking : {TSRK_RANKING_HYBRID, TSRK_RANKING_CLASSIC}) {
    SCOPED_TRACE(ranking);
    tsrk_query_options o = defaults();
    o.ranking = ranking;
    o.object_type = "report";
    o.object_field = "status";
    o.object_value = "open";
    // Chunk 5 holds no word of this question and can be found through its vector alone. Without
    // the filter, chunks 1 and 2 would match on "kestrel", and chunk 3 is the nearest vector.
    tsrk_results* r = tsrk_query_vector_ex(db_, axis(0).data(), "kestrel nest", &o);
    std::vector<uint64_t> got = ids(r);
    // Sorted because this test is about which chunks pass the filter; the two rankings may order
    // them differently.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{4, 5}));
    tsrk_query_free(r);
  }
}

// Closes and reopens the database and expects the keyword index to equal the one that inserts and
// removals had built up step by step.
TEST_F(ApiTest, KeywordIndexAfterReopenEqualsTheOneBuiltByInserts) {
  ASSERT_NE(open(), nullptr);
  // Puts the last words behind a run of 480 letters, so that a difference in how the two paths
  // treat long text would show in their terms.
  const std::string long_text = std::string(480, 'w') + " tail words at the limit";
  const std::string texts[] = {"Harbour ledger of the tide station", long_text,
                               "Caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9 na\xc3\xafve", "",
                               "storms storm stormed storming"};
  uint32_t n = 0;
  for (const std::string& t : texts) {
    // Three copies of five texts make ids 1 to 15, one group of three per text. Removals can then
    // thin out a group without emptying it.
    for (int copy = 0; copy < 3; ++copy, ++n) {
      ASSERT_EQ(tsrk_insert_chunk(db_, t.c_str(), unitVector(n).data(), n % 4, n % 3, nullptr),
                TSRK_OK);
    }
  }
  for (uint64_t id : {2u, 7u, 8u, 15u}) ASSERT_EQ(tsrk_remove_chunk(db_, id), TSRK_OK);
  const KeywordSnapshot before = db_->keyword_index->snapshot();
  // 15 inserted less 4 removed. The three chunks with empty text are among the 11, so a chunk
  // without terms is still listed.
  EXPECT_EQ(before.chunks.size(), 11u);
  // "tail" comes from the long text, chunks 4 to 6, none of which is removed. This makes sure that
  // the snapshots being compared do contain the words after the long run.
  EXPECT_EQ(before.postings.count("tail"), 1u);
  closeDb();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(db_->keyword_index->snapshot(), before);
}

// Adds nothing to ApiTest but a suite name of its own, by which a test filter can select the
// threaded test.
class HybridQueryConcurrency : public ApiTest {};

TEST_F(HybridQueryConcurrency, InsertsRemovalsAndHybridQueries) {
  ASSERT_NE(open(0), nullptr);
  // Worker threads record trouble here and make no GoogleTest assertions themselves; the main
  // thread checks the flag once they have joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 60; ++i) {
        uint64_t id = 0;
        const std::string text =
            "storm tide gauge reading " + std::to_string(i % 7) + (t ? " harbour" : " river");
        // The seeds t * 1000 + i keep the vectors of the two writers apart, 0 to 59 and 1000 to
        // 1059, while the queries start at 5000.
        if (tsrk_insert_chunk(db_, text.c_str(), unitVector(t * 1000 + i).data(), t, i % 5, &id) !=
            TSRK_OK) {
          failed = true;
        }
        // Each writer removes just the chunks it inserted itself, at i = 0, 3, ..., 57. That is 20
        // of 60, so the final count does not depend on how the threads interleave.
        if (i % 3 == 0 && tsrk_remove_chunk(db_, id) != TSRK_OK) failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Each reader has its own options, so the database is what the threads share.
      tsrk_query_options o = defaults();
      for (unsigned i = 0; i < 60; ++i) {
        tsrk_results* r =
            tsrk_query_vector_ex(db_, unitVector(5000 + t * 100 + i).data(), "tide harbour", &o);
        if (r == nullptr) failed = true;
        tsrk_query_free(r);
      }
    });
  }
  // The checks below read the index and the chunk store directly, so the threads have to be
  // finished first.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  // Two writers leave 60 - 20 = 40 chunks each, 80 in total.
  EXPECT_EQ(db_->keyword_index->size(), 2u * 40u);
  KeywordIndex rebuilt;
  rebuilt.rebuild(*db_->chunk_store);
  // An index built from scratch out of the stored chunks is the reference: an update lost or
  // applied twice during the concurrent phase would show as a difference.
  EXPECT_EQ(db_->keyword_index->snapshot(), rebuilt.snapshot());
}

}  // namespace
}  // namespace tessark

namespace tessark {
namespace {

// Every size the options had: the sized call fills that many bytes and no
// more, and a query with them ranks as the full defaults do, the fields the
// caller's version lacks taking their defaults.
TEST_F(QueryOptionsTest, OptionsOfEveryEarlierVersionAreFilledAndServed) {
  insertSmallCorpus();
  tsrk_query_options full = defaults();
  tsrk_results* want = tsrk_query_text_ex(db_, embedder_, "harbour tide gauge", &full);
  ASSERT_NE(want, nullptr);
  // The offset of a field is the size of a struct that ends just before it, so these offsets stand
  // for callers whose options lack that field and whatever follows it.
  for (const uint32_t size : {static_cast<uint32_t>(offsetof(tsrk_query_options, keep_copies)),
                              static_cast<uint32_t>(offsetof(tsrk_query_options, prose_weight)),
                              static_cast<uint32_t>(sizeof(tsrk_query_options))}) {
    SCOPED_TRACE(size);
    tsrk_query_options o;
    // Fills the struct with a recognisable pattern, so that a byte the sized call leaves alone can
    // be told from one it wrote.
    std::memset(&o, 0xA5, sizeof o);
    tsrk_default_query_options_sized(&o, size);
    EXPECT_EQ(o.struct_size, size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&o);
    // Looks at the bytes from size to the end of the struct. For the full size that range is empty
    // and the check holds trivially.
    EXPECT_TRUE(std::all_of(bytes + size, bytes + sizeof o, [](unsigned char b) {
      return b == 0xA5;
    })) << "nothing written past the caller's struct";
    // Past size the struct still holds the 0xA5 pattern. Equal results therefore also show that
    // the query takes defaults for those fields and does not read them from the caller.
    tsrk_results* got = tsrk_query_text_ex(db_, embedder_, "harbour tide gauge", &o);
    ASSERT_NE(got, nullptr);
    expectSameResults(want, got);
    tsrk_query_free(got);
  }
  tsrk_query_free(want);
}

// The same passage stored under three documents takes one row unless every
// copy is asked for; the row counts the copies left out. A caller compiled
// before the option existed (the smaller struct_size) gets the rows
// collapsed too.
TEST_F(QueryOptionsTest, CopiesOfAPassageRankOnceUnlessAskedFor) {
  const char* copy = "Permission is granted to copy the harbour tide tables freely.";
  for (uint32_t doc = 1; doc <= 3; ++doc) insertText(copy, doc, 1);
  insertText("The harbour tide tables list high water by the hour.", 4, 1);
  insertText("Tide gauges at the harbour wall are read each morning.", 5, 1);

  // Takes the options by value and returns copies of the rows, which have to outlast the result
  // set freed inside.
  const auto rows = [&](tsrk_query_options o) {
    std::vector<tsrk_result_row> out;
    tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "harbour tide tables copy", &o);
    EXPECT_NE(r, nullptr);
    for (int32_t i = 0; r != nullptr && i < tsrk_result_count(r); ++i) {
      tsrk_result_row row;
      // The row is otherwise uninitialised; its struct_size is filled in before the call, as it is
      // for the options.
      row.struct_size = sizeof row;
      EXPECT_EQ(tsrk_result_row_get(r, i, &row), TSRK_OK);
      row.text = nullptr;  // owned by the set
      out.push_back(row);
    }
    tsrk_query_free(r);
    return out;
  };
  tsrk_query_options o = defaults();
  // Three rows for three distinct passages. Copies have to be collapsed before the list is cut to
  // top_k, otherwise they could use up places and leave fewer than three rows.
  o.top_k = 3;
  const std::vector<tsrk_result_row> collapsed = rows(o);
  ASSERT_EQ(collapsed.size(), 3u) << "three different passages fill the three rows";
  int copies = 0;
  for (const auto& row : collapsed) copies += row.copies;
  // Of three stored copies one is shown and two are counted. The sum is taken over the rows
  // because the position of the shown copy is not fixed here.
  EXPECT_EQ(copies, 2);
  std::vector<uint32_t> docs;
  for (const auto& row : collapsed) docs.push_back(row.doc_id);
  std::sort(docs.begin(), docs.end());
  // Which of the three documents stands for the repeated passage is left open, so each is
  // accepted.
  EXPECT_TRUE(docs == (std::vector<uint32_t>{1, 4, 5}) ||
              docs == (std::vector<uint32_t>{2, 4, 5}) || docs == (std::vector<uint32_t>{3, 4, 5}))
      << "one copy and the two other passages";

  tsrk_query_options old = o;
  old.struct_size = offsetof(tsrk_query_options, keep_copies);
  old.keep_copies = 1;  // beyond what such a caller passes: not read
  const std::vector<tsrk_result_row> from_old = rows(old);
  ASSERT_EQ(from_old.size(), 3u);
  // Had keep_copies been read, repeated passages could have taken several of the three rows and
  // the ids would differ from the collapsed list.
  for (std::size_t i = 0; i < from_old.size(); ++i) {
    EXPECT_EQ(from_old[i].chunk_id, collapsed[i].chunk_id);
  }

  // top_k rises to 5 along with the option, to make room for the three copies and the two other
  // passages. With none left out, each row must report 0 copies.
  o.keep_copies = 1;
  o.top_k = 5;
  const std::vector<tsrk_result_row> every = rows(o);
  ASSERT_EQ(every.size(), 5u);
  for (const auto& row : every) EXPECT_EQ(row.copies, 0);
}

}  // namespace
}  // namespace tessark

namespace tessark {
namespace {

// The answer sits in a passage without a word of the question, on the page
// that matches the question best. The keyword list is kept short, and no
// vector candidates are taken, so only the whole index's best page brings
// the answer in.
TEST_F(QueryOptionsTest, TheBestPageOfTheWholeIndexBringsItsPassages) {
  insertText("Harbour tide at the quay with fishing boats and nets drying in the sun.", 1, 1);
  insertText("Harbour tide near the pier where gulls circle over the market stalls.", 2, 1);
  insertText("Harbour tide by the lock gates that open for barges every evening.", 3, 1);
  const char* answer = "Bell at noon.";
  insertText(answer, 9, 1);
  insertText("Harbour tide, harbour tide, harbour tide.", 9, 1);

  // Runs the same question with a given page_depth and returns the texts in rank order.
  const auto texts = [&](int32_t page_depth) {
    tsrk_query_options o = defaults();
    // Four passages match the question by its words, so a keyword list of two cannot take them
    // all, and the answer, matching none, cannot enter by that way.
    o.bm25_depth = 2;
    o.vector_depth = 0;
    o.page_depth = page_depth;
    std::vector<std::string> out;
    tsrk_results* r = tsrk_query_text_ex(db_, embedder_, "harbour tide", &o);
    EXPECT_NE(r, nullptr);
    for (int32_t i = 0; r != nullptr && i < tsrk_result_count(r); ++i) {
      out.push_back(tsrk_result_text(r, i));
    }
    tsrk_query_free(r);
    return out;
  };
  const std::vector<std::string> without = texts(0);
  // The elements are std::string, so comparing them with the C string compares characters and not
  // addresses.
  EXPECT_EQ(std::count(without.begin(), without.end(), answer), 0);
  // A page_depth of 1 admits a single page, which has to be document 9, page 1, for the answer to
  // appear. The count of 1 also shows that a passage is not listed twice.
  const std::vector<std::string> with = texts(1);
  ASSERT_FALSE(with.empty());
  EXPECT_EQ(std::count(with.begin(), with.end(), answer), 1);
  // Its page is the best one: its two passages lead.
  ASSERT_GE(with.size(), 2u);
  EXPECT_EQ(with[0], "Harbour tide, harbour tide, harbour tide.");
  // The answer has no question word of its own, yet it has to come ahead of passages that hold
  // both.
  EXPECT_EQ(with[1], answer);
}

}  // namespace
}  // namespace tessark
