/*
 * Checks KnowledgeGraph, which maps an entity text to the ids of the chunks it was recorded for
 * and to the texts it shared a chunk with. Tests fill a graph with addChunkEntities, then inspect
 * it through its getters or by saving it and decoding the bytes with parseFile. In the other
 * direction FileBuilder composes sound or damaged files, which open() must load or refuse as a
 * whole. The fixtures keep kg.bin in a temporary directory, and saved() reads that one path, so
 * its graph must be built with it. The last test runs writers, a reader and a saver on one graph.
 */
#include "kg/knowledge_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/binary_io.h"

namespace tessark {
namespace {

using Set = std::unordered_set<std::string>;
using Ids = std::vector<uint64_t>;

// Only the texts differ between the entities; the other fields get fixed values because the
// expectations in these tests depend on text and chunk id alone.
std::vector<Entity> entities(const std::vector<std::string>& texts) {
  std::vector<Entity> out;
  for (const auto& t : texts) out.push_back(Entity{t, "PROPER_NOUN", 0, 1, 0.75f});
  return out;
}

// Both maps as read back from a saved file, in a comparable form.
struct GraphFile {
  // Ordered maps make the comparison independent of the order in which records were written. The
  // id lists stay vectors, so their order and repeats still count: {7, 7} differs from {7}.
  std::map<std::string, Ids> chunks;
  // Neighbours are compared as sets, so their order in the file does not matter to a test.
  std::map<std::string, std::set<std::string>> related;
  bool operator==(const GraphFile& o) const { return chunks == o.chunks && related == o.related; }
};

// Independent reader of the file layout, so a round trip through the class's
// own reader cannot hide a writer fault.
GraphFile parseFile(const std::string& bytes) {
  GraphFile g;
  std::size_t at = 0;
  // Hands out the next n bytes and moves the cursor. The u32 and text helpers both go through it,
  // so `at` ends up as the number of bytes the records used.
  auto take = [&](std::size_t n) {
    EXPECT_LE(at + n, bytes.size());
    const char* p = bytes.data() + at;
    at += n;
    return p;
  };
  auto u32 = [&] { return loadLE<uint32_t>(take(4)); };
  auto text = [&] {
    const uint32_t n = u32();
    return std::string(take(n), n);
  };
  // The magic is six letters and two zero bytes. memcmp with a length of 8 covers the zeros, where
  // a C string comparison would stop at the first one.
  EXPECT_EQ(std::memcmp(take(8), "TSRKKG\0\0", 8), 0);
  EXPECT_EQ(u32(), 1u);
  const uint32_t n = u32();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string t = text();
    // Checked before g.chunks[t] creates the entry; a second record for the same text would
    // otherwise just append its ids to the first list and go unnoticed.
    EXPECT_EQ(g.chunks.count(t), 0u) << "entity written twice: " << t;
    Ids& ids = g.chunks[t];
    const uint32_t count = u32();
    for (uint32_t k = 0; k < count; ++k) ids.push_back(loadLE<uint64_t>(take(8)));
  }
  const uint32_t m = u32();
  for (uint32_t i = 0; i < m; ++i) {
    const std::string t = text();
    auto& set = g.related[t];
    const uint32_t count = u32();
    for (uint32_t k = 0; k < count; ++k) set.insert(text());
  }
  // A file written by save() must end exactly where the last record ends. The reader in the class
  // is laxer about this, as TrailingBytesAfterTheRecordsAreIgnored shows.
  EXPECT_EQ(at, bytes.size());
  return g;
}

// Writes files field by field, including damaged ones.
struct FileBuilder {
  // The explicit length keeps the two zero bytes; building the string from the bare literal would
  // stop after the sixth letter.
  std::string bytes = std::string("TSRKKG\0\0", 8);
  // The width on disk follows from the argument type, four bytes here and eight in u64. Returning
  // *this lets a whole file be written as one chained expression.
  FileBuilder& u32(uint32_t v) {
    appendLE(bytes, v);
    return *this;
  }
  FileBuilder& u64(uint64_t v) {
    appendLE(bytes, v);
    return *this;
  }
  // The length prefix is taken from the text, so this call is consistent by construction. Tests
  // that need a false length write it with u32() and leave the text out.
  FileBuilder& text(const std::string& t) {
    u32(static_cast<uint32_t>(t.size()));
    bytes += t;
    return *this;
  }
};

class KnowledgeGraphTest : public testing::TempDirTest {
 protected:
  // Overwrites kg.bin as a side effect, so a test that prepared that file by hand must have opened
  // it before calling this.
  GraphFile saved(const KnowledgeGraph& graph) {
    EXPECT_TRUE(graph.save());
    return parseFile(testing::readFile(path("kg.bin")));
  }
};

// Entities of one chunk are related pairwise in both directions. "d" is alone in chunk 8 and so
// has a chunk list but no relation record, and the empty list for chunk 9 leaves no trace in
// either map.
TEST_F(KnowledgeGraphTest, RecordsChunksAndSymmetricRelations) {
  KnowledgeGraph graph(path("kg.bin"));
  graph.addChunkEntities(7, entities({"a", "b", "c"}));
  graph.addChunkEntities(8, entities({"d"}));
  graph.addChunkEntities(9, {});
  const GraphFile expected{{{"a", {7}}, {"b", {7}}, {"c", {7}}, {"d", {8}}},
                           {{"a", {"b", "c"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}}};
  EXPECT_EQ(saved(graph), expected);
  EXPECT_EQ(graph.getRelatedEntities("a", 1), (Set{"b", "c"}));
  EXPECT_EQ(graph.getRelatedEntities("d", 1), Set{});
  EXPECT_EQ(graph.getChunksForEntity("d"), Ids{8});
  EXPECT_EQ(graph.getChunksForEntity("unknown"), Ids{});

  // Recording the same chunk again appends its id a second time; the lists are not deduplicated.
  graph.addChunkEntities(7, entities({"a", "b", "c"}));
  EXPECT_EQ(graph.getChunksForEntity("a"), (Ids{7, 7}));
}

// Pairs are formed by position, not by distinct text: in {a, a, b} the two "a" entries pair up,
// which stores "a" among its own neighbours. The file shows this, while getRelatedEntities leaves
// the starting entity out of its answer even at depth 3.
TEST_F(KnowledgeGraphTest, RepeatedTextBecomesItsOwnNeighbour) {
  KnowledgeGraph graph(path("kg.bin"));
  graph.addChunkEntities(1, entities({"a", "a", "b"}));
  EXPECT_EQ(graph.getChunksForEntity("a"), (Ids{1, 1}));
  EXPECT_EQ(saved(graph).related,
            (std::map<std::string, std::set<std::string>>{{"a", {"a", "b"}}, {"b", {"a"}}}));
  EXPECT_EQ(graph.getRelatedEntities("a", 3), Set{"b"});
}

TEST_F(KnowledgeGraphTest, RelatedEntitiesAreExactlyThoseWithinTheDepth) {
  KnowledgeGraph graph;
  graph.addChunkEntities(1, entities({"a", "b"}));
  graph.addChunkEntities(2, entities({"b", "c"}));
  EXPECT_EQ(graph.getRelatedEntities("a", 1), Set{"b"});
  EXPECT_EQ(graph.getRelatedEntities("a", 2), (Set{"b", "c"}));
  // A depth of zero or less takes no step and gives an empty set, and so does an unknown starting
  // text at a positive depth.
  EXPECT_EQ(graph.getRelatedEntities("a", 0), Set{});
  EXPECT_EQ(graph.getRelatedEntities("a", -1), Set{});
  EXPECT_EQ(graph.getRelatedEntities("zzz", 5), Set{});

  // With a shortcut a-c, c sits at distance 1 and d at 2; a walk that marked
  // c on the long way round would miss d at depth 2.
  graph.addChunkEntities(3, entities({"a", "c"}));
  graph.addChunkEntities(4, entities({"c", "d"}));
  graph.addChunkEntities(5, entities({"d", "e"}));
  // The distances from "a" are now b=1, c=1, d=2 and e=3, so depth 2 stops short of "e". The links
  // a-b, b-c and a-c form a cycle, so the walk at depth 100 must also end by itself and must not
  // report "a".
  EXPECT_EQ(graph.getRelatedEntities("a", 2), (Set{"b", "c", "d"}));
  EXPECT_EQ(graph.getRelatedEntities("a", 100), (Set{"b", "c", "d", "e"}));
}

TEST_F(KnowledgeGraphTest, RemoveChunkEmptiesListsButKeepsRelations) {
  KnowledgeGraph graph(path("kg.bin"));
  graph.addChunkEntities(7, entities({"a", "b", "c"}));
  graph.addChunkEntities(8, entities({"b"}));
  graph.addChunkEntities(7, entities({"b"}));
  // The list is now 7, 8, 7, so the removal below has to take out both occurrences of 7 and keep
  // the 8 between them.
  EXPECT_EQ(graph.getChunksForEntity("b"), (Ids{7, 8, 7}));

  EXPECT_TRUE(graph.removeChunk(7));
  EXPECT_EQ(graph.getChunksForEntity("a"), Ids{});
  EXPECT_EQ(graph.getChunksForEntity("b"), Ids{8});
  EXPECT_EQ(graph.getRelatedEntities("b", 1), (Set{"a", "c"}));
  const GraphFile file = saved(graph);
  // An emptied list stays in the map as an entry with no ids. The getter cannot show this, since
  // it returns an empty list for unknown texts too, so the saved file is checked instead.
  EXPECT_EQ(file.chunks, (std::map<std::string, Ids>{{"a", {}}, {"b", {8}}, {"c", {}}}));
  EXPECT_EQ(file.related.size(), 3u);

  // Removing a chunk that is already gone, or one that was never recorded, counts as success and
  // must leave the saved content as it was.
  EXPECT_TRUE(graph.removeChunk(7));
  EXPECT_TRUE(graph.removeChunk(12345));
  EXPECT_EQ(saved(graph), file);

  // A removed id can be recorded again, and it must appear once, with nothing left over from its
  // earlier life.
  graph.addChunkEntities(7, entities({"a"}));
  EXPECT_EQ(graph.getChunksForEntity("a"), Ids{7});
}

// These lists come from a file instead of addChunkEntities, so open() itself must make the chunks
// findable for removal. Taking 3 out of 3, 9, 3, 4 leaves 9, 4: both copies go and the order of
// the rest is kept.
TEST_F(KnowledgeGraphTest, RemoveChunkWorksOnLoadedGraphs) {
  FileBuilder file;
  file.u32(1).u32(2);
  file.text("a").u32(4).u64(3).u64(9).u64(3).u64(4);
  file.text("b").u32(1).u64(3);
  file.u32(0);
  testing::writeFile(path("kg.bin"), file.bytes);
  KnowledgeGraph graph(path("kg.bin"));
  ASSERT_TRUE(graph.open());
  EXPECT_TRUE(graph.removeChunk(3));
  EXPECT_EQ(graph.getChunksForEntity("a"), (Ids{9, 4}));
  EXPECT_EQ(graph.getChunksForEntity("b"), Ids{});
}

// The private chunk index must give what scanning every list would give,
// whatever mix of recordings, duplicates, removals, reloads and clears.
TEST_F(KnowledgeGraphTest, RemoveChunkMatchesAFullScanOverRandomHistories) {
  // The fixed seed makes the history repeatable, so a step number printed by a failure leads to
  // the same state on the next run.
  std::mt19937 rng(20240611);
  KnowledgeGraph graph(path("kg.bin"));
  std::map<std::string, Ids> model;
  for (int step = 0; step < 3000; ++step) {
    // Out of 100 draws about 55 record, 40 remove, 4 save and reload, and 1 clears. With only 40
    // chunk ids and 25 texts, repeats within a call and across calls are frequent, which is where
    // an index and the lists could drift apart.
    const int op = static_cast<int>(rng() % 100);
    const uint64_t chunk = rng() % 40;
    if (op < 55) {
      std::vector<std::string> texts;
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) texts.push_back("e" + std::to_string(rng() % 25));
      graph.addChunkEntities(chunk, entities(texts));
      // One push for each occurrence, as the graph does: a text drawn twice in a step gets the
      // chunk id twice.
      for (const auto& t : texts) model[t].push_back(chunk);
    } else if (op < 95) {
      graph.removeChunk(chunk);
      for (auto& entry : model) {
        auto& ids = entry.second;
        // The plain full scan that serves as the reference. It leaves emptied entries in the
        // model, which the comparison with the saved file at the end relies on.
        ids.erase(std::remove(ids.begin(), ids.end(), chunk), ids.end());
      }
    } else if (op < 99) {
      // Reloading rebuilds the index from the lists alone.
      ASSERT_TRUE(graph.save());
      ASSERT_TRUE(graph.open());
    } else {
      graph.clear();
      model.clear();
    }
    // Checking all 25 texts after each step makes a failure name the operation that caused it, not
    // a later one.
    for (int e = 0; e < 25; ++e) {
      const std::string text = "e" + std::to_string(e);
      const auto it = model.find(text);
      ASSERT_EQ(graph.getChunksForEntity(text), it == model.end() ? Ids{} : it->second)
          << "step " << step << ", " << text;
    }
  }
  // Also compares which texts have an entry at all, including those with empty lists, which the
  // getter checks in the loop cannot tell from missing ones.
  EXPECT_EQ(saved(graph).chunks, model);
}

TEST_F(KnowledgeGraphTest, EmptyGraphIsATwentyByteFile) {
  KnowledgeGraph graph(path("kg.bin"));
  ASSERT_TRUE(graph.save());
  // 8 bytes of magic and three 32-bit fields, the version and two zero counts, make 8 + 12 = 20.
  EXPECT_EQ(testing::readFile(path("kg.bin")), FileBuilder().u32(1).u32(0).u32(0).bytes);

  KnowledgeGraph loaded(path("kg.bin"));
  loaded.addChunkEntities(1, entities({"old"}));
  ::testing::internal::CaptureStderr();
  // Loading replaces the content and does not merge into it, so "old" is gone even though the file
  // holds no records.
  EXPECT_TRUE(loaded.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  KnowledgeGraph: Loaded 0 entities\n");
  EXPECT_EQ(loaded.getChunksForEntity("old"), Ids{});
}

TEST_F(KnowledgeGraphTest, RoundTripKeepsBothMaps) {
  KnowledgeGraph graph(path("kg.bin"));
  graph.addChunkEntities(1, entities({"john smith", "google", "mary"}));
  graph.addChunkEntities(2, entities({"google", "nasa"}));
  graph.addChunkEntities(2, entities({"google"}));
  graph.addChunkEntities(3, entities({"lonely"}));
  // Covers the largest 64-bit id, an empty text and a text with non-ASCII bytes, which must all
  // pass through the file unchanged.
  graph.addChunkEntities(0xFFFFFFFFFFFFFFFFull, entities({"", "\xC3\xA9t\xC3\xA9"}));
  graph.removeChunk(3);
  const GraphFile before = saved(graph);

  KnowledgeGraph loaded(path("kg.bin"));
  ::testing::internal::CaptureStderr();
  // The 7 entities include "lonely", whose only chunk was removed: a text with an empty list is
  // still written, counted and loaded.
  ASSERT_TRUE(loaded.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  KnowledgeGraph: Loaded 7 entities\n");
  EXPECT_EQ(loaded.getChunksForEntity("google"), (Ids{1, 2, 2}));
  // "nasa" shares no chunk with "mary" and is reached at depth 2 through "google", so this needs
  // the relation map to survive loading.
  EXPECT_EQ(loaded.getRelatedEntities("mary", 2), (Set{"john smith", "google", "nasa"}));
  EXPECT_EQ(saved(loaded), before);
  EXPECT_TRUE(saved(loaded).chunks.at("lonely").empty());
}

TEST_F(KnowledgeGraphTest, OpenFollowsTheFileRecordByRecord) {
  // A repeated text takes the later record; a relation record without
  // neighbours leaves no entry.
  FileBuilder file;
  file.u32(1).u32(3);
  file.text("a").u32(1).u64(1);
  file.text("b").u32(0);
  file.text("a").u32(2).u64(5).u64(6);
  file.u32(2);
  file.text("a").u32(1).text("b");
  file.text("b").u32(0);
  testing::writeFile(path("kg.bin"), file.bytes);
  KnowledgeGraph graph(path("kg.bin"));
  ::testing::internal::CaptureStderr();
  // The logged number counts the entity records read, 3 here, although "a" occurs twice and only
  // two texts remain in the graph.
  ASSERT_TRUE(graph.open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  KnowledgeGraph: Loaded 3 entities\n");
  EXPECT_EQ(graph.getChunksForEntity("a"), (Ids{5, 6}));
  EXPECT_EQ(graph.getRelatedEntities("a", 1), Set{"b"});
  EXPECT_EQ(graph.getRelatedEntities("b", 1), Set{});
  EXPECT_EQ(saved(graph), (GraphFile{{{"a", {5, 6}}, {"b", {}}}, {{"a", {"b"}}}}));
}

// A missing path or missing file is not an error for open(): it returns true, logs nothing and
// leaves the graph as it is. save() without a path returns false.
TEST_F(KnowledgeGraphTest, WithoutPathFileOrMagicTheGraphStays) {
  KnowledgeGraph no_path;
  no_path.addChunkEntities(1, entities({"a"}));
  EXPECT_FALSE(no_path.save());
  EXPECT_TRUE(no_path.open());
  EXPECT_EQ(no_path.getChunksForEntity("a"), Ids{1});

  struct Case {
    const char* name;
    bool create;
    std::string bytes;
    bool result;
  };
  // A file that ends inside the magic gets the same message as one with wrong letters. The last
  // case has a version field of zero as well, yet the magic is what must be reported, so the magic
  // is checked before the version.
  const std::vector<Case> cases = {
      {"no file", false, "", true},
      {"empty file", true, "", false},
      {"short prefix of the magic", true, "TSRK", false},
      {"wrong magic", true, FileBuilder().u32(1).u32(0).u32(0).bytes.replace(0, 4, "XXXX"), false},
      {"magic with one wrong padding byte", true,
       std::string("TSRKKG\0\1", 8) + std::string(12, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that a case with create set to false really finds no
    // file.
    std::remove(path("kg.bin").c_str());
    if (c.create) testing::writeFile(path("kg.bin"), c.bytes);
    KnowledgeGraph graph(path("kg.bin"));
    graph.addChunkEntities(1, entities({"a", "b"}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(graph.open(), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.create ? "[Tessark ERROR] KnowledgeGraph: Invalid magic in " + path("kg.bin") + "\n"
                       : "");
    EXPECT_EQ(graph.getChunksForEntity("a"), Ids{1});
    EXPECT_EQ(graph.getRelatedEntities("a", 1), Set{"b"});
  }
}

// A version this library never wrote is refused before anything of the file
// is read, however well the rest would parse as version 1.
TEST_F(KnowledgeGraphTest, AVersionItDoesNotReadLeavesTheGraphAlone) {
  // Covers the values next to version 1 on both sides and the largest one, which must be printed
  // as an unsigned number.
  for (const uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(version);
    FileBuilder file;
    file.u32(version).u32(1).text("new").u32(1).u64(7).u32(0);
    testing::writeFile(path("kg.bin"), file.bytes);
    KnowledgeGraph graph(path("kg.bin"));
    graph.addChunkEntities(1, entities({"a", "b"}));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(graph.open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark ERROR] KnowledgeGraph: Unsupported version " + std::to_string(version) +
                  " in " + path("kg.bin") + " (reads version 1)\n");
    EXPECT_EQ(graph.getChunksForEntity("new"), Ids{});
    EXPECT_EQ(graph.getChunksForEntity("a"), Ids{1});
    EXPECT_EQ(graph.getRelatedEntities("a", 1), Set{"b"});
  }
}

// Shares one check for damaged files. Each file passed to it must carry an intact magic, because a
// damaged one leads to a different message than the one expected here.
class KnowledgeGraphCorruptionTest : public KnowledgeGraphTest {
 protected:
  // Opens `bytes` over a graph holding one known entity and checks the whole
  // file was refused: false, graph untouched, exactly one error line.
  void expectRejected(const std::string& bytes) {
    testing::writeFile(path("kg.bin"), bytes);
    KnowledgeGraph graph(path("kg.bin"));
    // Two entities, so that both a chunk list and a relation exist which a partial load could
    // overwrite or drop.
    graph.addChunkEntities(42, entities({"kept", "also kept"}));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(graph.open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark ERROR] KnowledgeGraph: Corrupt file " + path("kg.bin") + "\n");
    EXPECT_EQ(graph.getChunksForEntity("kept"), Ids{42});
    EXPECT_EQ(graph.getRelatedEntities("kept", 1), Set{"also kept"});
    // "x" is the first entity in the truncated files, so finding it here would mean that records
    // read before the damage had reached the graph.
    EXPECT_EQ(graph.getChunksForEntity("x"), Ids{});
    // Removal must still find chunk 42 through its index after the refusal.
    graph.removeChunk(42);
    EXPECT_EQ(graph.getChunksForEntity("kept"), Ids{});
  }
};

TEST_F(KnowledgeGraphCorruptionTest, EveryTruncationIsRejectedWhole) {
  FileBuilder file;
  file.u32(1).u32(2);
  file.text("x").u32(2).u64(1).u64(2);
  file.text("yy").u32(0);
  file.u32(2);
  file.text("x").u32(1).text("yy");
  file.text("yy").u32(1).text("x");
  // Starts at 8 because a shorter file fails on the magic with another message, and stops one byte
  // before the full size. The file is 85 bytes long, so 77 different cuts are tried, inside fields
  // as well as between them.
  for (std::size_t size = 8; size < file.bytes.size(); ++size) {
    SCOPED_TRACE(size);
    expectRejected(file.bytes.substr(0, size));
  }
}

TEST_F(KnowledgeGraphCorruptionTest, CountsAndLengthsPastTheEndAreRejected) {
  const uint32_t kHuge = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    FileBuilder file;
  };
  std::vector<Case> cases;
  // 0xFFFFFFFF records cannot fit in the four bytes that follow. The count has to be refused from
  // the data that is there, without first making room for that many entries.
  cases.push_back({"huge entity count", FileBuilder().u32(1).u32(kHuge).u32(0)});
  // The zero meant as the relation count is taken as the length of a second, empty text. The file
  // then ends where the chunk count of that record should be.
  cases.push_back(
      {"entity count one too many", FileBuilder().u32(1).u32(2).text("a").u32(0).u32(0)});
  cases.push_back({"huge text length", FileBuilder().u32(1).u32(1).u32(kHuge).u32(0).u32(0)});
  // 8 bytes follow the length: a chunk count and M.
  cases.push_back({"text length past the end", FileBuilder().u32(1).u32(1).u32(9).u32(0).u32(0)});
  cases.push_back({"huge chunk count", FileBuilder().u32(1).u32(1).text("a").u32(kHuge).u32(0)});
  // Two ids need 16 bytes, but only 12 follow: one full id and the four bytes of the relation
  // count.
  cases.push_back(
      {"chunk count one too many", FileBuilder().u32(1).u32(1).text("a").u32(2).u64(1).u32(0)});
  cases.push_back({"huge relation count", FileBuilder().u32(1).u32(0).u32(kHuge)});
  cases.push_back(
      {"huge neighbour count", FileBuilder().u32(1).u32(0).u32(1).text("a").u32(kHuge).text("b")});
  cases.push_back({"neighbour count one too many",
                   FileBuilder().u32(1).u32(0).u32(1).text("a").u32(2).text("b")});
  cases.push_back(
      {"huge neighbour length", FileBuilder().u32(1).u32(0).u32(1).text("a").u32(1).u32(kHuge)});
  cases.push_back({"relation count missing", FileBuilder().u32(1).u32(0)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(c.file.bytes);
  }
}

TEST_F(KnowledgeGraphTest, TrailingBytesAfterTheRecordsAreIgnored) {
  // "junk" follows a complete file. Loading stops after the counted records, so the extra four
  // bytes neither fail the open nor change the result.
  testing::writeFile(path("kg.bin"),
                     FileBuilder().u32(1).u32(1).text("a").u32(1).u64(3).u32(0).bytes + "junk");
  KnowledgeGraph graph(path("kg.bin"));
  EXPECT_TRUE(graph.open());
  EXPECT_EQ(graph.getChunksForEntity("a"), Ids{3});
}

TEST_F(KnowledgeGraphTest, FailedSaveLeavesThePreviousFile) {
  KnowledgeGraph graph(path("kg.bin"));
  graph.addChunkEntities(1, entities({"a"}));
  ASSERT_TRUE(graph.save());
  const std::string before = testing::readFile(path("kg.bin"));

  // The directory in this path does not exist, so the save fails, and it does so without a log
  // line. The listing shows that nothing was left beside the first graph's file.
  KnowledgeGraph elsewhere(path("missing-dir/kg.bin"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(elsewhere.save());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::listDir(dir()), std::vector<std::string>{"kg.bin"});
  EXPECT_EQ(testing::readFile(path("kg.bin")), before);
}

class KnowledgeGraphConcurrency : public testing::TempDirTest {};

TEST_F(KnowledgeGraphConcurrency, WritersReadersAndSaverKeepTheGraphWhole) {
  const std::string file = path("kg.bin");
  KnowledgeGraph graph(file);
  constexpr int kWriters = 2;
  constexpr uint64_t kChunksPerWriter = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&graph, w] {
      for (uint64_t i = 0; i < kChunksPerWriter; ++i) {
        // Writer 0 uses ids 0 to 299 and writer 1 uses 1000 to 1299. The ranges do not overlap, so
        // no writer removes a chunk of the other.
        const uint64_t id = static_cast<uint64_t>(w) * 1000 + i;
        graph.addChunkEntities(
            id, entities({"shared", "w" + std::to_string(w), "c" + std::to_string(id % 7)}));
        // On odd steps the writer removes the even id it added just before. Only odd ids survive,
        // whatever the interleaving, which makes the end state predictable.
        if (i % 2 == 1) graph.removeChunk(id - 1);
      }
    });
  }
  // The reader and the saver run a bounded number of rounds: two threads that
  // spin on the shared lock until the writers are done could starve them on a
  // reader-preferring lock.
  constexpr int kRounds = 300;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds && !done.load(); ++round) {
      for (uint64_t id : graph.getChunksForEntity("shared")) {
        EXPECT_TRUE(id < kChunksPerWriter || (id >= 1000 && id < 1000 + kChunksPerWriter));
      }
      const auto related = graph.getRelatedEntities("w0", 2);
      // "w0" is its neighbours' neighbour through "shared", so a walk of depth 2 meets it again
      // and must still leave it out.
      EXPECT_EQ(related.count("w0"), 0u);
      // Expansion reads lists and relations in one pass under the shared
      // lock; what it returns must be live-looking ids, each once, never
      // an excluded one.
      const Ids expanded = graph.expandFrom({"c3", "w1"}, {1001, 3}, 4);
      EXPECT_LE(expanded.size(), 4u);
      EXPECT_EQ(std::set<uint64_t>(expanded.begin(), expanded.end()).size(), expanded.size());
      for (uint64_t id : expanded) {
        EXPECT_TRUE(id < kChunksPerWriter || (id >= 1000 && id < 1000 + kChunksPerWriter));
        EXPECT_TRUE(id != 1001 && id != 3);
      }
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds && !done.load(); ++round) EXPECT_TRUE(graph.save());
  });
  // The writers were started first and hold the first two slots. They are joined before the flag
  // is set, so the reader and the saver overlap with them until then or until their rounds run
  // out.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done.store(true);
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  Ids shared = graph.getChunksForEntity("shared");
  // The writers append in an unpredictable order, so the list is sorted before it is compared with
  // 1, 3, ..., 299, 1001, 1003, ..., 1299.
  std::sort(shared.begin(), shared.end());
  Ids expected;
  for (int w = 0; w < kWriters; ++w) {
    for (uint64_t i = 1; i < kChunksPerWriter; i += 2) expected.push_back(w * 1000 + i);
  }
  EXPECT_EQ(shared, expected);
  ASSERT_TRUE(graph.save());
  KnowledgeGraph loaded(file);
  ASSERT_TRUE(loaded.open());
  // Removing chunks keeps relations, so the link between "w0" and "shared" must be present in the
  // file saved after the threads ended.
  EXPECT_EQ(loaded.getRelatedEntities("w0", 1).count("shared"), 1u);
}

}  // namespace
}  // namespace tessark
