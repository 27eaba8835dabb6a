#include "tessark/sync_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "objects/relation_index.h"
#include "support/test_util.h"
#include "sync/sync_test_records.h"
#include "tessark/json.h"

namespace tessark {
namespace {

using testing::kFailureLine;
using testing::kMax64;
using testing::makeEdge;
using testing::sameBytes;
using testing::setText;

using strovik::json;
using testing::readFile;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

ObjectRecord makeRecord(uint64_t id, uint64_t clock, const std::string& data = R"({"v":0})",
                        bool deleted = false, const std::string& type = "note") {
  ObjectRecord record{};
  record.id = id;
  setText(record.type_name, type);
  setText(record.data, data);
  record.created_at = 1000 + id;
  record.updated_at = 2000 + clock;
  record.sync_vector_clock = clock;
  record.is_deleted = deleted ? 1 : 0;
  return record;
}

ChunkNode makeChunk(uint64_t id, const std::string& text, uint32_t doc, uint32_t page) {
  ChunkNode chunk{};
  chunk.id = id;
  setText(chunk.text, text);
  chunk.doc_id = doc;
  chunk.page_number = page;
  chunk.insert_timestamp = 1700000000000;
  return chunk;
}

// applied, skipped, replaced, chunks added, edges applied.
std::vector<int32_t> counters(const MergeResult& r) {
  return {r.records_applied, r.records_skipped, r.records_replaced, r.chunks_added,
          r.edges_applied};
}

ObjectRecord recordOf(const ObjectStore& store, uint64_t id) {
  ObjectRecord record{};
  EXPECT_TRUE(store.getRecord(id, record)) << "no record " << id;
  return record;
}

std::set<uint64_t> recordIds(const SyncDelta& delta) {
  std::set<uint64_t> ids;
  for (const auto& r : delta.records) ids.insert(r.id);
  return ids;
}

// (doc, page, text) of every stored chunk: what a merge matches on.
std::multiset<std::tuple<uint32_t, uint32_t, std::string>> chunkContents(const ChunkStore& store) {
  std::multiset<std::tuple<uint32_t, uint32_t, std::string>> out;
  store.forEach([&](const ChunkNode& c) { out.emplace(c.doc_id, c.page_number, c.text); });
  return out;
}

// One device: its three stores and an engine over them.
struct Device {
  explicit Device(const std::string& id) : engine(id, &objects, &relations, &chunks) {}
  ObjectStore objects;
  RelationIndex relations;
  ChunkStore chunks;
  SyncEngine engine;
};

// --- the clock ----------------------------------------------------------------------

TEST(SyncEngineClockTest, NewEngineStartsAtTheLargestStoredClock) {
  ObjectStore store;
  EXPECT_EQ(SyncEngine("A", &store, nullptr, nullptr).getCurrentClock(), 0u);
  EXPECT_EQ(SyncEngine("A", nullptr, nullptr, nullptr).getCurrentClock(), 0u);
  store.putRecord(makeRecord(1, 3));
  store.putRecord(makeRecord(2, 7, "{}", true));  // tombstones were seen too
  store.putRecord(makeRecord(3, 5));
  SyncEngine engine("A", &store, nullptr, nullptr);
  EXPECT_EQ(engine.getCurrentClock(), 7u);
  EXPECT_EQ(engine.deviceId(), "A");

  // The next change made after this "restart" outranks every stored version.
  engine.onRecordMutated(3);
  EXPECT_EQ(recordOf(store, 3).sync_vector_clock, 8u);
}

TEST(SyncEngineClockTest, EveryChangeTakesTheNextClock) {
  Device d("A");
  const uint64_t id = d.objects.put("note", json::parse(R"({"a":1})"));
  EXPECT_EQ(d.engine.getCurrentClock(), 1u);
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 1u);
  EXPECT_EQ(recordIds(d.engine.exportDelta(0)), std::set<uint64_t>{id});
  EXPECT_TRUE(d.engine.exportDelta(1).records.empty());

  d.engine.onRecordMutated(id);
  EXPECT_EQ(d.engine.getCurrentClock(), 2u);
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 2u);
  d.objects.put("note", json::parse(R"({"a":2,"id":1})"));  // a replacement is a change too
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 3u);

  d.engine.onRecordMutated(99);
  EXPECT_EQ(d.engine.getCurrentClock(), 4u) << "an unknown id still advances the clock";
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 3u);
  SyncEngine storeless("A", nullptr, nullptr, nullptr);
  storeless.onRecordMutated(1);
  EXPECT_EQ(storeless.getCurrentClock(), 1u);
}

TEST(SyncEngineClockTest, RemovalsStampAboveEverythingTheDeviceHolds) {
  Device d("A");
  const uint64_t id = d.objects.put("note", json::parse(R"({"a":1})"));  // 1
  d.engine.onRecordMutated(id);                                          // 2
  ASSERT_TRUE(d.objects.remove(id));                                     // 3
  ASSERT_TRUE(d.objects.remove(id));                                     // 4
  d.engine.onRecordMutated(id);
  EXPECT_EQ(d.engine.getCurrentClock(), 5u);
  const ObjectRecord stamped = recordOf(d.objects, id);
  EXPECT_EQ(stamped.sync_vector_clock, 5u);
  EXPECT_EQ(stamped.is_deleted, 1);

  // The tombstone reached a peer at clock 4; the later change must beat it there.
  Device peer("Z");
  peer.objects.putRecord(makeRecord(id, 4, "{}", true));
  const MergeResult r = peer.engine.applyDelta(d.engine.exportDelta(0));
  EXPECT_EQ(r.records_replaced, 1);
}

// The removal of an object whose own clock is low must still lie above the
// to_clock of the last export, or an export since that clock never carries it
// and the other devices keep the object for ever.
TEST(SyncEngineClockTest, ARemovalAfterAnExportTravelsInTheNextOne) {
  Device d("A");
  for (int i = 0; i < 3; ++i) d.objects.put("note", json::parse(R"({"t":1})"));
  const SyncDelta first = d.engine.exportDelta(0);
  EXPECT_EQ(first.to_clock, 3u);
  ASSERT_TRUE(d.objects.remove(1));
  const SyncDelta second = d.engine.exportDelta(first.to_clock);
  ASSERT_EQ(recordIds(second), std::set<uint64_t>{1});
  EXPECT_EQ(second.records[0].is_deleted, 1);

  // After merging a peer's higher clocks the same holds.
  SyncDelta peer;
  peer.source_device_id = "B";
  peer.records = {makeRecord(40, 40)};
  d.engine.applyDelta(peer);
  const SyncDelta third = d.engine.exportDelta(second.to_clock);
  EXPECT_EQ(third.to_clock, 40u);
  ASSERT_TRUE(d.objects.remove(2));
  EXPECT_EQ(recordIds(d.engine.exportDelta(third.to_clock)), std::set<uint64_t>{2});
  const uint64_t put = d.objects.put("note", json::parse(R"({"t":2})"));
  EXPECT_EQ(recordIds(d.engine.exportDelta(third.to_clock)), (std::set<uint64_t>{2, put}));
}

TEST(SyncEngineClockTest, MergeRaisesTheClockToEveryIncomingClock) {
  Device d("A");
  d.objects.putRecord(makeRecord(1, 50));  // written behind the engine's back
  EXPECT_EQ(d.engine.getCurrentClock(), 50u);
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(1, 20), makeRecord(2, 9)};
  const MergeResult r = d.engine.applyDelta(delta);
  EXPECT_EQ(counters(r), (std::vector<int32_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(d.engine.getCurrentClock(), 50u);

  d.engine.onRecordMutated(2);
  EXPECT_EQ(recordOf(d.objects, 2).sync_vector_clock, 51u);
  d.engine.onRecordMutated(1);
  EXPECT_EQ(recordOf(d.objects, 1).sync_vector_clock, 52u);

  // A merge never lowers the clock.
  delta.records = {makeRecord(3, 2)};
  d.engine.applyDelta(delta);
  EXPECT_EQ(d.engine.getCurrentClock(), 52u);

  // Without an object store the engine counts the incoming clocks itself.
  SyncEngine storeless("A", nullptr, nullptr, nullptr);
  delta.records = {makeRecord(1, 20), makeRecord(2, 9)};
  storeless.applyDelta(delta);
  EXPECT_EQ(storeless.getCurrentClock(), 20u);
}

TEST(SyncEngineClockTest, ClockStaysAtTheTopInsteadOfWrapping) {
  Device d("A");
  SyncDelta delta;
  delta.records = {makeRecord(1, kMax64)};
  d.engine.applyDelta(delta);
  EXPECT_EQ(d.engine.getCurrentClock(), kMax64);
  d.engine.onRecordMutated(1);
  d.engine.onRecordMutated(12345);
  EXPECT_EQ(d.engine.getCurrentClock(), kMax64);
  EXPECT_EQ(recordOf(d.objects, 1).sync_vector_clock, kMax64);
}

// --- export -------------------------------------------------------------------------

TEST(SyncEngineExportTest, RecordsBySinceEdgesAlwaysChunksByTimestamp) {
  // Record 5's clock lies beyond any wall-clock millisecond count.
  constexpr uint64_t kBig = uint64_t{1} << 62;
  Device d("dev-1");
  d.objects.putRecord(makeRecord(1, 0));
  d.objects.putRecord(makeRecord(2, 1));
  d.objects.putRecord(makeRecord(3, 2, "{}", true));
  d.objects.putRecord(makeRecord(4, 5));
  d.objects.putRecord(makeRecord(5, kBig));
  d.relations.addRelation("sourceDocument", 1, 2);
  d.relations.addRelation("cites", 4, 3);
  d.chunks.put(makeChunk(0, "first", 1, 1));
  ChunkNode stored{};
  ASSERT_TRUE(d.chunks.get(1, stored));
  const auto t = static_cast<uint64_t>(stored.insert_timestamp);
  const SyncEngine engine("dev-1", &d.objects, &d.relations, &d.chunks);

  struct Case {
    uint64_t since;
    std::set<uint64_t> records;
    std::size_t chunks;
  };
  const std::vector<Case> cases = {
      {0, {2, 3, 4, 5}, 1}, {1, {3, 4, 5}, 1}, {4, {4, 5}, 1}, {5, {5}, 1},
      {t - 1, {5}, 1},      {t, {5}, 0},       {kBig, {}, 0},  {kMax64, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    const SyncDelta delta = engine.exportDelta(c.since);
    EXPECT_EQ(delta.source_device_id, "dev-1");
    EXPECT_EQ(delta.from_clock, c.since);
    EXPECT_EQ(delta.to_clock, kBig);
    EXPECT_EQ(recordIds(delta), c.records);
    EXPECT_EQ(delta.edges.size(), 2u);
    EXPECT_EQ(delta.chunks.size(), c.chunks);
    // The text written straight from the stores is the delta's own text.
    EXPECT_EQ(engine.exportText(c.since), delta.serialize());
  }
  const SyncDelta all = engine.exportDelta(0);
  EXPECT_TRUE(sameBytes(all.chunks.at(0), stored)) << "a chunk is exported whole";
  for (const ObjectRecord& r : all.records) EXPECT_TRUE(sameBytes(r, recordOf(d.objects, r.id)));
}

// --- merging records ------------------------------------------------------------------

TEST(SyncEngineMergeTest, RecordRules) {
  struct Case {
    const char* name;
    bool local_exists;
    uint64_t local_clock;
    std::string local_device;
    std::string source_device;
    uint64_t incoming_clock;
    std::vector<int32_t> counts;  // applied, skipped, replaced, chunks, edges
  };
  const std::vector<Case> cases = {
      {"new record", false, 0, "A", "B", 4, {1, 0, 0, 0, 0}},
      {"new record from a smaller id", false, 0, "B", "A", 0, {1, 0, 0, 0, 0}},
      {"higher clock", true, 3, "B", "A", 4, {1, 0, 1, 0, 0}},
      {"equal clocks, local id less", true, 3, "A", "B", 3, {1, 0, 1, 0, 0}},
      {"equal clocks, local id greater", true, 3, "B", "A", 3, {0, 1, 0, 0, 0}},
      {"equal clocks, equal ids", true, 3, "A", "A", 3, {0, 1, 0, 0, 0}},
      {"equal clocks, local id a prefix", true, 3, "A", "AB", 3, {1, 0, 1, 0, 0}},
      {"equal clocks, bytes compare unsigned", true, 3, "\x7f", "\x80", 3, {1, 0, 1, 0, 0}},
      {"equal clocks, bytes compare unsigned, reversed",
       true,
       3,
       "\x80",
       "\x7f",
       3,
       {0, 1, 0, 0, 0}},
      {"lower clock", true, 3, "A", "B", 2, {0, 1, 0, 0, 0}},
      {"clocks compare unsigned", true, 1u << 31, "B", "A", kMax64, {1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(c.local_device);
    const ObjectRecord local = makeRecord(7, c.local_clock, R"({"who":"local"})");
    if (c.local_exists) d.objects.putRecord(local);
    SyncDelta delta;
    delta.source_device_id = c.source_device;
    ObjectRecord incoming = makeRecord(7, c.incoming_clock, R"({"who":"remote"})");
    incoming.created_at = 42;
    delta.records = {incoming};

    const MergeResult r = d.engine.applyDelta(delta);
    EXPECT_EQ(counters(r), c.counts);
    const bool applied = c.counts[0] == 1;
    EXPECT_TRUE(sameBytes(recordOf(d.objects, 7), applied ? incoming : local))
        << "a written record is stored exactly as it came";
    json value;
    ASSERT_TRUE(d.objects.get(7, value));
    EXPECT_EQ(value["who"].asString(), applied ? "remote" : "local");
    EXPECT_EQ(d.objects.getIdsForType("note"), std::vector<uint64_t>{7});
  }
}

TEST(SyncEngineMergeTest, IncomingTombstoneWithAHigherClockRemovesTheObject) {
  Device d("A");
  const uint64_t id = d.objects.put("note", json::parse(R"({"color":"red"})"));
  d.engine.onRecordMutated(id);
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(id, 2, R"({"color":"red"})", true)};

  EXPECT_EQ(counters(d.engine.applyDelta(delta)), (std::vector<int32_t>{1, 0, 1, 0, 0}));
  json value;
  EXPECT_FALSE(d.objects.get(id, value));
  EXPECT_TRUE(d.objects.getIdsForType("note").empty());
  EXPECT_EQ(d.objects.count("note"), 0u);
  EXPECT_TRUE(d.objects.query("note", "color", "red", 10).empty());
  EXPECT_EQ(recordOf(d.objects, id).is_deleted, 1);
}

TEST(SyncEngineMergeTest, SameDeltaTwiceReappliesOnlyWhenTheSenderIdIsGreater) {
  for (const char* local_id : {"A", "C"}) {
    SCOPED_TRACE(local_id);
    Device d(local_id);
    SyncDelta delta;
    delta.source_device_id = "B";
    delta.records = {makeRecord(1, 1), makeRecord(2, 2)};
    EXPECT_EQ(counters(d.engine.applyDelta(delta)), (std::vector<int32_t>{2, 0, 0, 0, 0}));
    const bool sender_wins = std::string(local_id) < "B";
    EXPECT_EQ(counters(d.engine.applyDelta(delta)), sender_wins
                                                        ? (std::vector<int32_t>{2, 0, 2, 0, 0})
                                                        : (std::vector<int32_t>{0, 2, 0, 0, 0}));
  }
}

TEST(SyncEngineMergeTest, RecordWithTheLastIdMergesAndTheNextAutomaticPutRefuses) {
  Device d("A");
  SyncDelta delta;
  delta.records = {makeRecord(kMax64, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).records_applied, 1);
  json value;
  EXPECT_TRUE(d.objects.get(kMax64, value));
  EXPECT_THROW(d.objects.put("note", json::parse(R"({"a":1})")), std::overflow_error);
  EXPECT_TRUE(d.objects.get(kMax64, value));
}

// --- merging edges and chunks -----------------------------------------------------------

TEST(SyncEngineMergeTest, EdgesAreCountedEachTimeButStoredOnce) {
  Device d("A");
  RelationEdge unterminated = makeEdge(3, 4, "");
  std::memset(unterminated.relation_name, 'n', sizeof unterminated.relation_name);
  unterminated.created_at = kMax64;
  SyncDelta delta;
  delta.edges = {makeEdge(1, 2, "sourceDocument"), makeEdge(1, 3, "sourceDocument"),
                 makeEdge(1, 2, "sourceDocument"), unterminated};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(d.engine.applyDelta(delta).edges_applied, 4);
    EXPECT_EQ(d.relations.edgeCount(), 3u);
  }
  EXPECT_EQ(d.relations.getTargets("sourceDocument", 1), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(d.relations.getTargets(std::string(63, 'n'), 3), std::vector<uint64_t>{4});
}

class SyncEngineChunkTest : public ::testing::Test {
 protected:
  Device d{"A"};
};

TEST_F(SyncEngineChunkTest, SameDeltaTwiceAddsNothingTheSecondTime) {
  SyncDelta delta;
  ChunkNode after_nul = makeChunk(12, "alpha", 1, 1);
  after_nul.text[10] = 'z';  // bytes after the terminator are not part of the text
  delta.chunks = {makeChunk(10, "alpha", 1, 1), makeChunk(11, "beta", 1, 2), after_nul,
                  makeChunk(10, "alpha", 1, 1)};
  delta.chunks[1].embedding[0] = 0.5f;

  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 0);
  EXPECT_EQ(d.engine.applyDelta(SyncDelta::deserialize(delta.serialize())).chunks_added, 0);
  ASSERT_EQ(d.chunks.size(), 2u);
  ChunkNode first{};
  ChunkNode second{};
  ASSERT_TRUE(d.chunks.get(1, first));
  ASSERT_TRUE(d.chunks.get(2, second));
  EXPECT_STREQ(first.text, "alpha");
  EXPECT_GT(first.insert_timestamp, 1700000000000) << "stamped on arrival";
  EXPECT_EQ(second.doc_id, 1u);
  EXPECT_EQ(second.page_number, 2u);
  EXPECT_EQ(second.embedding[0], 0.5f) << "an in-memory delta's embedding is kept";
}

TEST_F(SyncEngineChunkTest, MatchedByContentNotById) {
  d.chunks.put(makeChunk(0, "shared", 3, 4));  // local id 1
  struct Case {
    const char* name;
    ChunkNode incoming;
    int32_t added;
  };
  const std::vector<Case> cases = {
      {"same id, other text", makeChunk(1, "remote", 3, 4), 1},
      {"other id, same content", makeChunk(77, "shared", 3, 4), 0},
      {"other doc", makeChunk(1, "shared", 4, 4), 1},
      {"other page", makeChunk(1, "shared", 3, 5), 1},
      {"text is a prefix", makeChunk(1, "share", 3, 4), 1},
      {"empty text", makeChunk(1, "", 3, 4), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = chunkContents(d.chunks);
    SyncDelta delta;
    delta.chunks = {c.incoming};
    EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, c.added);
    EXPECT_EQ(d.chunks.size(), before.size() + static_cast<std::size_t>(c.added));
    // Each case is new content at most once.
    EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 0);
  }
}

TEST_F(SyncEngineChunkTest, SinkStoresInsteadOfThePlainPut) {
  std::vector<std::string> sunk;
  d.engine.setChunkSink([&](const ChunkNode& chunk) {
    sunk.emplace_back(chunk.text);
    return uint64_t{1000} + sunk.size();  // stored elsewhere, so the merge cannot look it up
  });
  SyncDelta delta;
  delta.chunks = {makeChunk(1, "one", 1, 1), makeChunk(2, "two", 1, 1), makeChunk(1, "one", 1, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(sunk, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(d.chunks.size(), 0u);

  // A sink that stores into the chunk store, as the application's does.
  d.engine.setChunkSink([&](const ChunkNode& chunk) {
    sunk.emplace_back(chunk.text);
    return d.chunks.put(chunk);
  });
  sunk.clear();
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 0);
  EXPECT_EQ(sunk.size(), 2u);

  d.engine.setChunkSink({});
  delta.chunks = {makeChunk(1, "three", 1, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 1);
  EXPECT_EQ(sunk.size(), 2u);
  EXPECT_EQ(d.chunks.size(), 3u);
}

// --- the streamed merge -----------------------------------------------------------------

// Every record, edge and chunk content of a device, for comparing two.
std::string stateOf(Device& d) {
  std::set<std::string> lines{"clock " + std::to_string(d.engine.getCurrentClock())};
  d.objects.forEach([&](const ObjectRecord& r) {
    lines.insert("record " + std::to_string(r.id) + " " + r.type_name + " " + r.data + " " +
                 std::to_string(r.sync_vector_clock) + " " + std::to_string(r.is_deleted) + " " +
                 std::to_string(r.created_at) + "/" + std::to_string(r.updated_at));
  });
  d.relations.forEachEdge([&](const RelationEdge& e) {
    lines.insert("edge " + std::string(e.relation_name) + " " + std::to_string(e.from_id) + " " +
                 std::to_string(e.to_id));
  });
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  for (const auto& [doc, page, text] : chunkContents(d.chunks)) {
    out += "chunk " + std::to_string(doc) + "/" + std::to_string(page) + " " + text + "\n";
  }
  return out;
}

// A device with something of its own: records the delta's tie or lose to,
// an edge it also carries, a chunk it repeats.
void seedLocal(Device& d) {
  d.objects.putRecord(makeRecord(1, 5, R"({"v":"local"})"));
  d.objects.putRecord(makeRecord(2, 9, R"({"v":"local newer"})"));
  d.relations.addRelation("about", 1, 2);
  d.chunks.put(makeChunk(0, "shared passage", 1, 1));
}

// Merged element by element as the text is read, a delta leaves the stores
// as the merge of the whole deserialized delta does, whatever the text: the
// same counters, records, edges, chunks and clock, and the same line logged,
// including for the texts the reader takes leniently.
TEST(SyncEngineStreamTest, AStreamedMergeEqualsTheMergeOfTheWholeDelta) {
  SyncDelta exported;
  exported.source_device_id = "B";
  exported.from_clock = 0;
  exported.to_clock = 12;
  exported.records = {makeRecord(1, 5, R"({"v":"tie"})"), makeRecord(2, 7, R"({"v":"older"})"),
                      makeRecord(3, 11, R"({"v":"new"})", true),
                      makeRecord(40, 12, R"({"v":"far id"})")};
  exported.edges = {makeEdge(1, 2, "about"), makeEdge(2, 3, "about"), makeEdge(3, 1, "cites")};
  exported.chunks = {makeChunk(5, "shared passage", 1, 1), makeChunk(6, "new passage", 2, 1),
                     makeChunk(7, "new passage", 2, 1), makeChunk(8, "other page", 2, 2)};
  const std::string text = exported.serialize();
  const std::string deep(static_cast<std::size_t>(json::kMaxDepth), '[');
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"an export", text},
      {"the same from a sender whose id loses the tie",
       [&] {
         SyncDelta low = exported;
         low.source_device_id = "0";
         return low.serialize();
       }()},
      {"whitespace around everything",
       R"(  { "records" : [ {"id":1,"sync_vector_clock":6} , {"id":9} ] , "source_device_id" : "C" } )"},
      {"a list given twice: the last one counts",
       R"({"records":[{"id":7,"sync_vector_clock":1}],"records":[{"id":8,"sync_vector_clock":1}]})"},
      {"a list given twice, the last not an array",
       R"({"edges":[{"from_id":1,"to_id":9,"relation_name":"x"}],"edges":5})"},
      {"the sender given twice",
       R"({"source_device_id":"Z","records":[{"id":1,"sync_vector_clock":5}],"source_device_id":"0"})"},
      {"elements that are no objects",
       R"({"records":[1,"x",null,{"id":3}],"chunks":[[],{"text":"t"}]})"},
      {"members of the wrong kind",
       R"({"records":[{"id":"4","data":5,"is_deleted":1,"sync_vector_clock":-3}],"to_clock":"x"})"},
      {"unknown members and nested values",
       R"({"extra":{"records":[{"id":50}]},"chunks":[{"text":"n","doc_id":3,"more":[1,[2]]}]})"},
      {"cut short", text.substr(0, text.size() / 2)},
      {"cut inside a string", R"({"records":[{"id":61,"data":"{\"v)"},
      {"trailing bytes after the root", text + "garbage{"},
      {"a number too large",
       R"({"records":[{"id":1}],"chunks":[{"doc_id":99999999999999999999}]})"},
      {"a float out of range", R"({"edges":[{"from_id":1e999}]})"},
      {"nested too deep", R"({"edges":[)" + deep + "]}"},
      {"not an object", "[1,2,3]"},
      {"not JSON", "hello"},
      {"empty", ""},
  };
  for (const auto& [name, delta_text] : texts) {
    SCOPED_TRACE(name);
    Device whole("A");
    Device streamed("A");
    seedLocal(whole);
    seedLocal(streamed);
    CaptureStderr();
    const MergeResult expected = whole.engine.applyDelta(SyncDelta::deserialize(delta_text));
    const std::string expected_log = GetCapturedStderr();
    CaptureStderr();
    const MergeResult actual = streamed.engine.applyText(delta_text);
    EXPECT_EQ(GetCapturedStderr(), expected_log);
    EXPECT_EQ(counters(actual), counters(expected));
    EXPECT_EQ(stateOf(streamed), stateOf(whole));
  }
}

// The lists merge in the order a whole delta merges them, records first,
// though a delta's text holds its chunks first: a chunk that cannot be
// stored stops both merges at the same point.
TEST(SyncEngineStreamTest, AFailingChunkStopsBothMergesAtTheSamePoint) {
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(1, 3)};
  delta.edges = {makeEdge(1, 2, "about")};
  delta.chunks = {makeChunk(1, "fine", 1, 1), makeChunk(2, "refused", 1, 1)};
  const std::string text = delta.serialize();
  Device whole("A");
  Device streamed("A");
  for (Device* d : {&whole, &streamed}) {
    d->engine.setChunkSink([d](const ChunkNode& chunk) -> uint64_t {
      if (std::string(chunk.text) == "refused") throw std::runtime_error("no room");
      return d->chunks.put(chunk);
    });
  }
  EXPECT_THROW(whole.engine.applyDelta(SyncDelta::deserialize(text)), std::runtime_error);
  EXPECT_THROW(streamed.engine.applyText(text), std::runtime_error);
  EXPECT_EQ(stateOf(streamed), stateOf(whole));
  EXPECT_NE(stateOf(streamed).find("record 1 note"), std::string::npos);
  EXPECT_EQ(streamed.chunks.size(), 1u);
}

// --- missing stores -------------------------------------------------------------------------

TEST(SyncEngineMergeTest, NullStoresSkipTheirPart) {
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(1, 6)};
  delta.edges = {makeEdge(1, 2, "r")};
  delta.chunks = {makeChunk(1, "c", 1, 1)};
  struct Case {
    const char* name;
    bool objects, relations, chunks;
    std::vector<int32_t> counts;
  };
  const std::vector<Case> cases = {
      {"none", false, false, false, {0, 0, 0, 0, 0}},
      {"objects only", true, false, false, {1, 0, 0, 0, 0}},
      {"relations only", false, true, false, {0, 0, 0, 0, 1}},
      {"chunks only", false, false, true, {0, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore objects;
    RelationIndex relations;
    ChunkStore chunks;
    objects.putRecord(makeRecord(9, 1));
    relations.addRelation("local", 8, 9);
    chunks.put(makeChunk(0, "local", 1, 1));
    SyncEngine engine("A", c.objects ? &objects : nullptr, c.relations ? &relations : nullptr,
                      c.chunks ? &chunks : nullptr);
    const SyncDelta out = engine.exportDelta(0);
    EXPECT_EQ(engine.exportText(0), out.serialize());
    EXPECT_EQ(out.records.size(), c.objects ? 1u : 0u);
    EXPECT_EQ(out.edges.size(), c.relations ? 1u : 0u);
    EXPECT_EQ(out.chunks.size(), c.chunks ? 1u : 0u);

    EXPECT_EQ(counters(engine.applyDelta(delta)), c.counts);
    EXPECT_EQ(engine.getCurrentClock(), 6u);
  }
}

// --- delta files ------------------------------------------------------------------------------

class SyncEngineFileTest : public testing::TempDirTest {
 protected:
  // A device with a little of everything to export.
  static void fill(Device& d) {
    const uint64_t a = d.objects.put("note", json::parse(R"({"t":"x\ty"})"));
    const uint64_t b = d.objects.put("note", json::parse(R"({"t":2})"));
    d.engine.onRecordMutated(a);
    d.engine.onRecordMutated(b);
    d.objects.remove(b);
    d.relations.addRelation("sourceDocument", a, 1);
    d.chunks.put(makeChunk(0, "passage \"one\"", 1, 2));
    d.chunks.put(makeChunk(0, "passage two", 1, 3));
  }
};

TEST_F(SyncEngineFileTest, FileRoundTripEqualsTheTextRoundTrip) {
  Device source("phone");
  fill(source);
  Device by_file("tablet");
  Device by_text("tablet");
  const std::string file = path("delta.json");

  CaptureStderr();
  ASSERT_TRUE(source.engine.exportToFile(file, 0));
  const std::string text = source.engine.exportDelta(0).serialize();
  MergeResult from_file;
  from_file.records_skipped = 99;
  ASSERT_TRUE(by_file.engine.importFromFile(file, from_file));
  const MergeResult from_text = by_text.engine.applyDelta(SyncDelta::deserialize(text));
  EXPECT_EQ(GetCapturedStderr(), "") << "export and merge log nothing";

  EXPECT_EQ(readFile(file), text);
  EXPECT_EQ(counters(from_file), counters(from_text));
  EXPECT_EQ(counters(from_file), (std::vector<int32_t>{2, 0, 0, 2, 1}));
  EXPECT_EQ(by_file.engine.getCurrentClock(), by_text.engine.getCurrentClock());
  const SyncDelta a = by_file.engine.exportDelta(0);
  const SyncDelta b = by_text.engine.exportDelta(0);
  ASSERT_EQ(a.records.size(), b.records.size());
  for (const ObjectRecord& r : a.records)
    EXPECT_TRUE(sameBytes(r, recordOf(by_text.objects, r.id)));
  for (const ObjectRecord& r : a.records) EXPECT_TRUE(sameBytes(r, recordOf(source.objects, r.id)));
  EXPECT_EQ(chunkContents(by_file.chunks), chunkContents(by_text.chunks));
  EXPECT_EQ(chunkContents(by_file.chunks), chunkContents(source.chunks));
  EXPECT_EQ(by_file.relations.edgeCount(), 1u);

  // A second export replaces the file whole.
  ASSERT_TRUE(source.engine.exportToFile(file, 2));
  EXPECT_EQ(readFile(file), source.engine.exportDelta(2).serialize());
}

TEST_F(SyncEngineFileTest, ImportOfMissingEmptyAndBadFiles) {
  Device d("A");
  const MergeResult untouched{5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    std::string path;
    bool ok;
    std::vector<int32_t> counts;
    std::string log;
  };
  writeFile(path("empty.json"), "");
  writeFile(path("bad.json"), R"({"from_clock":-})");
  writeFile(path("other.json"), R"({"hello":[1,2,3]})");
  const std::vector<Case> cases = {
      {"missing file", path("missing.json"), false, counters(untouched), ""},
      {"a directory", dir(), false, counters(untouched), ""},
      {"empty file", path("empty.json"), true, {0, 0, 0, 0, 0}, ""},
      {"unreadable number", path("bad.json"), true, {0, 0, 0, 0, 0}, kFailureLine},
      {"json of another shape", path("other.json"), true, {0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeResult result = untouched;
    CaptureStderr();
    EXPECT_EQ(d.engine.importFromFile(c.path, result), c.ok);
    EXPECT_EQ(GetCapturedStderr(), c.log);
    EXPECT_EQ(counters(result), c.counts);
  }
}

TEST_F(SyncEngineFileTest, ExportToAnUnwritablePathFails) {
  Device d("A");
  fill(d);
  // A directory in the way of the rename; its temporary file stays in the test directory.
  ASSERT_TRUE(std::filesystem::create_directory(path("a_directory")));
  for (const std::string& target : {path("no/such/dir/delta.json"), path("a_directory")}) {
    SCOPED_TRACE(target);
    CaptureStderr();
    EXPECT_FALSE(d.engine.exportToFile(target, 0));
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  EXPECT_EQ(testing::listDir(dir()), std::vector<std::string>{"a_directory"})
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace tessark
