/*
 * Checks the JSON text of a SyncDelta in both directions: the exact output of serialize, what
 * survives a round trip, the hash numbers that identify chunks and legacy senders, and what
 * deserialize makes of odd, old or broken text. Most tests run a table of cases in which a lambda
 * fills a default delta, and the outcome is compared with a literal text or, through
 * expectSameDelta, with a delta built by hand. That comparison works on raw bytes, so the builders
 * start from zeroed structs and set fields from there. Tests of the reader capture stderr around
 * the call, so what it logs is checked along with what it returns. No state passes from one test
 * to another.
 */
#include "sync/sync_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sync/sync_test_records.h"

namespace tessark {
namespace {

using testing::kFailureLine;
using testing::kMax64;
using testing::makeEdge;
using testing::makeEdgeRemoval;
using testing::sameBytes;
using testing::setText;

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Builds a record from zeroed fields, so that bytes after the strings cannot upset the byte
// comparison in expectSameDelta. Both timestamps are fixed; tests that need others overwrite them
// afterwards.
ObjectRecord makeRecord(uint64_t id, const std::string& type, const std::string& data,
                        uint64_t clock, bool deleted) {
  ObjectRecord record{};
  record.id = id;
  setText(record.type_name, type);
  setText(record.data, data);
  // The expected texts spell this number out, so changing it here means changing those literals
  // too.
  record.created_at = 1700000000000;
  record.updated_at = 1700000000000;
  record.sync_vector_clock = clock;
  record.is_deleted = deleted ? 1 : 0;
  return record;
}

// Leaves the embedding and the reserved bytes zero, which is also how a chunk looks after being
// read from text. The timestamp is signed because some cases pass negative values.
ChunkNode makeChunk(uint64_t id, const std::string& text, uint32_t doc, uint32_t page,
                    int64_t timestamp) {
  ChunkNode chunk{};
  chunk.id = id;
  setText(chunk.text, text);
  chunk.doc_id = doc;
  chunk.page_number = page;
  chunk.insert_timestamp = timestamp;
  return chunk;
}

// Compares every byte of every entry and every version, so a field left
// unset, a cut in the wrong place, bytes after a terminating zero or a
// version read from the wrong member all show. Versions are compared as a
// merge reads them (recordVersion and the others), so a delta built by hand
// without version lists states the legacy versions its elements stand for.
void expectSameDelta(const SyncDelta& actual, const SyncDelta& expected) {
  EXPECT_EQ(actual.source_device_id, expected.source_device_id);
  EXPECT_EQ(actual.from_clock, expected.from_clock);
  EXPECT_EQ(actual.to_clock, expected.to_clock);
  // Sizes are asserted, not just expected: on a mismatch the function returns before a loop can
  // index past the end of the shorter list. The caller carries on after such a return.
  ASSERT_EQ(actual.records.size(), expected.records.size());
  for (std::size_t i = 0; i < actual.records.size(); ++i) {
    EXPECT_TRUE(sameBytes(actual.records[i], expected.records[i])) << "record " << i;
    // Asking the delta, not the origin list, lets a missing origin equal a stated one. A record
    // without an origin in a delta from "" compares equal to one whose origin was filled in as
    // legacyOrigin("").
    EXPECT_EQ(actual.recordVersion(i), expected.recordVersion(i)) << "record " << i;
  }
  ASSERT_EQ(actual.edges.size(), expected.edges.size());
  for (std::size_t i = 0; i < actual.edges.size(); ++i) {
    EXPECT_TRUE(sameBytes(actual.edges[i], expected.edges[i])) << "edge " << i;
    // An edge keeps no clock of its own, so one without a listed version stands for clock 0 and
    // the sender's legacy origin. Chunks below follow the same rule.
    EXPECT_EQ(actual.edgeVersion(i), expected.edgeVersion(i)) << "edge " << i;
  }
  ASSERT_EQ(actual.chunks.size(), expected.chunks.size());
  for (std::size_t i = 0; i < actual.chunks.size(); ++i) {
    EXPECT_TRUE(sameBytes(actual.chunks[i], expected.chunks[i])) << "chunk " << i;
    EXPECT_EQ(actual.chunkVersion(i), expected.chunkVersion(i)) << "chunk " << i;
  }
  ASSERT_EQ(actual.edge_removals.size(), expected.edge_removals.size());
  for (std::size_t i = 0; i < actual.edge_removals.size(); ++i) {
    EXPECT_TRUE(sameBytes(actual.edge_removals[i].edge, expected.edge_removals[i].edge))
        << "edge removal " << i;
    // A removal holds its version itself, with no fallback at this point. Cases that expect a
    // legacy origin on a removal must therefore write it out.
    EXPECT_EQ(actual.edge_removals[i].version, expected.edge_removals[i].version)
        << "edge removal " << i;
  }
  ASSERT_EQ(actual.chunk_removals.size(), expected.chunk_removals.size());
  for (std::size_t i = 0; i < actual.chunk_removals.size(); ++i) {
    EXPECT_EQ(actual.chunk_removals[i].key, expected.chunk_removals[i].key)
        << "chunk removal " << i;
    EXPECT_EQ(actual.chunk_removals[i].version, expected.chunk_removals[i].version)
        << "chunk removal " << i;
  }
}

// Reads a text that must produce no log output at all. Googletest allows one stderr capture at a
// time, so this cannot be called while another capture is open.
SyncDelta deserializeQuietly(const std::string& text) {
  CaptureStderr();
  SyncDelta delta = SyncDelta::deserialize(text);
  EXPECT_EQ(GetCapturedStderr(), "");
  return delta;
}

// --- the text -------------------------------------------------------------------

TEST(SyncDeltaTextTest, ExactTexts) {
  // Texts are compared as whole strings, so alphabetical member order and the absence of spaces
  // are part of what is checked. The object's data travels as a string, not as nested JSON, which
  // is why its quotes are escaped.
  const std::string record =
      R"({"created_at":1700000000000,"data":"{\"a\":1}","id":7,"is_deleted":false,"origin":5,)"
      R"("sync_vector_clock":3,"type_name":"note","updated_at":1700000000000})";
  // The origin here is 2^64 - 1, which a double cannot hold exactly; it has to be printed as a
  // full unsigned integer.
  const std::string edge = R"({"clock":6,"created_at":0,"from_id":5,"origin":18446744073709551615,)"
                           R"("relation_name":"sourceDocument","to_id":9})";
  const std::string chunk =
      R"({"clock":2,"doc_id":2,"id":4,"insert_timestamp":1700000000001,"origin":1,)"
      R"("page_number":3,"text":"a \"b\"\tc"})";
  // The legacy origins of the senders "" and "A" (see the key test below).
  const std::string legacy_empty = "12161962213042174405";
  // Held as text because it is spliced into the expected JSON. A change to the origin hash fails
  // here as well as in the key test.
  const std::string legacy_a = "16574444246607575884";
  // `build` fills a default delta and `text` is the complete output expected for it.
  struct Case {
    const char* name;
    std::function<void(SyncDelta&)> build;
    std::string text;
  };
  // The eight top-level members appear in each expected text, with empty lists written as [] and
  // not left out.
  const std::vector<Case> cases = {
      {"default delta of A", [](SyncDelta& d) { d.source_device_id = "A"; },
       R"({"chunk_removals":[],"chunks":[],"edge_removals":[],"edges":[],"from_clock":0,)"
       R"("records":[],"source_device_id":"A","to_clock":0})"},
      {"one record",
       [](SyncDelta& d) {
         d.records.push_back(makeRecord(7, "note", R"({"a":1})", 3, false));
         // A record already holds its clock in sync_vector_clock, so this list adds just the
         // origin. Clock 3 and origin 5 come out as two members of the same JSON object.
         d.record_origins = {5};
       },
       R"({"chunk_removals":[],"chunks":[],"edge_removals":[],"edges":[],"from_clock":0,)"
       R"("records":[)" +
           record + R"(],"source_device_id":"","to_clock":0})"},
      {"one edge",
       [](SyncDelta& d) {
         d.edges.push_back(makeEdge(5, 9, "sourceDocument"));
         // Versions are given as clock, then origin: {6, kMax64} is written as clock 6 and origin
         // 18446744073709551615.
         d.edge_versions = {{6, kMax64}};
       },
       R"({"chunk_removals":[],"chunks":[],"edge_removals":[],"edges":[)" + edge +
           R"(],"from_clock":0,"records":[],"source_device_id":"","to_clock":0})"},
      {"one chunk",
       [](SyncDelta& d) {
         ChunkNode c = makeChunk(4, "a \"b\"\tc", 2, 3, 1700000000001);
         c.embedding[0] = 1.0f;  // neither the embedding nor the reserved bytes travel
         c.reserved[0] = 9;
         d.chunks.push_back(c);
         d.chunk_versions = {{2, 1}};
       },
       R"({"chunk_removals":[],"chunks":[)" + chunk +
           R"(],"edge_removals":[],"edges":[],"from_clock":0,"records":[],)"
           R"("source_device_id":"","to_clock":0})"},
      {"removals: an edge's carries no created_at, a chunk's only its key",
       [](SyncDelta& d) {
         EdgeRemoval removal = makeEdgeRemoval(5, 9, "cites", {8, 3});
         removal.edge.created_at = 77;
         d.edge_removals.push_back(removal);
         d.chunk_removals.push_back(ChunkRemoval{kMax64, {4, 0}});
         // The braces read key, then clock and origin, so this is key 1 with the largest clock and
         // origin 2. It stays behind the entry with the larger key, since the list is not sorted.
         d.chunk_removals.push_back(ChunkRemoval{1, {kMax64, 2}});
       },
       R"({"chunk_removals":[{"clock":4,"key":18446744073709551615,"origin":0},)"
       R"({"clock":18446744073709551615,"key":1,"origin":2}],"chunks":[],)"
       R"("edge_removals":[{"clock":8,"from_id":5,"origin":3,"relation_name":"cites","to_id":9}],)"
       R"("edges":[],"from_clock":0,"records":[],"source_device_id":"","to_clock":0})"},
      {"versions not given: the sender's legacy origin, clock 0 for edges and chunks",
       [](SyncDelta& d) {
         // With no version lists the sender's id decides the origin, so all three elements carry
         // the legacy origin of "A". The edge and the chunk get clock 0, while the record still
         // shows its own clock 3.
         d.source_device_id = "A";
         d.records.push_back(makeRecord(7, "note", R"({"a":1})", 3, false));
         d.edges.push_back(makeEdge(5, 9, "sourceDocument"));
         d.chunks.push_back(makeChunk(4, "a \"b\"\tc", 2, 3, 1700000000001));
       },
       R"({"chunk_removals":[],"chunks":[{"clock":0,"doc_id":2,"id":4,)"
       R"("insert_timestamp":1700000000001,"origin":)" +
           legacy_a +
           R"(,"page_number":3,"text":"a \"b\"\tc"}],"edge_removals":[],)"
           R"("edges":[{"clock":0,"created_at":0,"from_id":5,"origin":)" +
           legacy_a +
           R"(,"relation_name":"sourceDocument","to_id":9}],"from_clock":0,"records":[)"
           R"({"created_at":1700000000000,"data":"{\"a\":1}","id":7,"is_deleted":false,)"
           R"("origin":)" +
           legacy_a +
           R"(,"sync_vector_clock":3,"type_name":"note","updated_at":1700000000000}],)"
           R"("source_device_id":"A","to_clock":0})"},
      {"version lists shorter than their lists: the rest legacy",
       [](SyncDelta& d) {
         d.records.push_back(makeRecord(1, "t", "", 4, false));
         d.records.push_back(makeRecord(2, "t", "", 5, false));
         // One origin for two records: the first gets 9, and the second, at index 1, falls back to
         // the legacy origin of the empty sender id.
         d.record_origins = {9};
       },
       R"({"chunk_removals":[],"chunks":[],"edge_removals":[],"edges":[],"from_clock":0,)"
       R"("records":[{"created_at":1700000000000,"data":"","id":1,"is_deleted":false,)"
       R"("origin":9,"sync_vector_clock":4,"type_name":"t","updated_at":1700000000000},)"
       R"({"created_at":1700000000000,"data":"","id":2,"is_deleted":false,"origin":)" +
           legacy_empty +
           R"(,"sync_vector_clock":5,"type_name":"t","updated_at":1700000000000}],)"
           R"("source_device_id":"","to_clock":0})"},
      {"control bytes escaped in every string, object text escaped once more",
       [](SyncDelta& d) {
         d.source_device_id = "d\x01";
         d.records.push_back(makeRecord(7, "n\x1f", R"({"s":"\u0007"})", 3, false));
         d.record_origins = {1};
         d.chunks.push_back(makeChunk(1, "bell\x07\b\f\x7f\xC3\xA9", 0, 0, 0));
         d.chunk_versions = {{0, 0}};
         d.edge_removals.push_back(makeEdgeRemoval(1, 2, "r\x02", {1, 1}));
       },
       R"({"chunk_removals":[],"chunks":[{"clock":0,"doc_id":0,"id":1,"insert_timestamp":0,)"
       R"("origin":0,"page_number":0,)"
       "\"text\":\"bell\\u0007\\b\\f\x7f\xC3\xA9\"}],"
       R"("edge_removals":[{"clock":1,"from_id":1,"origin":1,"relation_name":"r\u0002",)"
       R"("to_id":2}],"edges":[],"from_clock":0,"records":[{"created_at":1700000000000,)"
       R"("data":"{\"s\":\"\\u0007\"}","id":7,"is_deleted":false,"origin":1,)"
       R"("sync_vector_clock":3,"type_name":"n\u001f","updated_at":1700000000000}],)"
       R"("source_device_id":"d\u0001","to_clock":0})"},
      {"clocks, a tombstone, list order and a negative timestamp",
       [](SyncDelta& d) {
         d.source_device_id = "dev";
         d.from_clock = 2;
         d.to_clock = kMax64;
         ObjectRecord gone = makeRecord(2, "t", "", 5, true);
         gone.is_deleted = 7;  // any non-zero byte is a tombstone
         d.records.push_back(gone);
         // Id 1 follows id 2 in the expected text as well: records keep the order of the list, not
         // that of their ids.
         d.records.push_back(makeRecord(1, "t", "1", 4, false));
         d.record_origins = {3, 2};
         // The timestamp -1 is written as its unsigned 64-bit pattern, 18446744073709551615. The
         // reader has to turn that back into a signed value, which the round trip test covers with
         // the smallest int64.
         d.chunks.push_back(makeChunk(1, "", 0, 0, -1));
         d.chunk_versions = {{1, 1}};
       },
       R"({"chunk_removals":[],"chunks":[{"clock":1,"doc_id":0,"id":1,)"
       R"("insert_timestamp":18446744073709551615,"origin":1,"page_number":0,"text":""}],)"
       R"("edge_removals":[],"edges":[],"from_clock":2,"records":[{"created_at":1700000000000,)"
       R"("data":"","id":2,"is_deleted":true,"origin":3,"sync_vector_clock":5,"type_name":"t",)"
       R"("updated_at":1700000000000},{"created_at":1700000000000,"data":"1","id":1,)"
       R"("is_deleted":false,"origin":2,"sync_vector_clock":4,"type_name":"t",)"
       R"("updated_at":1700000000000}],"source_device_id":"dev","to_clock":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncDelta delta;
    c.build(delta);
    EXPECT_EQ(delta.serialize(), c.text);
  }
}

// Fills each text field to its last byte, leaving no terminating zero. A writer that searched for
// the zero without a bound would run on into the next member. The expected lengths 64, 4096, 64,
// 64 and 512 are the full field sizes, one more than the reader keeps.
TEST(SyncDeltaTextTest, FieldsWithoutTerminatorSerialiseBoundedByTheirField) {
  SyncDelta delta;
  ObjectRecord record{};
  std::memset(record.type_name, 'T', sizeof record.type_name);
  std::memset(record.data, 'D', sizeof record.data);
  record.created_at = kMax64;  // non-zero bytes right after the data field
  delta.records.push_back(record);
  RelationEdge edge{};
  std::memset(edge.relation_name, 'R', sizeof edge.relation_name);
  edge.created_at = kMax64;
  delta.edges.push_back(edge);
  // The copy takes the edge's non-zero created_at along, so there are non-zero bytes behind this
  // name too. The different letter set next tells the removal's name from the edge's.
  EdgeRemoval removal{edge, {kMax64, kMax64}};
  std::memset(removal.edge.relation_name, 'S', sizeof removal.edge.relation_name);
  delta.edge_removals.push_back(removal);
  ChunkNode chunk{};
  std::memset(chunk.text, 'X', sizeof chunk.text);
  chunk.embedding[0] = 1.0f;
  delta.chunks.push_back(chunk);

  // Parsed as plain JSON and not with SyncDelta::deserialize, which cuts strings to one byte less
  // than the field and so would hide whether the last byte was written.
  const tessark::json root = tessark::json::parse(delta.serialize());
  EXPECT_EQ(root["records"][0]["type_name"].asString(), std::string(64, 'T'));
  EXPECT_EQ(root["records"][0]["data"].asString(), std::string(4096, 'D'));
  EXPECT_EQ(root["edges"][0]["relation_name"].asString(), std::string(64, 'R'));
  EXPECT_EQ(root["edge_removals"][0]["relation_name"].asString(), std::string(64, 'S'));
  EXPECT_EQ(root["chunks"][0]["text"].asString(), std::string(512, 'X'));
}

// Works with three deltas: `delta` holds the input, `with_extras` adds values that the text drops
// or simplifies and is the one serialised, and `expected` is what must come back.
TEST(SyncDeltaTextTest, RoundTripKeepsEveryCarriedField) {
  SyncDelta delta;
  delta.source_device_id = "phone \"7\" \\ tab\t\xc3\xa9\x01";
  delta.from_clock = 12;
  delta.to_clock = kMax64;
  // 63 and 4095 characters are the longest strings that fit their fields together with a
  // terminating zero, so nothing may be cut here.
  delta.records.push_back(
      makeRecord(kMax64, std::string(63, 'y'), std::string(4095, 'z'), 9, true));
  ObjectRecord live = makeRecord(3, "note", R"({"q":"a\"b","n":[1,2.5,null]})", 0, false);
  live.created_at = 1;
  live.updated_at = kMax64;
  delta.records.push_back(live);
  // The second origin is a stated 0. It must come back as 0 and not be taken for a missing origin,
  // which would become the sender's legacy one.
  delta.record_origins = {kMax64, 0};
  delta.edges.push_back(makeEdge(5, 9, "sourceDocument"));
  delta.edges.push_back(makeEdge(kMax64, 0, std::string(63, 'n')));
  delta.edges[1].created_at = kMax64;
  delta.edge_versions = {{kMax64, 1}, {0, kMax64}};
  // Document and page differ by one, so swapping the two would show. The smallest int64 has just
  // the top bit set and must survive being carried as an unsigned number.
  delta.chunks.push_back(makeChunk(1, std::string(511, 'c'), 0xFFFFFFFFu, 0xFFFFFFFEu,
                                   std::numeric_limits<int64_t>::min()));
  delta.chunks.push_back(makeChunk(2, "line\nbreak\r\\", 17, 4, 1700000000123));
  std::string controls;
  // Covers the 31 control characters from 1 to 0x1f. Zero is left out because it would end the
  // chunk's text.
  for (char c = 1; c < 0x20; ++c) controls += c;
  // The last byte, 0xff, is never valid in UTF-8, yet it must come back unchanged like the rest.
  delta.chunks.push_back(makeChunk(3, controls + "\x7f\xC3\xA9\xff", 1, 1, 1));
  delta.chunk_versions = {{1, 2}, {3, 4}, {kMax64, kMax64}};
  delta.edge_removals.push_back(makeEdgeRemoval(kMax64, 0, std::string(63, 'r'), {7, 8}));
  delta.edge_removals.push_back(makeEdgeRemoval(1, 2, "x\ty", {0, 0}));
  delta.chunk_removals.push_back(ChunkRemoval{kMax64, {kMax64, kMax64}});
  delta.chunk_removals.push_back(ChunkRemoval{0, {0, 0}});

  // Copied before the extras are added, so its embeddings, reserved bytes and the removal's
  // created_at remain zero, as the reader leaves them.
  SyncDelta expected = delta;
  expected.records[0].is_deleted = 1;
  // What the text does not carry comes back zero.
  SyncDelta with_extras = delta;
  for (ChunkNode& chunk : with_extras.chunks) {
    std::fill(std::begin(chunk.embedding), std::end(chunk.embedding), 0.25f);
    std::fill(std::begin(chunk.reserved), std::end(chunk.reserved), uint8_t{0xAB});
  }
  // The text knows just true and false, so 0xFF is written as true and read back as 1.
  with_extras.records[0].is_deleted = 0xFF;
  // An edge's created_at is carried but a removal's is not: 99 must come back as 0, while the
  // kMax64 set on the second edge above must survive.
  with_extras.edge_removals[1].edge.created_at = 99;

  const SyncDelta back = deserializeQuietly(with_extras.serialize());
  expectSameDelta(back, expected);
  // A delta read from text names every version itself: none is left to the
  // legacy rule, which would give a relayed element its relay's origin.
  EXPECT_EQ(back.record_origins.size(), back.records.size());
  EXPECT_EQ(back.edge_versions.size(), back.edges.size());
  EXPECT_EQ(back.chunk_versions.size(), back.chunks.size());
}

// Both are part of the text's meaning: a chunk removal names its chunk by the
// key, and an old library's elements take their origin from the sender's
// id, so every device and every build must compute the same numbers.
TEST(SyncDeltaKeyTest, ChunkKeysAndLegacyOriginsAreFnv1aOverLittleEndianNumbersThenText) {
  struct Case {
    uint32_t doc;
    uint32_t page;
    std::string text;
    uint64_t key;
  };
  // The second and third cases swap 1 and 0 between document and page and give different keys, so
  // the position of each number counts. An empty text still has a key of its own for each document
  // and page.
  const std::vector<Case> cases = {
      {0, 0, "", 12161962213042174405u},
      {1, 0, "", 9929646806074584996u},
      {0, 1, "", 634246865027890484u},
      {0x01020304u, 0, "", 11727677991710658437u},  // low byte first
      {2, 3, "a \"b\"\tc", 11843518827682397469u},
      {1, 1, "passage", 17117914486330704019u},
      {0xFFFFFFFFu, 0xFFFFFFFEu, std::string(512, 'x'), 139812997361318828u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // The length is passed explicitly, so the 512-character case is hashed whole here, unlike when
    // it sits in a chunk's field.
    EXPECT_EQ(chunkKey(c.doc, c.page, c.text.data(), c.text.size()), c.key);
    // Id 99 and timestamp 5 appear in none of the expected keys. Together with the embedding set
    // next, they show that a key does not depend on such fields.
    ChunkNode chunk = makeChunk(99, c.text, c.doc, c.page, 5);
    chunk.embedding[0] = 3.0f;  // only the content counts
    // The field is 512 bytes long, so the 512-character case takes the other branch: its chunk key
    // covers 511 bytes and cannot be compared with c.key, which covers all 512.
    if (c.text.size() < sizeof chunk.text) {
      EXPECT_EQ(chunkKey(chunk), c.key);
    } else {
      // A text that fills its field counts its first 511 bytes, all a
      // delta's reader keeps of it: the same key on both sides.
      EXPECT_EQ(chunkKey(chunk), chunkKey(c.doc, c.page, c.text.data(), sizeof chunk.text - 1));
      SyncDelta delta;
      delta.chunks.push_back(chunk);
      const SyncDelta read = SyncDelta::deserialize(delta.serialize());
      ASSERT_EQ(read.chunks.size(), 1u);
      EXPECT_EQ(chunkKey(read.chunks[0]), chunkKey(chunk));
    }
  }
  // A chunk's text ends at its first NUL: bytes after it are no content.
  ChunkNode after_nul = makeChunk(1, "passage", 1, 1, 0);
  // "passage" ends with a zero at index 7, so index 20 lies behind it. The expected key is that of
  // document 1, page 1 and "passage" in the table above.
  after_nul.text[20] = 'z';
  EXPECT_EQ(chunkKey(after_nul), 17117914486330704019u);

  // The result for an empty sender id is the same number as the key of an empty chunk on document
  // 0 and page 0.
  EXPECT_EQ(legacyOrigin(""), 12161962213042174405u);
  EXPECT_EQ(legacyOrigin("A"), 16574444246607575884u);
  EXPECT_EQ(legacyOrigin("phone"), 2001603568218481551u);
}

// --- the lenient reader ------------------------------------------------------------

TEST(SyncDeltaReaderTest, LenientRules) {
  // Each of these is longer than its field: 100 characters for 64 bytes, 600 for 512 and 5000 for
  // 4096.
  const std::string long_type(100, 't');
  const std::string long_text(600, 'x');
  const std::string long_data(5000, 'd');
  const uint64_t legacy_empty = legacyOrigin("");
  const uint64_t legacy_old = legacyOrigin("old");
  // `logs` says whether the reader must write its failure line. Both outcomes are stated for each
  // case, because a text can yield an empty delta with or without a log line.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(SyncDelta&)> expect;  // applied to a default delta
    bool logs;
  };
  // Leaves the expected delta at its defaults. For a text that fails halfway this means that
  // nothing read before the error may remain, such as the sender "A" and the record in the bad
  // number case.
  const auto none = [](SyncDelta&) {};
  // Text that is empty, not an object or not JSON at all gives an empty delta silently. The
  // malformed or out-of-range numbers below give the same empty delta but are logged.
  const std::vector<Case> cases = {
      {"empty text", "", none, false},
      {"an array", "[]", none, false},
      {"not json", "not json", none, false},
      {"a number with no digits", R"({"from_clock":-})", none, true},
      {"an integer beyond 64 bits", R"({"to_clock":18446744073709551616})", none, true},
      {"a float out of range", R"({"from_clock":1e999})", none, true},
      {"a bad number after good members", R"({"source_device_id":"A","records":[{"id":1}],"x":-e})",
       none, true},
      {"a bad number in a removal list", R"({"chunk_removals":[{"key":1}],"edge_removals":[-]})",
       none, true},
      {"number forms",
       R"({"from_clock":03,"to_clock":3,"records":[{"id":-1,"created_at":2.5,"updated_at":1e3}]})",
       [](SyncDelta& d) {
         // A leading zero is accepted, so 03 reads as 3. Numbers with a fraction or an exponent
         // read as zero in these integer members, even 1e3 with its whole value, so both
         // timestamps stay 0.
         d.from_clock = 3;
         d.to_clock = 3;
         d.records.push_back(ObjectRecord{});
         // A negative number wraps to its unsigned pattern, so id -1 becomes the largest 64-bit
         // value.
         d.records[0].id = kMax64;
       },
       false},
      {"wrong kinds read as zero, empty or false",
       R"({"source_device_id":5,"from_clock":"7","to_clock":true,)"
       R"("records":[{"id":"1","type_name":2,"data":{"a":1},"is_deleted":"true"}],)"
       R"("edges":[{"from_id":[1],"relation_name":null}],"chunks":[{"text":false,"doc_id":{}}]})",
       [](SyncDelta& d) {
         // A member of the wrong kind does not drop its element: each list still gets its entry,
         // just with zero, empty or false values in it.
         d.records.push_back(ObjectRecord{});
         d.edges.push_back(RelationEdge{});
         d.chunks.push_back(ChunkNode{});
       },
       false},
      {"versions of the wrong kind read as zero, not as legacy ones",
       R"({"source_device_id":"A","records":[{"id":1,"origin":"5"}],)"
       R"("edges":[{"clock":"1","origin":[2]}],"chunks":[{"clock":{},"origin":false}],)"
       R"("edge_removals":[{"clock":true,"origin":"x"}],"chunk_removals":[{"key":"1","origin":{}}]})",
       [](SyncDelta& d) {
         d.source_device_id = "A";
         ObjectRecord r{};
         r.id = 1;
         d.records.push_back(r);
         // The origin is present but a string, so it counts as 0. Leaving this list empty would
         // instead state the legacy origin of "A" and make the comparison fail.
         d.record_origins = {0};
         d.edges.push_back(RelationEdge{});
         d.edge_versions = {{0, 0}};
         d.chunks.push_back(ChunkNode{});
         d.chunk_versions = {{0, 0}};
         d.edge_removals.push_back(EdgeRemoval{RelationEdge{}, {0, 0}});
         d.chunk_removals.push_back(ChunkRemoval{0, {0, 0}});
       },
       false},
      {"an old library's text: no removal lists, no origins, no clocks on edges and chunks",
       R"({"chunks":[{"doc_id":4,"id":3,"insert_timestamp":5,"page_number":2,)"
       R"("text":"old passage"}],"edges":[{"created_at":0,"from_id":1,"relation_name":"r",)"
       R"("to_id":2}],"from_clock":0,"records":[{"created_at":1,"data":"{}","id":1,)"
       R"("is_deleted":false,"sync_vector_clock":4,"type_name":"t","updated_at":2}],)"
       R"("source_device_id":"old","to_clock":4})",
       [&](SyncDelta& d) {
         d.source_device_id = "old";
         d.to_clock = 4;
         ObjectRecord r = makeRecord(1, "t", "{}", 4, false);
         r.created_at = 1;
         r.updated_at = 2;
         d.records.push_back(r);
         // The text has no origin members, so the origin comes from the sender's id "old". The
         // record keeps clock 4 from its own member, while the edge and the chunk below get clock
         // 0.
         d.record_origins = {legacy_old};
         d.edges.push_back(makeEdge(1, 2, "r"));
         d.edge_versions = {{0, legacy_old}};
         d.chunks.push_back(makeChunk(3, "old passage", 4, 2, 5));
         d.chunk_versions = {{0, legacy_old}};
       },
       false},
      {"removal lists read as the other lists",
       R"({"edge_removals":[{"from_id":1,"to_id":2,"relation_name":"r","clock":3,"origin":4},)"
       R"(7,{"clock":5}],"chunk_removals":[{"key":18446744073709551615,"clock":1,"origin":2},)"
       R"(null,{"key":-1,"w":[1]}]})",
       [&](SyncDelta& d) {
         d.edge_removals.push_back(makeEdgeRemoval(1, 2, "r", {3, 4}));
         // The bare 7 still takes its place in the list, as a zero entry with clock 0 and the
         // legacy origin.
         d.edge_removals.push_back(EdgeRemoval{RelationEdge{}, {0, legacy_empty}});
         // Clock and origin fall back separately: the clock 5 that was given is kept, and just the
         // missing origin becomes the legacy one.
         d.edge_removals.push_back(EdgeRemoval{RelationEdge{}, {5, legacy_empty}});
         d.chunk_removals.push_back(ChunkRemoval{kMax64, {1, 2}});
         d.chunk_removals.push_back(ChunkRemoval{0, {0, legacy_empty}});
         // A key of -1 wraps to the largest 64-bit value, as an id does, and the unknown member
         // "w" is ignored.
         d.chunk_removals.push_back(ChunkRemoval{kMax64, {0, legacy_empty}});
       },
       false},
      {"is_deleted missing, a number, or true",
       R"({"records":[{"id":1},{"id":2,"is_deleted":1},{"id":3,"is_deleted":true}]})",
       [](SyncDelta& d) {
         for (uint64_t id = 1; id <= 3; ++id) {
           ObjectRecord r{};
           r.id = id;
           // The number 1 on id 2 does not make a tombstone in the text, though any non-zero byte
           // does in the struct. Of the three records, just the one with a JSON true is deleted.
           r.is_deleted = id == 3 ? 1 : 0;
           d.records.push_back(r);
         }
       },
       false},
      {"non-object elements give all-zero entries",
       R"({"records":[5],"edges":[null,"e"],"chunks":[[1,2]]})",
       [](SyncDelta& d) {
         d.records.push_back(ObjectRecord{});
         d.edges.resize(2, RelationEdge{});
         d.chunks.push_back(ChunkNode{});
       },
       false},
      {"lists that are not arrays are ignored",
       R"({"source_device_id":"B","records":{"id":1},"edges":5,"chunks":"[]",)"
       R"("edge_removals":{"from_id":1},"chunk_removals":"[]"})",
       [](SyncDelta& d) { d.source_device_id = "B"; }, false},
      {"unknown members are ignored at every level",
       R"({"extra":[1],"edges":[{"from_id":1,"to_id":2,"relation_name":"r","created_at":3,"w":9}]})",
       [](SyncDelta& d) {
         d.edges.push_back(makeEdge(1, 2, "r"));
         d.edges[0].created_at = 3;
       },
       false},
      {"strings cut to their fields",
       R"({"records":[{"type_name":")" + long_type + R"(","data":")" + long_data +
           R"("}],"edges":[{"relation_name":")" + long_type + R"("}],"chunks":[{"text":")" +
           long_text + R"("}],"edge_removals":[{"relation_name":")" + long_type + R"("}]})",
       [&](SyncDelta& d) {
         d.records.push_back(ObjectRecord{});
         // A name of 100 characters is cut to 63, so that byte 64 stays zero as the terminator.
         // The other strings are cut the same way, to 4095 and 511.
         std::memset(d.records[0].type_name, 't', 63);
         std::memset(d.records[0].data, 'd', 4095);
         d.edges.push_back(RelationEdge{});
         std::memset(d.edges[0].relation_name, 't', 63);
         d.chunks.push_back(ChunkNode{});
         std::memset(d.chunks[0].text, 'x', 511);
         d.edge_removals.push_back(EdgeRemoval{RelationEdge{}, {0, legacy_empty}});
         std::memset(d.edge_removals[0].edge.relation_name, 't', 63);
       },
       false},
      {"doc and page keep their low 32 bits",
       R"({"chunks":[{"id":8,"doc_id":4294967297,"page_number":-1,"insert_timestamp":-5}]})",
       [](SyncDelta& d) { d.chunks.push_back(makeChunk(8, "", 1, 0xFFFFFFFFu, -5)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncDelta expected;
    c.expect(expected);
    // Capture opens after the expected delta is built and closes straight after the read, so it
    // holds what deserialize logged and nothing else.
    CaptureStderr();
    const SyncDelta actual = SyncDelta::deserialize(c.text);
    // The whole capture is compared, so a second line, or other words beside the failure line,
    // would fail the case as well.
    EXPECT_EQ(GetCapturedStderr(), c.logs ? kFailureLine : "");
    expectSameDelta(actual, expected);
  }
}

// Places the over-deep arrays at the top level, inside the records and inside a removal list,
// since each must end in the same logged failure. The matching closing brackets make the text well
// formed, so depth is the one thing wrong with it.
TEST(SyncDeltaReaderTest, NestingBeyondTheReadersLimitIsAFailureNotACrash) {
  const int levels = tessark::json::kMaxDepth + 10;
  const std::string deep = std::string(static_cast<std::size_t>(levels), '[') +
                           std::string(static_cast<std::size_t>(levels), ']');
  for (const std::string& text : {deep, R"({"source_device_id":"A","records":)" + deep + "}",
                                  R"({"source_device_id":"A","edge_removals":)" + deep + "}"}) {
    CaptureStderr();
    const SyncDelta delta = SyncDelta::deserialize(text);
    EXPECT_EQ(GetCapturedStderr(), kFailureLine);
    // Two of the texts name the sender "A" before the deep part. Comparing with a default delta
    // shows that not even this is kept.
    expectSameDelta(delta, SyncDelta{});
  }

  // Just inside the limit the text reads; the nested member is merely ignored.
  const int inside = tessark::json::kMaxDepth - 1;
  // The outer object is itself one level, so with kMaxDepth - 1 arrays inside it the nesting comes
  // to exactly kMaxDepth.
  const std::string text =
      R"({"to_clock":4,"x":)" + std::string(inside, '[') + std::string(inside, ']') + "}";
  // A failed read would return an empty delta with clock 0, so the 4 shows that the text was
  // accepted.
  EXPECT_EQ(deserializeQuietly(text).to_clock, 4u);
}

}  // namespace
}  // namespace tessark
