#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "query/keyword_index.h"
#include "support/keyword_texts.h"
#include "support/test_util.h"
#include "tessark/chunk_store.h"
#include "util/commit_batch.h"
#include "util/crc32.h"

namespace tessark {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using LoadResult = KeywordIndex::LoadResult;

const char* const kQueries[] = {
    "wolf",       "bear hawk", "river storm tide", "lynx crow stations", "term7 round1 shared",
    "the of what"};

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

class KeywordFileTest : public testing::TempDirTest {
 protected:
  // Loads `path` into `index`, expecting a refusal with exactly one log line
  // that names the path and contains `reason`.
  void expectRefused(KeywordIndex& index, const std::string& path, const std::string& reason) {
    CaptureStderr();
    const LoadResult result = index.load(path);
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
  // The loaded index is the compacted one the file holds, so it saves the
  // same bytes without compacting again.
  const std::string again = this->path("again.bin");
  ASSERT_TRUE(loaded.save(again));
  EXPECT_EQ(testing::readFile(again), testing::readFile(path));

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
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case kCases[] = {
      {"empty", "", "Truncated header"},
      {"magic only", good_.substr(0, 8), "Truncated header"},
      {"other magic", with(0, "TSRKPAG"), "Invalid magic"},
      {"short, other magic", "TSRKXX", "Truncated header"},
      {"version 2", with(8, std::string("\x02\0\0\0", 4)), "Unsupported version 2"},
      {"version 0, short", with(8, std::string(4, '\0')).substr(0, 20), "Unsupported version 0"},
      {"one byte more", good_ + '\0', "Size mismatch"},
  };
  const std::string path = this->path("keywords.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path, c.bytes);
    expectRefused(other_, path, c.reason);
  }
  expectOtherUnchanged();
}

TEST_F(KeywordFileDamageTest, EveryTruncationAndEveryFlippedBitIsRefused) {
  const std::string path = this->path("keywords.bin");
  for (std::size_t size = 0; size < good_.size(); ++size) {
    SCOPED_TRACE("truncated to " + std::to_string(size));
    testing::writeFile(path, good_.substr(0, size));
    expectRefused(other_, path, "");
  }
  // One bit per byte, a different one each time; a CRC-32 misses no burst
  // of up to 32 bits, so none of these may load.
  for (std::size_t at = 0; at < good_.size(); ++at) {
    SCOPED_TRACE("bit flipped at " + std::to_string(at));
    std::string damaged = good_;
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
    testing::writeFile(path, damaged);
    expectRefused(other_, path, "");
  }
  expectOtherUnchanged();
}

// The file taken apart by the layout in keyword_index.h, so that a test can
// change what the checksums cannot tell from a good file: its meaning.
struct FileParts {
  std::string header;
  std::string terms, slots, pages, shapes, by_id, text, packed;

  static uint32_t u32(const std::string& s, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
  }
  static void setU32(std::string& s, std::size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
  static void setU64(std::string& s, std::size_t at, uint64_t v) { std::memcpy(&s[at], &v, 8); }

  static FileParts parse(const std::string& file) {
    FileParts f;
    f.header = file.substr(0, KeywordIndex::kFileHeaderBytes);
    const std::size_t terms = u32(file, 12);
    const std::size_t slots = u32(file, 16);
    const std::size_t pages = u32(file, 20);
    uint64_t text = 0;
    uint64_t packed = 0;
    std::memcpy(&text, file.data() + 24, 8);
    std::memcpy(&packed, file.data() + 32, 8);
    std::size_t at = f.header.size();
    auto take = [&](std::string& out, std::size_t n) {
      out = file.substr(at, n);
      at += n;
    };
    take(f.terms, 16 * terms);
    take(f.slots, 16 * slots);
    take(f.pages, 16 * pages);
    take(f.shapes, 4 * slots);
    take(f.by_id, 4 * slots);
    take(f.text, text);
    take(f.packed, packed);
    return f;
  }

  // The counts from the parts' sizes, then both CRCs, as a save makes them.
  std::string seal() const {
    std::string h = header;
    setU32(h, 12, static_cast<uint32_t>(terms.size() / 16));
    setU32(h, 16, static_cast<uint32_t>(slots.size() / 16));
    setU32(h, 20, static_cast<uint32_t>(pages.size() / 16));
    setU64(h, 24, text.size());
    setU64(h, 32, packed.size());
    const std::string payload = terms + slots + pages + shapes + by_id + text + packed;
    setU32(h, 48, crc32(payload.data(), payload.size()));
    return resealHeader(h) + payload;
  }
  static std::string resealHeader(std::string h) {
    setU32(h, 52, crc32(h.data(), 52));
    return h;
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
    return t + 1 < termCount() ? termField(t + 1, 8) : packed.size() - 1;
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

TEST_F(KeywordFileDamageTest, ForgedFilesWithGoodChecksumsAreRefused) {
  const FileParts good = FileParts::parse(good_);
  ASSERT_EQ(good.termCount(), 4u);
  ASSERT_EQ(good.seal(), good_);
  ASSERT_EQ(good.packed.substr(good.termField(good.termOf("wolf"), 8), 3),
            std::string("\0\2\2", 3));

  struct Case {
    const char* name;
    std::function<void(FileParts&)> forge;
    const char* reason;
  };
  const auto word = [](FileParts& f, const char* w) { return f.termOf(w); };
  const Case kCases[] = {
      {"df one too many", [&](FileParts& f) { f.setTermField(word(f, "wolf"), 4, 4); },
       "document frequency"},
      {"df zero", [&](FileParts& f) { f.setTermField(word(f, "bear"), 4, 0); }, "term record"},
      {"a tail posting", [&](FileParts& f) { f.setTermField(word(f, "hawk"), 12, 0); },
       "term record"},
      {"first text offset not 0", [](FileParts& f) { f.setTermField(0, 0, 1); }, "first term"},
      {"empty term text", [](FileParts& f) { f.setTermField(1, 0, f.termField(0, 0)); },
       "term text offsets"},
      {"text offset past the text",
       [](FileParts& f) { f.setTermField(3, 0, static_cast<uint32_t>(f.text.size() + 4)); },
       "term text offsets"},
      {"first run not at 0", [](FileParts& f) { f.setTermField(0, 8, 1); }, "first term"},
      {"runs out of order",
       [](FileParts& f) {
         const uint32_t a = f.termField(1, 8);
         f.setTermField(1, 8, f.termField(2, 8));
         f.setTermField(2, 8, a);
       },
       "posting offsets"},
      {"empty last run",
       [](FileParts& f) { f.setTermField(3, 8, static_cast<uint32_t>(f.packed.size() - 1)); },
       "posting offsets"},
      {"upper-case term byte", [&](FileParts& f) { f.text[f.termField(word(f, "lynx"), 0)] = 'L'; },
       "term text bytes"},
      {"duplicate term",
       [&](FileParts& f) { f.text.replace(f.termField(word(f, "hawk"), 0), 4, "wolf"); },
       "duplicate term"},
      {"repeated slot", [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x00\x02", 3)); },
       "repeated posting"},
      {"slot past the slots",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x7e", 3)); }, "posting slot"},
      {"varint runs into the next term",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x82", 3)); }, "posting bytes"},
      {"frequency missing at the run's end",
       [](FileParts& f) { f.replaceRun("wolf", std::string("\x00\x02\x03", 3)); }, "posting bytes"},
      {"frequency past 511",
       [](FileParts& f) { f.replaceRun("bear", std::string("\x03\xfe\x03", 3)); },
       "posting frequency"},
      {"frequency not the chunk's",
       [](FileParts& f) { f.replaceRun("bear", std::string("\x03\x00", 2)); },
       "lengths or fingerprints"},
      {"slack byte not zero", [](FileParts& f) { f.packed.back() = 5; }, "slack"},
      {"slack byte missing", [](FileParts& f) { f.packed.pop_back(); }, "Inconsistent index"},
      {"fingerprint off by one",
       [](FileParts& f) { f.slots[8] = static_cast<char>(f.slots[8] + 1); },
       "lengths or fingerprints"},
      {"page past the pages", [](FileParts& f) { FileParts::setU32(f.shapes, 0, 2u << 9 | 2); },
       "page of a chunk"},
      {"dead slot", [](FileParts& f) { FileParts::setU32(f.shapes, 4, 0xffffffffu); },
       "page of a chunk"},
      {"chunk length not its page's",
       [](FileParts& f) {
         // One term moves from slot 2 (page 1) to slot 0 (page 0): the total stays.
         FileParts::setU32(f.shapes, 0, FileParts::u32(f.shapes, 0) + 1);
         FileParts::setU32(f.shapes, 8, FileParts::u32(f.shapes, 8) - 1);
       },
       "page sums"},
      {"page chunk count", [](FileParts& f) { FileParts::setU32(f.pages, 12, 3); }, "page sums"},
      {"free page with a length",
       [](FileParts& f) { f.pages += std::string("\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16); },
       "page sums"},
      {"two pages, one key", [](FileParts& f) { f.pages.replace(16, 8, f.pages.substr(0, 8)); },
       "duplicate page"},
      {"id order past the slots", [](FileParts& f) { FileParts::setU32(f.by_id, 4, 3); },
       "slot out of range"},
      {"id order reversed",
       [](FileParts& f) {
         f.by_id = f.by_id.substr(4, 4) + f.by_id.substr(0, 4) + f.by_id.substr(8);
       },
       "out of order"},
      {"a slot twice in id order",
       [](FileParts& f) { f.by_id.replace(4, 4, f.by_id.substr(0, 4)); }, "out of order"},
      {"two slots, one chunk id",
       [](FileParts& f) { f.slots.replace(32, 8, f.slots.substr(0, 8)); }, "out of order"},
  };
  const std::string path = this->path("keywords.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileParts forged = good;
    c.forge(forged);
    testing::writeFile(path, forged.seal());
    expectRefused(other_, path, c.reason);
  }

  // Header fields the CRC of the header was made again for.
  struct HeaderCase {
    const char* name;
    std::size_t offset;
    uint64_t value;
    int bytes;
    const char* reason;
  };
  const HeaderCase kHeaderCases[] = {
      {"one term more than the file holds", 12, good.termCount() + 1, 4, "Size mismatch"},
      {"four billion terms", 12, 0xfffffff0u, 4, "Size mismatch"},
      {"slots past what a posting addresses", 16, 0xffffffffu, 4, "Counts out of range"},
      {"a terabyte of postings", 32, uint64_t{1} << 40, 8, "Counts out of range"},
      {"total length off by one", 40, 10, 8, "total length"},
  };
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    std::string header = good_.substr(0, KeywordIndex::kFileHeaderBytes);
    std::memcpy(&header[c.offset], &c.value, static_cast<std::size_t>(c.bytes));
    testing::writeFile(
        path, FileParts::resealHeader(header) + good_.substr(KeywordIndex::kFileHeaderBytes));
    expectRefused(other_, path, c.reason);
  }
  expectOtherUnchanged();
}

}  // namespace
}  // namespace tessark
