/*
 * Checks how a sync engine numbers stored changes, exports those above a given number as a delta,
 * and merges deltas so that devices end alike. Many tests drive a Device, whose helpers change one
 * of its three stores and then tell the shared SyncState, from which the engine takes versions and
 * sequence numbers. Deltas are built by hand with chosen versions, written as JSON text, or
 * exported by one engine and merged by another. Results are read from the six merge counters, from
 * the stores, and from stateOf, which flattens a device to text for comparison. Order matters:
 * content put straight into a store before the state is loaded counts as held from before versions
 * were kept.
 */
#include "sync/sync_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "objects/json.h"
#include "objects/relation_index.h"
#include "support/test_util.h"
#include "sync/sync_state.h"
#include "sync/sync_test_records.h"

namespace tessark {
namespace {

using testing::kFailureLine;
using testing::kMax64;
using testing::makeEdge;
using testing::makeEdgeRemoval;
using testing::sameBytes;
using testing::setText;

using tessark::json;
using testing::readFile;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The timestamps are derived from the arguments, so two calls with equal arguments build equal
// records and sameBytes can compare a stored record with a freshly made one. Record 7 at clock 3
// gets created_at 1007 and updated_at 2003.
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

// An id of 0 lets the chunk store assign one, which is how the local chunks here are made. A
// nonzero id stands for the sender's id in a delta.
ChunkNode makeChunk(uint64_t id, const std::string& text, uint32_t doc, uint32_t page) {
  ChunkNode chunk{};
  chunk.id = id;
  setText(chunk.text, text);
  chunk.doc_id = doc;
  chunk.page_number = page;
  // The stamp is one fixed moment, so a test can tell whether a merge kept it or put its own in:
  // SameDeltaTwiceAddsNothingTheSecondTime expects a stored value greater than this one.
  chunk.insert_timestamp = 1700000000000;
  return chunk;
}

// Builds the key a chunk removal names its target by. Document, page and text go in and no chunk
// id does, so the same passage has one key on every device whatever id each store gave it.
uint64_t keyOf(const std::string& text, uint32_t doc, uint32_t page) {
  return chunkKey(doc, page, text.data(), text.size());
}

// applied, skipped, replaced, chunks added, edges applied, chunks removed.
std::vector<int32_t> counters(const MergeResult& r) {
  // A record that wins over a local copy counts twice, as applied and as replaced: {1, 0, 1, 0, 0,
  // 0}. A record that is new here gives {1, 0, 0, 0, 0, 0}, and one that loses gives {0, 1, 0, 0,
  // 0, 0}.
  return {r.records_applied, r.records_skipped, r.records_replaced,
          r.chunks_added,    r.edges_applied,   r.chunks_removed};
}

// Removed objects are found as well, since getRecord also returns tombstones. A missing record
// fails the test but does not stop it, because a function that returns a value cannot use ASSERT;
// the caller then goes on with an empty record.
ObjectRecord recordOf(const ObjectStore& store, uint64_t id) {
  ObjectRecord record{};
  EXPECT_TRUE(store.getRecord(id, record)) << "no record " << id;
  return record;
}

// The set forgets the order of the list, so a test that goes on to index records[0] first asserts
// that the set holds the single id it expects.
std::set<uint64_t> recordIds(const SyncDelta& delta) {
  std::set<uint64_t> ids;
  for (const auto& r : delta.records) ids.insert(r.id);
  return ids;
}

// (doc, page, text) of every stored chunk: what a merge matches on.
std::multiset<std::tuple<uint32_t, uint32_t, std::string>> chunkContents(const ChunkStore& store) {
  // A multiset rather than a set, because a store may hold the same passage more than once and
  // each copy has to count.
  std::multiset<std::tuple<uint32_t, uint32_t, std::string>> out;
  // The text converts to a string up to its terminator, so bytes behind it in the fixed array play
  // no part in the comparison.
  store.forEach([&](const ChunkNode& c) { out.emplace(c.doc_id, c.page_number, c.text); });
  return out;
}

// One device: its three stores, the sync state beside them and an engine over
// both. The helpers change a store and note the change on the state the way
// the database's own calls do: the state is loaded first, or its load would
// take the new edge or chunk for one stored before versions were kept.
struct Device {
  // The state and the engine receive pointers to members of this object, so a Device has to stay
  // where it was built and is passed around by reference or pointer.
  explicit Device(const std::string& id)
      : state("", &objects, &relations, &chunks),
        engine(id, &objects, &relations, &chunks, &state) {}

  // The number that versions carry as their origin. It comes from the state and is not the id
  // string handed to the engine, which an exported delta names as its source.
  uint64_t origin() { return state.device(); }

  uint64_t put(const std::string& text, const std::string& type = "note") {
    state.ensureLoaded();
    const uint64_t id = objects.put(type, json::parse(text));
    // The clock is read back from the store, which chose it during the put. The state must hear
    // exactly that clock, or the version it keeps would disagree with the record that an export
    // sends.
    state.objectChanged(id, recordOf(objects, id).sync_vector_clock);
    return id;
  }
  // Removing an object leaves a tombstone, whose new clock is still readable afterwards. The edges
  // that touched the object go with it, and each is noted as a removal of its own so that other
  // devices drop it too.
  void remove(uint64_t id) {
    state.ensureLoaded();
    // An ASSERT in a helper leaves only the helper: the test that called it carries on, with the
    // failure recorded.
    ASSERT_TRUE(objects.remove(id));
    state.objectChanged(id, recordOf(objects, id).sync_vector_clock);
    for (const RelationEdge& edge : relations.removeObject(id)) state.edgeRemoved(edge);
  }
  void addEdge(const std::string& name, uint64_t from, uint64_t to) {
    state.ensureLoaded();
    // The relation index is changed first and the state told second, after ensureLoaded. Loading
    // between the two would find the edge already there and number it as old content with version
    // (0, 0).
    relations.addRelation(name, from, to);
    state.edgeAdded(makeEdge(from, to, name));
  }
  void removeEdge(const std::string& name, uint64_t from, uint64_t to) {
    state.ensureLoaded();
    ASSERT_TRUE(relations.removeRelation(name, from, to));
    state.edgeRemoved(makeEdge(from, to, name));
  }
  uint64_t addChunk(const std::string& text, uint32_t doc, uint32_t page) {
    state.ensureLoaded();
    // The chunk goes in with id 0 and is read back under the id the store returned, so the state
    // is told of the chunk as stored and not as it was passed in.
    const uint64_t id = chunks.put(makeChunk(0, text, doc, page));
    ChunkNode stored{};
    EXPECT_TRUE(chunks.get(id, stored));
    state.chunkInserted(id, stored);
    return id;
  }
  void removeChunk(uint64_t id) {
    state.ensureLoaded();
    ChunkNode stored{};
    // The chunk is copied out before it is removed: the state needs its content to name the
    // removal, and after the next line the store no longer has it.
    ASSERT_TRUE(chunks.get(id, stored));
    ASSERT_TRUE(chunks.remove(id));
    state.chunkRemoved(id, stored);
  }

  // Members are built in this order and destroyed in reverse, so the stores exist before the state
  // and engine that point to them and outlive both.
  ObjectStore objects;
  RelationIndex relations;
  ChunkStore chunks;
  SyncState state;
  SyncEngine engine;
};

// A version as clock and origin: {3, 7} reads 3/7.
std::string versionText(const SyncVersion& v) {
  return std::to_string(v.clock) + "/" + std::to_string(v.origin);
}

// What a device holds and what it would relay: every record as stored, edge
// and chunk content, and the version it keeps for each element, removals
// included, with its sequence unless left out. For comparing two devices.
std::string stateOf(Device& d, bool with_sequence = true) {
  // Sorted lines make the result independent of the order in which stores and exports list their
  // elements, while repeated lines are kept, so a second copy of a chunk still shows as a
  // difference.
  std::multiset<std::string> lines;
  // The export runs before the sequence is read, because an export may itself number changes made
  // directly on a store. Read the other way round, the text could hold an element together with a
  // sequence from before it was numbered.
  const SyncDelta all = d.engine.exportDelta(0);
  if (with_sequence) lines.insert("sequence " + std::to_string(d.engine.getCurrentClock()));
  d.objects.forEach([&](const ObjectRecord& r) {
    lines.insert("record " + std::to_string(r.id) + " " + r.type_name + " " + r.data + " " +
                 std::to_string(r.sync_vector_clock) + " " + std::to_string(r.is_deleted) + " " +
                 std::to_string(r.created_at) + "/" + std::to_string(r.updated_at));
  });
  d.relations.forEachEdge([&](const RelationEdge& e) {
    lines.insert("edge " + std::string(e.relation_name) + " " + std::to_string(e.from_id) + " " +
                 std::to_string(e.to_id));
  });
  // Chunk ids and insert timestamps are left out on purpose. Each store hands out its own ids and
  // stamps a chunk on arrival, so two devices holding the same passages may differ in both.
  for (const auto& [doc, page, text] : chunkContents(d.chunks)) {
    lines.insert("chunk " + std::to_string(doc) + "/" + std::to_string(page) + " " + text);
  }
  for (std::size_t i = 0; i < all.records.size(); ++i) {
    // The store lines above show a record's clock but not its origin. This line adds the version
    // that would be relayed, so two devices that agree on content and disagree on who wrote it
    // still compare unequal.
    lines.insert("kept record " + std::to_string(all.records[i].id) + " " +
                 versionText(all.recordVersion(i)));
  }
  for (std::size_t i = 0; i < all.edges.size(); ++i) {
    const RelationEdge& e = all.edges[i];
    lines.insert("kept edge " + std::string(e.relation_name) + " " + std::to_string(e.from_id) +
                 " " + std::to_string(e.to_id) + " " + versionText(all.edgeVersion(i)));
  }
  for (const EdgeRemoval& r : all.edge_removals) {
    lines.insert("kept edge removal " + std::string(r.edge.relation_name) + " " +
                 std::to_string(r.edge.from_id) + " " + std::to_string(r.edge.to_id) + " " +
                 versionText(r.version));
  }
  for (std::size_t i = 0; i < all.chunks.size(); ++i) {
    // Chunks are named by their key here, the same form the removal lines below use, so a kept
    // chunk and a kept removal of one content can be matched when a comparison fails.
    lines.insert("kept chunk " + std::to_string(chunkKey(all.chunks[i])) + " " +
                 versionText(all.chunkVersion(i)));
  }
  for (const ChunkRemoval& r : all.chunk_removals) {
    lines.insert("kept chunk removal " + std::to_string(r.key) + " " + versionText(r.version));
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// --- the sequence -------------------------------------------------------------------

// A directory written before versions were kept: its records keep their
// clocks as their sequence numbers and origin 0, and the sequence starts at
// the largest of them, so that what follows lies above.
TEST(SyncEngineSequenceTest, ADirectoryFromBeforeVersionsStartsAtItsLargestClock) {
  ObjectStore empty;
  // With nothing stored, or with no object store at all, the sequence starts at 0.
  EXPECT_EQ(SyncEngine("A", &empty, nullptr, nullptr).getCurrentClock(), 0u);
  EXPECT_EQ(SyncEngine("A", nullptr, nullptr, nullptr).getCurrentClock(), 0u);

  ObjectStore store;
  store.putRecord(makeRecord(1, 3));
  store.putRecord(makeRecord(2, 7, "{}", true));  // tombstones count too
  store.putRecord(makeRecord(3, 5));
  // The state is made after the records were stored, so it meets them as existing content. Its two
  // missing stores simply contribute nothing to the sequence.
  SyncState state("", &store, nullptr, nullptr);
  SyncEngine engine("A", &store, nullptr, nullptr, &state);
  EXPECT_EQ(engine.getCurrentClock(), 7u);
  EXPECT_EQ(engine.deviceId(), "A");
  // An export takes what lies strictly above since: record 1 at clock 3 is left out at since 3,
  // and since 7 leaves nothing. The sequence reached, 7, is reported in each case.
  const std::vector<std::pair<uint64_t, std::set<uint64_t>>> cases = {
      {0, {1, 2, 3}}, {3, {2, 3}}, {5, {2}}, {7, {}}};
  for (const auto& [since, ids] : cases) {
    SCOPED_TRACE(since);
    const SyncDelta delta = engine.exportDelta(since);
    EXPECT_EQ(recordIds(delta), ids);
    EXPECT_EQ(delta.to_clock, 7u);
    for (std::size_t i = 0; i < delta.records.size(); ++i) {
      EXPECT_EQ(delta.recordVersion(i), (SyncVersion{delta.records[i].sync_vector_clock, 0}));
    }
  }

  // The next change outranks every stored version, and is this device's.
  engine.onRecordMutated(3);
  // Record 3 stood at clock 5. The mutation gives it 7 + 1 = 8, one above the largest clock held,
  // and not 6, which would still lie below record 2.
  EXPECT_EQ(recordOf(store, 3).sync_vector_clock, 8u);
  EXPECT_EQ(engine.getCurrentClock(), 8u);
  const SyncDelta after = engine.exportDelta(7);
  ASSERT_EQ(recordIds(after), std::set<uint64_t>{3});
  EXPECT_EQ(after.recordVersion(0), (SyncVersion{8, state.device()}));

  // Origin 0 loses to any device at its clock.
  SyncDelta peer;
  peer.source_device_id = "B";
  peer.records = {makeRecord(1, 3, R"({"v":"peer"})")};
  // The peer's copy has the same clock 3 as the local record 1, so the origins decide: 1 is
  // greater than the 0 of a record from before versions were kept.
  peer.record_origins = {1};
  EXPECT_EQ(counters(engine.applyDelta(peer)), (std::vector<int32_t>{1, 0, 1, 0, 0, 0}));
}

TEST(SyncEngineSequenceTest, EveryStoredChangeTakesTheNextNumber) {
  Device d("A");
  const uint64_t id = d.put(R"({"a":1})");
  // The first put takes number 1 both as the record's clock and as the sequence. An export since 0
  // therefore carries it and one since 1 does not.
  EXPECT_EQ(d.engine.getCurrentClock(), 1u);
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 1u);
  EXPECT_EQ(recordIds(d.engine.exportDelta(0)), std::set<uint64_t>{id});
  EXPECT_EQ(d.engine.exportDelta(0).to_clock, 1u);
  EXPECT_TRUE(d.engine.exportDelta(1).records.empty());

  // The mutation raises the clock without touching the data, and that is enough for the record to
  // travel again to a device that already took it at number 1.
  d.engine.onRecordMutated(id);
  EXPECT_EQ(d.engine.getCurrentClock(), 2u);
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 2u);
  EXPECT_EQ(recordIds(d.engine.exportDelta(1)), std::set<uint64_t>{id});

  // An unknown id, or an engine without an object store: nothing changes.
  d.engine.onRecordMutated(id + 1000);
  EXPECT_EQ(d.engine.getCurrentClock(), 2u);
  EXPECT_EQ(recordOf(d.objects, id).sync_vector_clock, 2u);
  EXPECT_TRUE(d.engine.exportDelta(2).records.empty());
  SyncEngine storeless("A", nullptr, nullptr, nullptr);
  storeless.onRecordMutated(1);
  EXPECT_EQ(storeless.getCurrentClock(), 0u);

  // A change made on the object store alone is found by the next export and
  // numbered then, above that export's to_clock, so the export after it
  // carries it too rather than never.
  const uint64_t direct = d.objects.put("note", json::parse(R"({"b":1})"));
  // The directly stored record is found here and takes number 3, while the delta's to_clock stays
  // below 3. The next export from that to_clock so carries it once more, which costs nothing: a
  // version that arrives again is skipped by the receiver.
  const SyncDelta found = d.engine.exportDelta(2);
  ASSERT_EQ(recordIds(found), std::set<uint64_t>{direct});
  EXPECT_EQ(found.recordVersion(0), (SyncVersion{3, d.origin()}));
  EXPECT_EQ(d.engine.getCurrentClock(), 3u);
  EXPECT_EQ(recordIds(d.engine.exportDelta(found.to_clock)), std::set<uint64_t>{direct});
  EXPECT_TRUE(d.engine.exportDelta(3).records.empty()) << "numbered once";
}

// The removal of an object must lie above the to_clock of the last export,
// or an export since that clock never carries it and the other devices keep
// the object for ever.
TEST(SyncEngineSequenceTest, ARemovalAfterAnExportTravelsInTheNextOne) {
  Device d("A");
  std::vector<uint64_t> ids;
  // Three puts take the numbers 1 to 3, so the first export ends at 3.
  for (int i = 0; i < 3; ++i) ids.push_back(d.put(R"({"t":1})"));
  const SyncDelta first = d.engine.exportDelta(0);
  EXPECT_EQ(first.to_clock, 3u);
  // The removal takes number 4, just above the 3 the first export ended at. Had it reused the
  // record's old number 1, the export since 3 would pass it by.
  d.remove(ids[0]);
  const SyncDelta second = d.engine.exportDelta(first.to_clock);
  ASSERT_EQ(recordIds(second), std::set<uint64_t>{ids[0]});
  EXPECT_EQ(second.records[0].is_deleted, 1);

  // A peer's record with a far higher clock is stored under the next number
  // and relayed, and the changes after it still travel.
  SyncDelta peer;
  peer.source_device_id = "B";
  peer.records = {makeRecord(40, 40)};
  // The peer's record comes as version (40, 7). Both parts are kept when it is relayed; only the
  // local sequence number it is filed under is this device's own.
  peer.record_origins = {7};
  d.engine.applyDelta(peer);
  const SyncDelta third = d.engine.exportDelta(second.to_clock);
  // The merge moves the sequence from 4 to 5, not to 40. A jump to the incoming clock would leave
  // later local changes to be numbered from there, tying the sequence to other devices' clocks.
  EXPECT_EQ(third.to_clock, second.to_clock + 1);
  ASSERT_EQ(recordIds(third), std::set<uint64_t>{40});
  EXPECT_EQ(third.recordVersion(0), (SyncVersion{40, 7}));
  // This removal gets number 6 and the put below gets 7, so an export since 5 carries first one
  // and then both.
  d.remove(ids[1]);
  EXPECT_EQ(recordIds(d.engine.exportDelta(third.to_clock)), std::set<uint64_t>{ids[1]});
  const uint64_t put = d.put(R"({"t":2})");
  EXPECT_EQ(recordIds(d.engine.exportDelta(third.to_clock)), (std::set<uint64_t>{ids[1], put}));
}

// A change made on a device wins over the copy it replaced wherever that
// copy went, whatever the copy's origin: its clock is above every version
// the device holds, merged ones included.
TEST(SyncEngineSequenceTest, ALocalChangeOutranksEveryVersionTheDeviceHolds) {
  SyncDelta peer;
  peer.source_device_id = "P";
  peer.records = {makeRecord(40, 50)};
  // The greatest possible origin wins every tie on the clock, so a local change can beat these
  // copies only by having a higher clock.
  peer.record_origins = {kMax64};
  peer.edges = {makeEdge(1, 2, "about")};
  peer.edge_versions = {{50, kMax64}};
  peer.chunks = {makeChunk(9, "passage", 1, 1)};
  peer.chunk_versions = {{50, kMax64}};
  Device a("A");
  Device b("B");
  // Both devices begin with the peer's copies, which stand here for the copies a change on A has
  // to beat wherever they went.
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(counters(d->engine.applyDelta(peer)), (std::vector<int32_t>{1, 0, 0, 1, 1, 0}));
  }

  // Taken after the merge, this mark keeps the peer's elements out of the next export, so that it
  // holds just the three removals.
  const uint64_t mark = a.engine.getCurrentClock();
  a.remove(40);
  a.removeEdge("about", 1, 2);
  // The id is looked up because a merged chunk does not keep the sender's id 9; the store assigned
  // its own.
  a.removeChunk(a.chunks.getAllIds().at(0));
  const SyncDelta changes = a.engine.exportDelta(mark);
  ASSERT_EQ(changes.records.size(), 1u);
  EXPECT_GT(changes.records[0].sync_vector_clock, 50u);
  ASSERT_EQ(changes.edge_removals.size(), 1u);
  EXPECT_GT(changes.edge_removals[0].version.clock, 50u);
  ASSERT_EQ(changes.chunk_removals.size(), 1u);
  EXPECT_GT(changes.chunk_removals[0].version.clock, 50u);
  // A removal must carry the origin of the device that made it. Passing on the peer's greatest
  // origin would let a later change at the same clock lose to a version that device never wrote.
  for (const SyncVersion& v : {changes.recordVersion(0), changes.edge_removals[0].version,
                               changes.chunk_removals[0].version}) {
    EXPECT_EQ(v.origin, a.origin());
  }

  // B counts the tombstone as applied and replaced, the edge removal under edges applied, since
  // that counter covers additions and removals alike, and the chunk under chunks removed.
  EXPECT_EQ(counters(b.engine.applyDelta(changes)), (std::vector<int32_t>{1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(recordOf(b.objects, 40).is_deleted, 1);
  EXPECT_EQ(b.relations.edgeCount(), 0u);
  EXPECT_EQ(b.chunks.size(), 0u);
}

TEST(SyncEngineSequenceTest, AMergeTakesOneNumberPerStoredChangeNotTheIncomingClocks) {
  Device d("A");
  d.objects.putRecord(makeRecord(1, 50));  // before the first call: the sequence starts at 50
  EXPECT_EQ(d.engine.getCurrentClock(), 50u);
  SyncDelta delta;
  delta.source_device_id = "B";
  // Record 1 arrives at clock 20 and loses to the local 50; record 2 is new here and is stored
  // despite its low clock 9. So one record is applied and one skipped.
  delta.records = {makeRecord(1, 20), makeRecord(2, 9)};
  delta.record_origins = {1, 1};
  delta.edges = {makeEdge(1, 2, "about")};
  // The edge's clock 70 and the chunk's 80 lie above the sequence of 50 on purpose: had the merge
  // adopted incoming clocks, the sequence would end at 80 instead of 53.
  delta.edge_versions = {{70, 1}};
  delta.chunks = {makeChunk(1, "c", 1, 1)};
  delta.chunk_versions = {{80, 1}};
  EXPECT_EQ(counters(d.engine.applyDelta(delta)), (std::vector<int32_t>{1, 1, 0, 1, 1, 0}));
  EXPECT_EQ(d.engine.getCurrentClock(), 53u) << "record 2, the edge and the chunk; not record 1";
  EXPECT_EQ(d.engine.exportDelta(50).to_clock, 53u);

  // The objects' clock still rose to what was stored, so changes made here
  // lie above it.
  d.engine.onRecordMutated(2);
  // The highest record clock stored is 50, so the mutation gives 51. The edge at 70 and the chunk
  // at 80 do not raise it, because records have a clock apart from the one that edges and chunks
  // share.
  EXPECT_EQ(recordOf(d.objects, 2).sync_vector_clock, 51u);
  d.engine.onRecordMutated(1);
  EXPECT_EQ(recordOf(d.objects, 1).sync_vector_clock, 52u);
  // Two mutations on top of 53 make 55, while the record clocks went to 51 and 52: the sequence
  // and the clocks are counted separately.
  EXPECT_EQ(d.engine.getCurrentClock(), 55u);

  SyncEngine storeless("A", nullptr, nullptr, nullptr);
  // An engine with no stores drops the whole delta, so there is no stored change to number.
  storeless.applyDelta(delta);
  EXPECT_EQ(storeless.getCurrentClock(), 0u) << "nothing was stored";
}

TEST(SyncEngineSequenceTest, ClocksAndTheSequenceStayAtTheTopInsteadOfWrapping) {
  Device d("A");
  d.objects.putRecord(makeRecord(1, kMax64));
  EXPECT_EQ(d.engine.getCurrentClock(), kMax64);
  // The record already has the greatest clock. One more would wrap to 0, and the newest change
  // would then lose to every other version, so the clock holds its value instead.
  d.engine.onRecordMutated(1);
  d.put(R"({"a":1})");
  EXPECT_EQ(d.engine.getCurrentClock(), kMax64);
  EXPECT_EQ(recordOf(d.objects, 1).sync_vector_clock, kMax64);

  SyncDelta delta;
  delta.edges = {makeEdge(1, 2, "about")};
  // The same limit for the clock shared by edges and chunks: after this merge it stands at the
  // top, and the local edge added next has to get the top value too.
  delta.edge_versions = {{kMax64, 1}};
  d.engine.applyDelta(delta);
  d.addEdge("about", 3, 4);
  const SyncDelta out = d.engine.exportDelta(0);
  ASSERT_EQ(out.edges.size(), 2u);
  for (std::size_t i = 0; i < out.edges.size(); ++i) EXPECT_EQ(out.edgeVersion(i).clock, kMax64);
}

// --- export -------------------------------------------------------------------------

// One word per element of a delta, in the order of its lists, each list
// sorted: a name for the element, its version's clock, "-" for a removal.
std::string summary(const SyncDelta& delta, const std::map<uint64_t, std::string>& names) {
  // An id or key the test did not name shows as a question mark and its number, so an unexpected
  // element is visible in the failure text.
  const auto name = [&](uint64_t id) {
    const auto it = names.find(id);
    return it == names.end() ? "?" + std::to_string(id) : it->second;
  };
  // The five lists are chunk removals, chunks, edge removals, edges and records, the order in
  // which a merge takes them. Sorting inside each puts removals first, as the minus sign sorts
  // before letters: -b@3 a@1.
  std::vector<std::set<std::string>> lists(5);
  for (const ChunkRemoval& r : delta.chunk_removals) {
    lists[0].insert("-" + name(r.key) + "@" + std::to_string(r.version.clock));
  }
  for (std::size_t i = 0; i < delta.chunks.size(); ++i) {
    lists[1].insert(name(chunkKey(delta.chunks[i])) + "@" +
                    std::to_string(delta.chunkVersion(i).clock));
  }
  for (const EdgeRemoval& r : delta.edge_removals) {
    // Edges go by their source id alone, which suffices because the edges in the test start from
    // different ids, 100 and 101.
    lists[2].insert("-" + name(r.edge.from_id) + "@" + std::to_string(r.version.clock));
  }
  for (std::size_t i = 0; i < delta.edges.size(); ++i) {
    lists[3].insert(name(delta.edges[i].from_id) + "@" +
                    std::to_string(delta.edgeVersion(i).clock));
  }
  for (std::size_t i = 0; i < delta.records.size(); ++i) {
    lists[4].insert(std::string(delta.records[i].is_deleted ? "-" : "") +
                    name(delta.records[i].id) + "@" +
                    std::to_string(delta.records[i].sync_vector_clock));
  }
  std::string out;
  for (const auto& list : lists) {
    // A space goes before each word but the very first, and each list ends in a space and a bar.
    // An empty list adds only that ending, so a delta without elements reads as five bars, each
    // with a space before it.
    for (const std::string& word : list) out += (out.empty() ? "" : " ") + word;
    out += " |";
  }
  return out;
}

// Records, edges, chunks and both kinds of removal, each carried only when it
// was stored after `since`, with the version of its last change; an element
// changed twice travels once, as it is now.
TEST(SyncEngineExportTest, EverythingStoredAfterSinceTravelsOnceWithItsVersion) {
  Device d("dev-1");
  const uint64_t a = d.put(R"({"n":"a"})");          // 1: record clock 1
  d.addEdge("cites", 100, 200);                      // 2: edge clock 1
  const uint64_t first = d.addChunk("first", 1, 1);  // 3: chunk clock 2
  const uint64_t b = d.put(R"({"n":"b"})");          // 4: record clock 2
  // Edges and chunks draw from one clock: edge 1, chunk 2, edge 3, edge 4, chunk 5, chunk 6.
  // Records count apart, so b's removal has clock 3 although it is the ninth change.
  d.addEdge("cites", 101, 200);                      // 5: edge clock 3
  d.removeEdge("cites", 100, 200);                   // 6: edge clock 4
  d.addChunk("second", 1, 2);                        // 7: chunk clock 5
  d.removeChunk(first);                              // 8: chunk clock 6
  d.remove(b);                                       // 9: record clock 3
  const std::map<uint64_t, std::string> names = {{a, "a"},
                                                 {b, "b"},
                                                 {keyOf("first", 1, 1), "first"},
                                                 {keyOf("second", 1, 2), "second"},
                                                 {100, "e100"},
                                                 {101, "e101"}};

  const std::string all = "-first@6 | second@5 | -e100@4 | e101@3 | -b@3 a@1 |";
  // An element is listed by the number of its last change only. The edge from 100 was added at 2
  // and removed at 6, the first passage came at 3 and went at 8, and b came at 4 and went at 9.
  // That is why since 1, 2 and 4 give the same result: no element still rests on the numbers 2 to
  // 4.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, all},
      {1, "-first@6 | second@5 | -e100@4 | e101@3 | -b@3 |"},
      {2, "-first@6 | second@5 | -e100@4 | e101@3 | -b@3 |"},
      {4, "-first@6 | second@5 | -e100@4 | e101@3 | -b@3 |"},
      {5, "-first@6 | second@5 | -e100@4 | | -b@3 |"},
      {6, "-first@6 | second@5 | | | -b@3 |"},
      {7, "-first@6 | | | | -b@3 |"},
      {8, " | | | | -b@3 |"},
      {9, " | | | | |"},
      {kMax64, " | | | | |"},
  };
  for (const auto& [since, expected] : cases) {
    SCOPED_TRACE(since);
    const SyncDelta delta = d.engine.exportDelta(since);
    EXPECT_EQ(summary(delta, names), expected);
    EXPECT_EQ(delta.source_device_id, "dev-1");
    EXPECT_EQ(delta.from_clock, since);
    // The sequence reached is reported whatever was asked for, even when since lies far above it,
    // so a receiver never takes over a mark the sender has not reached.
    EXPECT_EQ(delta.to_clock, 9u);
    for (std::size_t i = 0; i < delta.records.size(); ++i) {
      EXPECT_EQ(delta.recordVersion(i).origin, d.origin());
    }
    for (std::size_t i = 0; i < delta.edges.size(); ++i) {
      EXPECT_EQ(delta.edgeVersion(i).origin, d.origin());
    }
    for (std::size_t i = 0; i < delta.chunks.size(); ++i) {
      EXPECT_EQ(delta.chunkVersion(i).origin, d.origin());
    }
    for (const auto& r : delta.edge_removals) EXPECT_EQ(r.version.origin, d.origin());
    for (const auto& r : delta.chunk_removals) EXPECT_EQ(r.version.origin, d.origin());
    // The text written straight from the stores is the delta's own text.
    EXPECT_EQ(d.engine.exportText(since), delta.serialize());
  }
  const SyncDelta whole = d.engine.exportDelta(0);
  ChunkNode stored{};
  // Just one chunk is left in the store at this point, the second passage, so the first id is the
  // right one.
  ASSERT_TRUE(d.chunks.get(d.chunks.getAllIds().at(0), stored));
  EXPECT_TRUE(sameBytes(whole.chunks.at(0), stored)) << "a chunk is exported whole";
  for (const ObjectRecord& r : whole.records) EXPECT_TRUE(sameBytes(r, recordOf(d.objects, r.id)));
}

// What the stores held when the engine first looked travels once: records by
// their clocks, edges and chunks numbered after them, with version (0, 0).
TEST(SyncEngineExportTest, WhatTheStoresHeldBeforeTheFirstCallTravelsOnceAtVersionZero) {
  ObjectStore objects;
  RelationIndex relations;
  ChunkStore chunks;
  objects.putRecord(makeRecord(1, 0));  // clock 0: no change any export carries
  objects.putRecord(makeRecord(2, 1));
  objects.putRecord(makeRecord(3, 2, "{}", true));
  objects.putRecord(makeRecord(4, 5));
  relations.addRelation("sourceDocument", 1, 2);
  relations.addRelation("cites", 4, 3);
  chunks.put(makeChunk(0, "first", 1, 1));
  // The engine is const and gets no sync state, yet its exports still number what the stores hold.
  const SyncEngine engine("dev-1", &objects, &relations, &chunks);

  const SyncDelta all = engine.exportDelta(0);
  // Record 1 is missing because its clock 0 is not above since 0. The tombstone with id 3 is
  // there, so a removal from before versions were kept still reaches other devices.
  EXPECT_EQ(recordIds(all), (std::set<uint64_t>{2, 3, 4}));
  EXPECT_EQ(all.to_clock, 8u) << "the largest clock, then two edges and a chunk";
  ASSERT_EQ(all.edges.size(), 2u);
  ASSERT_EQ(all.chunks.size(), 1u);
  for (std::size_t i = 0; i < all.edges.size(); ++i) EXPECT_EQ(all.edgeVersion(i), SyncVersion{});
  EXPECT_EQ(all.chunkVersion(0), SyncVersion{});
  EXPECT_TRUE(all.edge_removals.empty());
  EXPECT_TRUE(all.chunk_removals.empty());
  EXPECT_EQ(engine.exportText(0), all.serialize());

  // The records end at their largest clock, 5, and the edges and the chunk follow as 6, 7 and 8,
  // so an export since 5 carries exactly those three.
  const SyncDelta after_records = engine.exportDelta(5);
  EXPECT_TRUE(after_records.records.empty());
  EXPECT_EQ(after_records.edges.size(), 2u);
  EXPECT_EQ(after_records.chunks.size(), 1u);
  const SyncDelta nothing = engine.exportDelta(all.to_clock);
  // Comparing texts checks the lists and the header at once: beyond the last number a delta is
  // left with its sender and two equal clocks.
  SyncDelta empty;
  empty.source_device_id = "dev-1";
  empty.from_clock = empty.to_clock = all.to_clock;
  EXPECT_EQ(nothing.serialize(), empty.serialize());
}

// --- merging records ------------------------------------------------------------------

TEST(SyncEngineMergeTest, RecordRules) {
  // One copy of record 7 as some device holds it. The clock of its version goes into the record
  // itself, the origin into the delta's list beside it.
  struct Copy {
    SyncVersion version;
    std::string data;
    bool deleted;
    std::string type;
    uint64_t created_at;
  };
  // The local copy and an arriving one differ in created_at, so a merge that
  // kept a local field of a record it replaced shows.
  const auto mine = [](SyncVersion v, const std::string& data, bool deleted = false,
                       const std::string& type = "note") {
    // 1007 is also what makeRecord gives record 7, while the arriving copies use 42.
    return Copy{v, data, deleted, type, 1007};
  };
  const auto theirs = [](SyncVersion v, const std::string& data, bool deleted = false,
                         const std::string& type = "note") {
    return Copy{v, data, deleted, type, 42};
  };
  const auto recordFrom = [](const Copy& c) {
    ObjectRecord r = makeRecord(7, c.version.clock, c.data, c.deleted, c.type);
    r.created_at = c.created_at;
    return r;
  };
  // Both sides of a case are turned into deltas by this one function, so the only differences
  // between them are the ones written in the table.
  const auto deltaOf = [&](const Copy& c, const char* source) {
    SyncDelta delta;
    delta.source_device_id = source;
    delta.records = {recordFrom(c)};
    delta.record_origins = {c.version.origin};
    return delta;
  };
  const std::string x = R"({"w":"x"})";
  // An empty local means the device has never seen the record. In the other rows a winner also
  // counts as replaced.
  struct Case {
    const char* name;
    std::optional<Copy> local;
    Copy incoming;
    bool incoming_wins;
  };
  // The table goes through the rule from the top: higher clock, then greater origin, then removal
  // over live copy, then greater data, then greater type. The unsigned rows would turn round if
  // compared signed: the greatest clock would read as -1, an origin of 2^63 as the smallest
  // number, and the byte 0xC3 as -61, below 0x7F.
  const std::vector<Case> cases = {
      {"new record", std::nullopt, theirs({4, 1}, x), true},
      {"new tombstone", std::nullopt, theirs({4, 1}, x, true), true},
      {"higher clock, smaller origin", mine({3, 9}, x), theirs({4, 1}, R"({"w":"y"})"), true},
      {"lower clock, greater origin", mine({3, 1}, x), theirs({2, 9}, R"({"w":"y"})"), false},
      {"equal clocks, greater origin", mine({3, 1}, x), theirs({3, 2}, R"({"w":"a"})"), true},
      {"equal clocks, smaller origin", mine({3, 2}, x), theirs({3, 1}, R"({"w":"z"})"), false},
      {"clocks compare unsigned", mine({1u << 31, 0}, x), theirs({kMax64, 0}, x), true},
      {"origins compare unsigned", mine({3, (uint64_t{1} << 63) - 1}, x),
       theirs({3, uint64_t{1} << 63}, x), true},
      {"one version, one content: nothing to do", mine({3, 1}, x), mine({3, 1}, x), false},
      {"one version: a removal beats the live copy", mine({3, 1}, x), theirs({3, 1}, x, true),
       true},
      {"one version: a live copy loses to the removal", mine({3, 1}, x, true), theirs({3, 1}, x),
       false},
      {"one version: the greater data wins", mine({3, 1}, R"({"w":"a"})"),
       theirs({3, 1}, R"({"w":"b"})"), true},
      {"one version: the smaller data loses", mine({3, 1}, R"({"w":"b"})"),
       theirs({3, 1}, R"({"w":"a"})"), false},
      {"one version: data bytes compare unsigned", mine({3, 1}, "{\"w\":\"\x7f\"}"),
       theirs({3, 1}, "{\"w\":\"\xc3\xa9\"}"), true},
      {"one version, one data: the greater type wins", mine({3, 1}, x),
       theirs({3, 1}, x, false, "task"), true},
      {"one version, one data: the smaller type loses", mine({3, 1}, x, false, "task"),
       theirs({3, 1}, x), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("A");
    // The local copy arrives by a merge too, since a put would give it this device's own origin
    // and clock in place of the ones the case needs.
    if (c.local) d.engine.applyDelta(deltaOf(*c.local, "L"));
    const MergeResult r = d.engine.applyDelta(deltaOf(c.incoming, "I"));
    const std::vector<int32_t> expected = !c.local ? std::vector<int32_t>{1, 0, 0, 0, 0, 0}
                                          : c.incoming_wins
                                              ? std::vector<int32_t>{1, 0, 1, 0, 0, 0}
                                              : std::vector<int32_t>{0, 1, 0, 0, 0, 0};
    EXPECT_EQ(counters(r), expected);
    const Copy& winner = c.incoming_wins ? c.incoming : *c.local;
    // Comparing whole records covers the timestamps as well: a merge must not stamp updated_at
    // anew, or two devices with the same winner would hold different bytes.
    EXPECT_TRUE(sameBytes(recordOf(d.objects, 7), recordFrom(winner)))
        << "the winner is stored exactly as it came";
    // The type index has to follow the winner: a record that arrives as a task is listed under
    // that type, and a tombstone is listed under none.
    EXPECT_EQ(d.objects.getIdsForType(winner.type),
              winner.deleted ? std::vector<uint64_t>{} : std::vector<uint64_t>{7});
    // The device keeps the winner's version: that is what it relays.
    const SyncDelta relayed = d.engine.exportDelta(0);
    ASSERT_EQ(relayed.records.size(), 1u);
    EXPECT_EQ(relayed.recordVersion(0), winner.version);

    if (c.local) {
      // A second device receives the same two copies the other way round. The result must not
      // depend on which copy was there first, which is what lets devices sync in whatever order
      // they meet.
      Device other("Z");
      other.engine.applyDelta(deltaOf(c.incoming, "I"));
      other.engine.applyDelta(deltaOf(*c.local, "L"));
      EXPECT_TRUE(sameBytes(recordOf(other.objects, 7), recordOf(d.objects, 7)))
          << "the other order keeps the same copy";
    }
  }
}

TEST(SyncEngineMergeTest, IncomingTombstoneWithAHigherClockRemovesTheObject) {
  Device d("A");
  const uint64_t id = d.put(R"({"color":"red"})");
  // The put gave clock 1 and this gives 2, so the tombstone at clock 3 wins on its clock and the
  // origins are not needed.
  d.engine.onRecordMutated(id);
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(id, 3, R"({"color":"red"})", true)};
  delta.record_origins = {1};

  EXPECT_EQ(counters(d.engine.applyDelta(delta)), (std::vector<int32_t>{1, 0, 1, 0, 0, 0}));
  json value;
  // The tombstone stays as a record but is gone from each way of reading objects: lookup, type
  // list, count and query. It has to stay, or an older live copy arriving later would bring the
  // object back.
  EXPECT_FALSE(d.objects.get(id, value));
  EXPECT_TRUE(d.objects.getIdsForType("note").empty());
  EXPECT_EQ(d.objects.count("note"), 0u);
  EXPECT_TRUE(d.objects.query("note", "color", "red", 10).empty());
  EXPECT_EQ(recordOf(d.objects, id).is_deleted, 1);
}

// Versions travel with every element, so a delta that arrives again, or
// after a newer one, finds nothing it can win: it is skipped whole, stores
// and sequence untouched. The receiving device's id plays no part.
TEST(SyncEngineMergeTest, ADeltaAppliedTwiceOrAfterANewerOneChangesNothing) {
  SyncDelta older;
  older.source_device_id = "B";
  older.records = {makeRecord(1, 1), makeRecord(2, 2)};
  older.record_origins = {5, 5};
  older.edges = {makeEdge(1, 2, "about")};
  older.edge_versions = {{1, 5}};
  // A removal of an edge that was never here. It has nothing to take away but its version is kept,
  // and it counts as an applied edge.
  older.edge_removals = {makeEdgeRemoval(1, 3, "about", {2, 5})};
  older.chunks = {makeChunk(1, "alpha", 1, 1)};
  older.chunk_versions = {{3, 5}};
  older.chunk_removals = {ChunkRemoval{keyOf("beta", 1, 1), {4, 5}}};
  SyncDelta newer;
  newer.source_device_id = "B";
  // Everything here has clock 5, above the 1 to 4 of the older delta, so each element beats the
  // copy it meets.
  newer.records = {makeRecord(1, 5, R"({"v":"newer"})")};
  newer.record_origins = {5};
  newer.edge_removals = {makeEdgeRemoval(1, 2, "about", {5, 5})};
  newer.chunk_removals = {ChunkRemoval{keyOf("alpha", 1, 1), {5, 5}}};

  // The ids lie on either side of the sender's, A before B and C after it, so a rule that compared
  // device names would treat the two receivers differently.
  for (const char* local_id : {"A", "C"}) {
    SCOPED_TRACE(local_id);
    Device d(local_id);
    // Two new records, one new chunk, and two edges applied, the addition and the removal. The
    // removal of a passage that is not stored removes nothing, so the last counter stays 0.
    EXPECT_EQ(counters(d.engine.applyDelta(older)), (std::vector<int32_t>{2, 0, 0, 1, 2, 0}));
    const std::string once = stateOf(d);
    const uint64_t mark = d.engine.getCurrentClock();
    // Only records have a counter for losing. The edges, chunks and removals that bring no newer
    // version leave their counters at 0.
    EXPECT_EQ(counters(d.engine.applyDelta(older)), (std::vector<int32_t>{0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(stateOf(d), once);
    EXPECT_EQ(d.engine.getCurrentClock(), mark);

    EXPECT_EQ(counters(d.engine.applyDelta(newer)), (std::vector<int32_t>{1, 0, 1, 0, 1, 1}));
    const std::string after_newer = stateOf(d);
    // Here the kept removal versions matter: the edge and the chunk are no longer stored, and only
    // the remembered (5, 5) stops the older (1, 5) and (3, 5) from adding them again.
    EXPECT_EQ(counters(d.engine.applyDelta(older)), (std::vector<int32_t>{0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(stateOf(d), after_newer) << "the older delta brings nothing back";
    EXPECT_EQ(d.relations.edgeCount(), 0u);
    EXPECT_EQ(d.chunks.size(), 0u);
  }
}

// Three devices' deltas that conflict at equal clocks, applied in every
// order: every receiver ends with the same records, edges, chunks and kept
// versions, the ones the rule names.
TEST(SyncEngineMergeTest, DeltasInAnyOrderLeaveEveryReceiverTheSame) {
  // Record 7 comes as (3, 2), (3, 3) and (2, 9), so C's copy must win. Record 8 comes twice as (5,
  // 2), once removed, and record 9 twice as (6, 2) with different data, so these two are decided
  // below the version.
  std::vector<SyncDelta> deltas(3);
  SyncDelta& b = deltas[0];
  b.source_device_id = "B";
  b.records = {makeRecord(7, 3, R"({"by":"b"})"), makeRecord(8, 5, R"({"v":1})"),
               makeRecord(9, 6, R"({"v":"a"})")};
  b.record_origins = {2, 2, 2};
  b.edges = {makeEdge(1, 2, "e")};
  b.edge_versions = {{4, 2}};
  // This removal at (1, 0) meets D's addition of the same edge at (1, 1). The clocks are equal and
  // the addition has the greater origin, so the edge is there in the end.
  b.edge_removals = {makeEdgeRemoval(3, 4, "f", {1, 0})};
  b.chunks = {makeChunk(1, "y", 1, 1)};
  b.chunk_versions = {{1, 2}};
  SyncDelta& c = deltas[1];
  c.source_device_id = "C";
  c.records = {makeRecord(7, 3, R"({"by":"c"})"), makeRecord(9, 6, R"({"v":"b"})")};
  c.record_origins = {3, 2};
  // B adds this edge with the very same version, (4, 2), and in such a tie the removal wins.
  c.edge_removals = {makeEdgeRemoval(1, 2, "e", {4, 2})};
  c.chunks = {makeChunk(2, "x", 1, 1)};
  c.chunk_versions = {{2, 3}};
  SyncDelta& d = deltas[2];
  d.source_device_id = "D";
  d.records = {makeRecord(7, 2, R"({"by":"d"})"), makeRecord(8, 5, R"({"v":1})", true)};
  d.record_origins = {9, 2};
  d.edges = {makeEdge(3, 4, "f")};
  d.edge_versions = {{1, 1}};
  // The passage x is added by C and removed here, both at (2, 3), so it is gone. The passage y was
  // added at (1, 2) and this removal at (1, 1) loses on its origin, so it stays.
  d.chunk_removals = {ChunkRemoval{keyOf("x", 1, 1), {2, 3}},
                      ChunkRemoval{keyOf("y", 1, 1), {1, 1}}};

  // The order starts sorted because next_permutation stops once it wraps round to the sorted one;
  // from here the loop visits all six.
  std::vector<int> order = {0, 1, 2};
  std::string first_state;
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    Device r("R");
    // How often a copy is stored depends on the order: record 7 is stored three times when D, B
    // and C follow each other, but once when C comes first.
    for (const int i : order) r.engine.applyDelta(deltas[static_cast<std::size_t>(i)]);
    // Some orders store fewer copies, so the sequences differ.
    const std::string state = stateOf(r, /*with_sequence=*/false);
    // The first order is checked against the outcomes the rule names, and the others are then
    // compared with it as text, so those checks need to run only once.
    if (first_state.empty()) {
      first_state = state;
      EXPECT_STREQ(recordOf(r.objects, 7).data, R"({"by":"c"})") << "greater origin at clock 3";
      EXPECT_EQ(recordOf(r.objects, 8).is_deleted, 1) << "one version: the removal";
      EXPECT_STREQ(recordOf(r.objects, 9).data, R"({"v":"b"})") << "one version: greater data";
      EXPECT_TRUE(r.relations.getTargets("e", 1).empty()) << "one version: the removal";
      EXPECT_EQ(r.relations.getTargets("f", 3), std::vector<uint64_t>{4}) << "origin 1 over 0";
      EXPECT_EQ(chunkContents(r.chunks),
                (std::multiset<std::tuple<uint32_t, uint32_t, std::string>>{{1, 1, "y"}}));
    }
    EXPECT_EQ(state, first_state);
  } while (std::next_permutation(order.begin(), order.end()));
}

// A delta of the library that kept no versions: its elements read with the
// origin derived from the sender's id and clock 0 for edges and chunks, and
// are relayed so, so that every device settles between two such senders
// alike; anything changed here since outranks them.
TEST(SyncEngineMergeTest, AnOldLibrarysDeltaAppliesWithTheLegacyVersion) {
  // The text carries no origins, and no clocks on edges and chunks. The sender's name stands
  // behind the lists, although the origin of each element before it depends on that name.
  const auto oldText = [](const std::string& sender, const std::string& value) {
    return R"({"chunks":[{"doc_id":1,"id":3,"insert_timestamp":5,"page_number":1,)"
           R"("text":"old passage"}],"edges":[{"created_at":0,"from_id":1,"relation_name":"about",)"
           R"("to_id":2}],"from_clock":0,"records":[{"created_at":1,"data":"{\"v\":\")" +
           value +
           R"(\"}","id":1,"is_deleted":false,"sync_vector_clock":4,"type_name":"note",)"
           R"("updated_at":2}],"source_device_id":")" +
           sender + R"(","to_clock":4})";
  };
  Device d("A");
  EXPECT_EQ(counters(d.engine.applyText(oldText("phone", "p"))),
            (std::vector<int32_t>{1, 0, 0, 1, 1, 0}));
  const SyncDelta relayed = d.engine.exportDelta(0);
  const uint64_t phone = legacyOrigin("phone");
  ASSERT_EQ(relayed.records.size(), 1u);
  // The record keeps the clock 4 it was sent with. The edge and the chunk have none in the text
  // and get 0, so between two old senders only the derived origin tells their copies apart.
  EXPECT_EQ(relayed.recordVersion(0), (SyncVersion{4, phone}));
  ASSERT_EQ(relayed.edges.size(), 1u);
  EXPECT_EQ(relayed.edgeVersion(0), (SyncVersion{0, phone}));
  ASSERT_EQ(relayed.chunks.size(), 1u);
  EXPECT_EQ(relayed.chunkVersion(0), (SyncVersion{0, phone}));

  // Two old senders at one clock, in either order.
  Device other("Z");
  // This device hears the tablet first and then the phone, while the first device hears them the
  // other way round.
  other.engine.applyText(oldText("tablet", "t"));
  other.engine.applyText(oldText("phone", "p"));
  d.engine.applyText(oldText("tablet", "t"));
  // Which sender wins depends on the numbers derived from their names, so the test computes them
  // and does not assume an outcome.
  const bool tablet_wins = phone < legacyOrigin("tablet");
  EXPECT_STREQ(recordOf(d.objects, 1).data, tablet_wins ? R"({"v":"t"})" : R"({"v":"p"})");
  EXPECT_TRUE(sameBytes(recordOf(other.objects, 1), recordOf(d.objects, 1)));

  // The removals below are local changes with a clock above 0, so they beat the legacy version
  // whichever of the two origins was kept.
  const uint64_t mark = d.engine.getCurrentClock();
  d.removeEdge("about", 1, 2);
  d.removeChunk(d.chunks.getAllIds().at(0));
  // The mark leaves out the record, so both record counters are 0: only the edge removal and the
  // chunk removal travel.
  EXPECT_EQ(counters(other.engine.applyDelta(d.engine.exportDelta(mark))),
            (std::vector<int32_t>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(other.relations.edgeCount(), 0u);
  EXPECT_EQ(other.chunks.size(), 0u);
}

// A database gives each device a range of automatic ids of its own; a peer's
// record inside it is stepped over, one outside it moves nothing, and at the
// range's end automatic puts refuse rather than overwrite.
TEST(SyncEngineMergeTest, MergedIdsKeepAutomaticIdsInTheDeviceRange) {
  Device d("A");
  const uint64_t first = SyncState::firstObjectId(d.origin());
  const uint64_t last = SyncState::lastObjectId(d.origin());
  // The greatest id, used below as an id outside the range, is outside it only because the range
  // ends below 2^63.
  ASSERT_LT(last, uint64_t{1} << 63);
  SyncDelta delta;
  delta.source_device_id = "B";
  // The first record lies outside the device's range and the second four ids into it. Following
  // the greatest id instead would leave no number for the next automatic put.
  delta.records = {makeRecord(kMax64, 1), makeRecord(first + 4, 1)};
  delta.record_origins = {1, 1};
  EXPECT_EQ(d.engine.applyDelta(delta).records_applied, 2);
  EXPECT_EQ(d.objects.put("note", json::parse(R"({"a":1})")), first + 5);

  // The last id of the range is now taken by a peer's record, so there is no id left to step to.
  // The put below has to throw: going on past the end would enter ids that belong to other
  // devices.
  delta.records = {makeRecord(last, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).records_applied, 1);
  EXPECT_THROW(d.objects.put("note", json::parse(R"({"a":2})")), std::overflow_error);
  json value;
  for (const uint64_t id : {kMax64, first + 4, last}) EXPECT_TRUE(d.objects.get(id, value)) << id;
}

// --- merging edges and chunks -----------------------------------------------------------

TEST(SyncEngineMergeTest, AnEdgeIsStoredOnceAndCountedWhenItsVersionWins) {
  Device d("A");
  RelationEdge unterminated = makeEdge(3, 4, "");
  // The name fills its field with no terminator, as damaged input could. It has to be read within
  // the field's bounds and is stored as 63 characters, the length looked up below.
  std::memset(unterminated.relation_name, 'n', sizeof unterminated.relation_name);
  unterminated.created_at = kMax64;
  SyncDelta delta;
  // Four edges go in and three count: the repeat of 1 to 2 meets its own version (1, 5), which is
  // not newer.
  delta.edges = {makeEdge(1, 2, "sourceDocument"), makeEdge(1, 3, "sourceDocument"),
                 makeEdge(1, 2, "sourceDocument"), unterminated};
  delta.edge_versions = {{1, 5}, {1, 5}, {1, 5}, {1, 5}};
  EXPECT_EQ(d.engine.applyDelta(delta).edges_applied, 3) << "the repeat brings no newer version";
  EXPECT_EQ(d.relations.edgeCount(), 3u);
  EXPECT_EQ(d.engine.applyDelta(delta).edges_applied, 0);
  EXPECT_EQ(d.relations.edgeCount(), 3u);
  EXPECT_EQ(d.relations.getTargets("sourceDocument", 1), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(d.relations.getTargets(std::string(63, 'n'), 3), std::vector<uint64_t>{4});

  // A newer version of an edge that is there counts, and is stored once still.
  delta.edges = {makeEdge(1, 2, "sourceDocument")};
  // The version (2, 5) beats the kept (1, 5). The counter follows versions won, not edges added,
  // so it rises by one while the index still holds three edges.
  delta.edge_versions = {{2, 5}};
  EXPECT_EQ(d.engine.applyDelta(delta).edges_applied, 1);
  EXPECT_EQ(d.relations.edgeCount(), 3u);
}

// Edges and chunks obey the one rule, a removal being a copy like any other:
// each step is a delta with one addition or removal of the same edge or
// chunk content, merged on top of the steps before it.
TEST(SyncEngineMergeTest, EdgesAndChunksFollowTheVersionRuleAddedOrRemoved) {
  // A step may win without leaving the element there, as a removal does, or lose while it stays,
  // so the two results are listed apart.
  struct Step {
    const char* name;
    bool removal;
    SyncVersion version;
    bool wins;
    bool present;  // after the step
  };
  // The kept version moves from removal (5, 10) to addition (5, 20), removal (5, 20), addition (6,
  // 1) and at last removal (greatest clock, 0). The rows between these lose: (5, 99), for one, has
  // a great origin but a clock below 6.
  const std::vector<Step> steps = {
      {"a removal of what was never here is kept", true, {5, 10}, true, false},
      {"an older addition", false, {4, 10}, false, false},
      {"an addition at the removal's version loses to it", false, {5, 10}, false, false},
      {"equal clocks, greater origin", false, {5, 20}, true, true},
      {"the same again", false, {5, 20}, false, true},
      {"a removal at the same version wins", true, {5, 20}, true, false},
      {"a higher clock wins whatever the origin", false, {6, 1}, true, true},
      {"an older removal", true, {5, 99}, false, true},
      {"clocks compare unsigned", true, {kMax64, 0}, true, false},
  };
  const uint64_t key = keyOf("passage", 1, 1);
  // The same steps run twice, once against an edge and once against a chunk, each time on a new
  // device, so one table fixes one rule for both kinds.
  for (const bool edges : {true, false}) {
    SCOPED_TRACE(edges ? "edge" : "chunk");
    Device d("A");
    bool was_present = false;
    // Remembers the last step that won. The first step wins, so this is set before it is read
    // below.
    std::optional<Step> kept;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      SyncDelta delta;
      delta.source_device_id = "B";
      if (edges && step.removal) {
        delta.edge_removals = {makeEdgeRemoval(1, 2, "about", step.version)};
      } else if (edges) {
        delta.edges = {makeEdge(1, 2, "about")};
        delta.edge_versions = {step.version};
      } else if (step.removal) {
        delta.chunk_removals = {ChunkRemoval{key, step.version}};
      } else {
        delta.chunks = {makeChunk(9, "passage", 1, 1)};
        delta.chunk_versions = {step.version};
      }
      const MergeResult r = d.engine.applyDelta(delta);
      if (edges) {
        // The edge counter follows winning: the first step counts 1 although there was no edge to
        // remove.
        EXPECT_EQ(r.edges_applied, step.wins ? 1 : 0);
        EXPECT_EQ(d.relations.getTargets("about", 1),
                  step.present ? std::vector<uint64_t>{2} : std::vector<uint64_t>{});
      } else {
        // The chunk counters follow what happens in the store instead. A removal of absent content
        // wins and is kept, but counts 0 chunks removed, and so the test tracks whether the chunk
        // was there before the step.
        EXPECT_EQ(r.chunks_added, step.present && !was_present ? 1 : 0);
        EXPECT_EQ(r.chunks_removed, !step.present && was_present ? 1 : 0);
        EXPECT_EQ(d.chunks.size(), step.present ? 1u : 0u);
      }
      was_present = step.present;
      if (step.wins) kept = step;

      // What the device relays: the last winner, as an addition or a removal.
      const SyncDelta relayed = d.engine.exportDelta(0);
      const std::size_t additions = edges ? relayed.edges.size() : relayed.chunks.size();
      const std::size_t removals =
          edges ? relayed.edge_removals.size() : relayed.chunk_removals.size();
      // An element is relayed in one form only, as an addition or as a removal. This must stop the
      // test on failure, as the lines below index the first entry of the list they expect to be
      // filled.
      ASSERT_EQ(additions + removals, 1u);
      ASSERT_EQ(removals, kept->removal ? 1u : 0u);
      const SyncVersion v =
          edges ? (kept->removal ? relayed.edge_removals[0].version : relayed.edgeVersion(0))
                : (kept->removal ? relayed.chunk_removals[0].version : relayed.chunkVersion(0));
      EXPECT_EQ(v, kept->version);
    }
  }
}

TEST(SyncEngineMergeTest, AChunkRemovalTakesEveryLocalCopyOfItsContent) {
  Device d("A");
  // Two equal passages are stored under two ids. Locally they are separate chunks, but to other
  // devices they are one content with one key.
  const uint64_t one = d.addChunk("twice", 1, 1);
  const uint64_t two = d.addChunk("twice", 1, 1);
  d.addChunk("other", 1, 1);
  EXPECT_EQ(d.engine.exportDelta(0).chunks.size(), 2u) << "one content, one chunk to others";

  // Removing one of two local copies leaves the content here: no removal.
  const uint64_t mark = d.engine.getCurrentClock();
  // The other copy still holds the content, so a removal sent now would delete on other devices a
  // passage this one still has. It is due only when the last copy goes.
  d.removeChunk(one);
  EXPECT_TRUE(d.engine.exportDelta(mark).chunk_removals.empty());
  d.removeChunk(two);
  ASSERT_EQ(d.engine.exportDelta(mark).chunk_removals.size(), 1u);
  EXPECT_EQ(d.engine.exportDelta(mark).chunk_removals[0].key, keyOf("twice", 1, 1));

  Device peer("B");
  peer.addChunk("twice", 1, 1);
  peer.addChunk("twice", 1, 1);
  peer.addChunk("other", 1, 1);
  SyncDelta removal;
  // The clock 100 lies well above what the peer's three local additions reached, so the removal
  // wins.
  removal.chunk_removals = {ChunkRemoval{keyOf("twice", 1, 1), {100, 1}}};
  // One key in the delta takes two chunks from the store, and the counter tells chunks, not keys.
  EXPECT_EQ(peer.engine.applyDelta(removal).chunks_removed, 2);
  EXPECT_EQ(chunkContents(peer.chunks),
            (std::multiset<std::tuple<uint32_t, uint32_t, std::string>>{{1, 1, "other"}}));
}

class SyncEngineChunkTest : public ::testing::Test {
 protected:
  // Each test gets a fresh device, so the chunk store starts empty and its first chunk gets id 1.
  Device d{"A"};
};

TEST_F(SyncEngineChunkTest, SameDeltaTwiceAddsNothingTheSecondTime) {
  SyncDelta delta;
  ChunkNode after_nul = makeChunk(12, "alpha", 1, 1);
  after_nul.text[10] = 'z';  // bytes after the terminator are not part of the text
  // Four chunks but two contents: the first passage comes under id 10 twice and under 12, where
  // only bytes behind the terminator differ.
  delta.chunks = {makeChunk(10, "alpha", 1, 1), makeChunk(11, "beta", 1, 2), after_nul,
                  makeChunk(10, "alpha", 1, 1)};
  delta.chunks[1].embedding[0] = 0.5f;

  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 0);
  // The delta also goes through text and back, because the key must come out the same after a
  // round trip or each import of a file would add the passages again.
  EXPECT_EQ(d.engine.applyDelta(SyncDelta::deserialize(delta.serialize())).chunks_added, 0);
  ASSERT_EQ(d.chunks.size(), 2u);
  ChunkNode first{};
  ChunkNode second{};
  // The stored ids are 1 and 2 in order of arrival; the incoming 10 and 11 are not kept.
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
  // The cases build on one device, so the store grows from one chunk to 2, 2, 3, 4, 5 and 6. The
  // prefix and the empty text make sure the whole text is compared, not a common beginning.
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

TEST_F(SyncEngineChunkTest, SinkAndRemoverReplaceThePlainPutAndRemove) {
  std::vector<std::string> sunk;
  // The sink takes the place of the store's put. It returns an id of its own choosing, 1001 and
  // then 1002, for chunks the chunk store never sees.
  d.engine.setChunkSink([&](const ChunkNode& chunk) {
    sunk.emplace_back(chunk.text);
    return uint64_t{1000} + sunk.size();  // stored elsewhere
  });
  SyncDelta delta;
  // The repeated passage must not reach the sink: duplicates are sorted out before it is called,
  // so a sink need not look for them itself.
  delta.chunks = {makeChunk(1, "one", 1, 1), makeChunk(2, "two", 1, 1), makeChunk(1, "one", 1, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(sunk, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(d.chunks.size(), 0u);
  // The chunk store is still empty, so the engine cannot have found these chunks there. It is the
  // version kept for each content that stops them from going to the sink again.
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 0) << "the sink's chunks count as stored";
  EXPECT_EQ(sunk.size(), 2u);

  // A sink that stores into the chunk store, as the application's does.
  d.engine.setChunkSink([&](const ChunkNode& chunk) {
    sunk.emplace_back(chunk.text);
    return d.chunks.put(chunk);
  });
  delta.chunks = {makeChunk(1, "three", 1, 1), makeChunk(2, "four", 1, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 2);
  EXPECT_EQ(sunk.size(), 4u);
  EXPECT_EQ(d.chunks.size(), 2u);

  std::vector<uint64_t> removed;
  // The remover is handed the chunk's id and this one only writes it down, which leaves the chunk
  // in the store.
  d.engine.setChunkRemover([&](uint64_t id) { removed.push_back(id); });
  const std::vector<uint64_t> ids = d.chunks.getAllIds();
  SyncDelta removal;
  removal.chunk_removals = {ChunkRemoval{keyOf("three", 1, 1), {1, 1}}};
  // The chunk counts as removed once it was handed to the remover; what the remover did with it is
  // not looked at.
  EXPECT_EQ(d.engine.applyDelta(removal).chunks_removed, 1);
  ASSERT_EQ(removed.size(), 1u);
  ChunkNode three{};
  ASSERT_TRUE(d.chunks.get(removed[0], three));
  EXPECT_STREQ(three.text, "three") << "the remover was handed it and left it";

  // Empty functions restore the plain put and remove.
  d.engine.setChunkSink({});
  d.engine.setChunkRemover({});
  delta.chunks = {makeChunk(1, "five", 1, 1)};
  EXPECT_EQ(d.engine.applyDelta(delta).chunks_added, 1);
  removal.chunk_removals = {ChunkRemoval{keyOf("four", 1, 1), {1, 1}}};
  // With the remover cleared, the plain remove takes the passage out of the store, and the
  // recorded lists below keep their sizes, so neither old function was called.
  EXPECT_EQ(d.engine.applyDelta(removal).chunks_removed, 1);
  EXPECT_EQ(sunk.size(), 4u);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(chunkContents(d.chunks), (std::multiset<std::tuple<uint32_t, uint32_t, std::string>>{
                                         {1, 1, "five"}, {1, 1, "three"}}));
}

// --- the streamed merge -----------------------------------------------------------------

// A device with something of its own, stored before the engine first looks:
// records the delta's tie or lose to, edges and chunks it also carries or
// removes.
void seedLocal(Device& d) {
  // Version (5, 0) meets the delta's (5, 3) and loses on the origin, while record 2 at (9, 0)
  // stays ahead of the delta's (7, 3) on the clock.
  d.objects.putRecord(makeRecord(1, 5, R"({"v":"local"})"));
  d.objects.putRecord(makeRecord(2, 9, R"({"v":"local newer"})"));
  d.relations.addRelation("about", 1, 2);
  d.relations.addRelation("cites", 3, 1);
  d.chunks.put(makeChunk(0, "shared passage", 1, 1));
  d.chunks.put(makeChunk(0, "gone", 1, 9));
}

// Merged element by element as the text is read, a delta leaves the stores
// as the merge of the whole deserialized delta does, whatever the text: the
// same counters, records, edges, chunks, kept versions and sequence, and the
// same line logged, including for the texts the reader takes leniently.
TEST(SyncEngineStreamTest, AStreamedMergeEqualsTheMergeOfTheWholeDelta) {
  SyncDelta exported;
  exported.source_device_id = "B";
  exported.from_clock = 0;
  exported.to_clock = 12;
  exported.records = {makeRecord(1, 5, R"({"v":"tie"})"), makeRecord(2, 7, R"({"v":"older"})"),
                      makeRecord(3, 11, R"({"v":"new"})", true),
                      makeRecord(40, 12, R"({"v":"far id"})")};
  exported.record_origins = {3, 3, 3, 3};
  // The last edge is sent at (0, 0), the version the local one already has, and the delta also
  // removes it at (1, 3). An export would not name one edge both ways, so this also checks the
  // order within a merge.
  exported.edges = {makeEdge(1, 2, "about"), makeEdge(2, 3, "about"), makeEdge(3, 1, "cites")};
  exported.edge_versions = {{1, 3}, {2, 3}, {0, 0}};
  exported.edge_removals = {makeEdgeRemoval(3, 1, "cites", {1, 3}),
                            makeEdgeRemoval(5, 6, "never", {1, 3})};
  // The new passage comes twice under different ids and must be added once, while the same
  // document's other page is content of its own.
  exported.chunks = {makeChunk(5, "shared passage", 1, 1), makeChunk(6, "new passage", 2, 1),
                     makeChunk(7, "new passage", 2, 1), makeChunk(8, "other page", 2, 2)};
  exported.chunk_versions = {{1, 3}, {2, 3}, {2, 3}, {3, 3}};
  exported.chunk_removals = {ChunkRemoval{keyOf("gone", 1, 9), {1, 3}}};
  const std::string text = exported.serialize();
  // As many open brackets as the parser allows levels. The object and the list around them in the
  // text below add two more, which takes it over the limit.
  const std::string deep(static_cast<std::size_t>(json::kMaxDepth), '[');
  // The key as decimal digits, so that texts written by hand can name the seeded chunk for
  // removal.
  const std::string gone = std::to_string(keyOf("gone", 1, 9));
  // Each text goes through both readers, whose behaviour on odd input has to agree. A list given
  // twice is the hard case for streaming: elements of the first list may not be merged before it
  // is known that no second one follows.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"an export", text},
      {"the same from another sender: the versions travel, not the name",
       [&] {
         SyncDelta renamed = exported;
         renamed.source_device_id = "0";
         return renamed.serialize();
       }()},
      {"an old library's text, without origins, clocks or removals",
       R"({"chunks":[{"doc_id":1,"page_number":1,"text":"shared passage"},{"doc_id":2,)"
       R"("page_number":1,"text":"n"}],"edges":[{"from_id":1,"to_id":2,"relation_name":"about"}],)"
       R"("records":[{"id":1,"sync_vector_clock":5,"data":"{}"},{"id":2,"sync_vector_clock":9}],)"
       R"("source_device_id":"B"})"},
      {"lists in another order than an export's",
       R"({"records":[{"id":5,"sync_vector_clock":1}],"edges":[{"from_id":1,"to_id":9,)"
       R"("relation_name":"x","clock":2}],"chunk_removals":[{"key":)" +
           gone + R"(,"clock":1}],"chunks":[{"text":"t","clock":1}]})"},
      {"whitespace around everything",
       R"(  { "records" : [ {"id":1,"sync_vector_clock":6} , {"id":9} ] , "source_device_id" : "C" } )"},
      {"a list given twice: the last one counts",
       R"({"records":[{"id":7,"sync_vector_clock":1}],"records":[{"id":8,"sync_vector_clock":1}]})"},
      {"a removal list given twice: the last one counts",
       R"({"edge_removals":[{"from_id":1,"to_id":2,"relation_name":"about","clock":1}],)"
       R"("edge_removals":[{"from_id":3,"to_id":1,"relation_name":"cites","clock":1}]})"},
      {"a list given twice, the last not an array",
       R"({"edges":[{"from_id":1,"to_id":9,"relation_name":"x"}],"edges":5})"},
      {"the sender given twice: its last name gives the legacy origins",
       R"({"source_device_id":"Z","records":[{"id":1,"sync_vector_clock":5}],"source_device_id":"0"})"},
      {"elements that are no objects",
       R"({"records":[1,"x",null,{"id":3}],"chunks":[[],{"text":"t"}],)"
       R"("edge_removals":["x",{}],"chunk_removals":[1,null,{"key":)" +
           gone + "}]}"},
      {"members of the wrong kind",
       R"({"records":[{"id":"4","data":5,"is_deleted":1,"sync_vector_clock":-3,"origin":"o"}],)"
       R"("edges":[{"from_id":1,"to_id":2,"relation_name":"about","clock":"9"}],"to_clock":"x"})"},
      {"unknown members and nested values",
       R"({"extra":{"records":[{"id":50}]},"chunks":[{"text":"n","doc_id":3,"more":[1,[2]]}]})"},
      {"cut short", text.substr(0, text.size() / 2)},
      {"cut inside a string", R"({"records":[{"id":61,"data":"{\"v)"},
      {"trailing bytes after the root", text + "garbage{"},
      {"a number too large",
       R"({"records":[{"id":1}],"chunks":[{"doc_id":99999999999999999999}]})"},
      {"a number too large in a removal",
       R"({"records":[{"id":1}],"chunk_removals":[{"key":1e999}]})"},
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
    // Both devices get the same seed and make no local change, so no kept version carries a
    // device's own origin and their states can be compared line by line.
    seedLocal(whole);
    seedLocal(streamed);
    // What each merge logs is captured separately, so a text that cannot be read must give the
    // same output from both, and a readable one the same silence.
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

// Both merges take the lists in one order, that of an export's text: chunk
// removals, chunks, edge removals, edges, records, also for a text that
// holds them otherwise. A chunk that cannot be stored, or removed, stops
// both at the same point, with what came before it merged.
TEST(SyncEngineStreamTest, AFailingChunkStopsBothMergesAtTheSamePoint) {
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(1, 3)};
  delta.edges = {makeEdge(1, 2, "about")};
  // The first chunk can be stored and the second makes the sink throw, so the point where the
  // merge stops shows in what the store holds.
  delta.chunks = {makeChunk(1, "fine", 1, 1), makeChunk(2, "refused", 1, 1)};
  delta.chunk_removals = {ChunkRemoval{keyOf("old", 1, 1), {1, 1}}};
  const std::string text = delta.serialize();
  // The same elements with the lists turned round, records first and chunk removals last. Merged
  // as they come, the record and the edge would be stored before the sink throws.
  const std::string reordered =
      R"({"records":[{"id":1,"sync_vector_clock":3}],"edges":[{"from_id":1,"to_id":2,)"
      R"("relation_name":"about"}],"chunks":[{"doc_id":1,"page_number":1,"text":"fine"},)"
      R"({"doc_id":1,"page_number":1,"text":"refused"}],"chunk_removals":[{"key":)" +
      std::to_string(keyOf("old", 1, 1)) + R"(,"clock":1}],"source_device_id":"B"})";
  struct Case {
    const char* name;
    std::string text;
    bool remover_fails;
    std::multiset<std::tuple<uint32_t, uint32_t, std::string>> chunks_after;
  };
  // With a failing sink the old chunk is removed first, then the fine one is stored and the next
  // one throws. With a failing remover the very first step throws, so the old chunk stays and
  // nothing else is added.
  const std::vector<Case> cases = {
      {"the sink throws", text, false, {{1, 1, "fine"}}},
      {"the remover throws", text, true, {{1, 1, "old"}}},
      {"the sink throws, the text's lists in another order", reordered, false, {{1, 1, "fine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device whole("A");
    Device streamed("A");
    for (Device* d : {&whole, &streamed}) {
      d->chunks.put(makeChunk(0, "old", 1, 1));  // before the first call: version (0, 0)
      // The lambda copies the pointer, not the loop variable, so each device's sink goes on
      // storing into its own chunk store after the loop has moved on.
      d->engine.setChunkSink([d](const ChunkNode& chunk) -> uint64_t {
        if (std::string(chunk.text) == "refused") throw std::runtime_error("no room");
        return d->chunks.put(chunk);
      });
      // The flag is copied into the lambda under its own name, which keeps the remover independent
      // of the case being run.
      d->engine.setChunkRemover([d, fails = c.remover_fails](uint64_t id) {
        if (fails) throw std::runtime_error("busy");
        d->chunks.remove(id);
      });
    }
    EXPECT_THROW(whole.engine.applyDelta(SyncDelta::deserialize(c.text)), std::runtime_error);
    EXPECT_THROW(streamed.engine.applyText(c.text), std::runtime_error);
    // The states must agree after the exception too, kept versions and sequence included, so a
    // chunk that failed is left with the same bookkeeping by both merges.
    EXPECT_EQ(stateOf(streamed), stateOf(whole));
    EXPECT_EQ(chunkContents(streamed.chunks), c.chunks_after);
    EXPECT_EQ(streamed.relations.edgeCount(), 0u);
    ObjectRecord record{};
    EXPECT_FALSE(streamed.objects.getRecord(1, record)) << "records come last";
  }
}

// --- missing stores -------------------------------------------------------------------------

TEST(SyncEngineMergeTest, NullStoresSkipTheirPart) {
  SyncDelta delta;
  delta.source_device_id = "B";
  delta.records = {makeRecord(1, 6)};
  delta.edges = {makeEdge(1, 2, "r")};
  delta.chunks = {makeChunk(1, "c", 1, 1)};
  delta.edge_removals = {makeEdgeRemoval(8, 9, "local", {1, 1})};
  delta.chunk_removals = {ChunkRemoval{keyOf("local", 1, 1), {1, 1}}};
  struct Case {
    const char* name;
    bool objects, relations, chunks;
    std::vector<int32_t> counts;
    uint64_t sequence;  // after the merge: what the stores held, then what was stored
  };
  // The sequence starts at 1 for the single element the store holds. One record applied makes 2;
  // an edge or chunk added and the local one removed make 3. With no stores it stays 0.
  const std::vector<Case> cases = {
      {"none", false, false, false, {0, 0, 0, 0, 0, 0}, 0},
      {"objects only", true, false, false, {1, 0, 0, 0, 0, 0}, 2},
      {"relations only", false, true, false, {0, 0, 0, 0, 2, 0}, 3},
      {"chunks only", false, false, true, {0, 0, 0, 1, 0, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore objects;
    RelationIndex relations;
    ChunkStore chunks;
    // The stores are filled in every case, also where the engine is not given them, so the checks
    // at the end can show that a store it does not know is left alone.
    objects.putRecord(makeRecord(9, 1));
    relations.addRelation("local", 8, 9);
    chunks.put(makeChunk(0, "local", 1, 1));
    SyncEngine engine("A", c.objects ? &objects : nullptr, c.relations ? &relations : nullptr,
                      c.chunks ? &chunks : nullptr);
    // Exporting first makes the engine number what the stores hold before the merge adds to it.
    const SyncDelta out = engine.exportDelta(0);
    EXPECT_EQ(engine.exportText(0), out.serialize());
    EXPECT_EQ(out.records.size(), c.objects ? 1u : 0u);
    EXPECT_EQ(out.edges.size(), c.relations ? 1u : 0u);
    EXPECT_EQ(out.chunks.size(), c.chunks ? 1u : 0u);

    EXPECT_EQ(counters(engine.applyDelta(delta)), c.counts);
    EXPECT_EQ(engine.getCurrentClock(), c.sequence);
    EXPECT_EQ(relations.getTargets("local", 8).empty(), c.relations) << "removed only when given";
    // The local chunk is looked for in the store itself: the removal takes it only where the
    // engine was given the chunk store.
    EXPECT_EQ(chunkContents(chunks).count({1, 1, "local"}), c.chunks ? 0u : 1u);
  }
}

// --- delta files ------------------------------------------------------------------------------

class SyncEngineFileTest : public testing::TempDirTest {
 protected:
  // A device with a little of everything to export, removals included.
  static void fill(Device& d) {
    // The tab in this text and the quotes in a passage below have to be escaped in the file and
    // come back unchanged.
    const uint64_t a = d.put(R"({"t":"x\ty"})");
    const uint64_t b = d.put(R"({"t":2})");
    d.engine.onRecordMutated(a);
    d.remove(b);
    d.addEdge("sourceDocument", a, 1);
    d.addEdge("cites", a, 2);
    d.removeEdge("cites", a, 2);
    d.addChunk("passage \"one\"", 1, 2);
    d.addChunk("passage two", 1, 3);
    // Added and removed at once, this passage leaves only a removal behind. In the end there are a
    // live record, a tombstone, one edge, one edge removal, two chunks and one chunk removal.
    d.removeChunk(d.addChunk("passage three", 1, 4));
  }
};

TEST_F(SyncEngineFileTest, FileRoundTripEqualsTheTextRoundTrip) {
  Device source("phone");
  fill(source);
  // Two receivers with the same id and no content of their own, one for the file and one for the
  // text, so a difference between them can only come from the way the delta was read.
  Device by_file("tablet");
  Device by_text("tablet");
  const std::string file = path("delta.json");

  CaptureStderr();
  ASSERT_TRUE(source.engine.exportToFile(file, 0));
  const std::string text = source.engine.exportDelta(0).serialize();
  MergeResult from_file;
  // A stale count put in beforehand: the import has to replace the caller's result and not add to
  // it.
  from_file.records_skipped = 99;
  ASSERT_TRUE(by_file.engine.importFromFile(file, from_file));
  const MergeResult from_text = by_text.engine.applyDelta(SyncDelta::deserialize(text));
  EXPECT_EQ(GetCapturedStderr(), "") << "export and merge log nothing";

  EXPECT_EQ(readFile(file), text);
  EXPECT_EQ(counters(from_file), counters(from_text));
  // The tombstone counts as an applied record but replaces nothing, as the receiver never had the
  // object. The edge and its removal make 2, and the removed passage was never here, so no chunk
  // is removed.
  EXPECT_EQ(counters(from_file), (std::vector<int32_t>{2, 0, 0, 2, 2, 0}));
  EXPECT_EQ(stateOf(by_file), stateOf(by_text));
  const SyncDelta relayed = by_file.engine.exportDelta(0);
  for (const ObjectRecord& r : relayed.records) {
    EXPECT_TRUE(sameBytes(r, recordOf(source.objects, r.id)));
  }
  EXPECT_EQ(chunkContents(by_file.chunks), chunkContents(source.chunks));
  EXPECT_EQ(by_file.relations.edgeCount(), 1u);

  // The receiver relays it all with the source's versions, the removals too.
  EXPECT_EQ(relayed.records.size(), 2u);
  EXPECT_EQ(relayed.edge_removals.size(), 1u);
  EXPECT_EQ(relayed.chunk_removals.size(), 1u);
  for (std::size_t i = 0; i < relayed.records.size(); ++i) {
    // Relayed elements keep the source as their origin. With the receiver's own, the same change
    // would come back under another version and could win over itself.
    EXPECT_EQ(relayed.recordVersion(i).origin, source.origin());
  }
  for (const EdgeRemoval& r : relayed.edge_removals) EXPECT_EQ(r.version.origin, source.origin());
  for (const ChunkRemoval& r : relayed.chunk_removals) {
    EXPECT_EQ(r.version.origin, source.origin());
  }

  // A second export replaces the file whole.
  ASSERT_TRUE(source.engine.exportToFile(file, 2));
  // Both records last changed at numbers 3 and 4, so an export since 2 still carries them.
  EXPECT_EQ(readFile(file), source.engine.exportDelta(2).serialize());
}

TEST_F(SyncEngineFileTest, ImportOfMissingEmptyAndBadFiles) {
  Device d("A");
  // Six different values, none of them 0, so an import that fails but still writes to a counter is
  // noticed.
  const MergeResult untouched{5, 6, 7, 8, 9, 10};
  struct Case {
    const char* name;
    std::string path;
    bool ok;
    std::vector<int32_t> counts;
    std::string log;
  };
  writeFile(path("empty.json"), "");
  // A lone minus sign is no number, so reading this file stops there and logs one line.
  writeFile(path("bad.json"), R"({"from_clock":-})");
  writeFile(path("other.json"), R"({"hello":[1,2,3]})");
  // The return value tells only whether the file could be read. A missing file or a directory
  // gives false and leaves the result alone, while an empty or malformed file gives true with zero
  // counts, malformed content showing up only in the log.
  const std::vector<Case> cases = {
      {"missing file", path("missing.json"), false, counters(untouched), ""},
      {"a directory", dir(), false, counters(untouched), ""},
      {"empty file", path("empty.json"), true, {0, 0, 0, 0, 0, 0}, ""},
      {"unreadable number", path("bad.json"), true, {0, 0, 0, 0, 0, 0}, kFailureLine},
      {"json of another shape", path("other.json"), true, {0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result starts from the marked values again in each case, so counts written by one case
    // cannot pass for those of the next.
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
  // The two targets fail at different steps. The first has no parent directory to write into; for
  // the second the temporary file can be written, but renaming it over a directory fails.
  for (const std::string& target : {path("no/such/dir/delta.json"), path("a_directory")}) {
    SCOPED_TRACE(target);
    CaptureStderr();
    EXPECT_FALSE(d.engine.exportToFile(target, 0));
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  // Only the directory made above may be listed. The second target is the one that matters here,
  // since a file had been written by the time the export failed.
  EXPECT_EQ(testing::listDir(dir()), std::vector<std::string>{"a_directory"})
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace tessark
