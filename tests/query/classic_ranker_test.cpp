/*
 * Checks how candidate chunks are scored and ordered from vector similarity, page closeness and
 * keyword overlap. Two table tests pin down the static tokenizer and overlap functions. The
 * fixture tests then fill a real chunk store and page index and rank hand-picked (chunk id,
 * distance) pairs against them. A smaller distance is better: the vector score is one minus it.
 * Page closeness is measured from an anchor, the nearest candidate, so most cases include a
 * candidate at distance 0.
 */
#include "query/classic_ranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "storage/chunk_store.h"
#include "storage/page_index.h"

namespace tessark {
namespace {

// The overlap is shared distinct keywords over all distinct keywords of both texts. "alpha beta
// gamma" and "beta gamma delta" share 2 of 4, giving 0.5. Repeats do not count, so "cat dog"
// matches "dog cat cat" fully, and two texts without keywords give 0 rather than 0/0.
TEST(KeywordOverlap, Examples) {
  struct Case {
    const char* a;
    const char* b;
    float overlap;
  };
  const Case cases[] = {
      {"the cat", "The cat sat.", 0.5f}, {"", "The cat sat.", 0.0f},
      {"the a an", "the a an", 0.0f},  // stopwords only: no keywords at all
      {"cat dog", "dog cat cat", 1.0f},  {"alpha beta gamma", "beta gamma delta", 0.5f},
      {"caf\xC3\xA9", "caf", 1.0f},  // bytes >= 0x80 only separate words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_FLOAT_EQ(ClassicRanker::keywordOverlap(c.a, c.b), c.overlap);
  }
}

// Words come back lower-cased, in text order and with repeats kept; stopwords are dropped, but
// single letters such as the "s" of "Cat's" stay.
TEST(KeywordOverlap, Tokenizer) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Cat's", {"cat", "s"}},
      {"The quick, quick FOX!", {"quick", "quick", "fox"}},
      {"A1 b2-c3", {"a1", "b2", "c3"}},
      {"\xE9t\xE9 ok", {"t", "ok"}},
      {"", {}},
      {"should would could", {}},
      {"The a an is in of and to for with on at by it or as be was are were been has have had "
       "do does did will would could should may might can this that these those he she they "
       "we you i me my his her its not",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassicRanker::tokenizeKeywords(c.text), c.words);
  }
}

// A small hand-built database: every chunk's text, document and page is
// chosen so that one signal decides each comparison.
class ClassicRankerTest : public ::testing::Test {
 protected:
  // The id that the store hands out is also the key in the page index, so both must be filled for
  // a chunk to have a text and a page. Zeroing the node first keeps its unused fields defined.
  uint64_t add(const char* text, uint32_t doc, uint32_t page) {
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    std::strncpy(node.text, text, 511);
    node.doc_id = doc;
    node.page_number = page;
    const uint64_t id = store_.put(node);
    pages_.insert(id, doc, page);
    return id;
  }

  // The input holds pointers to the candidates, the store and the index, so they must outlive the
  // call; a braced list passed here lives until the full expression ends.
  std::vector<QueryResult> rank(const std::vector<std::pair<uint64_t, float>>& candidates,
                                const std::string& text, int32_t top_k = 10) {
    RankingInput input;
    input.candidates = &candidates;
    input.query_text = text;
    input.chunk_store = &store_;
    input.page_index = &pages_;
    input.top_k = top_k;
    return ranker_.rank(input);
  }

  static std::vector<uint64_t> ids(const std::vector<QueryResult>& results) {
    std::vector<uint64_t> out;
    for (const auto& r : results) out.push_back(r.chunk_id);
    return out;
  }

  ChunkStore store_;
  PageIndex pages_;
  // The weights are for vector, page and keyword score, in that order. The expected numbers in the
  // tests below are worked out from them.
  ClassicRanker ranker_{0.7f, 0.2f, 0.1f};
};

TEST_F(ClassicRankerTest, EachSignalDecidesOneCase) {
  const uint64_t anchor = add("river delta survey", 1, 10);
  const uint64_t near_far_page = add("unrelated words here", 2, 10);  // other document
  const uint64_t less_near_same_page = add("more unrelated words", 1, 10);
  const uint64_t keyword_hit = add("granite quarry report", 3, 1);
  const uint64_t keyword_miss = add("plain filler text", 3, 1);

  // Vector decides: same page signal (0), no keywords; the nearer wins.
  {
    const auto r = rank({{anchor, 0.0f}, {keyword_miss, 0.30f}, {keyword_hit, 0.35f}}, "");
    EXPECT_EQ(ids(r), (std::vector<uint64_t>{anchor, keyword_miss, keyword_hit}));
    // Distance 0.30 is similarity 0.70, so the score is 0.7 * 0.7 = 0.49, ahead of 0.7 * 0.65 =
    // 0.455.
    EXPECT_FLOAT_EQ(r[1].score, 0.7f * 0.7f);
  }
  // Page decides: 0.7 * 0.80 = 0.56 against 0.7 * 0.79 + 0.2 * 1 = 0.753.
  {
    const auto r = rank({{anchor, 0.0f}, {near_far_page, 0.20f}, {less_near_same_page, 0.21f}}, "");
    EXPECT_EQ(ids(r), (std::vector<uint64_t>{anchor, less_near_same_page, near_far_page}));
    EXPECT_FLOAT_EQ(r[1].page_score, 1.0f);
    EXPECT_FLOAT_EQ(r[2].page_score, 0.0f);
    EXPECT_NEAR(r[1].score, 0.753f, 1e-6f);
    EXPECT_NEAR(r[2].score, 0.56f, 1e-6f);
  }
  // Keywords decide: 0.7 * 0.79 + 0.1 * 0.5 beats 0.7 * 0.80.
  {
    const auto r =
        rank({{anchor, 0.0f}, {keyword_miss, 0.20f}, {keyword_hit, 0.21f}}, "granite report");
    EXPECT_EQ(ids(r), (std::vector<uint64_t>{anchor, keyword_hit, keyword_miss}));
    // "granite" and "report" are two of the three distinct keywords, so the total is 0.553 + 0.1 *
    // 2/3, about 0.62, against 0.56.
    EXPECT_FLOAT_EQ(r[1].keyword_score, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(r[2].keyword_score, 0.0f);
  }
}

TEST_F(ClassicRankerTest, ScoreIsTwoFusedSteps) {
  const uint64_t a = add("alpha", 1, 1);
  const uint64_t b = add("alpha beta", 1, 3);
  const auto r = rank({{a, 0.1f}, {b, 0.3f}}, "alpha");
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) {
    // The page product is rounded first, then each fma adds one more term with a single rounding.
    // The exact comparison below fails if the ranker adds the terms in another order or rounds at
    // other steps.
    const float p = row.page_score * 0.2f;
    const float s = std::fma(0.7f, row.vector_score, p);
    EXPECT_EQ(row.score, std::fma(0.1f, row.keyword_score, s));
  }
  // Within the anchor's document the page score is 1 / (1 + page distance): pages 1 and 3 give
  // 1/3.
  EXPECT_FLOAT_EQ(r[1].page_score, 1.0f / 3.0f);
}

TEST_F(ClassicRankerTest, AnchorIsTheMostSimilarCandidateWhereverItStands) {
  const uint64_t a = add("a", 5, 1);
  const uint64_t b = add("b", 5, 4);
  const auto r = rank({{a, 0.4f}, {b, 0.1f}}, "");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].chunk_id, b);
  EXPECT_FLOAT_EQ(r[0].page_score, 1.0f);
  EXPECT_FLOAT_EQ(r[1].page_score, 0.25f);
}

TEST_F(ClassicRankerTest, MissingChunksTiesAndTheCut) {
  const uint64_t a = add("same", 1, 1);
  const uint64_t b = add("same", 2, 1);
  const uint64_t c = add("same", 3, 1);
  // Only the store forgets the chunk; its page index entry stays. The ranker must drop such a
  // candidate instead of returning it without a text.
  store_.remove(b);
  // a is the anchor (page 1.0); the others tie and come by chunk id.
  const uint64_t d = add("same", 4, 1);
  auto r = rank({{a, 0.0f}, {d, 0.5f}, {b, 0.5f}, {c, 0.5f}}, "");
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{a, c, d}));
  // The tie is broken before the cut: c stays and d goes, although d is listed first.
  r = rank({{a, 0.0f}, {d, 0.5f}, {c, 0.5f}}, "", 2);
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{a, c}));
  EXPECT_TRUE(rank({}, "anything").empty());
}

TEST_F(ClassicRankerTest, NanWeightsKeepAValidOrder) {
  // A NaN weight makes the scores NaN, which compares false even with itself. Sorting needs a
  // strict weak order, so the comparison has to cope with that; the test checks only that five
  // rows come back.
  ClassicRanker broken(NAN, 0.2f, 0.1f);
  std::vector<std::pair<uint64_t, float>> candidates;
  for (int i = 0; i < 40; ++i) {
    candidates.push_back({add("x", 1, static_cast<uint32_t>(i)), 0.01f * static_cast<float>(i)});
  }
  RankingInput input;
  input.candidates = &candidates;
  input.chunk_store = &store_;
  input.page_index = &pages_;
  input.top_k = 5;
  EXPECT_EQ(broken.rank(input).size(), 5u);
}

}  // namespace
}  // namespace tessark
