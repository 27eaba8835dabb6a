/*
 * Exercises a chunk store in memory, on disk and under threads. The expected file is built by hand
 * from raw records, so the byte layout itself is pinned: 8 bytes of magic, 4 of version, 8 of
 * count, the records, then a CRC of 4. Most disk tests put chunks, save, and open the same path in
 * a second store, because a save is only proven by what another store reads back. Damaged files
 * are written over that path, and the result, the log on stderr and the ids left in memory are
 * checked together.
 */
#include "storage/chunk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/crc32.h"

namespace tessark {
namespace {

using testing::corruptByte;
using testing::listDir;
using testing::readFile;
using testing::stderrUnderFileSizeLimit;
using testing::truncateTo;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The embedding counts up from the seed, so neighbouring components differ and a shifted or partly
// copied vector shows in a byte comparison.
ChunkNode makeNode(const std::string& text, uint32_t doc, uint32_t page, float seed = 0.5f) {
  ChunkNode node;
  // Zeroing the whole struct first gives the reserved bytes a known value and leaves the text
  // terminated, since at most 511 of its bytes are filled afterwards.
  std::memset(&node, 0, sizeof node);
  std::memcpy(node.text, text.data(), std::min<std::size_t>(text.size(), 511));
  for (int i = 0; i < kEmbeddingDim; ++i) node.embedding[i] = seed + static_cast<float>(i);
  node.doc_id = doc;
  node.page_number = page;
  return node;
}

// Compares records as raw memory, so fields that no test names, such as the reserved bytes, take
// part too.
std::string recordBytes(const ChunkNode& node) {
  return std::string(reinterpret_cast<const char*>(&node), sizeof node);
}

// A chunk file assembled by hand: header, the given records, and a CRC that
// is either the right one or the one given.
std::string chunkFile(const std::vector<ChunkNode>& nodes, uint64_t count,
                      const uint32_t* crc_override = nullptr) {
  // The count is written as given and need not match the number of nodes, which lets a case claim
  // more records than follow. The CRC covers the records only, so a change in the header does not
  // disturb it.
  std::string records;
  for (const auto& n : nodes) records += recordBytes(n);
  std::string file(ChunkStore::kMagic, 8);
  uint32_t version = 1;
  file.append(reinterpret_cast<const char*>(&version), 4);
  file.append(reinterpret_cast<const char*>(&count), 8);
  file += records;
  uint32_t crc = crc_override ? *crc_override : crc32(records.data(), records.size());
  file.append(reinterpret_cast<const char*>(&crc), 4);
  return file;
}

class ChunkStoreTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("chunks.bin"); }
};

TEST_F(ChunkStoreTest, EmptyStoreWritesTheTwentyFourByteFile) {
  ChunkStore store(file());
  ASSERT_TRUE(store.save());
  const std::string bytes = readFile(file());
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes, chunkFile({}, 0));
  // After the 20 header bytes only the CRC is left, and the CRC-32 of no bytes is 0.
  EXPECT_EQ(bytes.substr(20), std::string(4, '\0'));

  ChunkStore reopened(file());
  EXPECT_TRUE(reopened.open());
  EXPECT_EQ(reopened.size(), 0u);
  EXPECT_EQ(reopened.put(makeNode("x", 1, 1)), 1u);
}

TEST_F(ChunkStoreTest, SavedFileIsHeaderRecordsAndRecordCrc) {
  ChunkStore store(file());
  ChunkNode node = makeNode("known record", 7, 9);
  node.reserved[2] = 0xAB;
  const uint64_t id = store.put(node);
  ASSERT_TRUE(store.save());

  // The expected record is read back from the store, not taken from the node passed in, because
  // put fills in the id, the timestamp and the seal.
  ChunkNode stored;
  ASSERT_TRUE(store.get(id, stored));
  const std::string bytes = readFile(file());
  ASSERT_EQ(bytes.size(), 24u + sizeof(ChunkNode));
  EXPECT_EQ(bytes.substr(20, sizeof(ChunkNode)), recordBytes(stored));
  EXPECT_EQ(bytes, chunkFile({stored}, 1));
  EXPECT_EQ(bytes[20 + 2087], static_cast<char>(0xAB)) << "reserved bytes are kept";
}

TEST_F(ChunkStoreTest, RoundTripKeepsEveryByte) {
  ChunkStore store(file());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(store.put(makeNode("chunk " + std::to_string(i), i % 3, i, i * 0.25f)));
  }
  ASSERT_TRUE(store.save());
  ChunkStore reopened(file());
  ASSERT_TRUE(reopened.open());
  ASSERT_EQ(reopened.size(), 50u);
  for (uint64_t id : ids) {
    ChunkNode a;
    ChunkNode b;
    ASSERT_TRUE(store.get(id, a));
    ASSERT_TRUE(reopened.get(id, b));
    EXPECT_EQ(recordBytes(a), recordBytes(b));
  }
}

// A record's seal tells which part of it changed; put seals every record
// anew and keeps only where its embedding came from.
TEST_F(ChunkStoreTest, SealsTellWhichPartOfARecordChanged) {
  ChunkStore store;
  ChunkNode given = makeNode("sealed text", 4, 2);
  // Of the two flags passed in, only kEmbeddedFromText may survive. kUnverified and the text_crc
  // below must be replaced by what put works out itself.
  given.flags = ChunkStore::kEmbeddedFromText | ChunkStore::kUnverified;
  given.text_crc = 123;  // the caller's seal is not taken
  const uint64_t id = store.put(given);
  ChunkNode node;
  ASSERT_TRUE(store.get(id, node));
  EXPECT_EQ(node.flags, ChunkStore::kSealed | ChunkStore::kEmbeddedFromText);
  EXPECT_TRUE(ChunkStore::checkSeal(node).sealed);
  EXPECT_TRUE(ChunkStore::checkSeal(node).intact());

  // One damaged byte and the answers checkSeal must then give: the three booleans are the expected
  // text_ok, embedding_ok and place_ok.
  struct Damage {
    const char* part;
    std::size_t offset;
    bool text, embedding, place;
  };
  // Offsets count from the start of the record: the text begins at 8, the embedding at 520 and the
  // document number at 2056. Id, document, page and timestamp are all judged by place_ok. Byte 500
  // of the text lies far behind the terminator of "sealed text", yet it must fail text_ok, so the
  // seal covers the unused tail as well.
  const Damage damages[] = {
      {"id", 3, true, true, false},
      {"text", 8 + 5, false, true, true},
      {"text padding", 8 + 500, false, true, true},
      {"embedding", 520 + 77, true, false, true},
      {"document", 2056, true, true, false},
      {"page", 2061, true, true, false},
      {"timestamp", 2070, true, true, false},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.part);
    ChunkNode damaged = node;
    // Flips a single bit in a fresh copy, so each case starts from an intact record and the
    // damages do not add up.
    reinterpret_cast<unsigned char*>(&damaged)[d.offset] ^= 0x10;
    const ChunkStore::SealCheck check = ChunkStore::checkSeal(damaged);
    EXPECT_TRUE(check.sealed);
    EXPECT_EQ(check.text_ok, d.text);
    EXPECT_EQ(check.embedding_ok, d.embedding);
    EXPECT_EQ(check.place_ok, d.place);
  }
  // With the flags cleared there is no seal to compare with, so even a changed text reports
  // intact. A caller who needs proof has to look at sealed as well.
  ChunkNode unsealed = node;
  unsealed.flags = 0;
  unsealed.text[0] ^= 1;
  EXPECT_FALSE(ChunkStore::checkSeal(unsealed).sealed);
  EXPECT_TRUE(ChunkStore::checkSeal(unsealed).intact()) << "nothing is known of an unsealed one";
}

// Records of an older file are sealed at open while its CRC-32 vouches for
// them, and left as they are when it does not.
TEST_F(ChunkStoreTest, OpenSealsUnsealedRecordsOfAnIntactFileOnly) {
  ChunkNode a = makeNode("older record a", 1, 1);
  ChunkNode b = makeNode("older record b", 1, 2);
  a.id = 1;
  b.id = 2;
  const uint32_t wrong = 7;
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "CRC mismatch");
    // Both passes write the same two unsealed records and differ only in the stored CRC, so the
    // CRC alone decides whether they get sealed.
    writeFile(file(), chunkFile({a, b}, 2, intact ? nullptr : &wrong));
    ChunkStore store(file());
    ASSERT_TRUE(store.open());
    for (uint64_t id : {1u, 2u}) {
      ChunkNode node;
      ASSERT_TRUE(store.get(id, node));
      EXPECT_EQ(ChunkStore::checkSeal(node).sealed, intact);
      EXPECT_TRUE(ChunkStore::checkSeal(node).intact());
      EXPECT_EQ(node.flags & ChunkStore::kEmbeddedFromText, 0) << "not known for older records";
    }
  }
}

TEST_F(ChunkStoreTest, IdRules) {
  ChunkStore store(file());
  EXPECT_EQ(store.put(makeNode("a", 1, 1)), 1u);
  EXPECT_EQ(store.put(makeNode("b", 1, 1)), 2u);
  EXPECT_TRUE(store.remove(2));
  EXPECT_EQ(store.put(makeNode("c", 1, 1)), 3u) << "removed ids are not reused";

  // Chunks 1, 2 and 5 on disk: the next id follows the largest.
  ChunkStore other(path("other.bin"));
  for (int i = 0; i < 5; ++i) other.put(makeNode("x", 1, 1));
  other.remove(3);
  other.remove(4);
  ASSERT_TRUE(other.save());
  ChunkStore reloaded(path("other.bin"));
  ASSERT_TRUE(reloaded.open());
  EXPECT_EQ(reloaded.put(makeNode("y", 1, 1)), 6u);

  EXPECT_TRUE(reloaded.clear());
  EXPECT_EQ(reloaded.size(), 0u);
  EXPECT_EQ(reloaded.put(makeNode("z", 1, 1)), 1u) << "clear starts ids again from 1";
}

TEST_F(ChunkStoreTest, PutAssignsIdAndTimestamp) {
  ChunkStore store;
  ChunkNode node = makeNode("caller values are ignored", 4, 2);
  node.id = 99;
  node.insert_timestamp = 0;
  // Taken before the put, so it is a lower bound in milliseconds. The upper bound further down
  // leaves a minute of slack for a slow machine.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t id = store.put(node);
  EXPECT_EQ(id, 1u);
  ChunkNode stored;
  ASSERT_TRUE(store.get(id, stored));
  EXPECT_EQ(stored.id, 1u);
  EXPECT_GE(stored.insert_timestamp, before);
  EXPECT_LE(stored.insert_timestamp, before + 60'000);
  EXPECT_EQ(std::string(stored.text), "caller values are ignored");
}

TEST_F(ChunkStoreTest, MissesLeaveOutputsAlone) {
  ChunkStore store;
  ChunkNode out = makeNode("untouched", 1, 1);
  // Keeps the whole record as bytes, to show that a failed get writes no part of its output.
  const std::string before = recordBytes(out);
  EXPECT_FALSE(store.get(42, out));
  EXPECT_EQ(recordBytes(out), before);
  EXPECT_FALSE(store.remove(42));
  EXPECT_EQ(store.getAllIds().size(), 0u);
}

TEST_F(ChunkStoreTest, ForEachAndGetAllIdsSeeEveryChunk) {
  ChunkStore store;
  for (int i = 0; i < 10; ++i) store.put(makeNode("t", 1, 1));
  store.remove(4);
  uint64_t sum = 0;
  store.forEach([&](const ChunkNode& n) { sum += n.id; });
  // Ids 1 to 10 add up to 55, and the removed 4 must be missing. A sum alone could hide two errors
  // that cancel out, so the ids are compared one by one as well.
  EXPECT_EQ(sum, 55u - 4u);
  auto ids = store.getAllIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));

  // Later puts take freed slots again, and a file may hold one id twice
  // (the later record wins): each live chunk is visited once, whatever slot
  // holds it.
  auto visited = [](const ChunkStore& s) {
    std::vector<uint64_t> seen;
    s.forEach([&](const ChunkNode& n) { seen.push_back(n.id); });
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  store.remove(2);
  store.put(makeNode("u", 1, 1));  // 11, in a freed slot
  EXPECT_EQ(visited(store), (std::vector<uint64_t>{1, 3, 5, 6, 7, 8, 9, 10, 11}));
  ChunkNode first = makeNode("first", 1, 1);
  first.id = 3;
  ChunkNode other = makeNode("other", 1, 1);
  other.id = 8;
  ChunkNode again = makeNode("again", 1, 1);
  again.id = 3;
  // Three records but two distinct ids: 3, 8 and 3 again. The visit must give 3 and 8 once each,
  // and id 3 must carry the text of the third record.
  writeFile(file(), chunkFile({first, other, again}, 3));
  ChunkStore loaded(file());
  ASSERT_TRUE(loaded.open());
  EXPECT_EQ(visited(loaded), (std::vector<uint64_t>{3, 8}));
  loaded.forEach([](const ChunkNode& n) {
    if (n.id == 3) {
      EXPECT_STREQ(n.text, "again");
    }
  });

  // The counter shows that the callback ran once for chunk 7 and not at all for the removed chunk
  // 4.
  int calls = 0;
  EXPECT_TRUE(store.read(7, [&](const ChunkNode& n) {
    ++calls;
    EXPECT_EQ(n.id, 7u);
  }));
  EXPECT_FALSE(store.read(4, [&](const ChunkNode&) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

// What each damaged or unusual file does to a store that already holds one
// chunk (id 1): the result, the one log line, and what memory holds after.
TEST_F(ChunkStoreTest, OpenFailureTable) {
  // The ids on disk are 10, 20 and 30, while the chunk already in memory gets id 1. The ids left
  // after open therefore tell whether they came from memory or from the file.
  const ChunkNode a = [] {
    auto n = makeNode("first", 1, 1);
    n.id = 10;
    return n;
  }();
  const ChunkNode b = [] {
    auto n = makeNode("second", 1, 2);
    n.id = 20;
    return n;
  }();
  const ChunkNode c = [] {
    auto n = makeNode("third", 1, 3);
    n.id = 30;
    return n;
  }();
  const std::string good = chunkFile({a, b, c}, 3);
  const uint32_t bad_crc = 12345;
  std::string version2 = good;
  // Byte 8 is the first after the magic and the low byte of the little-endian version, so 1
  // becomes 2.
  version2[8] = 2;

  struct Case {
    const char* name;
    std::string bytes;  // empty name of file => no file at all
    // Decides whether a file is written. The missing file and the empty file both have empty
    // bytes, but open must accept the first and refuse the second.
    bool exists;
    bool result;
    // Searched for as a part of the captured log, so a case may give only the words that matter.
    const char* log;
    std::vector<uint64_t> ids_after;  // sorted
    uint64_t next_put;
    // Expected newlines in the log. The CRC mismatch sets it to 2, since the load goes on after
    // that message and reports as well.
    int lines = 1;
  };
  // A file refused by its header leaves memory as it was, so chunk 1 stays and the next id is 2.
  // Once records are being read, the old content is gone and the records read before the failure
  // stay: a cut after the first one leaves 10, and the next id is 11. A missing CRC gives false
  // although the three records are held, while a wrong CRC still gives true. The count of a
  // trillion stops at index 1, where only the 4 CRC bytes are left.
  const std::vector<Case> cases = {
      {"no file", "", false, true, "[Tessark INFO]  ChunkStore: No existing file at", {1}, 2},
      {"empty file", "", true, false, "[Tessark ERROR] ChunkStore: Truncated header", {1}, 2},
      {"short header", good.substr(0, 19), true, false, "Truncated header", {1}, 2},
      {"wrong magic",
       "TSRKPAG" + good.substr(7),
       true,
       false,
       "[Tessark ERROR] ChunkStore: Invalid magic in",
       {1},
       2},
      {"version 2",
       version2,
       true,
       false,
       "[Tessark ERROR] ChunkStore: Unsupported version 2\n",
       {1},
       2},
      {"cut after first record",
       good.substr(0, 20 + sizeof(ChunkNode)),
       true,
       false,
       "[Tessark ERROR] ChunkStore: Failed reading chunk 1\n",
       {10},
       11},
      {"count beyond file",
       chunkFile({a}, 1000000000000ull),
       true,
       false,
       "Failed reading chunk 1\n",
       {10},
       11},
      {"crc missing",
       good.substr(0, good.size() - 4),
       true,
       false,
       "Missing CRC32",
       {10, 20, 30},
       31},
      {"crc mismatch",
       chunkFile({a, b, c}, 3, &bad_crc),
       true,
       true,
       "[Tessark ERROR] ChunkStore: CRC32 mismatch (stored=12345, computed=",
       {10, 20, 30},
       31,
       2},
      {"duplicate ids", chunkFile({a, a}, 2), true, true, "Loaded 1 chunks", {10}, 11},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one path, so the file of the case before has to go first, or "no file" would
    // find it.
    std::remove(file().c_str());
    if (tc.exists) writeFile(file(), tc.bytes);
    ChunkStore store(file());
    store.put(makeNode("in memory", 1, 1));
    CaptureStderr();
    EXPECT_EQ(store.open(), tc.result);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(tc.log), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), tc.lines) << log;
    auto ids = store.getAllIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, tc.ids_after);
    // A put after the open shows where the id counter stands: one past the largest id held,
    // whether that came from the file or from memory.
    EXPECT_EQ(store.put(makeNode("next", 1, 1)), tc.next_put);
  }
}

TEST_F(ChunkStoreTest, EveryTruncationAndGarbageIsHandled) {
  ChunkStore source(file());
  source.put(makeNode("one", 1, 1));
  source.put(makeNode("two", 1, 2));
  ASSERT_TRUE(source.save());
  const std::string good = readFile(file());
  // Goes byte by byte up to 40, which covers the 20 header bytes and the start of the first
  // record, then in steps of 97 to keep the run short. The size stays below the full length, so
  // each file lacks at least its last byte.
  for (std::size_t size = 0; size < good.size(); size += (size < 40 ? 1 : 97)) {
    SCOPED_TRACE(size);
    writeFile(file(), good.substr(0, size));
    ChunkStore store(file());
    CaptureStderr();
    EXPECT_FALSE(store.open());
    const std::string log = GetCapturedStderr();
    // One line names each refusal.
    EXPECT_EQ(log.rfind("[Tessark ERROR] ChunkStore: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // Records read before the cut may stay in memory, so the size can be 0, 1 or 2.
    EXPECT_LE(store.size(), 2u);
  }
  std::string garbage(5000, '\0');
  // A fixed formula instead of random numbers, so a failure repeats. The first byte is 7, which
  // already breaks the magic.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  writeFile(file(), garbage);
  ChunkStore store(file());
  CaptureStderr();
  EXPECT_FALSE(store.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark ERROR] ChunkStore: Invalid magic in " + file() + "\n");
}

TEST_F(ChunkStoreTest, SaveFailures) {
  ChunkStore no_path;
  CaptureStderr();
  EXPECT_FALSE(no_path.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark ERROR] ChunkStore: No file path set\n");

  // The directory does not exist, and save is expected to fail and not to create it.
  const std::string missing_dir = path("gone/chunks.bin");
  ChunkStore store(missing_dir);
  store.put(makeNode("x", 1, 1));
  CaptureStderr();
  EXPECT_FALSE(store.save());
  EXPECT_EQ(GetCapturedStderr(),
            "[Tessark ERROR] ChunkStore: Cannot open " + missing_dir + " for writing\n");
}

// A save that dies halfway (here: the file-size limit cuts the write) must
// leave the previous file whole and loadable, and no temporary file behind.
TEST_F(ChunkStoreTest, FailedSaveLeavesPreviousFileIntact) {
  ChunkStore store(file());
  for (int i = 0; i < 3; ++i) store.put(makeNode("kept", 1, 1));
  ASSERT_TRUE(store.save());
  const std::string before = readFile(file());

  // Each record takes more than 2,000 bytes, so 203 of them need over 400,000 and run into the
  // limit of 65,536. The three of the first save fit easily.
  for (int i = 0; i < 200; ++i) store.put(makeNode("lost", 1, 1));
  // Starts as true, so the check below also fails if the save did not run.
  bool saved = true;
  const std::string log = stderrUnderFileSizeLimit(64 * 1024, [&] { saved = store.save(); });

  EXPECT_FALSE(saved) << log;
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{"chunks.bin"});
  ChunkStore reopened(file());
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(reopened.size(), 3u);
}

class ChunkStoreConcurrency : public testing::TempDirTest {};

// Four writers put, read and remove their own chunks while a fifth thread saves over and over. The
// saves in between are not judged one by one; the last one, made when the others have ended, must
// match memory.
TEST_F(ChunkStoreConcurrency, PutGetAndSaveFromManyThreads) {
  const std::string file = path("chunks.bin");
  ChunkStore store(file);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads
    // already run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t id = store.put(makeNode("t" + std::to_string(t), t, i));
        ChunkNode out;
        // A thread removes only ids it was given itself, so its fresh chunk must still be there
        // however the threads interleave.
        ASSERT_TRUE(store.get(id, out));
        ASSERT_EQ(out.id, id);
        if (i % 3 == 0) store.remove(id);
      }
    });
  }
  std::thread saver([&] {
    while (!done.load()) store.save();
  });
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the saver overlaps their whole run. The save after
  // its join then sees the final content.
  done = true;
  saver.join();
  ASSERT_TRUE(store.save());
  ChunkStore reopened(file);
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(reopened.size(), store.size());
  // Each thread removes i = 0, 3, ..., 198, which is (200 + 2) / 3 = 67 chunks. That leaves 133
  // per thread and 532 in total.
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * (kPerThread - (kPerThread + 2) / 3)));
}

}  // namespace
}  // namespace tessark
