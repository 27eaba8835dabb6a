#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "tessark/json.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;

class MaintenanceApiTest : public ApiTest {
 protected:
  // Three chunks over two documents, saved, and the handle closed.
  void fill() {
    ASSERT_NE(open(), nullptr);
    for (int i = 0; i < 3; ++i) {
      const std::string text = "Station " + std::to_string(i) + " logs the tide at Varrow.";
      ASSERT_EQ(tsrk_insert_chunk(db_, text.c_str(), unitVector(static_cast<unsigned>(i)).data(),
                                  1 + i / 2, 1 + i, nullptr),
                TSRK_OK);
    }
    uint64_t id = 0;
    ASSERT_EQ(tsrk_object_put(db_, "note", "{\"a\":1}", &id), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "mentions", id, 2), TSRK_OK);
    closeDb();
  }

  std::string verify(int32_t& problems) {
    std::vector<char> buffer(1 << 16);
    problems = -1;
    EXPECT_EQ(tsrk_dir_verify(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size()),
                              &problems),
              TSRK_OK);
    return buffer.data();
  }
};

TEST_F(MaintenanceApiTest, StatsCountWhatTheFilesHold) {
  fill();
  std::vector<char> buffer(1 << 16);
  ASSERT_EQ(tsrk_dir_stats(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size())),
            TSRK_OK);
  const strovik::json stats = strovik::json::parse(buffer.data());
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
  const strovik::json after = strovik::json::parse(buffer.data());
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
