/*
 * Exercises opening, saving, compacting and closing a database through the C API, and checks the
 * status codes, files and log text that come out. Most tests run in a temporary directory:
 * configFor builds a config for it, openClassic or tsrk_open turns that into a handle, and
 * tsrk_close saves once more before freeing it. Log text is read by putting calls between
 * CaptureStderr and GetCapturedStderr, which must be paired because only one capture can be
 * active. The log level and callback belong to the process, not to a handle, so the test that
 * changes them resets both before it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/data_dir.h"
#include "api/database.h"
#include "support/test_util.h"
#include "tessark.h"
#include "util/log_level.h"

namespace tessark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Copies the bytes because reading a float through a uint32_t pointer would break the aliasing
// rules. Comparing bits makes the check exact: 0.7f must be 0x3F333333, and a neighbouring float
// fails.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

class LifecycleTest : public testing::TempDirTest {
 protected:
  // The config holds a bare pointer, so the string is kept in data_dir_ to outlive this call.
  // Another call reassigns that string, which can leave an earlier config's data_dir dangling; use
  // one config at a time.
  tsrk_config configFor(const std::string& dir) {
    data_dir_ = dir;
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = data_dir_.c_str();
    return config;
  }

 private:
  std::string data_dir_;
};

TEST(LifecycleDefaults, ConfigStatusTextsAndVersion) {
  tsrk_config config;
  // Filling with 0xFF first exposes any checked field the defaults leave unset: an int would read
  // -1 and a pointer would not be null.
  std::memset(&config, 0xFF, sizeof config);
  tsrk_default_config(&config);
  EXPECT_EQ(config.data_dir, nullptr);
  EXPECT_EQ(config.hnsw_m, 16);
  EXPECT_EQ(config.hnsw_ef_construction, 200);
  EXPECT_EQ(config.hnsw_ef_search, 64);
  EXPECT_EQ(bitsOf(config.vector_weight), 0x3F333333u);
  EXPECT_EQ(bitsOf(config.page_weight), 0x3E4CCCCDu);
  EXPECT_EQ(bitsOf(config.keyword_weight), 0x3DCCCCCDu);
  EXPECT_EQ(config.max_context_tokens, 3200);
  EXPECT_EQ(config.reserved_int, 2);
  EXPECT_EQ(config.enable_kg, 1);
  EXPECT_EQ(config.reserved_ptr, nullptr);
  // Null must be accepted; returning at all is the check.
  tsrk_default_config(nullptr);

  struct Case {
    int code;
    const char* text;
  };
  // Codes 0 to 7 have their own texts. 8, -1 and 1000 probe just past the end, below zero and far
  // out, which share the fallback.
  const Case cases[] = {{0, "OK"},
                        {1, "Null handle"},
                        {2, "I/O error"},
                        {3, "Out of memory"},
                        {4, "Not found"},
                        {5, "Invalid argument"},
                        {6, "Embedder error"},
                        {7, "Sync error"},
                        {8, "Unknown error"},
                        {-1, "Unknown error"},
                        {1000, "Unknown error"}};
  for (const auto& c : cases) EXPECT_STREQ(tsrk_error_string(c.code), c.text) << c.code;
  EXPECT_STREQ(tsrk_version_string(), "1.0.0");
}

TEST(LifecycleDataDir, JoinRules) {
  struct Case {
    const char* dir;
    const char* joined;
  };
  // An empty directory adds no separator, which would otherwise turn the name into a root path. An
  // ending slash or backslash is kept and not doubled.
  const Case cases[] = {{"", "chunks.bin"},
                        {"/data", "/data/chunks.bin"},
                        {"/data/", "/data/chunks.bin"},
                        {"C:\\data\\", "C:\\data\\chunks.bin"},
                        {"rel", "rel/chunks.bin"}};
  for (const auto& c : cases) EXPECT_EQ(joinDataPath(c.dir, "chunks.bin"), c.joined) << c.dir;
}

// The log lines and files these tests name are the classic format's.
tsrk_db* openClassic(const tsrk_config& config) {
  // The first field carries the struct's size, the second the format wanted for a new directory.
  const tsrk_open_options options{sizeof(tsrk_open_options), TSRK_FORMAT_CLASSIC};
  return tsrk_open_ex(&config, &options);
}

TEST_F(LifecycleTest, NullArgumentsAreRefusedQuietly) {
  CaptureStderr();
  EXPECT_EQ(tsrk_open(nullptr), nullptr);
  tsrk_config config;
  tsrk_default_config(&config);
  // The defaults leave data_dir null, so a config that was never pointed at a directory is refused
  // too.
  EXPECT_EQ(tsrk_open(&config), nullptr);
  EXPECT_EQ(tsrk_save(nullptr), TSRK_ERR_NULL_HANDLE);
  tsrk_close(nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LifecycleTest, OpenEmptyDirectoryLogsEachStoreAndTheOpenLine) {
  tsrk_config config = configFor(dir());
  CaptureStderr();
  tsrk_db* db = openClassic(config);
  // The capture ends before the ASSERT, which returns from the test on failure and would leave
  // stderr redirected.
  const std::string log = GetCapturedStderr();
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(log, HasSubstr("[Tessark INFO]  ChunkStore: No existing file at " +
                             path("chunks.bin") + ", starting empty\n"));
  EXPECT_THAT(log, HasSubstr("[Tessark INFO]  PageIndex: No existing file, starting empty\n"));
  EXPECT_THAT(log, HasSubstr("[Tessark INFO]  Tessark: Opened at " + dir() + "\n"));
  EXPECT_EQ(tsrk_save(db), TSRK_OK);
  tsrk_close(db);
  // Both files must exist although nothing was ever stored.
  for (const char* name : {"chunks.bin", "page.bin"}) {
    EXPECT_TRUE(testing::fileExists(path(name))) << name;
  }
}

TEST_F(LifecycleTest, TrailingSlashGivesTheSamePaths) {
  tsrk_config config = configFor(dir() + "/");
  CaptureStderr();
  tsrk_db* db = openClassic(config);
  const std::string log = GetCapturedStderr();
  ASSERT_NE(db, nullptr);
  // A doubled separator would show in the logged path and break this match.
  EXPECT_THAT(log, HasSubstr("No existing file at " + path("chunks.bin") + ","));
  tsrk_close(db);
  EXPECT_TRUE(testing::fileExists(path("chunks.bin")));
}

// Saving into a directory that vanished is a failure, reported as one.
TEST_F(LifecycleTest, SaveIntoRemovedDirectoryReturnsIoError) {
  const std::string sub = path("sub");
  std::filesystem::create_directories(sub);
  tsrk_config config = configFor(sub);
  tsrk_db* db = openClassic(config);
  ASSERT_NE(db, nullptr);
  // Removed only after the open succeeded, so that the writing is what fails.
  std::filesystem::remove_all(sub);
  CaptureStderr();
  EXPECT_EQ(tsrk_save(db), TSRK_ERR_IO);
  const std::string log = GetCapturedStderr();
  // Both stores report, so a failed chunk file does not keep the page index from being tried.
  EXPECT_THAT(
      log, HasSubstr("[Tessark ERROR] ChunkStore: Cannot open " + sub + "/chunks.bin for writing"));
  EXPECT_THAT(log,
              HasSubstr("[Tessark ERROR] PageIndex: Cannot open " + sub + "/page.bin for writing"));
  // Close adds nothing to the components' own lines and still frees everything.
  CaptureStderr();
  tsrk_close(db);
  const std::string close_log = GetCapturedStderr();
  EXPECT_THAT(close_log, HasSubstr("ChunkStore: Cannot open " + sub + "/chunks.bin for writing"));
  // Component lines read "[Tessark ERROR] ChunkStore: ", which does not contain "Tessark: "; only
  // a line from the database itself would match.
  EXPECT_THAT(close_log, Not(HasSubstr("Tessark: ")));
}

TEST_F(LifecycleTest, UnusableDirectoriesAndDamagedFilesStillOpen) {
  testing::writeFile(path("regular"), "not a directory");
  testing::writeFile(path("chunks.bin"), "garbage that is no chunk file at all");
  testing::writeFile(path("page.bin"), "");
  // The damaged files lie in dir(), so only the third round meets them; the first two have no
  // directory to write into.
  for (const std::string& data_dir : {path("does-not-exist"), path("regular"), dir()}) {
    SCOPED_TRACE(data_dir);
    tsrk_config config = configFor(data_dir);
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    const std::string open_log = GetCapturedStderr();
    ASSERT_NE(db, nullptr);
    EXPECT_THAT(open_log, HasSubstr("[Tessark INFO]  Tessark: Opened at " + data_dir + "\n"));
    CaptureStderr();
    tsrk_close(db);
    const std::string close_log = GetCapturedStderr();
    // The garbage is long enough to reach the magic check, while the empty file already fails on
    // its header. The store then starts empty, hence 0 chunks saved at close.
    if (data_dir == dir()) {
      EXPECT_THAT(open_log, HasSubstr("[Tessark ERROR] ChunkStore: Invalid magic in "));
      EXPECT_THAT(open_log, HasSubstr("[Tessark ERROR] PageIndex: Truncated header in "));
      EXPECT_THAT(close_log, HasSubstr("[Tessark INFO]  ChunkStore: Saved 0 chunks to "));
    } else {
      EXPECT_THAT(close_log, HasSubstr("[Tessark ERROR] ChunkStore: Cannot open " + data_dir));
    }
  }
}

// The level drops the lines above it; a callback takes the lines in place
// of standard error, each whole and without its line feed.
TEST_F(LifecycleTest, TheLogLevelAndCallbackDecideWhereLinesGo) {
  tsrk_config config = configFor(dir());
  struct Case {
    int level;
    bool info;
    bool error;
  };
  const Case cases[] = {{2, true, true}, {1, false, true}, {0, false, false}, {-5, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    tsrk_set_log_level(c.level);
    // The level is kept as given: -5 is not clamped to 0.
    EXPECT_EQ(globalLogLevel(), c.level);
    // The previous round's close left files behind; each round must start from the same state.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    testing::writeFile(path("page.bin"), "TSRK");  // refused at open: one error line
    CaptureStderr();
    tsrk_db* db = openClassic(config);
    tsrk_close(db);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("[Tessark INFO]  Tessark: Opened at") != std::string::npos, c.info) << log;
    EXPECT_EQ(log.find("[Tessark ERROR] PageIndex: ") != std::string::npos, c.error) << log;
  }

  // The last case left the level at -5, which would drop the lines before the callback saw them.
  tsrk_set_log_level(TSRK_LOG_INFO);
  std::vector<std::pair<int32_t, std::string>> lines;
  // A lambda without captures converts to the C function pointer, so the vector travels through
  // the user pointer. Each line is copied into a std::string and need not outlive the call.
  tsrk_set_log_callback(
      [](int32_t level, const char* line, void* user) {
        static_cast<std::vector<std::pair<int32_t, std::string>>*>(user)->emplace_back(level, line);
      },
      &lines);
  testing::writeFile(path("page.bin"), "TSRK");
  CaptureStderr();
  tsrk_db* db = openClassic(config);
  tsrk_close(db);
  // Unset before the vector goes out of scope, as the callback writes into it.
  tsrk_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(GetCapturedStderr(), "") << "every line went to the callback";
  bool opened = false;
  bool refused = false;
  for (const auto& [level, line] : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // rfind with position 0 tests for a prefix only.
    opened |= level == TSRK_LOG_INFO && line.rfind("[Tessark INFO]  Tessark: Opened at", 0) == 0;
    refused |= level == TSRK_LOG_ERROR && line.rfind("[Tessark ERROR] PageIndex: ", 0) == 0;
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(refused);
  CaptureStderr();
  tsrk_close(openClassic(config));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Tessark: Opened at")) << "NULL restores stderr";
}

}  // namespace
}  // namespace tessark

namespace tessark {
namespace {

// Removals leave deleted slots in the vector index; a save drops them once
// they pass half of it, tsrk_compact whenever there are any, and the chunks
// that stay are found as before.
TEST_F(LifecycleTest, DeletedVectorSlotsAreDroppedPastHalfOrOnRequest) {
  tsrk_config config = configFor(dir());
  CaptureStderr();
  tsrk_db* db = openClassic(config);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i) {
    std::vector<float> v(384, 0.0f);
    // Each chunk gets its own axis, so a query along axis 8 has exactly one best match.
    v[static_cast<std::size_t>(i)] = 1.0f;
    uint64_t id = 0;
    ASSERT_EQ(tsrk_insert_chunk(db, ("chunk " + std::to_string(i)).c_str(), v.data(), 1, 1, &id),
              TSRK_OK);
    ids.push_back(id);
  }
  // nodeCount includes removed nodes still in place, size only live ones: after five removals, 10
  // - 5 = 5.
  const auto slots = [&] { return db->hnsw_index->nodeCount() - db->hnsw_index->size(); };
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(tsrk_remove_chunk(db, ids[static_cast<std::size_t>(i)]), TSRK_OK);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_EQ(slots(), 5u) << "half deleted is not past half";
  ASSERT_EQ(tsrk_remove_chunk(db, ids[5]), TSRK_OK);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_EQ(slots(), 0u) << "six of ten deleted: rebuilt before the save";
  ASSERT_EQ(tsrk_remove_chunk(db, ids[6]), TSRK_OK);
  // The rebuild left four nodes, so one deleted is far below half and only the explicit compact
  // drops it.
  EXPECT_EQ(slots(), 1u);
  ASSERT_EQ(tsrk_compact(db), TSRK_OK);
  EXPECT_EQ(slots(), 0u);
  EXPECT_EQ(db->hnsw_index->size(), 3u);
  std::vector<float> v(384, 0.0f);
  v[8] = 1.0f;
  tsrk_results* r = tsrk_query_vector(db, v.data(), nullptr, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tsrk_result_chunk_id(r, 0), ids[8]);
  tsrk_query_free(r);
  EXPECT_EQ(tsrk_compact(nullptr), TSRK_ERR_NULL_HANDLE);
  tsrk_close(db);
  const std::string log = GetCapturedStderr();
  // These numbers belong to the save's rebuild; the later tsrk_compact dropped 1 and kept 3.
  EXPECT_NE(log.find("Compacted the vector index: 6 deleted slots dropped, 4 chunks kept"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tessark
