#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "objects/json.h"
#include "tessark.h"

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

  uint64_t clock() const { return tsrk_sync_current_clock(sync_); }
  tsrk_db* db() const { return db_; }
  tsrk_sync* sync() const { return sync_; }

 private:
  std::string dir_;
  const char* id_;
  tsrk_db* db_ = nullptr;
  tsrk_sync* sync_ = nullptr;
};

// The text tsrk_object_get gives for a note.
std::string note(uint64_t id, const std::string& text) {
  return R"({"_type":"note","id":)" + std::to_string(id) + R"(,"text":")" + text + R"("})";
}

// (id, removed) of every record in a delta's text, sorted.
std::vector<std::pair<uint64_t, bool>> recordsIn(const std::string& text) {
  const tessark::json delta = tessark::json::parse(text);
  std::vector<std::pair<uint64_t, bool>> out;
  for (const tessark::json& r : delta["records"].elements()) {
    out.emplace_back(r["id"].asUnsigned(), r["is_deleted"].asBool());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
      {"mutated unknown id", tsrk_sync_record_mutated(device.sync(), 99), TSRK_OK},
      {"embedder null sync", tsrk_sync_set_embedder(nullptr, nullptr), TSRK_ERR_NULL_HANDLE},
      {"from missing file", tsrk_sync_import_from_file(device.sync(), path("none").c_str()),
       TSRK_ERR_IO},
      {"to unwritable file", tsrk_sync_export_to_file(device.sync(), path("no/dir/x").c_str(), 0),
       TSRK_ERR_IO},
      {"relation remove null db", tsrk_relation_remove(nullptr, "r", 1, 2), TSRK_ERR_NULL_HANDLE},
      {"relation remove null name", tsrk_relation_remove(device.db(), nullptr, 1, 2),
       TSRK_ERR_INVALID_ARGUMENT},
      {"relation remove of no edge", tsrk_relation_remove(device.db(), "r", 1, 2),
       TSRK_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(applied, 5);
  EXPECT_EQ(device.clock(), 0u) << "nothing above was a change";
  EXPECT_EQ(tsrk_sync_create(nullptr, "A"), nullptr);
  EXPECT_EQ(tsrk_sync_current_clock(nullptr), 0u);
  tsrk_sync_destroy(nullptr);
}

TEST_F(SyncApiTest, EmptyDeltaAndBufferRules) {
  Device device(path("a"), nullptr);
  const std::string empty =
      R"({"chunk_removals":[],"chunks":[],"edge_removals":[],"edges":[],"from_clock":0,)"
      R"("records":[],"source_device_id":"device-default","to_clock":0})";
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
      {R"({"records":"none","edges":{},"chunks":7,"edge_removals":null,"chunk_removals":"x"})", ""},
      {R"({"from_clock":-})", "[Tessark ERROR] SyncEngine: Failed to deserialize delta\n"},
      {R"({"records":[{"id":1}],"chunk_removals":[{"key":-}]})",
       "[Tessark ERROR] SyncEngine: Failed to deserialize delta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureStderr();
    EXPECT_EQ(device.apply(c.text), std::make_pair(0, 0));
    EXPECT_EQ(GetCapturedStderr(), c.log);
  }
  EXPECT_EQ(device.clock(), 0u);
}

TEST_F(SyncApiTest, TwoDevicesConverge) {
  Device a(path("a"), "A");
  Device b(path("b"), "B");

  // Objects, relations and chunks made on A arrive on B; every change is
  // stamped by itself and takes the next number of A's sequence.
  const uint64_t first_note = a.put(R"({"text":"from A"})");
  const uint64_t other = a.put(R"({"text":"also from A"})");
  std::vector<float> e(384, 0.0f);
  e[0] = 1.0f;
  uint64_t chunk = 0;
  ASSERT_EQ(tsrk_insert_chunk(a.db(), "A chunk about glassware.", e.data(), 3, 4, &chunk), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(a.db(), "sourceDocument", first_note, chunk), TSRK_OK);
  EXPECT_EQ(a.clock(), 4u);
  // B's own object takes an id of B's range, never one of A's.
  const uint64_t own = b.put(R"({"text":"from B"})");
  EXPECT_NE(own, first_note);
  EXPECT_NE(own, other);

  const std::string first = a.exportDelta();
  EXPECT_EQ(b.apply(first), std::make_pair(2, 0));
  EXPECT_EQ(b.get(first_note), note(first_note, "from A"));
  EXPECT_EQ(b.get(other), note(other, "also from A"));
  EXPECT_EQ(b.get(own), note(own, "from B"));
  EXPECT_EQ(b.targets("sourceDocument", first_note), std::vector<uint64_t>{chunk});
  const uint64_t b_mark = b.clock();
  EXPECT_EQ(b_mark, 5u) << "its own put, two objects, a chunk and an edge merged";
  // The same delta again changes nothing.
  EXPECT_EQ(b.apply(first), std::make_pair(0, 2));
  EXPECT_EQ(b.clock(), b_mark);

  // B relays what it merged: A gets B's object and skips its own.
  EXPECT_EQ(a.apply(b.exportDelta()), std::make_pair(1, 2));
  EXPECT_EQ(a.get(own), note(own, "from B"));

  // B changes A's note: its stamp is above everything it has seen, so it wins on A.
  const uint64_t a_mark = a.clock();
  ASSERT_EQ(tsrk_object_put(
                b.db(), "note",
                (R"({"id":)" + std::to_string(first_note) + R"(,"text":"edited on B"})").c_str(),
                nullptr),
            TSRK_OK);
  EXPECT_EQ(a.apply(b.exportDelta(b_mark)), std::make_pair(1, 0));
  EXPECT_EQ(a.get(first_note), note(first_note, "edited on B"));

  // A removes it: the tombstone travels and wins, and so does the removal of
  // the edge that left with it.
  ASSERT_EQ(tsrk_object_remove(a.db(), first_note), TSRK_OK);
  EXPECT_THAT(a.exportDelta(a_mark), HasSubstr(R"("edge_removals":[{)"));
  EXPECT_EQ(b.apply(a.exportDelta(a_mark)), std::make_pair(1, 0));
  EXPECT_EQ(b.get(first_note), "");
  EXPECT_EQ(a.get(first_note), "");
  EXPECT_TRUE(b.targets("sourceDocument", first_note).empty());

  // Everything both ways once more: both hold every version already.
  EXPECT_EQ(a.apply(b.exportDelta()), std::make_pair(0, 3));
  EXPECT_EQ(b.apply(a.exportDelta()), std::make_pair(0, 3));
  for (const uint64_t id : {first_note, other, own}) EXPECT_EQ(a.get(id), b.get(id)) << id;

  // After a restart the sequence resumes where it was, and nothing is sent again.
  const uint64_t before = b.clock();
  b.reopen();
  EXPECT_TRUE(fileExists(path("b/sync.bin")));
  EXPECT_EQ(b.clock(), before);
  EXPECT_TRUE(recordsIn(b.exportDelta(before)).empty());
}

// Two devices that changed one object at the same clock before they ever
// exchanged: each keeps the copy of the greater device number, on both sides
// and whichever applies first.
TEST_F(SyncApiTest, EqualClocksAreSettledByTheDeviceNumberOnBothSides) {
  const std::pair<uint64_t, uint64_t> numbers[] = {{5, 9}, {9, 5}};
  for (const auto& [number_a, number_b] : numbers) {
    SCOPED_TRACE(std::to_string(number_a) + " and " + std::to_string(number_b));
    Device a(path("a" + std::to_string(number_a)), "A");
    Device b(path("b" + std::to_string(number_a)), "B");
    a.db()->sync_state->setDevice(number_a);
    b.db()->sync_state->setDevice(number_b);
    a.put(R"({"id":4242,"text":"by A"})");
    b.put(R"({"id":4242,"text":"by B"})");
    const bool b_wins = number_b > number_a;
    const std::string from_a = a.exportDelta();
    const std::string from_b = b.exportDelta();
    EXPECT_EQ(a.apply(from_b), b_wins ? std::make_pair(1, 0) : std::make_pair(0, 1));
    EXPECT_EQ(b.apply(from_a), b_wins ? std::make_pair(0, 1) : std::make_pair(1, 0));
    const std::string winner = note(4242, b_wins ? "by B" : "by A");
    EXPECT_EQ(a.get(4242), winner);
    EXPECT_EQ(b.get(4242), winner);
  }
}

// A removal lies above the to_clock of every export before it, so the next
// export since that clock carries it: after plain puts, after a peer's far
// higher clocks were merged (and relayed), and after a restart.
TEST_F(SyncApiTest, ARemovalTravelsInTheExportAfterTheLastOne) {
  Device a(path("a"), "A");
  Device peer(path("p"), "P");
  std::vector<uint64_t> ids;
  for (const char* t : {R"({"t":"one"})", R"({"t":"two"})", R"({"t":"three"})"}) {
    ids.push_back(a.put(t));
  }
  EXPECT_EQ(a.clock(), 3u);
  ASSERT_EQ(tsrk_object_remove(a.db(), ids[0]), TSRK_OK);
  EXPECT_EQ(recordsIn(a.exportDelta(3)), (std::vector<std::pair<uint64_t, bool>>{{ids[0], true}}));

  // A peer's object at clock 50 arrives under A's next number.
  const uint64_t far = peer.put(R"({"t":"peer"})");
  for (int i = 0; i < 49; ++i) ASSERT_EQ(tsrk_sync_record_mutated(peer.sync(), far), TSRK_OK);
  EXPECT_EQ(a.apply(peer.exportDelta()), std::make_pair(1, 0));
  const uint64_t mark = a.clock();
  EXPECT_EQ(mark, 5u);
  EXPECT_EQ(recordsIn(a.exportDelta(4)), (std::vector<std::pair<uint64_t, bool>>{{far, false}}));
  ASSERT_EQ(tsrk_object_remove(a.db(), ids[1]), TSRK_OK);
  ASSERT_EQ(tsrk_object_remove(a.db(), far), TSRK_OK);
  std::vector<std::pair<uint64_t, bool>> removed = {{ids[1], true}, {far, true}};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(recordsIn(a.exportDelta(mark)), removed);
  // The tombstone of the peer's object is stamped above its clock 50: it wins there.
  EXPECT_EQ(peer.apply(a.exportDelta(mark)), std::make_pair(2, 0));
  EXPECT_EQ(peer.get(far), "");

  // After a restart the sequence goes on where it stopped, not at the
  // objects' clock, and a removal still travels.
  const uint64_t before = a.clock();
  a.reopen();
  EXPECT_EQ(a.clock(), before);
  EXPECT_TRUE(recordsIn(a.exportDelta(before)).empty());
  ASSERT_EQ(tsrk_object_remove(a.db(), ids[2]), TSRK_OK);
  EXPECT_EQ(recordsIn(a.exportDelta(before)),
            (std::vector<std::pair<uint64_t, bool>>{{ids[2], true}}));
}

// A device that is handed its own delta finds every record, edge and chunk
// already there: nothing is written twice.
TEST_F(SyncApiTest, OwnDeltaChangesNothing) {
  Device a(path("a"), "A");
  const uint64_t note = a.put(R"({"k":1})");
  std::vector<float> e(384, 0.0f);
  e[3] = 1.0f;
  uint64_t chunk = 0;
  ASSERT_EQ(tsrk_insert_chunk(a.db(), "kept once", e.data(), 1, 1, &chunk), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(a.db(), "r", note, chunk), TSRK_OK);
  const uint64_t mark = a.clock();
  const std::string delta = a.exportDelta();
  EXPECT_EQ(a.apply(delta), std::make_pair(0, 1));
  EXPECT_EQ(a.exportDelta(), delta);
  EXPECT_EQ(a.clock(), mark);
  EXPECT_EQ(a.db()->chunk_store->size(), 1u);
}

TEST_F(SyncApiTest, FileExchangeEqualsTextExchange) {
  Device a(path("a"), "A");
  Device by_text(path("b"), "B");
  Device by_file(path("c"), "C");
  const uint64_t k1 = a.put(R"({"k":1})");
  const uint64_t k2 = a.put(R"({"k":2})");
  ASSERT_EQ(tsrk_relation_add(a.db(), "r", k1, k2), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(a.db(), "r", k2, k1), TSRK_OK);
  const std::string start = a.exportDelta();
  by_text.apply(start);
  by_file.apply(start);

  // What follows, a removal among it, goes once as text and once as a file.
  const uint64_t mark = a.clock();
  ASSERT_EQ(tsrk_relation_remove(a.db(), "r", k2, k1), TSRK_OK);
  ASSERT_EQ(tsrk_relation_remove(a.db(), "r", k2, k1), TSRK_ERR_NOT_FOUND);
  const uint64_t k3 = a.put(R"({"k":3})");
  const std::string file = path("delta.json");
  ASSERT_EQ(tsrk_sync_export_to_file(a.sync(), file.c_str(), mark), TSRK_OK);
  EXPECT_EQ(readFile(file), a.exportDelta(mark));
  by_text.apply(a.exportDelta(mark));
  ASSERT_EQ(tsrk_sync_import_from_file(by_file.sync(), file.c_str()), TSRK_OK);
  for (const uint64_t id : {k1, k2, k3}) {
    EXPECT_EQ(by_file.get(id), by_text.get(id));
    EXPECT_EQ(by_file.get(id), a.get(id));
  }
  EXPECT_EQ(by_file.targets("r", k1), std::vector<uint64_t>{k2});
  EXPECT_EQ(by_text.targets("r", k1), std::vector<uint64_t>{k2});
  EXPECT_TRUE(by_file.targets("r", k2).empty());
  EXPECT_TRUE(by_text.targets("r", k2).empty());
}

// Without an embedder an arriving chunk is only stored; with one it is
// indexed like a new insert and found by text queries, also after a reopen.
// An arriving removal takes it out of every index again.
TEST_F(SyncApiTest, ArrivingChunksAreFoundWhenAnEmbedderIsSet) {
  tsrk_embedder* embedder = tsrk_embedder_create("model", vocabPath().c_str(), 0);
  ASSERT_NE(embedder, nullptr);
  Device a(path("a"), "A");
  Device plain(path("b"), "B");
  Device indexed(path("c"), "C");
  uint64_t lighthouse = 0;
  ASSERT_EQ(tsrk_insert_text(a.db(), embedder, "Fog rolled over the lighthouse at dawn.", 1, 2,
                             &lighthouse),
            TSRK_OK);
  ASSERT_EQ(
      tsrk_insert_text(a.db(), embedder, "Tariffs on imported steel were raised.", 1, 3, nullptr),
      TSRK_OK);
  ASSERT_EQ(tsrk_sync_set_embedder(indexed.sync(), embedder), TSRK_OK);
  const std::string delta = a.exportDelta();
  plain.apply(delta);
  indexed.apply(delta);
  indexed.apply(delta);  // the same chunks again: stored once

  // The texts and pages a query finds.
  const auto search = [&](Device& device) {
    tsrk_results* results =
        tsrk_query_text(device.db(), embedder, "lighthouse in the fog", 5, /*use_kg*/ 0);
    std::vector<std::pair<std::string, uint32_t>> found;
    for (int32_t i = 0; i < tsrk_result_count(results); ++i) {
      found.emplace_back(tsrk_result_text(results, i), tsrk_result_page(results, i));
    }
    tsrk_query_free(results);
    return found;
  };
  EXPECT_TRUE(search(plain).empty());
  const auto found = search(indexed);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::make_pair(std::string("Fog rolled over the lighthouse at dawn."), 2u));
  EXPECT_EQ(found[1].second, 3u);

  // Detaching the embedder makes the handle forget it before it is freed.
  ASSERT_EQ(tsrk_sync_set_embedder(indexed.sync(), nullptr), TSRK_OK);
  indexed.reopen();
  EXPECT_EQ(search(indexed), found);

  const uint64_t mark = a.clock();
  ASSERT_EQ(tsrk_remove_chunk(a.db(), lighthouse), TSRK_OK);
  const std::string removal = a.exportDelta(mark);
  EXPECT_THAT(removal, HasSubstr(R"("chunk_removals":[{)"));
  indexed.apply(removal);
  plain.apply(removal);
  EXPECT_EQ(search(indexed), (std::vector<std::pair<std::string, uint32_t>>{found[1]}));
  EXPECT_EQ(indexed.db()->chunk_store->size(), 1u);
  EXPECT_EQ(plain.db()->chunk_store->size(), 1u);
  tsrk_embedder_destroy(embedder);
}

}  // namespace
}  // namespace tessark::testing
