#include "sync/sync_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "objects/json.h"
#include "objects/relation_index.h"
#include "support/test_util.h"

namespace tessark {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

RelationEdge edge(const char* name, uint64_t from, uint64_t to) {
  RelationEdge e{};
  std::memcpy(e.relation_name, name, std::strlen(name));
  e.from_id = from;
  e.to_id = to;
  return e;
}

ChunkNode chunk(const char* text, uint32_t doc, uint32_t page) {
  ChunkNode c{};
  std::memcpy(c.text, text, std::strlen(text));
  c.doc_id = doc;
  c.page_number = page;
  return c;
}

// Stores and a state over them, the way a database holds them.
struct Stores {
  ObjectStore objects;
  RelationIndex relations;
  ChunkStore chunks;

  uint64_t putChunk(const char* text, uint32_t doc, uint32_t page) {
    return chunks.put(chunk(text, doc, page));
  }
};

// (seq, clock, origin, removed) of every edge and chunk change after since,
// in a fixed order, for comparing two states.
std::vector<std::vector<uint64_t>> summary(SyncState& state, uint64_t since) {
  SyncState::Changes changes = state.changesSince(since);
  std::vector<std::vector<uint64_t>> out;
  for (const auto& e : changes.edges) {
    out.push_back({0, e.edge.from_id, e.edge.to_id, e.meta.seq, e.meta.version.clock,
                   e.meta.version.origin, e.meta.removed});
  }
  for (const auto& c : changes.chunks) {
    out.push_back({1, c.key, c.meta.seq, c.meta.version.clock, c.meta.version.origin,
                   c.meta.removed, c.meta.copies});
  }
  for (const auto& [id, meta] : changes.objects) {
    out.push_back({2, id, meta.seq, meta.version.clock, meta.version.origin});
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SyncStateTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("sync.bin"); }
};

// A directory written before sync kept any state: what its stores hold is
// sent once with the next export, with the version every device gives it
// (clock 0, origin 0), and the objects keep the clocks they were stamped
// with as their sequence numbers, so marks taken from them still hold.
TEST_F(SyncStateTest, WhatTheStoresHeldBeforeIsSentOnceWithLegacyVersions) {
  Stores s;
  const uint64_t a = s.objects.put("note", tessark::json::parse(R"({"v":1})"));
  s.objects.put("note", tessark::json::parse(R"({"v":2})"));
  s.relations.addRelation("r", a, 9);
  s.putChunk("tide tables", 1, 1);
  s.putChunk("tide tables", 1, 1);  // a second copy of one content
  s.putChunk("ferry times", 1, 2);

  SyncState state(file(), &s.objects, &s.relations, &s.chunks);
  const uint64_t objects_clock = s.objects.clock();
  ASSERT_EQ(objects_clock, 2u);
  const SyncState::Changes changes = state.changesSince(objects_clock);
  ASSERT_EQ(changes.edges.size(), 1u);
  EXPECT_EQ(changes.edges[0].meta.version, (SyncVersion{0, 0}));
  ASSERT_EQ(changes.chunks.size(), 2u);  // contents, not copies
  for (const auto& c : changes.chunks) {
    EXPECT_EQ(c.meta.version, (SyncVersion{0, 0}));
    EXPECT_EQ(c.meta.copies, c.key == chunkKey(chunk("tide tables", 1, 1)) ? 2u : 1u);
  }
  EXPECT_EQ(state.sequence(), objects_clock + 3);
  const SyncState::ObjectMeta legacy = state.objectMeta(a, 1);
  EXPECT_EQ(legacy.seq, 1u);
  EXPECT_EQ(legacy.version, (SyncVersion{1, 0}));
  // New objects take ids of the device's own range.
  const uint64_t fresh = s.objects.put("note", tessark::json::parse("{}"));
  EXPECT_EQ(fresh, SyncState::firstObjectId(state.device()));
}

TEST_F(SyncStateTest, SavedStateReadsBackAsItWas) {
  Stores s;
  SyncState state(file(), &s.objects, &s.relations, &s.chunks);
  const uint64_t id = s.objects.put("note", tessark::json::parse("{}"));
  state.objectChanged(id, s.objects.clock());
  s.relations.addRelation("cites", id, 4);
  state.edgeAdded(edge("cites", id, 4));
  state.edgeRemoved(edge("cites", 7, 8));  // a tombstone of an edge never held here
  const uint64_t local = s.putChunk("harbour lights", 2, 1);
  state.chunkInserted(local, chunk("harbour lights", 2, 1));
  state.chunkMerged(chunkKey(chunk("gone", 3, 1)), SyncVersion{5, 77}, true, 0, 0);
  ASSERT_TRUE(state.save());

  SyncState again(file(), &s.objects, &s.relations, &s.chunks);
  EXPECT_EQ(again.device(), state.device());
  EXPECT_EQ(again.sequence(), state.sequence());
  EXPECT_EQ(summary(again, 0), summary(state, 0));

  SyncStateContents contents;
  std::string reason;
  ASSERT_TRUE(SyncState::readFile(file(), true, contents, reason)) << reason;
  EXPECT_EQ(contents.names, std::vector<std::string>{"cites"});
  EXPECT_EQ(contents.edges.size(), 2u);
  EXPECT_EQ(contents.chunks.size(), 2u);
}

// A damaged or foreign file is refused whole, with a reason, and the state
// is set up again from the stores; its path goes to the owner.
TEST_F(SyncStateTest, DamagedFilesAreRefusedAndTheStateRebuilt) {
  Stores s;
  {
    SyncState state(file(), &s.objects, &s.relations, &s.chunks);
    s.relations.addRelation("r", 1, 2);
    state.edgeAdded(edge("r", 1, 2));
    ASSERT_TRUE(state.save());
  }
  const std::string good = testing::readFile(file());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string payload_byte = good;
  payload_byte[64 + 3] ^= 0x40;  // inside the first count; the payload CRC fails
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 9)},
      {"a payload byte changed", payload_byte},
      {"not this file", std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(file(), c.bytes);
    SyncStateContents contents;
    std::string reason;
    CaptureStderr();
    EXPECT_FALSE(SyncState::readFile(file(), true, contents, reason));
    EXPECT_FALSE(reason.empty());

    std::vector<std::string> refused;
    SyncState state(file(), &s.objects, &s.relations, &s.chunks);
    state.onRefused([&](const std::string& p) { refused.push_back(p); });
    const SyncState::Changes changes = state.changesSince(0);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("sync state rebuilt from the stores"), std::string::npos) << log;
    EXPECT_EQ(refused, std::vector<std::string>{file()});
    ASSERT_EQ(changes.edges.size(), 1u);  // the index's edge, as before versions
    EXPECT_EQ(changes.edges[0].meta.version, (SyncVersion{0, 0}));
  }
}

// Changes made to the stores without a note (a repair, an older library)
// are found when the state is next set beside the stores, and travel.
TEST_F(SyncStateTest, ChangesMadeWithoutANoteTravelAfterTheNextLoad) {
  Stores s;
  s.relations.addRelation("r", 1, 2);
  const uint64_t gone = s.putChunk("old passage", 1, 1);
  uint64_t mark = 0;
  uint64_t device = 0;
  {
    SyncState state(file(), &s.objects, &s.relations, &s.chunks);
    mark = state.sequence();
    device = state.device();
    ASSERT_TRUE(state.save());
  }
  s.relations.removeRelation("r", 1, 2);
  s.chunks.remove(gone);
  s.putChunk("new passage", 1, 2);

  SyncState state(file(), &s.objects, &s.relations, &s.chunks);
  const SyncState::Changes changes = state.changesSince(mark);
  ASSERT_EQ(changes.edges.size(), 1u);
  EXPECT_TRUE(changes.edges[0].meta.removed);
  EXPECT_EQ(changes.edges[0].meta.version.origin, device);
  ASSERT_EQ(changes.chunks.size(), 2u);
  for (const auto& c : changes.chunks) {
    EXPECT_EQ(c.meta.removed, c.key == chunkKey(chunk("old passage", 1, 1)));
  }
}

// Copies of one content on one device are one chunk to sync: only the
// removal of the last one is a change.
TEST_F(SyncStateTest, OnlyTheLastCopyOfAContentMakesARemoval) {
  Stores s;
  SyncState state(file(), &s.objects, &s.relations, &s.chunks);
  state.ensureLoaded();  // before the store changes, as the database does
  const ChunkNode content = chunk("same words", 4, 1);
  const uint64_t first = s.putChunk("same words", 4, 1);
  state.chunkInserted(first, content);
  const uint64_t after_first = state.sequence();
  const uint64_t second = s.putChunk("same words", 4, 1);
  state.chunkInserted(second, content);
  EXPECT_EQ(state.sequence(), after_first) << "a second copy is nothing new";

  s.chunks.remove(first);
  state.chunkRemoved(first, content);
  EXPECT_EQ(state.sequence(), after_first);
  SyncState::ChunkMeta meta;
  ASSERT_TRUE(state.chunkMeta(chunkKey(content), meta));
  EXPECT_FALSE(meta.removed);
  EXPECT_EQ(meta.copies, 1u);

  s.chunks.remove(second);
  state.chunkRemoved(second, content);
  ASSERT_TRUE(state.chunkMeta(chunkKey(content), meta));
  EXPECT_TRUE(meta.removed);
  EXPECT_EQ(meta.seq, after_first + 1);
  EXPECT_EQ(meta.version.origin, state.device());
}

TEST(SyncStateIdsTest, EveryDeviceHasARangeOfItsOwnBelowTwoToTheSixtyThree) {
  const uint64_t devices[] = {1, 0x7fffffffULL, 0x80000000ULL, ~0ULL, 0x123456789abcdefULL};
  for (const uint64_t device : devices) {
    SCOPED_TRACE(device);
    const uint64_t first = SyncState::firstObjectId(device);
    const uint64_t last = SyncState::lastObjectId(device);
    EXPECT_LT(first, last);
    EXPECT_LT(last, uint64_t{1} << 63);
    EXPECT_EQ(last - first, 0xfffffffeULL);
    EXPECT_GT(first, 0xffffffffULL) << "above every id a single device handed out before";
  }
  EXPECT_NE(SyncState::firstObjectId(1), SyncState::firstObjectId(2));
}

}  // namespace
}  // namespace tessark
