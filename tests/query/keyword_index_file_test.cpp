#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "query/keyword_index.h"
#include "storage/chunk_store.h"
#include "support/keyword_texts.h"
#include "support/test_util.h"
#include "util/commit_batch.h"
#include "util/crc32.h"
#include "util/envelope_file.h"

namespace tessark {

// The compacting save, which a save of an index with only inserts since its
// last compaction skips, and whether it does.
struct KeywordIndexTestAccess {
  static bool saveCompacted(const KeywordIndex& index, const std::string& path) {
    return index.saveWith(path, 0, true);
  }
  static bool savesWithoutCompacting(const KeywordIndex& index) {
    std::shared_lock lock(index.mu_);
    KeywordIndex::TailRuns tails;
    return !index.state_.tail.empty() && KeywordIndex::encodeTails(index.state_, tails);
  }
};

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using LoadResult = KeywordIndex::LoadResult;

const char* const kQueries[] = {"wolf",
                                "bear hawk",
                                "river storm tide",
                                "lynx crow stations",
                                "term7 round1 shared",
                                "the of what",
                                "common seldom q",
                                "w17 q w5",
                                "novel403 fresh",
                                "far seldom"};

// Search results must be the same to the bit: ids, order, passage and page
// scores.
void expectSameSearches(const KeywordIndex& a, const KeywordIndex& b,
                        const std::vector<uint64_t>& probes) {
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    const KeywordHits x = a.search(query, 50, Bm25Params{}, nullptr, probes);
    const KeywordHits y = b.search(query, 50, Bm25Params{}, nullptr, probes);
    EXPECT_EQ(x.chunks, y.chunks);
    EXPECT_EQ(x.page_scores, y.page_scores);
  }
}

std::string churnText(int i, int round) {
  const char* const kWords[] = {"river", "rivers",  "storm",   "storms",   "tide",
                                "tides", "reading", "station", "stations", "wolf",
                                "bear",  "hawk",    "lynx",    "crow"};
  std::string text = "term" + std::to_string(i % 50) + " round" + std::to_string(round);
  for (int w = 0; w < 3 + i % 9; ++w) text += std::string(" ") + kWords[(i * 7 + w * w) % 14];
  if (i % 4 == 0) text += " shared shared";
  return text;
}

class KeywordFileTest : public testing::InMemoryDirTest {
 protected:
  // Loads `path` into `index`, expecting a refusal with exactly one log line
  // that names the path and contains `reason`.
  void expectRefused(KeywordIndex& index, const std::string& path, const std::string& reason,
                     bool full = false) {
    CaptureStderr();
    const LoadResult result = index.load(path, full);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(result, LoadResult::kRefused);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(path), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
  }
};

// Removals leave dead slots and a freed page, later inserts tail postings:
// the file must hold the compacted index, and the loaded copy must answer,
// take changes and save exactly as the original does.
TEST_F(KeywordFileTest, RoundTripAfterChurnMatchesTheOriginalAndAFreshIndex) {
  KeywordIndex index;
  std::map<uint64_t, std::pair<std::string, uint32_t>> live;  // id -> (text, doc)
  auto insert = [&](KeywordIndex& target, uint64_t id, const std::string& text, uint32_t doc) {
    ASSERT_TRUE(target.insert(id, text, doc, 1));
  };
  for (int i = 1; i <= 600; ++i) {
    live[static_cast<uint64_t>(i)] = {churnText(i, 0), static_cast<uint32_t>(i / 10)};
    insert(index, static_cast<uint64_t>(i), churnText(i, 0), static_cast<uint32_t>(i / 10));
  }
  // Documents 0 to 23 go whole (their pages are freed), a compaction runs
  // on the way, and the last removals stay dead slots.
  for (int i = 1; i <= 240; ++i) {
    ASSERT_TRUE(index.remove(static_cast<uint64_t>(i), live.at(static_cast<uint64_t>(i)).first));
    live.erase(static_cast<uint64_t>(i));
  }
  for (int i = 601; i <= 700; ++i) {
    live[static_cast<uint64_t>(i)] = {churnText(i, 1), static_cast<uint32_t>(i / 10)};
    insert(index, static_cast<uint64_t>(i), churnText(i, 1), static_cast<uint32_t>(i / 10));
  }
  std::vector<uint64_t> probes;
  for (const auto& entry : live) probes.push_back(entry.first);

  const KeywordSnapshot before = index.snapshot();
  const std::string path = this->path("keywords.bin");
  ASSERT_TRUE(index.save(path));
  EXPECT_EQ(index.snapshot(), before);

  KeywordIndex loaded;
  loaded.insert(99999, "something else entirely", 1, 1);
  ASSERT_EQ(loaded.load(path), LoadResult::kLoaded);
  EXPECT_EQ(loaded.snapshot(), before);
  EXPECT_EQ(loaded.size(), live.size());
  expectSameSearches(index, loaded, probes);
  KeywordIndex verified;
  ASSERT_EQ(verified.load(path, true), LoadResult::kLoaded);
  EXPECT_EQ(verified.snapshot(), before);
  // The loaded index is the compacted one the file holds, so it saves the
  // same bytes without compacting again; saved over the very file it reads
  // in place, as a database saves, it keeps reading the bytes it loaded.
  const std::string saved = testing::readFile(path);
  const std::string again = this->path("again.bin");
  ASSERT_TRUE(loaded.save(again));
  EXPECT_EQ(testing::readFile(again), saved);
  ASSERT_TRUE(loaded.save(path));
  EXPECT_EQ(testing::readFile(path), saved);
  expectSameSearches(index, loaded, probes);

  // Changes after the load: a freed page taken again, new and known terms,
  // removals of loaded and of new chunks.
  for (int i = 5; i <= 120; i += 5) {
    live[static_cast<uint64_t>(i)] = {churnText(i, 2) + " fresh", 0};
  }
  for (KeywordIndex* target : {&index, &loaded}) {
    for (int i = 5; i <= 120; i += 5) {
      insert(*target, static_cast<uint64_t>(i), churnText(i, 2) + " fresh", 0);
    }
    for (int i = 300; i <= 640; i += 4) {
      const uint64_t id = static_cast<uint64_t>(i);
      const std::string text = i <= 600 ? churnText(i, 0) : churnText(i, 1);
      ASSERT_TRUE(target->remove(id, text)) << id;
    }
  }
  for (int i = 300; i <= 640; i += 4) live.erase(static_cast<uint64_t>(i));
  KeywordIndex fresh;
  for (const auto& [id, entry] : live) insert(fresh, id, entry.first, entry.second);
  probes.clear();
  for (const auto& entry : live) probes.push_back(entry.first);
  EXPECT_EQ(loaded.snapshot(), fresh.snapshot());
  EXPECT_EQ(index.snapshot(), fresh.snapshot());
  expectSameSearches(loaded, fresh, probes);
}

// The first offset at which two files differ, for a failure message that a
// dump of megabytes would bury.
std::string firstDifference(const std::string& a, const std::string& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(at.first - a.begin());
}

// An index with tail postings and no dead slots is saved without a copy or a
// compaction; the file must be the very bytes the compacting save writes,
// from packed runs read in place or in memory, runs long or empty, known
// and new terms, and the table sized anew or not. With dead slots the save
// compacts. Either way the file loads (in full) into an index that answers
// as the one that saved it.
TEST_F(KeywordFileTest, SaveWithoutCompactingWritesTheCompactedFile) {
  using Access = KeywordIndexTestAccess;
  auto loadSaved = [this](KeywordIndex& from, KeywordIndex& into) {
    const std::string base = path("base.bin");
    ASSERT_TRUE(from.save(base));
    ASSERT_EQ(into.load(base), LoadResult::kLoaded);
  };
  auto insertChurn = [](KeywordIndex& k, int first, int last, int round) {
    for (int i = first; i <= last; ++i) {
      ASSERT_TRUE(k.insert(static_cast<uint64_t>(i), churnText(i, round),
                           static_cast<uint32_t>(i / 10), static_cast<uint32_t>(i % 3)));
    }
  };
  auto insertLongLists = [](KeywordIndex& k, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i < last; ++i) {
      ASSERT_TRUE(k.insert(i + 1, testing::longListText(i), i / 100, i % 3));
    }
  };
  ChunkStore long_lists;
  ChunkStore churn;
  for (uint32_t i = 0; i < 20000; ++i) {
    // "far" packs a gap of three varint bytes.
    const std::string text = testing::longListText(i) + (i % 19000 == 0 ? " far" : "");
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    std::memcpy(node.text, text.data(), text.size());
    node.doc_id = i / 100;
    node.page_number = i % 3;
    ASSERT_EQ(long_lists.put(node), i + 1);
    if (i < 300) {
      const std::string c = churnText(static_cast<int>(i), 0);
      std::memcpy(node.text, c.data(), c.size() + 1);
      churn.put(node);
    }
  }

  struct Case {
    const char* name;
    std::function<void(KeywordIndex&)> make;
    bool compacts;  // whether the save must compact a copy
  };
  const Case kCases[] = {
      {"loaded, then inserts of known terms and of no term",
       [&](KeywordIndex& k) {
         KeywordIndex base;
         insertChurn(base, 1, 400, 0);
         loadSaved(base, k);
         insertChurn(k, 401, 460, 0);
         ASSERT_TRUE(k.insert(461, "the of what", 1, 1));
         insertChurn(k, 462, 470, 0);
       },
       false},
      {"loaded, then inserts with new terms",
       [&](KeywordIndex& k) {
         KeywordIndex base;
         insertChurn(base, 1, 400, 0);
         loadSaved(base, k);
         for (int i = 401; i <= 460; ++i) {
           const std::string text = churnText(i, 3) + " novel" + std::to_string(i) + " fresh";
           ASSERT_TRUE(k.insert(static_cast<uint64_t>(i), text, 1, 1));
         }
       },
       false},
      {"rebuilt long lists, loaded, then inserts into them",
       [&](KeywordIndex& k) {
         KeywordIndex base;
         base.rebuild(long_lists);
         loadSaved(base, k);
         // Into the last term's run too, which ends the packed postings.
         insertLongLists(k, 20000, 21000);
         ASSERT_TRUE(k.insert(40000, "seldom far q q q common", 9, 9));
       },
       false},
      {"rebuilt, never saved, then inserts",
       [&](KeywordIndex& k) {
         k.rebuild(churn);
         insertChurn(k, 1000, 1100, 1);
       },
       false},
      {"inserts only, nothing packed", [&](KeywordIndex& k) { insertChurn(k, 1, 200, 0); }, false},
      {"inserts past the compaction they trigger",
       [&](KeywordIndex& k) { insertChurn(k, 1, 900, 0); }, false},
      {"removals compacted away, then inserts",
       [&](KeywordIndex& k) {
         for (int i = 1; i <= 300; ++i) {
           const std::string text = churnText(i, 0) + " gone" + std::to_string(i);
           ASSERT_TRUE(k.insert(static_cast<uint64_t>(i), text, 1, 1));
         }
         // The 76th removal is the one past a quarter of the slots.
         for (int i = 1; i <= 76; ++i) {
           ASSERT_TRUE(
               k.remove(static_cast<uint64_t>(i), churnText(i, 0) + " gone" + std::to_string(i)));
         }
         insertChurn(k, 301, 340, 1);
       },
       false},
      {"loaded, inserts, a removal",
       [&](KeywordIndex& k) {
         KeywordIndex base;
         insertChurn(base, 1, 400, 0);
         loadSaved(base, k);
         insertChurn(k, 401, 460, 1);
         ASSERT_TRUE(k.remove(7, churnText(7, 0)));
       },
       true},
      {"inserts, then a removal of one of them",
       [&](KeywordIndex& k) {
         insertChurn(k, 1, 50, 0);
         ASSERT_TRUE(k.remove(50, churnText(50, 0)));
       },
       true},
  };
  const std::string streamed = path("streamed.bin");
  const std::string compacted = path("compacted.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeywordIndex index;
    c.make(index);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Access::savesWithoutCompacting(index), !c.compacts);
    const KeywordSnapshot before = index.snapshot();
    ASSERT_TRUE(index.save(streamed));
    ASSERT_TRUE(Access::saveCompacted(index, compacted));
    const std::string a = testing::readFile(streamed);
    const std::string b = testing::readFile(compacted);
    EXPECT_TRUE(a == b) << firstDifference(a, b);
    EXPECT_EQ(index.snapshot(), before);

    KeywordIndex loaded;
    ASSERT_EQ(loaded.load(streamed, true), LoadResult::kLoaded);
    EXPECT_EQ(loaded.snapshot(), before);
    std::vector<uint64_t> probes;
    for (const KeywordIndex::ChunkPlace& place : index.places()) probes.push_back(place.id);
    expectSameSearches(index, loaded, probes);
  }
}

// A rebuild packs long lists, gaps of three varint bytes and frequencies of
// two; all of it must load, and removals must still match the texts'
// fingerprints.
TEST_F(KeywordFileTest, RebuiltIndexWithLongListsRoundTripsAndTakesRemovals) {
  ChunkStore store;
  std::vector<std::pair<uint64_t, std::string>> texts;
  for (uint32_t i = 0; i < 20000; ++i) {
    const std::string text = testing::longListText(i);
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    std::memcpy(node.text, text.data(), text.size());
    node.doc_id = i / 100;
    node.page_number = i % 3;
    texts.emplace_back(store.put(node), text);
  }
  KeywordIndex rebuilt;
  rebuilt.rebuild(store);
  const std::string path = this->path("keywords.bin");
  ASSERT_TRUE(rebuilt.save(path));
  KeywordIndex loaded;
  ASSERT_EQ(loaded.load(path), LoadResult::kLoaded);
  // Read in place: the load holds next to nothing of its own.
  EXPECT_LT(loaded.memoryBytes(), rebuilt.memoryBytes() / 50);
  ASSERT_EQ(loaded.snapshot(), rebuilt.snapshot());
  EXPECT_EQ(loaded.search("seldom q", 10, Bm25Params{}, nullptr, {1, 2}).chunks,
            rebuilt.search("seldom q", 10, Bm25Params{}, nullptr, {1, 2}).chunks);
  for (std::size_t i = 0; i < texts.size(); i += 250) {
    ASSERT_TRUE(rebuilt.remove(texts[i].first, texts[i].second));
    ASSERT_TRUE(loaded.remove(texts[i].first, texts[i].second)) << texts[i].second;
  }
  EXPECT_EQ(loaded.snapshot(), rebuilt.snapshot());
}

TEST_F(KeywordFileTest, EmptyIndexesRoundTrip) {
  ChunkStore empty_store;
  struct Case {
    const char* name;
    std::function<void(KeywordIndex&)> make;
  };
  const Case kCases[] = {
      {"never used", [](KeywordIndex&) {}},
      {"rebuilt from an empty store", [&](KeywordIndex& k) { k.rebuild(empty_store); }},
      {"every chunk removed",
       [](KeywordIndex& k) {
         k.insert(1, "wolf hawk", 1, 1);
         k.insert(2, "bear", 2, 1);
         k.remove(1, "wolf hawk");
         k.remove(2, "bear");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeywordIndex index;
    c.make(index);
    const std::string path = this->path("keywords.bin");
    ASSERT_TRUE(index.save(path));
    KeywordIndex verified;
    ASSERT_EQ(verified.load(path, true), LoadResult::kLoaded);
    KeywordIndex loaded;
    loaded.insert(7, "lynx crow", 3, 3);
    ASSERT_EQ(loaded.load(path), LoadResult::kLoaded);
    EXPECT_EQ(loaded.snapshot(), KeywordSnapshot{});
    EXPECT_TRUE(loaded.search("lynx", 10, Bm25Params{}, nullptr, {7}).chunks.empty());
    ASSERT_TRUE(loaded.insert(8, "wolf wolf bear", 1, 2));
    KeywordIndex fresh;
    fresh.insert(8, "wolf wolf bear", 1, 2);
    EXPECT_EQ(loaded.snapshot(), fresh.snapshot());
  }
}

TEST_F(KeywordFileTest, MissingFileLeavesTheIndexAsItWasWithoutALogLine) {
  KeywordIndex index;
  index.insert(1, "wolf hawk", 1, 1);
  const KeywordSnapshot before = index.snapshot();
  CaptureStderr();
  EXPECT_EQ(index.load(path("keywords.bin")), LoadResult::kMissing);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(index.snapshot(), before);
}

// Under a commit batch the save is only a synced temporary file until the
// batch commits, like every other file of a save.
TEST_F(KeywordFileTest, SaveJoinsTheCommitBatchOfItsThread) {
  KeywordIndex index;
  index.insert(1, "wolf hawk", 1, 1);
  const std::string path = this->path("keywords.bin");
  CommitBatch batch(this->path("save.journal"));
  {
    CommitBatch::Scope scope(batch);
    ASSERT_TRUE(index.save(path));
  }
  EXPECT_FALSE(testing::fileExists(path));
  ASSERT_TRUE(batch.commit());
  KeywordIndex loaded;
  ASSERT_EQ(loaded.load(path), LoadResult::kLoaded);
  EXPECT_EQ(loaded.snapshot(), index.snapshot());
}

// The save stamp lives in the file: what a save was given, a load returns;
// an index that did not come from a file has none.
TEST_F(KeywordFileTest, SaveStampComesBackFromTheFileItWasSavedTo) {
  KeywordIndex index;
  EXPECT_EQ(index.stamp(), 0u);
  index.insert(1, "wolf hawk", 1, 1);
  const std::string stamped = path("stamped.bin");
  const std::string plain = path("plain.bin");
  ASSERT_TRUE(index.save(stamped, 0x8badf00ddeadbeefull));
  ASSERT_TRUE(index.save(plain));
  EXPECT_EQ(index.stamp(), 0u);

  KeywordIndex loaded;
  ASSERT_EQ(loaded.load(stamped), LoadResult::kLoaded);
  EXPECT_EQ(loaded.stamp(), 0x8badf00ddeadbeefull);
  // A file that cannot be read leaves the index, stamp and all, as it was.
  testing::writeFile(path("bad.bin"), "TSRKKWD");
  CaptureStderr();
  EXPECT_EQ(loaded.load(path("bad.bin")), LoadResult::kRefused);
  GetCapturedStderr();
  EXPECT_EQ(loaded.stamp(), 0x8badf00ddeadbeefull);
  ASSERT_EQ(loaded.load(plain, true), LoadResult::kLoaded);
  EXPECT_EQ(loaded.stamp(), 0u);
  ASSERT_EQ(loaded.load(stamped, true), LoadResult::kLoaded);
  EXPECT_EQ(loaded.stamp(), 0x8badf00ddeadbeefull);
  ChunkStore empty;
  loaded.rebuild(empty);
  EXPECT_EQ(loaded.stamp(), 0u);
}

// Three chunks on two pages, each word four letters and its own term:
//   slot 0, id 10, page (1,1): wolf hawk            postings   wolf  00 02 02
//   slot 1, id 20, page (1,1): wolf bear bear bear             bear  03 01
//   slot 2, id 30, page (2,1): wolf hawk lynx                  hawk  00 04
//                                                              lynx  04
// (the tail postings of the inserts are compacted by the save).
class KeywordFileDamageTest : public KeywordFileTest {
 protected:
  void SetUp() override {
    KeywordFileTest::SetUp();
    KeywordIndex small;
    small.insert(10, "wolf hawk", 1, 1);
    small.insert(20, "wolf bear bear bear", 1, 1);
    small.insert(30, "wolf hawk lynx", 2, 1);
    ASSERT_TRUE(small.save(path("good.bin")));
    good_ = testing::readFile(path("good.bin"));
    other_.insert(5, "crow river", 4, 4);
    other_.insert(6, "storm crow", 4, 5);
    other_before_ = other_.snapshot();
  }

  // The index a refused load was given must be as it was and keep working.
  void expectOtherUnchanged() {
    EXPECT_EQ(other_.snapshot(), other_before_);
    EXPECT_EQ(other_.search("crow", 10, Bm25Params{}, nullptr, {5}).chunks.size(), 2u);
    ASSERT_TRUE(other_.insert(7, "crow hawk", 4, 4));
    ASSERT_TRUE(other_.remove(7, "crow hawk"));
  }

  // A forged file at `path`: verify's full load refuses it for `reason`; the
  // load of an open refuses it too unless it `loads`, and then whatever a
  // caller does with the index must be harmless.
  void refusedOrHarmless(const std::string& path, const char* reason, bool loads) {
    expectRefused(other_, path, reason, true);
    if (!loads) {
      expectRefused(other_, path, reason);
      return;
    }
    KeywordIndex loaded;
    CaptureStderr();
    const LoadResult result = loaded.load(path);
    GetCapturedStderr();
    ASSERT_EQ(result, LoadResult::kLoaded);
    exercise(loaded);
  }

  // What a caller may do with an index loaded from a forged file: searches
  // and reads; removals of the chunks the file claims; inserts of new and
  // known terms; removals enough for a compaction; a save and a load of what
  // it saved. Nothing may fault, hang or run out of memory (the sanitizers
  // watch); a change may throw std::logic_error where the counts it meets do
  // not add up.
  void exercise(KeywordIndex& index) {
    CaptureStderr();
    std::vector<uint64_t> probes = {10, 20, 30, 31};
    for (const KeywordIndex::ChunkPlace& place : index.places()) probes.push_back(place.id);
    const auto searches = [&] {
      for (const char* query : {"wolf", "hawk bear lynx", "bear bear crow", "zebra"}) {
        index.search(query, 10, Bm25Params{}, nullptr, probes);
      }
      index.snapshot();
      index.places();
    };
    const auto change = [](const std::function<void()>& fn) {
      try {
        fn();
      } catch (const std::logic_error&) {
      }
    };
    searches();
    // Tail postings and no dead slot: saved without a compaction, the runs
    // the file gave copied as they are.
    for (uint32_t i = 0; i < 3; ++i) change([&] { index.insert(90 + i, "wolf crow lynx", 1, 1); });
    const std::string inserted = scratch("inserted.bin");
    change([&] { index.save(inserted); });
    {
      KeywordIndex reloaded;
      if (reloaded.load(inserted) == LoadResult::kLoaded) {
        reloaded.search("wolf crow", 10, Bm25Params{}, nullptr, probes);
      }
    }
    change([&] { index.remove(20, "wolf bear bear bear"); });
    change([&] { index.remove(10, "wolf hawk"); });
    const char* const kTexts[] = {"wolf crow crow", "lynx river", "hawk"};
    for (uint32_t i = 0; i < 90; ++i) {
      change([&] { index.insert(100 + i, kTexts[i % 3], 1 + i % 2, 1); });
    }
    searches();
    // Past 64 dead slots and a quarter of the slots: the removal compacts.
    for (uint32_t i = 0; i < 80; ++i) change([&] { index.remove(100 + i, kTexts[i % 3]); });
    searches();
    index.memoryBytes();
    const std::string again = scratch("again.bin");
    change([&] { index.save(again); });
    KeywordIndex reloaded;
    if (reloaded.load(again) == LoadResult::kLoaded) {
      reloaded.search("wolf crow", 10, Bm25Params{}, nullptr, probes);
    }
    GetCapturedStderr();
  }

  // The damage tests write and save hundreds of files: in memory, where the
  // saves' syncs cost nothing.
  std::string scratch(const std::string& name) const { return work() + "/" + name; }

  std::string good_;
  KeywordIndex other_;
  KeywordSnapshot other_before_;
};

TEST_F(KeywordFileDamageTest, WrongMagicVersionAndLengthAreRefused) {
  auto with = [&](std::size_t offset, const std::string& bytes) {
    std::string damaged = good_;
    damaged.replace(offset, bytes.size(), bytes);
    return damaged;
  };
  // The first version's own header (56 bytes, its CRCs good) of an empty
  // index, where the magic and version sit as in the frame.
  std::string first(56, '\0');
  std::memcpy(&first[0], KeywordIndex::kFileMagic, 8);
  first[8] = 1;
  const uint32_t first_crc = crc32(first.data(), 52);
  std::memcpy(&first[52], &first_crc, 4);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case kCases[] = {
      {"empty", "", "Invalid magic"},
      {"magic only", good_.substr(0, 8), "Truncated header"},
      {"other magic", with(0, "TSRKPAG"), "Invalid magic"},
      {"short, other magic", "TSRKXX", "Invalid magic"},
      {"version 1, the first layout", first, "Unsupported version 1"},
      {"version 3", with(8, std::string("\x03\0\0\0", 4)), "Unsupported version 3"},
      {"version 0, short", with(8, std::string(4, '\0')).substr(0, 20), "Unsupported version 0"},
      {"flags changed", with(12, "\x01"), "Header checksum mismatch"},
      {"one byte more", good_ + '\0', "Wrong file length"},
  };
  const std::string path = scratch("keywords.bin");
  for (const Case& c : kCases) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ""));
      testing::writeFile(path, c.bytes);
      expectRefused(other_, path, c.reason, full);
    }
  }
  expectOtherUnchanged();
}

TEST_F(KeywordFileDamageTest, EveryTruncationIsRefused) {
  const std::string path = scratch("keywords.bin");
  for (std::size_t size = 0; size < good_.size(); ++size) {
    SCOPED_TRACE("truncated to " + std::to_string(size));
    testing::writeFile(path, good_.substr(0, size));
    expectRefused(other_, path, "");
    expectRefused(other_, path, "", true);
  }
  expectOtherUnchanged();
}

// One bit per byte, a different one each time; a CRC-32 misses no burst of
// up to 32 bits, so the full load refuses every one, and the load of an
// open every one in the frame's header.
TEST_F(KeywordFileDamageTest, EveryFlippedBitIsRefusedByAFullLoad) {
  const std::string path = scratch("keywords.bin");
  for (std::size_t at = 0; at < good_.size(); ++at) {
    SCOPED_TRACE("bit flipped at " + std::to_string(at));
    std::string damaged = good_;
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
    testing::writeFile(path, damaged);
    expectRefused(other_, path, "", true);
    if (at < kEnvelopeHeaderBytes) expectRefused(other_, path, "");
  }
  expectOtherUnchanged();
}

// The file taken apart by the layout in keyword_index.h, so that a test can
// change what the checksums cannot tell from a good file: its meaning.
struct FileParts {
  static constexpr std::size_t kParams = 64;
  static constexpr std::size_t kSlack = 2;  // zero bytes after the postings
  std::string header, params;
  std::string terms, slots, pages, table, shapes, by_id, text, packed;

  static uint32_t u32(const std::string& s, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
  }
  static uint64_t u64(const std::string& s, std::size_t at) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
  }
  static void setU32(std::string& s, std::size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
  static void setU64(std::string& s, std::size_t at, uint64_t v) { std::memcpy(&s[at], &v, 8); }

  static FileParts parse(const std::string& file) {
    FileParts f;
    f.header = file.substr(0, kEnvelopeHeaderBytes);
    f.params = file.substr(kEnvelopeHeaderBytes, kParams);
    std::size_t at = kEnvelopeHeaderBytes + kParams;
    auto take = [&](std::string& out, std::size_t n) {
      out = file.substr(at, n);
      at += n;
    };
    take(f.terms, 16 * u32(f.params, 0));
    take(f.slots, 16 * u32(f.params, 4));
    take(f.pages, 16 * u32(f.params, 8));
    take(f.table, 8 * u64(f.params, 16));
    take(f.shapes, 4 * u32(f.params, 4));
    take(f.by_id, 4 * u32(f.params, 4));
    take(f.text, u64(f.params, 24));
    take(f.packed, u64(f.params, 32));
    return f;
  }

  // The counts from the parts' sizes, then the frame as a save makes it.
  std::string seal() const {
    std::string p = params;
    setU32(p, 0, static_cast<uint32_t>(terms.size() / 16));
    setU32(p, 4, static_cast<uint32_t>(slots.size() / 16));
    setU32(p, 8, static_cast<uint32_t>(pages.size() / 16));
    setU64(p, 16, table.size() / 8);
    setU64(p, 24, text.size());
    setU64(p, 32, packed.size());
    std::string h = header;
    setU64(h, 24, slots.size() / 16);
    setU64(h, 32, terms.size() / 16);
    return frame(h, p + terms + slots + pages + table + shapes + by_id + text + packed);
  }
  // A header and payload as a file: the payload's size and both CRCs made
  // good.
  static std::string frame(std::string h, const std::string& payload) {
    setU64(h, 16, payload.size());
    setU32(h, 60, crc32(h.data(), 60));
    std::string file = h + payload + std::string(4, '\0');
    setU32(file, file.size() - 4, crc32(payload.data(), payload.size()));
    return file;
  }
  static std::string reseal(const std::string& file) {
    return frame(file.substr(0, kEnvelopeHeaderBytes),
                 file.substr(kEnvelopeHeaderBytes, file.size() - kEnvelopeHeaderBytes - 4));
  }

  uint32_t termCount() const { return static_cast<uint32_t>(terms.size() / 16); }
  // Term record field: 0 text offset, 4 df, 8 packed offset, 12 tail.
  uint32_t termField(uint32_t t, std::size_t field) const { return u32(terms, 16 * t + field); }
  void setTermField(uint32_t t, std::size_t field, uint32_t v) { setU32(terms, 16 * t + field, v); }
  uint32_t termOf(const std::string& word) const {
    for (uint32_t t = 0; t < termCount(); ++t) {
      if (text.compare(termField(t, 0), word.size(), word) == 0) return t;
    }
    ADD_FAILURE() << "no term " << word;
    return 0;
  }
  std::size_t runEnd(uint32_t t) const {
    return t + 1 < termCount() ? termField(t + 1, 8) : packed.size() - kSlack;
  }
  // Puts `bytes` in place of the term's postings, moving the later runs.
  void replaceRun(const std::string& word, const std::string& bytes) {
    const uint32_t t = termOf(word);
    const std::size_t begin = termField(t, 8);
    const std::size_t old_size = runEnd(t) - begin;
    packed.replace(begin, old_size, bytes);
    for (uint32_t later = t + 1; later < termCount(); ++later) {
      setTermField(later, 8, static_cast<uint32_t>(termField(later, 8) + bytes.size() - old_size));
    }
  }
};

// Forgeries inside a good frame, their checksums made good. The full load
// refuses each for its reason; the load of an open checks only what costs
// nothing, so most load, and must then answer and take changes without a
// fault.
TEST_F(KeywordFileDamageTest, ForgedFilesFailTheFullLoadAndCannotHurtAnOpensLoad) {
  const FileParts good = FileParts::parse(good_);
  ASSERT_EQ(good.termCount(), 4u);
  ASSERT_EQ(good.seal(), good_);
  ASSERT_EQ(good.packed.substr(good.termField(good.termOf("wolf"), 8), 3),
            std::string("\0\2\2", 3));

  struct Case {
    const char* name;
    std::function<void(FileParts&)> forge;
    const char* reason;
    bool loads;  // whether the load of an open takes it
  };
  const auto word = [](FileParts& f, const char* w) { return f.termOf(w); };
  // Offsets and indices far past their arrays: a read just past one stays
  // inside the mapping, which the sanitizer does not watch; this far, it
  // leaves the mapping and faults.
  constexpr uint32_t kFar = 0x400000;
  const auto lastTerm = [](FileParts& f) { return f.termCount() - 1; };
  const Case kCases[] = {
      {"df one too many", [&](FileParts& f) { f.setTermField(word(f, "wolf"), 4, 4); },
       "document frequency", true},
      {"df of four billion", [&](FileParts& f) { f.setTermField(word(f, "wolf"), 4, 0xffffffffu); },
       "document frequency", true},
      {"df zero", [&](FileParts& f) { f.setTermField(word(f, "bear"), 4, 0); }, "term record",
       true},
      {"a tail posting", [&](FileParts& f) { f.setTermField(word(f, "hawk"), 12, 0); },
       "term record", true},
      {"first text offset not 0", [](FileParts& f) { f.setTermField(0, 0, 1); }, "first term",
       true},
      {"empty term text", [](FileParts& f) { f.setTermField(1, 0, f.termField(0, 0)); },
       "term text offsets", true},
      {"text offset past the text", [](FileParts& f) { f.setTermField(3, 0, kFar); },
       "term text offsets", true},
      {"first run not at 0", [](FileParts& f) { f.setTermField(0, 8, 1); }, "first term", true},
      {"runs out of order",
       [](FileParts& f) {
         const uint32_t a = f.termField(1, 8);
         f.setTermField(1, 8, f.termField(2, 8));
         f.setTermField(2, 8, a);
       },
       "posting offsets", true},
      {"empty last run",
       [&](FileParts& f) {
         f.setTermField(lastTerm(f), 8, static_cast<uint32_t>(f.packed.size() - 2));
       },
       "posting offsets", true},
      {"run past the postings", [&](FileParts& f) { f.setTermField(lastTerm(f), 8, kFar); },
       "posting offsets", true},
      {"upper-case term byte", [&](FileParts& f) { f.text[f.termField(word(f, "lynx"), 0)] = 'L'; },
       "term text bytes", true},
      {"duplicate term",
       [&](FileParts& f) { f.text.replace(f.termField(word(f, "hawk"), 0), 4, "wolf"); },
       "duplicate term", true},
      {"a bucket names a term past the terms",
       [](FileParts& f) {
         for (std::size_t b = 0; b < f.table.size(); b += 8) {
           if (FileParts::u32(f.table, b + 4) != 0) FileParts::setU32(f.table, b + 4, kFar);
         }
       },
       "term table", true},
      {"no empty bucket",
       [](FileParts& f) {
         for (std::size_t b = 0; b < f.table.size(); b += 8) {
           if (FileParts::u32(f.table, b + 4) == 0) FileParts::setU32(f.table, b + 4, 1);
         }
       },
       "term table", true},
      {"a table no larger than the terms", [](FileParts& f) { f.table.resize(8 * f.termCount()); },
       "term table size", false},
      {"repeated slot", [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x00\x02", 3)); },
       "repeated posting", true},
      {"slot just past the slots",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x04", 3)); }, "posting slot",
       true},
      {"slot far past the slots",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\xfe\xff\xff\x03", 6)); },
       "posting slot", true},
      {"varint runs into the next term",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x82", 3)); }, "posting bytes",
       true},
      {"varint of six bytes",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x80\x80\x80\x80\x80\x80\x00", 7)); },
       "posting bytes", true},
      {"last varint runs into the slack",
       [&](FileParts& f) {
         f.packed[f.runEnd(lastTerm(f)) - 1] =
             static_cast<char>(f.packed[f.runEnd(lastTerm(f)) - 1] | 0x80);
       },
       "posting bytes", true},
      {"frequency missing at the run's end",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x03", 3)); }, "posting bytes",
       true},
      {"frequency past 511",
       [](FileParts& f) { f.replaceRun("bear", std::string("\x03\xfe\x03", 3)); },
       "posting frequency", true},
      {"frequency not the chunk's",
       [](FileParts& f) { f.replaceRun("bear", std::string("\x03\x00", 2)); },
       "lengths or fingerprints", true},
      {"slack byte not zero", [](FileParts& f) { f.packed.back() = 5; }, "slack", false},
      {"slack byte missing", [](FileParts& f) { f.packed.pop_back(); }, "slack", false},
      {"fingerprint off by one",
       [](FileParts& f) { f.slots[8] = static_cast<char>(f.slots[8] + 1); },
       "lengths or fingerprints", true},
      {"page past the pages", [](FileParts& f) { FileParts::setU32(f.shapes, 0, kFar << 9 | 2); },
       "page of a chunk", true},
      {"dead slot", [](FileParts& f) { FileParts::setU32(f.shapes, 4, 0xffffffffu); },
       "page of a chunk", true},
      {"chunk length not its page's",
       [](FileParts& f) {
         // One term moves from slot 2 (page 1) to slot 0 (page 0): the total stays.
         FileParts::setU32(f.shapes, 0, FileParts::u32(f.shapes, 0) + 1);
         FileParts::setU32(f.shapes, 8, FileParts::u32(f.shapes, 8) - 1);
       },
       "page sums", true},
      {"page chunk count", [](FileParts& f) { FileParts::setU32(f.pages, 12, 3); }, "page sums",
       true},
      {"free page with a length",
       [](FileParts& f) { f.pages += std::string("\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16); },
       "page sums", true},
      {"two pages, one key", [](FileParts& f) { f.pages.replace(16, 8, f.pages.substr(0, 8)); },
       "duplicate page", true},
      {"id order past the slots", [](FileParts& f) { FileParts::setU32(f.by_id, 4, kFar); },
       "slot out of range", true},
      {"id order reversed",
       [](FileParts& f) {
         f.by_id = f.by_id.substr(4, 4) + f.by_id.substr(0, 4) + f.by_id.substr(8);
       },
       "out of order", true},
      {"a slot twice in id order",
       [](FileParts& f) { f.by_id.replace(4, 4, f.by_id.substr(0, 4)); }, "out of order", true},
      {"two slots, one chunk id",
       [](FileParts& f) { f.slots.replace(32, 8, f.slots.substr(0, 8)); }, "out of order", true},
  };
  const std::string path = scratch("keywords.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileParts forged = good;
    c.forge(forged);
    testing::writeFile(path, forged.seal());
    refusedOrHarmless(path, c.reason, c.loads);
  }
  expectOtherUnchanged();
}

// The parameter block and the counts the frame's header repeats, changed
// and the checksums made good again.
TEST_F(KeywordFileDamageTest, ForgedCountsAreRefusedOrHarmless) {
  struct Patch {
    std::size_t offset;  // in the file: the frame's header, then the parameters at 64
    uint64_t value;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    const char* reason;
    bool loads;  // whether the load of an open takes it
  };
  const FileParts good = FileParts::parse(good_);
  const uint32_t terms = good.termCount();
  const Case kCases[] = {
      {"one term more than the file holds",
       {{64, terms + 1u, 4}, {32, terms + 1u, 8}},
       "Size mismatch",
       false},
      {"four billion terms", {{64, 0xfffffff0u, 4}, {32, 0xfffffff0u, 8}}, "Size mismatch", false},
      {"slots past what a posting addresses",
       {{68, 0xffffffffu, 4}, {24, 0xffffffffu, 8}},
       "Counts out of range",
       false},
      {"a terabyte of postings", {{96, uint64_t{1} << 40, 8}}, "Counts out of range", false},
      {"eight billion buckets", {{80, uint64_t{1} << 33, 8}}, "Counts out of range", false},
      {"a term count the header does not have", {{32, terms + 1u, 8}}, "Counts differ", false},
      {"more live pages than pages", {{76, 3, 4}}, "Inconsistent index (counts)", false},
      {"more packed postings than bytes", {{112, 1000, 8}}, "Inconsistent index (counts)", false},
      {"total length off by one", {{104, 10, 8}}, "total length", true},
      {"no live pages", {{76, 0, 4}}, "live page count", true},
      {"packed postings off by one", {{112, 8, 8}}, "packed posting count", true},
      {"a parameter where zero belongs", {{120, 1, 8}}, "Inconsistent index (counts)", false},
  };
  const std::string path = scratch("keywords.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string forged = good_;
    for (const Patch& p : c.patches) std::memcpy(&forged[p.offset], &p.value, p.bytes);
    testing::writeFile(path, FileParts::reseal(forged));
    refusedOrHarmless(path, c.reason, c.loads);
  }
  expectOtherUnchanged();
}

// Every byte of the payload changed in turn, to a large value or to zero
// (a count or offset turned huge, a length or offset turned zero), with the
// checksums made good: whatever the load of an open takes must work.
TEST_F(KeywordFileDamageTest, EveryChangedPayloadByteIsHarmlessToAnOpensLoad) {
  const std::string path = scratch("keywords.bin");
  int loaded_count = 0;
  for (std::size_t at = kEnvelopeHeaderBytes; at + 4 < good_.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    const char value = at % 2 == 0 ? '\xff' : '\0';
    std::string damaged = good_;
    damaged[at] = damaged[at] == value ? '\x7f' : value;
    testing::writeFile(path, FileParts::reseal(damaged));
    KeywordIndex loaded;
    CaptureStderr();
    const LoadResult result = loaded.load(path);
    GetCapturedStderr();
    if (result != LoadResult::kLoaded) continue;
    ++loaded_count;
    exercise(loaded);
  }
  EXPECT_GT(loaded_count, 0);
}

}  // namespace
}  // namespace tessark
