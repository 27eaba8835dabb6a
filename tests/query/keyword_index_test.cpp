#include "query/keyword_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/chunk_store.h"
#include "support/keyword_texts.h"

namespace tessark {
namespace {

// Three chunks on two pages; the expected scores were worked out by hand
// (idf = ln(1 + (N - df + 0.5) / (df + 0.5)), k1 1.1, b 0.9):
//   chunk 1, page (1,1): "apple banana"              -> appl banana
//   chunk 2, page (1,1): "apples apple cherry"       -> appl appl cherry
//   chunk 3, page (2,1): "banana cherries cherry date" -> banana cherry cherry date
class KeywordBm25Test : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.insert(1, "apple banana", 1, 1);
    index_.insert(2, "apples apple cherry", 1, 1);
    index_.insert(3, "banana cherries cherry date", 2, 1);
  }
  KeywordIndex index_;
};

TEST_F(KeywordBm25Test, PassageAndPageScoresMatchHandComputedTable) {
  struct Case {
    const char* query;
    std::map<uint64_t, float> chunks;  // absent: no shared term
    float page_1_1;
    float page_2_1;
  };
  const Case kCases[] = {
      {"apple?", {{1, 0.557631f}, {2, 0.636779f}}, 1.037251f, 0.0f},
      {"What is a cherry", {{2, 0.470004f}, {3, 0.575515f}}, 0.173247f, 0.256104f},
      {"apple cherry apple",
       {{1, 0.557631f}, {2, 1.106783f}, {3, 0.575515f}},
       1.210498f,
       0.256104f},
      {"bananas dated", {{1, 0.557631f}, {3, 1.253806f}}, 0.173247f, 0.923861f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const KeywordHits hits = index_.search(c.query, 10, Bm25Params{}, nullptr, {1, 2, 3});
    ASSERT_EQ(hits.chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < hits.chunks.size(); ++i) {
      const auto& [id, score] = hits.chunks[i];
      ASSERT_TRUE(c.chunks.count(id)) << id;
      EXPECT_NEAR(score, c.chunks.at(id), 1e-5);
      if (i > 0) {
        EXPECT_GE(hits.chunks[i - 1].second, score);
      }
    }
    EXPECT_NEAR(hits.page_scores.at(1), c.page_1_1, 1e-5);
    EXPECT_NEAR(hits.page_scores.at(2), c.page_1_1, 1e-5);
    EXPECT_NEAR(hits.page_scores.at(3), c.page_2_1, 1e-5);
  }
}

// The statistics a caller scores its own terms with: a text's terms as the
// index stems them, their document frequencies and the idf search() uses.
TEST_F(KeywordBm25Test, TermStatsGiveTheIndexsOwnFrequenciesAndWeights) {
  double average = -1.0;
  std::vector<KeywordIndex::TermStats> stats =
      index_.termStats("Cherry apples, the apple and a fig", average);
  EXPECT_DOUBLE_EQ(average, 9.0 / 3.0);
  std::map<std::string, std::pair<uint32_t, uint32_t>> got;  // term -> (tf, df)
  for (const auto& t : stats) {
    got[t.term] = {t.tf, t.df};
    const float want = t.df == 0 ? 0.0f : std::log(1.0f + (3.0f - t.df + 0.5f) / (t.df + 0.5f));
    EXPECT_NEAR(t.idf, want, 1e-6) << t.term;
  }
  const std::map<std::string, std::pair<uint32_t, uint32_t>> want = {
      {"appl", {2, 2}}, {"cherry", {1, 2}}, {"fig", {1, 0}}};
  EXPECT_EQ(got, want);

  KeywordIndex empty;
  EXPECT_EQ(empty.termStats("apple", average).front().df, 0u);
  EXPECT_EQ(average, 0.0);
}

TEST_F(KeywordBm25Test, DepthAndAllowedSetCutTheListButNotTheStatistics) {
  KeywordHits hits = index_.search("apple cherry", 1, Bm25Params{}, nullptr, {});
  ASSERT_EQ(hits.chunks.size(), 1u);
  EXPECT_EQ(hits.chunks[0].first, 2u);

  const std::unordered_set<uint64_t> allowed = {1, 3};
  hits = index_.search("apple cherry", 10, Bm25Params{}, &allowed, {});
  ASSERT_EQ(hits.chunks.size(), 2u);
  EXPECT_EQ(hits.chunks[0].first, 3u);
  EXPECT_NEAR(hits.chunks[0].second, 0.575515f, 1e-5);  // same as unfiltered
  EXPECT_EQ(hits.chunks[1].first, 1u);

  for (const int32_t depth : {0, -1}) {
    EXPECT_TRUE(index_.search("apple", depth, Bm25Params{}, nullptr, {}).chunks.empty());
  }
  EXPECT_TRUE(index_.search("the of what", 10, Bm25Params{}, nullptr, {}).chunks.empty());
  EXPECT_TRUE(index_.search("zebra", 10, Bm25Params{}, nullptr, {}).chunks.empty());
}

// Once every chunk and page has a score, the next posting must still find
// room in the search's per-thread lists. A new thread starts with lists sized
// to this index, so a write past them shows under the address sanitizer.
TEST_F(KeywordBm25Test, QueryTouchingEveryChunkAndPageTwiceFitsTheSearchBuffers) {
  KeywordHits hits;
  std::thread([&] {
    hits = index_.search("date apple banana cherry", 10, Bm25Params{}, nullptr, {1, 2, 3});
  }).join();
  ASSERT_EQ(hits.chunks.size(), 3u);
  const KeywordHits again =
      index_.search("date apple banana cherry", 10, Bm25Params{}, nullptr, {1, 2, 3});
  EXPECT_EQ(hits.chunks, again.chunks);
  EXPECT_EQ(hits.page_scores, again.page_scores);
  EXPECT_GT(hits.page_scores.at(1), 0.0f);
  EXPECT_GT(hits.page_scores.at(3), 0.0f);
}

TEST_F(KeywordBm25Test, InsertAndRemoveRefuseWhatDoesNotFit) {
  EXPECT_FALSE(index_.insert(1, "other text", 5, 5));
  EXPECT_FALSE(index_.remove(99, "apple"));
  const KeywordSnapshot before = index_.snapshot();
  EXPECT_THROW(index_.remove(1, "apple cherry"), std::logic_error);
  EXPECT_THROW(index_.remove(1, "apple"), std::logic_error);
  // Same terms and length as chunk 2's text, other frequencies.
  EXPECT_THROW(index_.remove(2, "apple cherry cherries"), std::logic_error);
  EXPECT_EQ(index_.snapshot(), before);
  EXPECT_TRUE(index_.remove(1, "apple banana"));
  EXPECT_EQ(index_.size(), 2u);
}

// A full index refuses a new chunk whole, takes it again once a removal made
// room, and never lets the capacity past what a posting can address.
TEST(KeywordIndexTest, FullIndexRefusesNewChunksUntilARemoval) {
  KeywordIndex index;
  EXPECT_FALSE(index.full());
  index.setCapacity(2);
  ASSERT_TRUE(index.insert(1, "apple banana", 1, 1));
  EXPECT_FALSE(index.full());
  ASSERT_TRUE(index.insert(2, "cherry", 1, 2));
  EXPECT_TRUE(index.full());
  const KeywordSnapshot before = index.snapshot();
  EXPECT_THROW(index.insert(3, "apple damson", 2, 1), std::length_error);
  EXPECT_FALSE(index.insert(2, "cherry", 1, 2));  // already indexed: not a new chunk
  EXPECT_EQ(index.snapshot(), before);
  ASSERT_TRUE(index.remove(1, "apple banana"));
  EXPECT_FALSE(index.full());
  EXPECT_TRUE(index.insert(3, "apple damson", 2, 1));
  EXPECT_EQ(index.size(), 2u);
  index.setCapacity(std::size_t{1} << 40);
  EXPECT_FALSE(index.full());
  index.setCapacity(0);
  EXPECT_TRUE(index.full());
}

TEST(KeywordIndexTest, IndexAfterEveryStoredChunkIsRemovedIsEmpty) {
  KeywordIndex index;
  index.insert(7, "alpha beta", 1, 1);
  index.insert(8, "beta gamma", 1, 1);
  EXPECT_TRUE(index.remove(7, "alpha beta"));
  EXPECT_TRUE(index.remove(8, "beta gamma"));
  EXPECT_EQ(index.snapshot(), KeywordSnapshot{});
  EXPECT_TRUE(index.search("beta", 10, Bm25Params{}, nullptr, {7, 8}).chunks.empty());
}

// Removing most chunks and inserting some ids again with other texts goes
// through dead slots, re-packing and dropped terms; the result must equal an
// index that only ever saw the live texts.
TEST(KeywordIndexTest, ChurnAndReusedIdsEqualAFreshIndex) {
  auto text = [](int i, int round) {
    return "word" + std::to_string(i % 13) + " shared term" + std::to_string(i) + " round" +
           std::to_string(round) + (i % 3 == 0 ? " shared" : "");
  };
  KeywordIndex index;
  std::map<uint64_t, std::string> live;
  for (int i = 1; i <= 3000; ++i) {
    live[static_cast<uint64_t>(i)] = text(i, 0);
    ASSERT_TRUE(index.insert(static_cast<uint64_t>(i), live[static_cast<uint64_t>(i)], i / 10, 0));
  }
  for (int i = 1; i <= 2400; ++i) {
    ASSERT_TRUE(index.remove(static_cast<uint64_t>(i), live[static_cast<uint64_t>(i)]));
    live.erase(static_cast<uint64_t>(i));
  }
  for (int i = 1; i <= 600; i += 2) {
    live[static_cast<uint64_t>(i)] = text(i, 1);
    ASSERT_TRUE(index.insert(static_cast<uint64_t>(i), live[static_cast<uint64_t>(i)], i / 10, 0));
  }

  KeywordIndex fresh;
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    ASSERT_TRUE(fresh.insert(it->first, it->second, static_cast<uint32_t>(it->first / 10), 0));
  }
  const KeywordSnapshot snap = index.snapshot();
  EXPECT_EQ(snap, fresh.snapshot());
  EXPECT_EQ(snap.postings.count("term2"), 0u);  // its only chunk is gone
  for (const char* query : {"shared round0", "word7 term2999", "round1 term1"}) {
    SCOPED_TRACE(query);
    const auto a = index.search(query, 50, Bm25Params{}, nullptr, {});
    const auto b = fresh.search(query, 50, Bm25Params{}, nullptr, {});
    EXPECT_EQ(a.chunks, b.chunks);
    EXPECT_EQ(a.page_scores, b.page_scores);
  }
}

// Random inserts and removals mirrored into a chunk store; at checkpoints the
// live index must equal one rebuilt from the store from scratch. Besides a
// few inflected words, the vocabulary holds some thousand long words that
// share their first eight letters and differ after them, so that the
// rebuild's cache of words grows and has to tell them apart.
TEST(KeywordIndexTest, RandomInsertRemoveMatchesRebuildFromChunkStore) {
  std::vector<std::string> vocabulary = {
      "river", "rivers", "storm",   "storms",   "gauge", "tide",        "tides", "reading", "read",
      "the",   "what",   "station", "stations", "x86",   "caf\xc3\xa9", "a",     "z"};
  const char* const kEndings[] = {"", "s", "ing", "ed", "ies"};
  for (int k = 0; k < 1000; ++k) {
    const std::string middle = {static_cast<char>('a' + k % 26),
                                static_cast<char>('a' + k / 26 % 26)};
    vocabulary.push_back("lexicons" + middle + kEndings[k % 5]);
  }
  std::mt19937 rng(42);
  ChunkStore store;
  KeywordIndex index;
  std::vector<uint64_t> live;
  for (int step = 0; step < 2000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      std::string text;
      const int words = 1 + static_cast<int>(rng() % 40);
      for (int w = 0; w < words; ++w) {
        text += vocabulary[rng() % vocabulary.size()];
        text += (rng() % 5 == 0) ? ", " : " ";
      }
      ChunkNode node;
      std::memset(&node, 0, sizeof node);
      std::memcpy(node.text, text.data(), std::min<std::size_t>(text.size(), 511));
      node.doc_id = static_cast<uint32_t>(rng() % 4);
      node.page_number = static_cast<uint32_t>(rng() % 3);
      const uint64_t id = store.put(node);
      ASSERT_TRUE(index.insert(id, node.text, node.doc_id, node.page_number));
      live.push_back(id);
    } else {
      const std::size_t at = rng() % live.size();
      ChunkNode stored;
      ASSERT_TRUE(store.get(live[at], stored));
      store.remove(live[at]);
      ASSERT_TRUE(index.remove(live[at], stored.text));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (step % 500 == 499) {
      KeywordIndex rebuilt;
      rebuilt.rebuild(store);
      ASSERT_EQ(index.snapshot(), rebuilt.snapshot()) << "step " << step;
      const auto a = index.search("storms reading tide", 20, Bm25Params{}, nullptr, live);
      const auto b = rebuilt.search("storms reading tide", 20, Bm25Params{}, nullptr, live);
      ASSERT_EQ(a.chunks.size(), b.chunks.size());
      for (std::size_t i = 0; i < a.chunks.size(); ++i) {
        EXPECT_EQ(a.chunks[i].first, b.chunks[i].first);
        EXPECT_NEAR(a.chunks[i].second, b.chunks[i].second, 1e-4);
      }
      EXPECT_EQ(a.page_scores, b.page_scores);
    }
  }
}

// A rebuild writes each term's postings as they come, in blocks it chains;
// lists that span many blocks, postings of one byte and of six (large slot
// gaps, frequencies past 127) must come out as inserts make them, and the
// rebuilt index must accept removals, which check each text's fingerprint.
TEST(KeywordIndexTest, RebuildOfLongListsMatchesInsertsAndTakesRemovals) {
  ChunkStore store;
  KeywordIndex inserted;
  std::vector<std::pair<uint64_t, std::string>> texts;
  for (uint32_t i = 0; i < 30000; ++i) {
    const std::string text = testing::longListText(i);
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    std::memcpy(node.text, text.data(), std::min<std::size_t>(text.size(), 511));
    node.doc_id = i / 100;
    const uint64_t id = store.put(node);
    ASSERT_TRUE(inserted.insert(id, node.text, node.doc_id, 0));
    texts.emplace_back(id, node.text);
  }
  KeywordIndex rebuilt;
  rebuilt.rebuild(store);
  ASSERT_EQ(rebuilt.snapshot(), inserted.snapshot());
  for (std::size_t i = 0; i < texts.size(); i += 250) {
    ASSERT_TRUE(inserted.remove(texts[i].first, texts[i].second));
    ASSERT_TRUE(rebuilt.remove(texts[i].first, texts[i].second)) << texts[i].second;
  }
  EXPECT_EQ(rebuilt.snapshot(), inserted.snapshot());
}

// A rebuild remembers the distinct words it met only up to a bound; a store
// with more distinct words than that (over a million here) must index the
// words past the bound exactly as inserts do.
TEST(KeywordIndexTest, RebuildOfMoreDistinctWordsThanItRemembersMatchesInserts) {
  auto word = [](uint32_t k) {
    std::string w(5, 'a');
    for (char& c : w) {
      c = static_cast<char>('a' + k % 26);
      k /= 26;
    }
    return w;
  };
  ChunkStore store;
  KeywordIndex inserted;
  constexpr uint32_t kWordsPerChunk = 85;  // 85 words of 5 letters fill 510 bytes
  constexpr uint32_t kDistinct = (1u << 20) + 40000;
  auto add = [&](uint32_t first, uint32_t step) {
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    std::string text;
    for (uint32_t i = 0; i < kWordsPerChunk; ++i) text += word(first + i * step) + ' ';
    std::memcpy(node.text, text.data(), std::min<std::size_t>(text.size(), 511));
    const uint64_t id = store.put(node);
    ASSERT_TRUE(inserted.insert(id, node.text, 0, 0));
  };
  for (uint32_t first = 0; first < kDistinct; first += kWordsPerChunk) add(first, 1);
  // Some words a second time, in other company: a word past the bound is met again.
  for (uint32_t first = kDistinct - 20000; first < kDistinct; first += 997) add(first, 7);

  KeywordIndex rebuilt;
  rebuilt.rebuild(store);
  EXPECT_EQ(rebuilt.size(), inserted.size());
  // Which words came past the bound depends on the store's order, so a
  // sample from the whole range is asked, one word at a time.
  for (uint32_t k = 0; k < kDistinct; k += 1009) {
    const std::string query = word(k);
    const KeywordHits a = inserted.search(query, 20, Bm25Params{}, nullptr, {});
    const KeywordHits b = rebuilt.search(query, 20, Bm25Params{}, nullptr, {});
    ASSERT_FALSE(a.chunks.empty()) << query;
    ASSERT_EQ(a.chunks, b.chunks) << query;
    ASSERT_EQ(a.page_scores, b.page_scores) << query;
  }
}

}  // namespace
}  // namespace tessark
