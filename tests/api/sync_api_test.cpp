#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "tessark.h"
#include "tessark/json.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string vocabPath() { return sourceDir() + "/data/vocab.txt"; }

// One device: a data directory, its database handle and a sync handle.
class Device {
 public:
  Device(std::string dir, const char* id) : dir_(std::move(dir)), id_(id) {
    std::filesystem::create_directories(dir_);
    open();
  }
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void open() {
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dir_.c_str();
    CaptureStderr();
    db_ = tsrk_open(&config);
    GetCapturedStderr();
    sync_ = tsrk_sync_create(db_, id_);
  }

  void close() {
    tsrk_sync_destroy(sync_);
    sync_ = nullptr;
    if (db_ == nullptr) return;
    CaptureStderr();
    tsrk_close(db_);
    GetCapturedStderr();
    db_ = nullptr;
  }

  void reopen() {
    close();
    open();
  }

  std::string exportDelta(uint64_t since = 0) {
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(
        tsrk_sync_export_delta(sync_, since, buffer.data(), static_cast<int32_t>(buffer.size())),
        TSRK_OK);
    return buffer.data();
  }

  // Records applied and skipped.
  std::pair<int32_t, int32_t> apply(const std::string& delta) {
    int32_t applied = -1;
    int32_t skipped = -1;
    EXPECT_EQ(tsrk_sync_apply_delta(sync_, delta.c_str(), &applied, &skipped), TSRK_OK);
    return {applied, skipped};
  }

  uint64_t put(const std::string& text) {
    uint64_t id = 0;
    EXPECT_EQ(tsrk_object_put(db_, "note", text.c_str(), &id), TSRK_OK);
    return id;
  }

  // The object's text, or "" when it is not there.
  std::string get(uint64_t id) {
    char buffer[4096];
    return tsrk_object_get(db_, id, buffer, sizeof buffer) == TSRK_OK ? buffer : "";
  }

  std::vector<uint64_t> targets(const char* name, uint64_t from) {
    std::vector<uint64_t> out(16);
    int32_t count = 16;
    EXPECT_EQ(tsrk_relation_get_targets(db_, name, from, out.data(), &count), TSRK_OK);
    out.resize(static_cast<std::size_t>(count));
    return out;
  }

  tsrk_db* db() const { return db_; }
  tsrk_sync* sync() const { return sync_; }

 private:
  std::string dir_;
  const char* id_;
  tsrk_db* db_ = nullptr;
  tsrk_sync* sync_ = nullptr;
};

class SyncApiTest : public TempDirTest {};

TEST_F(SyncApiTest, ArgumentChecks) {
  Device device(path("a"), "A");
  char buffer[16];
  int32_t applied = 5;
  struct Case {
    const char* name;
    tsrk_status got;
    tsrk_status want;
  };
  const Case cases[] = {
      {"export null sync", tsrk_sync_export_delta(nullptr, 0, buffer, 16), TSRK_ERR_NULL_HANDLE},
      {"export null buffer", tsrk_sync_export_delta(device.sync(), 0, nullptr, 16),
       TSRK_ERR_INVALID_ARGUMENT},
      {"export length 0", tsrk_sync_export_delta(device.sync(), 0, buffer, 0),
       TSRK_ERR_INVALID_ARGUMENT},
      {"apply null sync", tsrk_sync_apply_delta(nullptr, "{}", &applied, nullptr),
       TSRK_ERR_NULL_HANDLE},
      {"apply null text", tsrk_sync_apply_delta(device.sync(), nullptr, &applied, nullptr),
       TSRK_ERR_INVALID_ARGUMENT},
      {"to file null sync", tsrk_sync_export_to_file(nullptr, "x", 0), TSRK_ERR_NULL_HANDLE},
      {"to file null path", tsrk_sync_export_to_file(device.sync(), nullptr, 0),
       TSRK_ERR_INVALID_ARGUMENT},
      {"from file null sync", tsrk_sync_import_from_file(nullptr, "x"), TSRK_ERR_NULL_HANDLE},
      {"from file null path", tsrk_sync_import_from_file(device.sync(), nullptr),
       TSRK_ERR_INVALID_ARGUMENT},
      {"mutated null sync", tsrk_sync_record_mutated(nullptr, 1), TSRK_ERR_NULL_HANDLE},
      {"embedder null sync", tsrk_sync_set_embedder(nullptr, nullptr), TSRK_ERR_NULL_HANDLE},
      {"from missing file", tsrk_sync_import_from_file(device.sync(), path("none").c_str()),
       TSRK_ERR_IO},
      {"to unwritable file", tsrk_sync_export_to_file(device.sync(), path("no/dir/x").c_str(), 0),
       TSRK_ERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(applied, 5);
  EXPECT_EQ(tsrk_sync_create(nullptr, "A"), nullptr);
  EXPECT_EQ(tsrk_sync_current_clock(nullptr), 0u);
  tsrk_sync_destroy(nullptr);
}

TEST_F(SyncApiTest, EmptyDeltaAndBufferRules) {
  Device device(path("a"), nullptr);
  const std::string empty = R"({"chunks":[],"edges":[],"from_clock":0,"records":[],)"
                            R"("source_device_id":"device-default","to_clock":0})";
  EXPECT_EQ(device.exportDelta(), empty);

  // Text that does not fit is never cut: the other side could not read it.
  std::vector<char> buffer(empty.size() + 1, 'x');
  EXPECT_EQ(
      tsrk_sync_export_delta(device.sync(), 0, buffer.data(), static_cast<int32_t>(empty.size())),
      TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(buffer.data()), "");
  EXPECT_EQ(
      tsrk_sync_export_delta(device.sync(), 0, buffer.data(), static_cast<int32_t>(buffer.size())),
      TSRK_OK);
  EXPECT_EQ(std::string(buffer.data()), empty);
}

TEST_F(SyncApiTest, TextsThatAreNoDeltaMergeNothing) {
  Device device(path("a"), "A");
  EXPECT_EQ(tsrk_sync_apply_delta(device.sync(), "{}", nullptr, nullptr), TSRK_OK);
  struct Case {
    const char* text;
    const char* log;
  };
  const Case cases[] = {
      {"not json", ""},
      {"[1,2,3]", ""},
      {R"({"records":"none","edges":{},"chunks":7})", ""},
      {R"({"from_clock":-})", "[Tessark ERROR] SyncEngine: Failed to deserialize delta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureStderr();
    EXPECT_EQ(device.apply(c.text), std::make_pair(0, 0));
    EXPECT_EQ(GetCapturedStderr(), c.log);
  }
  EXPECT_EQ(tsrk_sync_current_clock(device.sync()), 0u);
}

TEST_F(SyncApiTest, TwoDevicesConverge) {
  Device a(path("a"), "A");
  Device b(path("b"), "B");

  // Objects, relations and chunks made on A arrive on B; every put is a
  // change that travels without being marked.
  const uint64_t note = a.put(R"({"text":"from A"})");
  const uint64_t other = a.put(R"({"text":"also from A"})");
  std::vector<float> e(384, 0.0f);
  e[0] = 1.0f;
  uint64_t chunk = 0;
  ASSERT_EQ(tsrk_insert_chunk(a.db(), "A chunk about glassware.", e.data(), 3, 4, &chunk), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(a.db(), "sourceDocument", note, chunk), TSRK_OK);
  EXPECT_EQ(tsrk_sync_current_clock(a.sync()), 2u);

  const std::string first = a.exportDelta();
  EXPECT_EQ(b.apply(first), std::make_pair(2, 0));
  EXPECT_EQ(b.get(note), R"({"_type":"note","id":1,"text":"from A"})");
  EXPECT_EQ(b.get(other), R"({"_type":"note","id":2,"text":"also from A"})");
  EXPECT_EQ(b.targets("sourceDocument", note), std::vector<uint64_t>{chunk});
  EXPECT_EQ(tsrk_sync_current_clock(b.sync()), 2u);
  // The same delta again adds nothing new; equal clocks from the smaller id lose.
  EXPECT_EQ(b.apply(first), std::make_pair(0, 2));

  // B changes the note: its stamp is above everything it has seen, so it wins on A.
  ASSERT_EQ(tsrk_object_put(b.db(), "note", R"({"id":1,"text":"edited on B"})", nullptr), TSRK_OK);
  EXPECT_EQ(tsrk_sync_current_clock(b.sync()), 3u);
  EXPECT_EQ(a.apply(b.exportDelta(2)), std::make_pair(1, 0));
  EXPECT_EQ(a.get(note), R"({"_type":"note","id":1,"text":"edited on B"})");

  // A removes it: the tombstone travels and wins.
  ASSERT_EQ(tsrk_object_remove(a.db(), note), TSRK_OK);
  EXPECT_EQ(tsrk_sync_current_clock(a.sync()), 4u);
  EXPECT_EQ(b.apply(a.exportDelta(3)), std::make_pair(1, 0));
  EXPECT_EQ(b.get(note), "");
  EXPECT_EQ(a.get(note), "");

  // Both ways once more: both copies carry equal clocks, and the copy of the
  // device with the greater id is kept on both sides.
  EXPECT_EQ(a.apply(b.exportDelta()), std::make_pair(2, 0));
  EXPECT_EQ(b.apply(a.exportDelta()), std::make_pair(0, 2));

  // After a restart the clock resumes above what the device stamped before.
  b.reopen();
  EXPECT_EQ(tsrk_sync_current_clock(b.sync()), 4u);
}

// A removal lies above the to_clock of every export before it, whatever the
// removed object's own clock, so the next export since that clock carries it:
// after plain puts, after a peer's higher clocks were merged, and after a
// restart.
TEST_F(SyncApiTest, ARemovalTravelsInTheExportAfterTheLastOne) {
  Device a(path("a"), "A");
  Device peer(path("p"), "P");
  for (const char* t : {R"({"t":"one"})", R"({"t":"two"})", R"({"t":"three"})"}) a.put(t);
  EXPECT_EQ(tsrk_sync_current_clock(a.sync()), 3u);

  const auto exportedIds = [&](uint64_t since) {
    std::string text = a.exportDelta(since);
    std::vector<std::pair<uint64_t, bool>> out;
    const strovik::json delta = strovik::json::parse(text);
    for (std::size_t i = 0; i < delta["records"].size(); ++i) {
      const strovik::json& r = delta["records"][i];
      out.emplace_back(r["id"].asUnsigned(), r["is_deleted"].asBool());
    }
    return out;
  };
  ASSERT_EQ(tsrk_object_remove(a.db(), 1), TSRK_OK);
  EXPECT_EQ(exportedIds(3), (std::vector<std::pair<uint64_t, bool>>{{1, true}}));

  // A peer's object at clock 50 arrives; the next removal still lands above it.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(tsrk_sync_record_mutated(peer.sync(), 99), TSRK_OK);
  peer.put(R"({"id":40,"t":"peer"})");
  a.apply(peer.exportDelta());
  const uint64_t mark = tsrk_sync_current_clock(a.sync());
  EXPECT_EQ(mark, 51u);
  ASSERT_EQ(tsrk_object_remove(a.db(), 2), TSRK_OK);
  EXPECT_EQ(exportedIds(mark), (std::vector<std::pair<uint64_t, bool>>{{2, true}}));

  a.reopen();
  ASSERT_EQ(tsrk_object_remove(a.db(), 3), TSRK_OK);
  EXPECT_EQ(exportedIds(mark + 1), (std::vector<std::pair<uint64_t, bool>>{{3, true}}));
}

// A device that is handed its own delta finds every record, edge and chunk
// already there: nothing is written twice.
TEST_F(SyncApiTest, OwnDeltaChangesNothing) {
  Device a(path("a"), "A");
  const uint64_t note = a.put(R"({"k":1})");
  tsrk_relation_add(a.db(), "r", note, 9);
  std::vector<float> e(384, 0.0f);
  e[3] = 1.0f;
  ASSERT_EQ(tsrk_insert_chunk(a.db(), "kept once", e.data(), 1, 1, nullptr), TSRK_OK);
  const std::string delta = a.exportDelta();
  EXPECT_EQ(a.apply(delta), std::make_pair(0, 1));
  EXPECT_EQ(a.exportDelta(), delta);
  EXPECT_EQ(tsrk_sync_current_clock(a.sync()), 1u);
}

TEST_F(SyncApiTest, FileExchangeEqualsTextExchange) {
  Device a(path("a"), "A");
  Device by_text(path("b"), "B");
  Device by_file(path("c"), "C");
  a.put(R"({"k":1})");
  a.put(R"({"k":2})");
  tsrk_relation_add(a.db(), "r", 1, 2);
  const std::string file = path("delta.json");
  ASSERT_EQ(tsrk_sync_export_to_file(a.sync(), file.c_str(), 0), TSRK_OK);
  EXPECT_EQ(readFile(file), a.exportDelta());
  by_text.apply(a.exportDelta());
  ASSERT_EQ(tsrk_sync_import_from_file(by_file.sync(), file.c_str()), TSRK_OK);
  for (uint64_t id : {1u, 2u}) EXPECT_EQ(by_file.get(id), by_text.get(id));
  EXPECT_EQ(by_file.targets("r", 1), by_text.targets("r", 1));
}

// Without an embedder an arriving chunk is only stored; with one it is
// indexed like a new insert and found by text queries, also after a reopen.
TEST_F(SyncApiTest, ArrivingChunksAreFoundWhenAnEmbedderIsSet) {
  tsrk_embedder* embedder = tsrk_embedder_create("model", vocabPath().c_str(), 0);
  ASSERT_NE(embedder, nullptr);
  Device a(path("a"), "A");
  Device plain(path("b"), "B");
  Device indexed(path("c"), "C");
  ASSERT_EQ(
      tsrk_insert_text(a.db(), embedder, "Fog rolled over the lighthouse at dawn.", 1, 2, nullptr),
      TSRK_OK);
  ASSERT_EQ(
      tsrk_insert_text(a.db(), embedder, "Tariffs on imported steel were raised.", 1, 3, nullptr),
      TSRK_OK);
  ASSERT_EQ(tsrk_sync_set_embedder(indexed.sync(), embedder), TSRK_OK);
  const std::string delta = a.exportDelta();
  plain.apply(delta);
  indexed.apply(delta);
  indexed.apply(delta);  // the same chunks again: stored once

  const auto search = [&](Device& device) {
    tsrk_results* results =
        tsrk_query_text(device.db(), embedder, "lighthouse in the fog", 5, /*use_kg*/ 0);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < tsrk_result_count(results); ++i) {
      texts.push_back(tsrk_result_text(results, i));
      EXPECT_EQ(tsrk_result_page(results, i), i == 0 ? 2u : 3u);
    }
    tsrk_query_free(results);
    return texts;
  };
  EXPECT_EQ(search(plain), std::vector<std::string>{});
  const std::vector<std::string> found = search(indexed);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "Fog rolled over the lighthouse at dawn.");

  // Detaching the embedder makes the handle forget it before it is freed.
  ASSERT_EQ(tsrk_sync_set_embedder(indexed.sync(), nullptr), TSRK_OK);
  indexed.reopen();
  EXPECT_EQ(search(indexed), found);
  tsrk_embedder_destroy(embedder);
}

}  // namespace
}  // namespace tessark::testing
