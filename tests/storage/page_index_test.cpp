/*
 * Checks an index that maps each chunk to a document and page, lists the chunks of a document, and
 * scores how near two chunks lie. Files are built by hand to fix the layout: a 20-byte header,
 * entries of 16 bytes, then a CRC. Failed opens are tried on an index that already holds a chunk,
 * which shows whether the old content survives. The last test mixes inserts, removals and score
 * reads across threads.
 */
#include "storage/page_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/crc32.h"

namespace tessark {
namespace {

using testing::readFile;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Entry {
  uint64_t chunk;
  uint32_t doc;
  uint32_t page;
};

// Fields are appended one at a time, so the bytes do not depend on how Entry is laid out in
// memory. As the count is a separate argument, a case can promise more entries than it writes.
std::string pageFile(const std::vector<Entry>& entries, uint64_t count) {
  std::string body;
  for (const auto& e : entries) {
    body.append(reinterpret_cast<const char*>(&e.chunk), 8);
    body.append(reinterpret_cast<const char*>(&e.doc), 4);
    body.append(reinterpret_cast<const char*>(&e.page), 4);
  }
  std::string file(PageIndex::kMagic, 8);
  const uint32_t version = 1;
  file.append(reinterpret_cast<const char*>(&version), 4);
  file.append(reinterpret_cast<const char*>(&count), 8);
  file += body;
  const uint32_t crc = crc32(body.data(), body.size());
  file.append(reinterpret_cast<const char*>(&crc), 4);
  return file;
}

class PageIndexTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("page.bin"); }
};

TEST(PageIndexProximity, Table) {
  PageIndex index;
  index.insert(1, 3, 5);
  index.insert(2, 3, 8);
  index.insert(3, 3, 7);
  index.insert(4, 3, 7);
  index.insert(5, 4, 1);
  index.insert(6, 3, 1);
  index.insert(7, 9, 0);
  index.insert(8, 9, 0x80000000u);
  struct Case {
    uint64_t a, b;
    float expected;
  };
  // Within one document the score is 1 / (1 + page distance): pages 5 and 8 give 1/4, pages 5 and
  // 7 give 1/3. Chunks 5 and 6 share page 1 but not the document, so they score 0, as does an
  // unknown id, even against itself. Chunks 7 and 8 lie 2147483648 pages apart, more than a signed
  // 32-bit difference can hold.
  const Case cases[] = {
      {1, 2, 0.25f},  {2, 1, 0.25f},       {3, 4, 1.0f},
      {3, 3, 1.0f},   {5, 6, 0.0f},        {1, 99, 0.0f},
      {99, 99, 0.0f}, {1, 3, 1.0f / 3.0f}, {7, 8, 1.0f / 2147483649.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_FLOAT_EQ(index.computePageProximity(c.a, c.b), c.expected);
  }
}

TEST(PageIndexLists, InsertGetRemove) {
  PageIndex index;
  index.insert(10, 1, 9);
  index.insert(11, 1, 2);
  index.insert(12, 1, 5);
  EXPECT_EQ(index.getChunksForDoc(1), (std::vector<uint64_t>{10, 11, 12}));
  uint32_t doc = 77;
  uint32_t page = 77;
  EXPECT_TRUE(index.getPage(11, doc, page));
  EXPECT_EQ(doc, 1u);
  EXPECT_EQ(page, 2u);
  // Both are set back to 77, so the miss below would show if it wrote to either of them.
  doc = page = 77;
  EXPECT_FALSE(index.getPage(99, doc, page));
  EXPECT_EQ(doc, 77u);
  EXPECT_EQ(page, 77u);

  index.insert(20, 2, 1);
  EXPECT_TRUE(index.remove(20));
  EXPECT_TRUE(index.getChunksForDoc(2).empty());
  EXPECT_FALSE(index.remove(20));
  // Takes an entry out of the middle, and the remaining ids have to keep their insertion order.
  EXPECT_TRUE(index.remove(11));
  EXPECT_EQ(index.getChunksForDoc(1), (std::vector<uint64_t>{10, 12}));
  index.clear();
  EXPECT_TRUE(index.getChunksForDoc(1).empty());
}

TEST_F(PageIndexTest, RoundTripSortsListsByPage) {
  PageIndex index(file());
  index.insert(1, 5, 9);
  index.insert(2, 5, 2);
  index.insert(3, 5, 5);
  index.insert(4, 6, 1);
  ASSERT_TRUE(index.save());
  PageIndex reopened(file());
  CaptureStderr();
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  PageIndex: Loaded 4 entries\n");
  // The entries went in with pages 9, 2 and 5. After loading the list follows the pages, so the
  // ids come as 2, 3, 1, while an index that was not reloaded lists them as inserted.
  EXPECT_EQ(reopened.getChunksForDoc(5), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(reopened.getChunksForDoc(6), (std::vector<uint64_t>{4}));
  // Pages 9 and 2 are 7 apart, so the score is 1/8.
  EXPECT_FLOAT_EQ(reopened.computePageProximity(1, 2), 0.125f);
}

TEST_F(PageIndexTest, FileLayout) {
  PageIndex empty(file());
  ASSERT_TRUE(empty.save());
  EXPECT_EQ(readFile(file()), pageFile({}, 0));
  EXPECT_EQ(readFile(file()).size(), 24u);

  PageIndex one(file());
  // The bytes of the chunk and document numbers differ from one another, so a swapped or shortened
  // field changes the file.
  one.insert(0x0102030405060708ull, 0xAABBCCDD, 42);
  CaptureStderr();
  ASSERT_TRUE(one.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  PageIndex: Saved 1 entries\n");
  EXPECT_EQ(readFile(file()), pageFile({{0x0102030405060708ull, 0xAABBCCDD, 42}}, 1));
}

TEST_F(PageIndexTest, OpenFailureTable) {
  const std::string good = pageFile({{1, 1, 1}, {2, 1, 2}, {3, 1, 3}}, 3);
  std::string version2 = good;
  version2[8] = 2;
  std::string damaged_entry = good;
  damaged_entry[20 + 16 + 12] ^= 0x7F;  // page of the second entry; the CRC is not read

  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
    bool result;
    std::string log;
    std::size_t entries_after;  // the index held chunk 100 before open
  };
  // Unlike the chunk store, a refused open keeps the old content even when the first entry was
  // read, so chunk 100 is still found. A load that succeeds replaces it. The count of 2^60 is
  // chosen so that count times 16 bytes wraps to 0 in 64 bits; the read must still stop at entry
  // 1.
  const std::vector<Case> cases = {
      {"no file", false, "", true, "[Tessark INFO]  PageIndex: No existing file, starting empty\n",
       1},
      {"empty", true, "", false, "[Tessark ERROR] PageIndex: Truncated header in " + file() + "\n",
       1},
      {"short header", true, good.substr(0, 12), false,
       "[Tessark ERROR] PageIndex: Truncated header in " + file() + "\n", 1},
      {"wrong magic", true, "TSRKCHK" + good.substr(7), false,
       "[Tessark ERROR] PageIndex: Invalid magic\n", 1},
      {"version 2", true, version2, false, "[Tessark ERROR] PageIndex: Unsupported version 2\n", 1},
      {"ends inside entries", true, good.substr(0, 20 + 16 + 5), false,
       "[Tessark ERROR] PageIndex: Read error at entry 1\n", 1},
      {"count beyond file", true, pageFile({{1, 1, 1}}, 1ull << 60), false,
       "[Tessark ERROR] PageIndex: Read error at entry 1\n", 1},
      {"damaged entry loads", true, damaged_entry, true,
       "[Tessark INFO]  PageIndex: Loaded 3 entries\n", 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::remove(file().c_str());
    if (tc.exists) writeFile(file(), tc.bytes);
    PageIndex index(file());
    index.insert(100, 9, 9);
    CaptureStderr();
    EXPECT_EQ(index.open(), tc.result);
    EXPECT_EQ(GetCapturedStderr(), tc.log);
    uint32_t doc;
    uint32_t page;
    std::size_t count = 0;
    // Probes the three ids from the file and the one from memory: 1 means that only chunk 100 is
    // there, 3 that the file took its place.
    for (uint64_t id : {1, 2, 3, 100}) count += index.getPage(id, doc, page) ? 1 : 0;
    EXPECT_EQ(count, tc.entries_after);
  }
}

TEST_F(PageIndexTest, SaveFailures) {
  PageIndex no_path;
  CaptureStderr();
  EXPECT_FALSE(no_path.save());
  // Without a path the save fails silently, where the chunk store logs an error.
  EXPECT_EQ(GetCapturedStderr(), "");

  const std::string bad = path("missing/page.bin");
  PageIndex index(bad);
  CaptureStderr();
  EXPECT_FALSE(index.save());
  EXPECT_EQ(GetCapturedStderr(),
            "[Tessark ERROR] PageIndex: Cannot open " + bad + " for writing\n");
}

TEST(PageIndexConcurrency, RankingReadsBesideWriters) {
  PageIndex index;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        // The ranges 0 to 1999 and 10000 to 11999 do not overlap, so neither writer touches the
        // other's ids.
        const uint64_t id = static_cast<uint64_t>(t) * 10000 + i;
        index.insert(id, static_cast<uint32_t>(i % 7), static_cast<uint32_t>(i));
        if (i % 2) index.remove(id);
      }
    });
  }
  threads.emplace_back([&] {
    float sink = 0;
    // Ids i and i + 7 fall in the same document, since documents are taken modulo 7. One of the
    // two is odd and soon removed, so hits depend on timing, and the sum can only be checked for
    // not being negative.
    for (uint64_t i = 0; i < 4000; ++i) sink += index.computePageProximity(i, i + 7);
    EXPECT_GE(sink, 0.0f);
  });
  for (auto& t : threads) t.join();
  std::size_t total = 0;
  for (uint32_t d = 0; d < 7; ++d) total += index.getChunksForDoc(d).size();
  // Each writer keeps its 1000 even ids, so the seven documents hold 2000 between them.
  EXPECT_EQ(total, 2000u);
}

}  // namespace
}  // namespace tessark
