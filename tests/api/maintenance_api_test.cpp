#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "objects/json.h"
#include "storage/chunk_store.h"
#include "util/crc32.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;

// The classic format, whose files these tests damage byte by byte.
class MaintenanceApiTest : public ApiTest {
 protected:
  // Three chunks over two documents, saved, and the handle closed.
  void fill() {
    ASSERT_NE(open(1, TSRK_FORMAT_CLASSIC), nullptr);
    for (int i = 0; i < 3; ++i) {
      const std::string text = "Station " + std::to_string(i) + " logs the tide at Varrow.";
      ASSERT_EQ(tsrk_insert_chunk(db_, text.c_str(), unitVector(static_cast<unsigned>(i)).data(),
                                  1 + i / 2, 1 + i, nullptr),
                TSRK_OK);
    }
    ASSERT_EQ(tsrk_object_put(db_, "note", "{\"a\":1}", &note_id_), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "mentions", note_id_, 2), TSRK_OK);
    closeDb();
  }

  uint64_t note_id_ = 0;  // fill's note

  std::string repair(int32_t& problems) {
    std::vector<char> report(1 << 16);
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dir().c_str();
    problems = -1;
    EXPECT_EQ(
        tsrk_dir_repair(&config, report.data(), static_cast<int32_t>(report.size()), &problems),
        TSRK_OK);
    return report.data();
  }
};

TEST_F(MaintenanceApiTest, StatsCountWhatTheFilesHold) {
  fill();
  std::vector<char> buffer(1 << 16);
  ASSERT_EQ(tsrk_dir_stats(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size())),
            TSRK_OK);
  const tessark::json stats = tessark::json::parse(buffer.data());
  EXPECT_EQ(stats["chunks"]["count"].asUnsigned(), 3u);
  EXPECT_EQ(stats["chunks"]["documents"].asUnsigned(), 2u);
  EXPECT_EQ(stats["chunks"]["pages"].asUnsigned(), 3u);
  EXPECT_EQ(stats["hnsw"]["live"].asUnsigned(), 3u);
  EXPECT_EQ(stats["hnsw"]["deleted_slots"].asUnsigned(), 0u);
  EXPECT_EQ(stats["page_index"]["entries"].asUnsigned(), 3u);
  EXPECT_GT(stats["knowledge_graph"]["entities"].asUnsigned(), 0u);
  EXPECT_EQ(stats["objects"]["by_type"]["note"].asUnsigned(), 1u);
  EXPECT_EQ(stats["relations"]["by_name"]["mentions"].asUnsigned(), 1u);
  EXPECT_EQ(stats["files"][0]["name"].asString(), "chunks.bin");
  EXPECT_EQ(stats["files"][0]["bytes"].asUnsigned(), 20u + 3u * 2088u + 4u);
  EXPECT_EQ(stats["problems"].asUnsigned(), 0u);

  // A removal leaves a deleted slot in the vector index once saved.
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(tsrk_remove_chunk(db_, 1), TSRK_OK);
  closeDb();
  ASSERT_EQ(tsrk_dir_stats(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size())),
            TSRK_OK);
  const tessark::json after = tessark::json::parse(buffer.data());
  EXPECT_EQ(after["hnsw"]["live"].asUnsigned(), 2u);
  EXPECT_EQ(after["hnsw"]["deleted_slots"].asUnsigned(), 1u);
  EXPECT_EQ(after["problems"].asUnsigned(), 0u);
}

TEST_F(MaintenanceApiTest, VerifyReportsANeighbourIndexOutOfRange) {
  fill();
  int32_t problems = 0;
  EXPECT_EQ(verify(problems), "");
  EXPECT_EQ(problems, 0);

  // Node 0's first layer-0 neighbour: header, then id, level, flag and the
  // embedding, then the list's count.
  const std::string hnsw = path("hnsw.bin");
  std::string bytes = readFile(hnsw);
  const std::size_t list = 36 + 8 + 4 + 1 + 384 * 4;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + list, 4);
  ASSERT_GT(count, 0u);
  const uint32_t bad = 999;
  std::memcpy(&bytes[list + 4], &bad, 4);
  writeFile(hnsw, bytes);
  EXPECT_THAT(verify(problems),
              HasSubstr("hnsw.bin: node 0 has neighbour 999 on layer 0, not below the node "
                        "count 3\n"));
  EXPECT_EQ(problems, 1);

  std::vector<char> report(1 << 16);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir().c_str();
  ASSERT_EQ(tsrk_dir_repair(&config, report.data(), static_cast<int32_t>(report.size()), &problems),
            TSRK_OK);
  EXPECT_THAT(report.data(), HasSubstr("hnsw.bin: rebuilt from 3 chunks"));
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(readFile(path("hnsw.bin.before-repair")), bytes);
  EXPECT_EQ(verify(problems), "");
}

// Chunks 1-3 inserted as text, chunk 4 with the caller's embedding; the
// embedder stays open for the repair.
class ChunkRepairTest : public MaintenanceApiTest {
 protected:
  static constexpr std::size_t kRecord = sizeof(ChunkNode);

  void SetUp() override {
    MaintenanceApiTest::SetUp();
    embedder_ = tsrk_embedder_create("model", vocab().c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
    ASSERT_NE(open(1, TSRK_FORMAT_CLASSIC), nullptr);
    for (const char* text :
         {"The ferry to Varrow leaves at dawn.", "Kestrel Point lighthouse was lit in 1884.",
          "Cheese ages in the limestone caves."}) {
      ASSERT_EQ(tsrk_insert_text(db_, embedder_, text, 1, 1, nullptr), TSRK_OK);
    }
    ASSERT_EQ(tsrk_insert_chunk(db_, "Tide tables by hand.", unitVector(9).data(), 2, 1, nullptr),
              TSRK_OK);
    closeDb();
  }
  void TearDown() override {
    tsrk_embedder_destroy(embedder_);
    MaintenanceApiTest::TearDown();
  }

  static std::string vocab() { return sourceDir() + "/data/vocab.txt"; }

  // Offset of chunk `id`'s record (records are stored in insertion order).
  static uint64_t record(uint64_t id) { return 20 + (id - 1) * kRecord; }

  std::string repair(tsrk_embedder* embedder, int32_t& problems) {
    std::vector<char> report(1 << 16);
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dir().c_str();
    problems = -1;
    EXPECT_EQ(tsrk_dir_repair_with_embedder(&config, embedder, report.data(),
                                            static_cast<int32_t>(report.size()), &problems),
              TSRK_OK);
    return report.data();
  }

  // The text of the best passage for a question, from a fresh open.
  std::string bestFor(const char* question) {
    EXPECT_NE(open(), nullptr);
    tsrk_results* results = tsrk_query_text(db_, embedder_, question, 1, 0);
    std::string text =
        results && tsrk_result_count(results) > 0 ? tsrk_result_text(results, 0) : "";
    tsrk_query_free(results);
    closeDb();
    return text;
  }

  tsrk_embedder* embedder_ = nullptr;
};

// Damaged embeddings are never indexed: the one inserted as text is embedded
// again (with the right vocabulary only), the caller's is dropped, and the
// repair says so instead of calling the directory clean.
TEST_F(ChunkRepairTest, DamagedEmbeddingsAreComputedAgainOrDropped) {
  corruptByte(path("chunks.bin"), record(2) + 520 + 8);
  corruptByte(path("chunks.bin"), record(4) + 520 + 8);
  std::remove(path("hnsw.bin").c_str());  // no second copy to take them from
  int32_t problems = 0;
  EXPECT_THAT(verify(problems),
              HasSubstr("chunks.bin: chunks whose embedding fails its seal: 2 (2, 4)\n"));

  // A vocabulary that does not reproduce the stored vectors embeds nothing.
  writeFile(path("other-vocab.txt"), "[PAD]\n[UNK]\n[CLS]\n[SEP]\nferry\n");
  tsrk_embedder* other = tsrk_embedder_create("model", path("other-vocab.txt").c_str(), 0);
  ASSERT_NE(other, nullptr);
  const std::string before = readFile(path("chunks.bin"));
  std::string report = repair(other, problems);
  tsrk_embedder_destroy(other);
  EXPECT_THAT(report, HasSubstr("the given vocabulary does not reproduce the stored embeddings"));
  EXPECT_THAT(report, HasSubstr("could not restore:\nchunks.bin: chunks dropped, their embedding "
                                "failed its check and could not be had again: 2 (2, 4)\n"));
  EXPECT_EQ(problems, 1);

  writeFile(path("chunks.bin"), before);
  report = repair(embedder_, problems);
  EXPECT_THAT(report, HasSubstr("1 embedded again from their text, 1 dropped"));
  EXPECT_THAT(report, HasSubstr("chunks dropped, their embedding failed its check and could not "
                                "be had again: 1 (4)\n"));
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(verify(problems), "");
  EXPECT_EQ(bestFor("When was the Kestrel Point lighthouse lit?"),
            "Kestrel Point lighthouse was lit in 1884.");
}

// Chunks written before records were sealed, in a file that failed its
// CRC-32: the embedder proves those inserted as text whole; the rest stay,
// marked unverified, and verify keeps saying so.
TEST_F(ChunkRepairTest, UnsealedChunksOfADamagedFileAreProvenOrMarkedUnverified) {
  std::string bytes = readFile(path("chunks.bin"));
  for (uint64_t id = 1; id <= 4; ++id) {
    std::memset(&bytes[record(id) + 2072], 0, 16);  // as an older library wrote them
  }
  const std::size_t crc_at = bytes.size() - 4;
  const uint32_t crc = crc32(bytes.data() + 20, crc_at - 20);
  std::memcpy(&bytes[crc_at], &crc, 4);
  bytes[record(3) + 8 + 3] ^= 0x01;  // a text byte, after the CRC was taken: "Chedse"
  writeFile(path("chunks.bin"), bytes);
  int32_t problems = 0;
  EXPECT_THAT(verify(problems), HasSubstr("chunks.bin: CRC-32 mismatch"));

  const std::string report = repair(embedder_, problems);
  EXPECT_THAT(report, HasSubstr("2 unsealed ones proven intact by their text, 2 kept unverified"));
  EXPECT_THAT(report, HasSubstr("still wrong:\nchunks.bin: chunks a repair kept although nothing "
                                "could prove them intact"));
  EXPECT_EQ(problems, 1);
  EXPECT_THAT(verify(problems), HasSubstr("could prove them intact (check their text and insert "
                                          "them again): 2 (3, 4)\n"));
  EXPECT_EQ(problems, 1);
}

// Objects lost from a cut file leave relations without an end and passages
// without their document: verify reports both, repair what it lost.
TEST_F(MaintenanceApiTest, ObjectsCutShortLeaveReportedRelations) {
  fill();
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(tsrk_object_remove(db_, note_id_), TSRK_OK);  // fill's note and its edge go
  ASSERT_EQ(tsrk_object_put(db_, "document", R"({"id":10,"path":"a.txt"})", nullptr), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(db_, "sourceDocument", 10, 2), TSRK_OK);
  closeDb();
  int32_t problems = 0;
  EXPECT_EQ(verify(problems), "");
  truncateTo(path("objects.bin"), 20 + 50);  // the tombstone and the document are cut
  const std::string found = verify(problems);
  EXPECT_THAT(found, HasSubstr("relations.bin/objects.bin: ids at the ends of relations that are "
                               "neither an object nor a chunk: 1 (10)\n"));
  EXPECT_THAT(found, HasSubstr("chunks.bin/objects.bin: chunks whose document object (the source "
                               "of their \"sourceDocument\" relation) is missing: 1 (2)\n"));

  const std::string report = repair(problems);
  EXPECT_THAT(report, HasSubstr("could not restore:\nobjects.bin: 2 of 2 object records could "
                                "not be read; those objects are lost\n"));
  EXPECT_THAT(report, HasSubstr("still wrong:\n"));
  EXPECT_EQ(problems, 3);
}

TEST_F(MaintenanceApiTest, CloseUnsavedLeavesTheFilesAsSaved) {
  fill();
  const std::string chunks = readFile(path("chunks.bin"));
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(tsrk_insert_chunk(db_, "unsaved", axis(3).data(), 9, 9, nullptr), TSRK_OK);
  tsrk_close_unsaved(db_);
  db_ = nullptr;
  EXPECT_EQ(readFile(path("chunks.bin")), chunks);
  tsrk_close_unsaved(nullptr);
}

TEST_F(MaintenanceApiTest, ArgumentsAndBuffersFollowTheConventions) {
  fill();
  char small[8];
  int32_t problems = -1;
  EXPECT_EQ(tsrk_dir_stats(dir().c_str(), small, sizeof small), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(tsrk_dir_stats(nullptr, small, sizeof small), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_dir_stats(dir().c_str(), nullptr, 8), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_dir_verify(dir().c_str(), small, 0, &problems), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_dir_verify(path("absent").c_str(), small, sizeof small, &problems),
            TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(tsrk_dir_verify(path("chunks.bin").c_str(), small, sizeof small, nullptr),
            TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(tsrk_dir_repair(nullptr, small, sizeof small, nullptr), TSRK_ERR_INVALID_ARGUMENT);
  tsrk_config config;
  tsrk_default_config(&config);
  EXPECT_EQ(tsrk_dir_repair(&config, small, sizeof small, nullptr), TSRK_ERR_INVALID_ARGUMENT);
  // A clean directory verifies to "" even in a one-byte buffer.
  char one[1] = {'x'};
  EXPECT_EQ(tsrk_dir_verify(dir().c_str(), one, 1, &problems), TSRK_OK);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(problems, 0);
}

}  // namespace
}  // namespace tessark::testing
