/*
 * Pins down the behaviour of ObjectStore: id and clock assignment, the type and field indices,
 * what is refused, the exact layout of the saved file, and use from several threads. Records are
 * either put as json values or built byte by byte with makeRecord, and objectFile turns such
 * records into file images that a correct save would not produce. The store is then read back as
 * values, as raw records and through queries, often a second time after saving and opening the
 * file in a new store. Log lines are part of the contract, so stderr is captured around save and
 * open and compared as exact text. A capture has to start before the call and be fetched before
 * the next one starts.
 */
#include "objects/object_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/crc32.h"

namespace tessark {
namespace {

using tessark::json;
using testing::listDir;
using testing::readFile;
using testing::stderrUnderFileSizeLimit;
using testing::truncateTo;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Automatic ids end one below this value, and an explicit id equal to it is refused. Only
// putRecord is seen storing a record here.
constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();
constexpr const char* kNoFileLine =
    "[Tessark INFO]  ObjectStore: No existing file, starting empty\n";
constexpr const char* kBadMagicLine = "[Tessark ERROR] ObjectStore: Invalid magic\n";

json parse(const std::string& text) { return json::parse(text); }

// Compact text gives each value one comparable form. The order of the input is kept, so comparing
// the result also checks the order in which a query returned its objects.
std::vector<std::string> texts(const std::vector<json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.toText(-1));
  return out;
}

// Needs values that carry an "id" member. Query and getAll put one into objects and nulls, so
// results holding arrays or plain strings have to go through texts instead.
std::vector<uint64_t> idsOf(const std::vector<json>& values) {
  std::vector<uint64_t> out;
  for (const auto& v : values) out.push_back(v["id"].asUnsigned());
  return out;
}

// Takes its list by value, so the caller's own order survives for later checks.
std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Read just before a change, this gives a lower bound for the updated_at the change must write; an
// exact value cannot be predicted.
uint64_t millisNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Comparing whole records this way covers the reserved bytes and whatever follows the NUL in the
// name and text, which a member by member comparison with string functions would miss.
std::string recordBytes(const ObjectRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Bypasses the limits that put enforces. A type or text longer than its field is cut to the field
// size, and one that fills the field exactly has no closing NUL.
ObjectRecord makeRecord(uint64_t id, const std::string& type, const std::string& data,
                        uint64_t clock = 0, bool deleted = false) {
  ObjectRecord r;
  // Zeroing first gives every byte a known value, so that recordBytes and the file CRC are
  // repeatable, and it supplies the NUL after a short name or text.
  std::memset(&r, 0, sizeof r);
  r.id = id;
  std::memcpy(r.type_name, type.data(), std::min(type.size(), sizeof r.type_name));
  std::memcpy(r.data, data.data(), std::min(data.size(), sizeof r.data));
  // Fixed times far in the past let a test tell a kept time from one the store has just written.
  r.created_at = 1000;
  r.updated_at = 2000;
  r.sync_vector_clock = clock;
  r.is_deleted = deleted ? 1 : 0;
  return r;
}

// Writes the value in the byte order of the machine. The layout test expects the low byte first,
// so the images match saved files on little-endian machines.
template <typename T>
void appendRaw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An object file assembled by hand: header with the given count and version,
// the records, and their CRC.
std::string objectFile(const std::vector<ObjectRecord>& records, uint64_t count,
                       uint32_t version = 1) {
  std::string body;
  for (const auto& r : records) body += recordBytes(r);
  // The explicit length matters: the magic is seven letters and a NUL, and building the string
  // from a plain C string would stop before the eighth byte.
  std::string file(ObjectStore::kMagic, 8);
  appendRaw(file, version);
  // The count is written as the caller gave it and is not checked against the records, which is
  // how the tests build files that promise more records than they hold.
  appendRaw(file, count);
  file += body;
  // Only the record bytes are covered. Changing the version or the count therefore leaves the CRC
  // unchanged.
  appendRaw(file, crc32(body.data(), body.size()));
  return file;
}

// Every record id, tombstones included.
std::vector<uint64_t> storedIds(const ObjectStore& store) {
  // Sorting at the end keeps the expectations free of the order in which forEach visits the
  // records.
  std::vector<uint64_t> ids;
  store.forEach([&](const ObjectRecord& r) { ids.push_back(r.id); });
  return sorted(ids);
}

// The id the next automatic put receives (the put itself is the probe).
uint64_t nextAutoId(ObjectStore& store) { return store.put("probe", json(json::Kind::Object)); }

class ObjectStoreTest : public testing::TempDirTest {
 protected:
  // One path per test, so each store built with it reads what an earlier store in the same test
  // has saved.
  std::string file() const { return path("objects.bin"); }

  // Saves the store, opens its file in a new one and checks both lines.
  std::unique_ptr<ObjectStore> saveAndReopen(const ObjectStore& store, std::size_t records) {
    CaptureStderr();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns a pointer.
    EXPECT_TRUE(store.save());
    EXPECT_EQ(GetCapturedStderr(),
              "[Tessark INFO]  ObjectStore: Saved " + std::to_string(records) + " records\n");
    auto reopened = std::make_unique<ObjectStore>(file());
    CaptureStderr();
    EXPECT_TRUE(reopened->open());
    EXPECT_EQ(GetCapturedStderr(),
              "[Tessark INFO]  ObjectStore: Loaded " + std::to_string(records) + " records\n");
    return reopened;
  }
};

// --- ids, put, get, remove ------------------------------------------------------

TEST_F(ObjectStoreTest, IdsCountUpAndExplicitIdsOnlyEverRaiseTheCounter) {
  ObjectStore store;
  EXPECT_EQ(store.put("t", parse(R"({"a":1})")), 1u);
  EXPECT_EQ(store.put("t", parse(R"({"a":2})")), 2u);
  EXPECT_EQ(store.put("t", parse(R"({"a":3})")), 3u);
  // The explicit id 10 moves the counter to 11. The 5 that follows is below it and changes
  // nothing, so the next automatic put gets 11 and not 6.
  EXPECT_EQ(store.put("t", parse(R"({"id":10})")), 10u);
  EXPECT_EQ(store.put("t", parse(R"({"id":5})")), 5u);
  EXPECT_EQ(store.put("t", parse(R"({"a":4})")), 11u);
  // A float id reads as 0; a string id is just a member.
  EXPECT_EQ(store.put("t", parse(R"({"id":2.5})")), 0u);
  // Getting 12 shows two things: the string was not taken for an id, and the put at id 0 just
  // before did not pull the counter back from 12.
  EXPECT_EQ(store.put("t", parse(R"({"id":"7"})")), 12u);
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(12, r));
  EXPECT_STREQ(r.data, R"({"id":"7"})") << "the stored text is the value as given";
  // Sorted ids of the eight puts. None of them fell on the id of an earlier one, so the list and
  // the live count agree.
  EXPECT_EQ(storedIds(store), (std::vector<uint64_t>{0, 1, 2, 3, 5, 10, 11, 12}));
  EXPECT_EQ(store.totalCount(), 8u);
}

// The record under an existing id keeps its birth, whatever state it was in,
// takes the next clock (a replacement is a change that must travel), and
// loses every byte of its previous text and type.
TEST_F(ObjectStoreTest, PutOverAnExistingIdKeepsCreatedAtTakesTheNextClockAndRevivesTombstones) {
  ObjectStore store;
  // Starts from a tombstone with clock 7 and a name longer than the new one, so that the put has a
  // state to revive, a clock to exceed and old bytes to clear.
  ObjectRecord old = makeRecord(4, "a-rather-long-old-type", "", 7, true);
  const std::string long_text = R"({"x":")" + std::string(3000, 'x') + R"("})";
  // The text is 3008 bytes, 3000 letters and 8 bytes around them, which fits the 4096 byte field
  // and is far longer than its replacement.
  std::memcpy(old.data, long_text.data(), long_text.size());
  store.putRecord(old);
  const uint64_t before = millisNow();

  EXPECT_EQ(store.put("new", parse(R"({"id":4,"y":2})")), 4u);
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(4, r));
  EXPECT_EQ(r.created_at, 1000u);
  // Storing a record with clock 7 raised the store's own clock to 7, so the put takes 8. The
  // second replacement further down takes 9.
  EXPECT_EQ(r.sync_vector_clock, 8u);
  EXPECT_GE(r.updated_at, before);
  EXPECT_EQ(r.is_deleted, 0);
  const std::string text = R"({"id":4,"y":2})";
  // Compares the full field and not just the text up to the NUL. If only the new text were copied,
  // the old letters would still follow it and would be saved to disk.
  EXPECT_EQ(std::string(r.data, sizeof r.data), text + std::string(sizeof r.data - text.size(), 0));
  // Three letters and 61 zero bytes make up the 64 byte name field.
  EXPECT_EQ(std::string(r.type_name, sizeof r.type_name), "new" + std::string(61, '\0'));
  EXPECT_EQ(store.count("new"), 1u);
  EXPECT_EQ(texts(store.query("new", "y", "2", 10)), std::vector<std::string>{text});

  // A live record moved to another type leaves every list of its old one.
  EXPECT_EQ(store.put("other", parse(R"({"id":4,"k":"v"})")), 4u);
  EXPECT_TRUE(store.query("new", "y", "2", 10).empty());
  EXPECT_TRUE(store.getIdsForType("new").empty());
  EXPECT_EQ(idsOf(store.query("other", "k", "v", 10)), std::vector<uint64_t>{4});
  ASSERT_TRUE(store.getRecord(4, r));
  EXPECT_EQ(r.created_at, 1000u);
  EXPECT_EQ(r.sync_vector_clock, 9u);
}

TEST_F(ObjectStoreTest, GetAddsIdAndTypeToObjectsAndNullOnly) {
  {
    ObjectStore store;
    store.put("x", parse("{}"));
    store.put("x", parse("{}"));
    // The two empty objects before it use up ids 1 and 2, so the id that get adds is 3 and cannot
    // be mistaken for the first default.
    ASSERT_EQ(store.put("note", parse(R"({"b":2,"a":1})")), 3u);
    json value;
    ASSERT_TRUE(store.get(3, value));
    // Members come out sorted by key, not in the order given: "_type" sorts before "a" because the
    // underscore precedes the lower-case letters in ASCII.
    EXPECT_EQ(value.toText(-1), R"({"_type":"note","a":1,"b":2,"id":3})");
    EXPECT_EQ(value["id"].kind(), json::Kind::Unsigned);
    EXPECT_EQ(value["_type"].kind(), json::Kind::String);
  }
  struct Case {
    const char* name;
    std::string stored;
    std::string got;
  };
  // A null comes back as an object holding just the two added members. Arrays, strings and numbers
  // have nowhere to put them and come back as stored. The "id" of "mine" is a string, so it does
  // not choose the id and is replaced by the number 1.
  const Case cases[] = {
      {"null", "null", R"({"_type":"t","id":1})"},
      {"own id and type are overwritten", R"({"_type":"other","id":"mine","z":0})",
       R"({"_type":"t","id":1,"z":0})"},
      {"array", R"([1,"x"])", R"([1,"x"])"},
      {"string", R"("s")", R"("s")"},
      {"number", "5", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    ASSERT_EQ(store.put("t", parse(c.stored)), 1u);
    json value;
    ASSERT_TRUE(store.get(1, value));
    EXPECT_EQ(value.toText(-1), c.got);
  }
}

// The stored text is what the writer makes of the value; an object whose
// float the writer rounded below the normal range could be put but never
// read.
TEST_F(ObjectStoreTest, ObjectsWithTheSmallestAndLargestFloatsCanBeRead) {
  ObjectStore store;
  const uint64_t id =
      store.put("t", parse(R"({"max":1.7976931348623157e308,"min":2.2250738585072014e-308})"));
  json value;
  ASSERT_TRUE(store.get(id, value));
  // Ratios are compared because an absolute tolerance means nothing at this scale: near 1e-308 any
  // difference would pass, and near 1e308 almost none would.
  EXPECT_NEAR(value["min"].asDouble() / 2.2250738585072014e-308, 1.0, 1e-6);
  EXPECT_NEAR(value["max"].asDouble() / 1.7976931348623157e308, 1.0, 1e-5);
  // The key is the number as the writer prints it. Six digits would give 2.22507e-308, which lies
  // below the smallest normal double; the seventh digit gives 2.225074e-308, just above it.
  EXPECT_EQ(store.query("t", "min", "2.225074e-308", 10).size(), 1u);
}

TEST_F(ObjectStoreTest, GetMissesLeaveTheValueAlone) {
  ObjectStore store;
  store.put("t", parse(R"({"a":1})"));
  store.put("t", parse(R"({"a":2})"));
  store.remove(2);
  store.putRecord(makeRecord(3, "t", "-"));  // a number without digits
  // Three different misses: 2 is a tombstone, 3 is a live record whose text does not parse, and 99
  // was never stored.
  for (const uint64_t id : {2u, 3u, 99u}) {
    SCOPED_TRACE(id);
    // A recognisable value goes in, so a get that clears or half fills its output before it fails
    // is noticed.
    json value = parse(R"({"keep":true})");
    EXPECT_FALSE(store.get(id, value));
    EXPECT_EQ(value.toText(-1), R"({"keep":true})");
  }
}

TEST_F(ObjectStoreTest, RemoveMakesATombstoneStampedWithTheNextClockEveryTime) {
  ObjectStore store;
  const uint64_t id = store.put("t", parse(R"({"k":"v"})"));
  const uint64_t before = millisNow();
  EXPECT_TRUE(store.remove(id));
  // Removing a tombstone again still succeeds and counts as a new change, which is why the clock
  // below is 3 and not 2.
  EXPECT_TRUE(store.remove(id));
  EXPECT_FALSE(store.remove(99));

  json value;
  EXPECT_FALSE(store.get(id, value));
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(id, r));
  EXPECT_EQ(r.is_deleted, 1);
  EXPECT_EQ(r.sync_vector_clock, 3u) << "put 1, removals 2 and 3";
  EXPECT_GE(r.updated_at, before);
  EXPECT_STREQ(r.data, R"({"k":"v"})") << "a tombstone keeps its text";
  EXPECT_EQ(store.totalCount(), 0u);
  EXPECT_EQ(store.count("t"), 0u);
  EXPECT_TRUE(store.getIdsForType("t").empty());
  EXPECT_TRUE(store.query("t", "k", "v", 10).empty());
  // The tombstone still occupies id 1, so the next object gets 2. Reusing the id would put a new
  // object on top of a recorded removal.
  EXPECT_EQ(nextAutoId(store), 2u);
}

// --- refusals and limits --------------------------------------------------------

TEST_F(ObjectStoreTest, TextLongerThanTheRecordHoldsIsRefusedAndNothingChanges) {
  // {"s":"xxx..."} is 8 bytes plus the string.
  const auto object_of_size = [](std::size_t bytes, const char* prefix = "") {
    // The prefix length is taken off the padding so that the total is exact. For 4100 bytes with
    // the 8 byte prefix for id 50 this leaves 4084 letters. The size asked for must be at least 8
    // plus the prefix, or the unsigned subtraction wraps.
    return parse(std::string("{") + prefix + R"("s":")" +
                 std::string(bytes - 8 - std::strlen(prefix), 'x') + R"("})");
  };
  struct Case {
    const char* name;
    json value;
    ObjectStore::PutResult result;
  };
  // The largest accepted text is 4094 bytes, two less than the 4096 byte data field. The last two
  // cases check that a refusal comes before the explicit id has had any effect.
  const Case cases[] = {
      {"exactly the limit", object_of_size(4094), ObjectStore::PutResult::kOk},
      {"one byte over", object_of_size(4095), ObjectStore::PutResult::kTooLarge},
      {"far over", object_of_size(5000), ObjectStore::PutResult::kTooLarge},
      {"over, with a new explicit id", object_of_size(4100, R"("id":50,)"),
       ObjectStore::PutResult::kTooLarge},
      {"over, on an existing id", object_of_size(4100, R"("id":1,)"),
       ObjectStore::PutResult::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    store.put("t", parse(R"({"keep":1})"));
    ObjectRecord first;
    ASSERT_TRUE(store.getRecord(1, first));
    // An arbitrary mark that no put here would return, so any write to the output shows.
    uint64_t id = 777;
    EXPECT_EQ(store.tryPut("t", c.value, id), c.result);
    if (c.result == ObjectStore::PutResult::kOk) {
      EXPECT_EQ(id, 2u);
      json got;
      ASSERT_TRUE(store.get(2, got));
      // 4094 bytes less the 8 around the string leaves 4086 letters, all of which must come back.
      EXPECT_EQ(got["s"].asString(), std::string(4086, 'x'));
      continue;
    }
    EXPECT_EQ(id, 777u) << "id is not written on a refusal";
    // The same value goes through both entry points: tryPut reports the refusal as a result, put
    // as an exception.
    EXPECT_THROW(store.put("t", c.value), std::invalid_argument);
    EXPECT_EQ(storedIds(store), std::vector<uint64_t>{1});
    ObjectRecord after;
    ASSERT_TRUE(store.getRecord(1, after));
    // For the case that names id 1 this is the important check: the object already there must not
    // be partly overwritten, nor get a new clock or time.
    EXPECT_EQ(recordBytes(after), recordBytes(first));
    EXPECT_EQ(store.count("t"), 1u);
    // Had the refused put with id 50 already moved the counter, this would be 51.
    EXPECT_EQ(nextAutoId(store), 2u);
  }
}

TEST_F(ObjectStoreTest, ExplicitIdOfTheLargestValueIsRefused) {
  // Both texts name the same id, since -1 read as an unsigned 64 bit number is
  // 18446744073709551615.
  for (const char* text : {R"({"id":18446744073709551615})", R"({"id":-1,"a":2})"}) {
    SCOPED_TRACE(text);
    ObjectStore store;
    store.put("t", parse("{}"));
    uint64_t id = 777;
    EXPECT_EQ(store.tryPut("t", parse(text), id), ObjectStore::PutResult::kIdOutOfRange);
    EXPECT_EQ(id, 777u);
    EXPECT_THROW(store.put("t", parse(text)), std::invalid_argument);
    EXPECT_EQ(storedIds(store), std::vector<uint64_t>{1});
    EXPECT_EQ(store.count("t"), 1u);
    // Accepting that id would have left no number above it for the counter, so the counter must
    // not have moved.
    EXPECT_EQ(nextAutoId(store), 2u);
  }
}

// Ids near the top come from peers (putRecord), from explicit ids and from
// files. Whatever brought them, automatic ids stop before the largest value
// instead of wrapping onto objects 0 and 1.
TEST_F(ObjectStoreTest, AutomaticIdsRunOutInsteadOfWrapping) {
  struct Case {
    const char* name;
    uint64_t record_id;  // brought by putRecord, or 0 for the explicit put below
    const char* explicit_put;
    std::vector<uint64_t> auto_ids;  // what automatic puts still hand out
  };
  // A record at 2^64 - 2 uses up the last automatic id. One at 2^64 - 3 leaves exactly one, 2^64 -
  // 2. The explicit id -3 reads as 2^64 - 3 and so behaves like the second case.
  const Case cases[] = {
      {"peer record just below it", kLastId - 1, nullptr, {}},
      {"peer record two below it", kLastId - 2, nullptr, {kLastId - 1}},
      {"explicit id -3", 0, R"({"id":-3})", {kLastId - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store(file());
    // Objects 0 and 1 are the ones a wrapped counter would overwrite, so they are stored first and
    // compared byte for byte once the ids have run out.
    ASSERT_EQ(store.put("t", parse(R"({"id":0,"n":"zero"})")), 0u);
    ASSERT_EQ(store.put("t", parse(R"({"n":"one"})")), 1u);
    if (c.explicit_put != nullptr) {
      EXPECT_EQ(store.put("t", parse(c.explicit_put)), kLastId - 2);
    } else {
      store.putRecord(makeRecord(c.record_id, "t", R"({"n":"peer"})"));
    }
    ObjectRecord zero;
    ObjectRecord one;
    ASSERT_TRUE(store.getRecord(0, zero));
    ASSERT_TRUE(store.getRecord(1, one));
    CaptureStderr();
    // Saved before the remaining automatic ids are used, so the file holds three records and the
    // store opened from it should hand out the same ids again.
    ASSERT_TRUE(store.save());
    EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 3 records\n");

    for (const uint64_t expected : c.auto_ids) EXPECT_EQ(nextAutoId(store), expected);
    EXPECT_THROW(nextAutoId(store), std::overflow_error);
    uint64_t id = 0;
    // Running out is thrown by tryPut as well; it is not one of its results, unlike a text that is
    // too large or an id out of range.
    EXPECT_THROW(store.tryPut("t", json(json::Kind::Object), id), std::overflow_error);
    ObjectRecord r;
    ASSERT_TRUE(store.getRecord(0, r));
    EXPECT_EQ(recordBytes(r), recordBytes(zero));
    ASSERT_TRUE(store.getRecord(1, r));
    EXPECT_EQ(recordBytes(r), recordBytes(one));
    // Only the counter is exhausted. An explicit id does not draw from it, so ids below the top
    // can still be stored.
    EXPECT_EQ(store.put("t", parse(R"({"id":7})")), 7u) << "explicit ids still work";

    // The file carries the same limit.
    ObjectStore reopened(file());
    CaptureStderr();
    ASSERT_TRUE(reopened.open());
    EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Loaded 3 records\n");
    // The file header has no field for the next id, so opening has to derive the limit from the
    // ids of the records it reads.
    for (const uint64_t expected : c.auto_ids) EXPECT_EQ(nextAutoId(reopened), expected);
    EXPECT_THROW(nextAutoId(reopened), std::overflow_error);
  }
  // 2^64 - 1 itself lies outside the range automatic ids come from, so a
  // peer's record there uses none of it up.
  ObjectStore store;
  // Treating this id like the others would set the counter to 2^64 - 1 plus one, which wraps to 0.
  // The store must still start at 1.
  store.putRecord(makeRecord(kLastId, "t", R"({"n":"peer"})"));
  EXPECT_EQ(nextAutoId(store), 1u);
}

// Every look-up cuts the name as the record does, so a long name finds the
// same objects before and after a reload, and so does a name that differs
// only beyond the cut.
TEST_F(ObjectStoreTest, LongTypeNamesAreCutTheSameWayEverywhere) {
  std::string long_name;
  // Repeats the alphabet up to 100 letters, longer than the 64 byte name field.
  for (int i = 0; i < 100; ++i) long_name += static_cast<char>('a' + i % 26);
  const std::string cut = long_name.substr(0, 63);
  const std::string same_cut = cut + "Z";
  // The length is passed because the literal alone would end at the NUL. The record keeps only
  // "ab", so the lookups below must treat both spellings as one type.
  const std::string with_nul("ab\0cd", 5);

  ObjectStore store(file());
  ASSERT_EQ(store.put(long_name, parse(R"({"k":"v"})")), 1u);
  ASSERT_EQ(store.put(same_cut, parse(R"({"k":"v"})")), 2u);
  ASSERT_EQ(store.put(with_nul, parse(R"({"k":"w"})")), 3u);
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(1, r));
  EXPECT_EQ(std::string(r.type_name, sizeof r.type_name), cut + '\0');
  json value;
  ASSERT_TRUE(store.get(1, value));
  EXPECT_EQ(value["_type"].asString(), cut);

  // Run on the live store and on the reloaded one. The first built its lists from the names given
  // to put, the second from the names cut into the records, and both must give the same answers.
  const auto check = [&](const ObjectStore& s) {
    for (const std::string& name : {long_name, cut, same_cut}) {
      SCOPED_TRACE(name.size());
      EXPECT_EQ(sorted(s.getIdsForType(name)), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(s.count(name), 2u);
      EXPECT_EQ(sorted(idsOf(s.query(name, "k", "v", 10))), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(s.getAll(name, 0, 10).size(), 2u);
    }
    for (const std::string& name : {with_nul, std::string("ab")}) {
      EXPECT_EQ(idsOf(s.query(name, "k", "w", 10)), std::vector<uint64_t>{3});
      EXPECT_EQ(s.count(name), 1u);
    }
    // One letter shorter than the cut must find nothing: names are cut and then compared whole,
    // not matched by prefix.
    EXPECT_EQ(s.count(cut.substr(0, 62)), 0u);
  };
  {
    SCOPED_TRACE("in memory");
    check(store);
  }
  const auto reopened_store = saveAndReopen(store, 3);
  const ObjectStore& reopened = *reopened_store;
  {
    SCOPED_TRACE("reloaded");
    check(reopened);
  }
}

// A NUL byte inside a string is stored escaped, so the whole value comes
// back, before and after a reload, and is indexed as given.
TEST_F(ObjectStoreTest, TextWithANulByteIsKeptWhole) {
  json value(json::Kind::Object);
  // The explicit length keeps all three bytes; without it the string would be just "a".
  value["s"] = json(std::string("a\0b", 3));
  ObjectStore store(file());
  ASSERT_EQ(store.put("t", value), 1u);
  const auto check = [](const ObjectStore& s) {
    // An index key cut at the NUL, as type names are, would make this query find the object.
    EXPECT_TRUE(s.query("t", "s", "a", 10).empty());
    EXPECT_EQ(idsOf(s.query("t", "s", std::string("a\0b", 3), 10)), std::vector<uint64_t>{1});
    json got;
    ASSERT_TRUE(s.get(1, got));
    // Inside the raw string the escape is six ordinary characters, so the text in the record holds
    // no NUL that could end it early.
    EXPECT_EQ(got.toText(-1), R"({"_type":"t","id":1,"s":"a\u0000b"})");
  };
  check(store);
  const auto reopened_store = saveAndReopen(store, 1);
  const ObjectStore& reopened = *reopened_store;
  check(reopened);
}

// --- putRecord ------------------------------------------------------------------

TEST_F(ObjectStoreTest, PutRecordStoresExactlyWhatItIsGiven) {
  ObjectStore store;
  ObjectRecord peer = makeRecord(40, "t", R"({"k":"v"})", 9);
  // A non-zero reserved byte shows that the record is kept whole and not rebuilt from its known
  // fields.
  peer.reserved[2] = 0xAB;
  store.putRecord(peer);
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(40, r));
  // Unlike put, putRecord keeps the given clock and both times; the byte comparison covers them.
  EXPECT_EQ(recordBytes(r), recordBytes(peer));
  EXPECT_EQ(idsOf(store.query("t", "k", "v", 10)), std::vector<uint64_t>{40});
  EXPECT_EQ(store.totalCount(), 1u);

  // A tombstone replaces it and leaves the indices.
  store.putRecord(makeRecord(40, "t", R"({"k":"v"})", 10, true));
  EXPECT_TRUE(store.query("t", "k", "v", 10).empty());
  EXPECT_EQ(store.count("t"), 0u);
  EXPECT_EQ(store.totalCount(), 0u);

  // A live version under another type is listed there only.
  store.putRecord(makeRecord(40, "u", R"({"k":"w"})", 11));
  EXPECT_TRUE(store.getIdsForType("t").empty());
  EXPECT_EQ(idsOf(store.query("u", "k", "w", 10)), std::vector<uint64_t>{40});

  // A text that does not parse is stored and listed by type, as a reload
  // lists it, but it is neither field-indexed nor readable.
  store.putRecord(makeRecord(41, "u", "-"));
  // The raw record can be fetched although get fails, so a text the store cannot read is still
  // kept and can be passed on.
  EXPECT_TRUE(store.getRecord(41, r));
  json value;
  EXPECT_FALSE(store.get(41, value));
  EXPECT_EQ(store.getIdsForType("u"), (std::vector<uint64_t>{40, 41}));
  EXPECT_EQ(store.count("u"), 2u);

  // A peer's name fills all 64 bytes with no NUL; it is read as its first 63.
  ObjectRecord full = makeRecord(42, "", R"({"k":"x"})");
  // Overwrites the closing NUL as well. Reading such a name as a C string would run on into the
  // data field.
  std::memset(full.type_name, 'T', sizeof full.type_name);
  store.putRecord(full);
  EXPECT_EQ(idsOf(store.query(std::string(63, 'T'), "k", "x", 10)), std::vector<uint64_t>{42});
  // The name asked for is cut to 63 letters too, so asking with all 64 finds the same object.
  EXPECT_EQ(idsOf(store.query(std::string(64, 'T'), "k", "x", 10)), std::vector<uint64_t>{42});
  ASSERT_TRUE(store.get(42, value));
  EXPECT_EQ(value["_type"].asString(), std::string(63, 'T'));

  store.putRecord(makeRecord(3, "u", "{}"));
  // Id 42 had moved the counter to 43, and the record with id 3 stored afterwards does not lower
  // it.
  EXPECT_EQ(nextAutoId(store), 43u) << "a lower id leaves the counter";
}

// --- indices and queries ---------------------------------------------------------

TEST_F(ObjectStoreTest, TaskExampleQueriesFollowPutsAndRemoves) {
  ObjectStore store;
  ASSERT_EQ(store.put("task", parse(R"({"status":"open","n":3})")), 1u);
  ASSERT_EQ(store.put("task", parse(R"({"status":"done"})")), 2u);
  // Query results carry the added "id" but no "_type", which get does add. Code that needs the
  // type has to remember what it asked for.
  EXPECT_EQ(texts(store.query("task", "status", "open", 10)),
            std::vector<std::string>{R"({"id":1,"n":3,"status":"open"})"});
  EXPECT_EQ(texts(store.query("task", "n", "3", 10)),
            std::vector<std::string>{R"({"id":1,"n":3,"status":"open"})"});
  // Keys are compared as text, so 3 is found by "3" and not by another spelling of the same
  // number.
  EXPECT_TRUE(store.query("task", "n", "3.0", 10).empty());

  // Re-putting 1 moves it behind 2 in the "done" list and out of "open" and "n".
  ASSERT_EQ(store.put("task", parse(R"({"id":1,"status":"done"})")), 1u);
  EXPECT_TRUE(store.query("task", "status", "open", 10).empty());
  EXPECT_TRUE(store.query("task", "n", "3", 10).empty());
  // A replaced object is taken out of its lists and added again at the end, even where the type
  // has not changed. Lists thus follow the latest put, not the id.
  EXPECT_EQ(idsOf(store.query("task", "status", "done", 10)), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(store.getIdsForType("task"), (std::vector<uint64_t>{2, 1}));

  ASSERT_TRUE(store.remove(2));
  EXPECT_EQ(store.getIdsForType("task"), std::vector<uint64_t>{1});
  EXPECT_EQ(store.count("task"), 1u);
  EXPECT_EQ(idsOf(store.query("task", "status", "done", 10)), std::vector<uint64_t>{1});
}

TEST_F(ObjectStoreTest, OnlyStringAndNumberMembersAreIndexedByTheirKey) {
  ObjectStore store;
  // One object holds each kind of member, so the table below can show in turn which kinds get a
  // key and how it is spelled.
  ASSERT_EQ(store.put("k", parse(R"({"s":"42","i":42,"neg":-7,"half":0.5,"big":1234567.0,
      "u":18446744073709551615,"q":"a\"b","t":true,"f":false,"z":null,"arr":[1],
      "obj":{"x":1},"nested":{"deep":"v"}})")),
            1u);
  ASSERT_EQ(store.put("k", parse(R"({"s":42})")), 2u);
  struct Case {
    const char* field;
    const char* key;
    std::vector<uint64_t> ids;
  };
  // Strings are keyed by their bytes without quotes, numbers by the text the writer makes, so
  // 1234567.0 is found as 1.23457e+06 and not by its full digits. Booleans, nulls, arrays and
  // objects get no key, and members of a nested object are not listed under their own names.
  const Case cases[] = {
      {"s", "42", {1, 2}},  // a string and a number share the key
      {"i", "42", {1}},
      {"neg", "-7", {1}},
      {"half", "0.5", {1}},
      {"big", "1.23457e+06", {1}},
      {"big", "1234567", {}},
      {"u", "18446744073709551615", {1}},
      {"q", "a\"b", {1}},
      {"s", "\"42\"", {}},
      {"t", "true", {}},
      {"f", "false", {}},
      {"z", "null", {}},
      {"z", "", {}},
      {"arr", "[1]", {}},
      {"arr", "1", {}},
      {"obj", R"({"x":1})", {}},
      {"x", "1", {}},
      {"nested", R"({"deep":"v"})", {}},
      {"deep", "v", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.key);
    EXPECT_EQ(idsOf(store.query("k", c.field, c.key, 10)), c.ids);
  }
}

TEST_F(ObjectStoreTest, NonObjectValuesAreListedByTypeButNeverQueried) {
  ObjectStore store;
  // The object inside the array has a member "k" with value "v", so the query for it at the end
  // would succeed if indexing looked inside arrays.
  ASSERT_EQ(store.put("t", parse(R"([{"k":"v"}])")), 1u);
  ASSERT_EQ(store.put("t", parse(R"("k")")), 2u);
  ASSERT_EQ(store.put("t", parse("null")), 3u);
  EXPECT_EQ(store.count("t"), 3u);
  EXPECT_EQ(store.getIdsForType("t"), (std::vector<uint64_t>{1, 2, 3}));
  // A null reads as an object holding its id, while the array and the string come back without
  // one. This is why idsOf cannot be used on the result.
  EXPECT_EQ(texts(store.getAll("t", 0, 10)),
            (std::vector<std::string>{R"([{"k":"v"}])", R"("k")", R"({"id":3})"}));
  EXPECT_TRUE(store.query("t", "k", "v", 10).empty());
  // Positions in an array are not field names either.
  EXPECT_TRUE(store.query("t", "0", "v", 10).empty());
}

TEST_F(ObjectStoreTest, LimitsAndOffsetsCountLiveObjectsOnly) {
  ObjectStore store;
  for (int i = 0; i < 5; ++i) {
    json v(json::Kind::Object);
    v["g"] = json("x");
    v["n"] = json(i);
    store.put("p", v);
  }
  // Leaves 1, 3, 4 and 5 alive. The gap near the front shows whether a removed object is wrongly
  // counted in a limit or an offset.
  store.remove(2);
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct QueryCase {
    int32_t limit;
    std::vector<uint64_t> ids;
  };
  // A limit of zero or less returns nothing; a negative one does not mean unlimited.
  const QueryCase queries[] = {
      {0, {}}, {-1, {}}, {kMin, {}}, {1, {1}}, {2, {1, 3}}, {kMax, {1, 3, 4, 5}},
  };
  for (const auto& c : queries) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(idsOf(store.query("p", "g", "x", c.limit)), c.ids);
  }
  struct PageCase {
    int32_t offset;
    int32_t limit;
    std::vector<uint64_t> ids;
  };
  // Offset 3 skips 1, 3 and 4 and leaves 5. A negative offset starts at the beginning like 0. The
  // pair of largest values would overflow if offset and limit were added as 32 bit integers.
  const PageCase pages[] = {
      {0, 10, {1, 3, 4, 5}}, {1, 1, {3}},     {3, 10, {5}}, {4, 10, {}},
      {kMax, kMax, {}},      {-5, 2, {1, 3}}, {0, 0, {}},   {1, -1, {}},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.limit));
    EXPECT_EQ(idsOf(store.getAll("p", c.offset, c.limit)), c.ids);
  }
}

// After a reload a record whose text does not parse is listed by type: it
// counts towards an offset but never against a limit.
TEST_F(ObjectStoreTest, UnparsableRecordsCountForTheOffsetButNotTheLimit) {
  // Written as a file by hand because put cannot store a text that does not parse.
  writeFile(file(), objectFile({makeRecord(1, "p", R"({"n":1})"), makeRecord(2, "p", "-"),
                                makeRecord(3, "p", R"({"n":3})"), makeRecord(4, "p", R"({"n":4})")},
                               4));
  ObjectStore store(file());
  CaptureStderr();
  ASSERT_TRUE(store.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Loaded 4 records\n");
  // The store's own order is taken as given, so the test does not depend on the order in which
  // opening builds the list.
  const std::vector<uint64_t> list = store.getIdsForType("p");
  ASSERT_EQ(sorted(list), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(store.count("p"), 4u);
  std::vector<uint64_t> good;
  std::size_t bad_at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == 2) {
      bad_at = i;
    } else {
      good.push_back(list[i]);
    }
  }
  // Three objects are asked for and three readable ones exist, so all must come back; counting the
  // unreadable one against the limit would lose the last.
  EXPECT_EQ(idsOf(store.getAll("p", 0, 3)), good);
  // With the list 1, 2, 3, 4 the bad record is at index 1 and the offset is 2, which must give 3
  // and 4. If bad records were skipped without being counted, the same offset would give only 4.
  const std::vector<uint64_t> after_bad(list.begin() + static_cast<long>(bad_at) + 1, list.end());
  EXPECT_EQ(idsOf(store.getAll("p", static_cast<int32_t>(bad_at) + 1, 10)), after_bad);
}

TEST_F(ObjectStoreTest, UnknownLookupsFindNothing) {
  ObjectStore store;
  store.put("t", parse(R"({"k":"v"})"));
  struct Case {
    const char* type;
    const char* field;
    const char* value;
  };
  // Each row spoils a different part of the lookup. The upper-case T shows that type names are
  // compared exactly, and the empty names must not act as wildcards.
  const Case cases[] = {
      {"ghost", "k", "v"}, {"t", "ghost", "v"}, {"t", "k", "ghost"}, {"", "", ""}, {"T", "k", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.field + "/" + c.value);
    EXPECT_TRUE(store.query(c.type, c.field, c.value, 10).empty());
  }
  EXPECT_TRUE(store.getAll("ghost", 0, 10).empty());
  EXPECT_TRUE(store.getIdsForType("ghost").empty());
  EXPECT_EQ(store.count("ghost"), 0u);
  // The one real object is still found, so asking for unknown names has not disturbed the index.
  EXPECT_EQ(idsOf(store.query("t", "k", "v", 10)), std::vector<uint64_t>{1});
}

// The answers of every read operation, worked out by scanning the records,
// against what the incrementally kept indices give; then again after a
// reload, whose lists must follow the order of the records.
TEST_F(ObjectStoreTest, IndicesAgreeWithAScanOfTheRecordsUnderRandomChanges) {
  // A fixed seed, so that a failing sequence of changes can be run again.
  std::mt19937 rng(20261214);
  const std::vector<std::string> types = {"a", "b", "c"};
  const std::vector<std::string> values = {R"("x")", R"("y")", "1", "2", "0.5", "true", "[1]"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Each field is left out about one time in three, so objects with neither field occur as well.
  // Both fields draw from the same few values, which makes shared keys common.
  const auto randomObject = [&] {
    std::string text = "{";
    for (const char* field : {"f", "g"}) {
      if (rng() % 3 == 0) continue;
      // A length above 1 means a member already follows the opening brace, so a comma is needed.
      if (text.size() > 1) text += ",";
      text += std::string("\"") + field + "\":" + values[pick(values.size())];
    }
    return text + "}";
  };

  // Keys as the index keeps them: strings as their bytes, numbers as text.
  const auto check = [&](const ObjectStore& store, bool ordered_by_records) {
    // The model is rebuilt from the records at each check. It shares nothing with the store's
    // indices, so an entry left behind by an earlier change cannot hide in both.
    std::map<std::string, std::vector<uint64_t>> by_type;
    std::map<std::string, std::vector<uint64_t>> by_value;  // "type/field/key"
    store.forEach([&](const ObjectRecord& r) {
      if (r.is_deleted) return;
      const std::string type(r.type_name);
      by_type[type].push_back(r.id);
      // The record's text is read up to its NUL. The objects made here are short, so one is always
      // present.
      const json v = json::parse(r.data);
      for (const auto& m : v.members()) {
        const json::Kind k = m.second.kind();
        if (k == json::Kind::String) {
          by_value[type + "/" + m.first + "/" + m.second.asString()].push_back(r.id);
        } else if (k == json::Kind::Integer || k == json::Kind::Unsigned ||
                   k == json::Kind::Float) {
          by_value[type + "/" + m.first + "/" + m.second.toText(-1)].push_back(r.id);
        }
      }
    });
    // In the live store, lists follow the order of changes, which a scan of the records cannot
    // know, so both sides are sorted. After a reload the order itself is compared.
    const auto same = [&](std::vector<uint64_t> got, std::vector<uint64_t> want) {
      if (!ordered_by_records) {
        got = sorted(got);
        want = sorted(want);
      }
      return got == want;
    };
    uint64_t live = 0;
    for (const auto& type : types) {
      SCOPED_TRACE(type);
      // Looking up a type that has no live object creates an empty list in the map, which is just
      // the answer expected then.
      EXPECT_TRUE(same(store.getIdsForType(type), by_type[type]));
      EXPECT_EQ(store.count(type), by_type[type].size());
      EXPECT_TRUE(same(idsOf(store.getAll(type, 0, 1000)), by_type[type]));
      live += by_type[type].size();
      for (const char* field : {"f", "g"}) {
        // The keys "true" and "[1]" are asked for although the model never lists them, since
        // values of those kinds must not be found.
        for (const char* key : {"x", "y", "1", "2", "0.5", "true", "[1]"}) {
          SCOPED_TRACE(std::string(field) + "=" + key);
          EXPECT_TRUE(same(idsOf(store.query(type, field, key, 1000)),
                           by_value[type + "/" + field + "/" + key]));
        }
      }
    }
    EXPECT_EQ(store.totalCount(), live);
  };

  ObjectStore store(file());
  for (int step = 0; step < 1500; ++step) {
    // Objects often return under a different type than before, which forces the store to take them
    // out of the old type's lists.
    const std::string type = types[pick(types.size())];
    switch (pick(6)) {
      case 0:
      case 1:
        store.put(type, parse(randomObject()));
        break;
      case 2: {
        std::string text = randomObject();
        // The id goes in right after the opening brace. An empty object is two characters long and
        // gets no comma, so "{}" becomes {"id":7} and not text with a trailing comma.
        text.insert(1, "\"id\":" + std::to_string(1 + pick(60)) + (text.size() > 2 ? "," : ""));
        store.put(type, parse(text));
        break;
      }
      case 3:
      case 4:
        // Ids are drawn from 1 to 60 so that removals, replacements and peer records keep hitting
        // the same objects, tombstones among them.
        store.remove(1 + pick(60));
        break;
      default:
        // About one peer record in four arrives as a tombstone, so objects also leave the indices
        // without a call to remove.
        store.putRecord(makeRecord(1 + pick(60), type, randomObject(), 0, pick(4) == 0));
        break;
    }
    if (step % 100 == 99) {
      SCOPED_TRACE(step);
      check(store, false);
      // Later checks would mostly repeat the first failure, so the run stops at the first hundred
      // steps that go wrong.
      if (::testing::Test::HasFailure()) return;
    }
  }
  CaptureStderr();
  ASSERT_TRUE(store.save());
  const std::string saved = GetCapturedStderr();
  ObjectStore reopened(file());
  CaptureStderr();
  ASSERT_TRUE(reopened.open());
  const std::string loaded = GetCapturedStderr();
  // Counts tombstones too, as they are saved and loaded like live records.
  const std::string count = std::to_string(storedIds(store).size());
  EXPECT_EQ(saved, "[Tessark INFO]  ObjectStore: Saved " + count + " records\n");
  EXPECT_EQ(loaded, "[Tessark INFO]  ObjectStore: Loaded " + count + " records\n");
  SCOPED_TRACE("reloaded");
  check(reopened, true);
}

// --- the file ---------------------------------------------------------------------

TEST_F(ObjectStoreTest, SavedFileIsHeaderWholeRecordsAndTheirCrc) {
  {
    ObjectStore empty(file());
    CaptureStderr();
    ASSERT_TRUE(empty.save());
    EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 0 records\n");
    // An empty store still writes a header and a CRC over no bytes: 8 + 4 + 8 + 4 = 24.
    EXPECT_EQ(readFile(file()), objectFile({}, 0));
    EXPECT_EQ(readFile(file()).size(), 24u);
  }
  ObjectStore store(file());
  ASSERT_EQ(store.put("note", parse(R"({"a":"hi"})")), 1u);
  ObjectRecord r;
  ASSERT_TRUE(store.getRecord(1, r));
  CaptureStderr();
  ASSERT_TRUE(store.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 1 records\n");

  const std::string bytes = readFile(file());
  // A 20 byte header, one record of 4200 bytes and a 4 byte CRC. Records have a fixed size, so a
  // change to ObjectRecord changes the file format.
  ASSERT_EQ(bytes.size(), 20u + 4200u + 4u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("TSRKOBJ\0", 8));
  // Version 1 with the low byte first. The lengths are given because the strings contain NULs.
  EXPECT_EQ(bytes.substr(8, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(bytes.substr(12, 8), std::string("\1\0\0\0\0\0\0\0", 8));
  const std::string record = bytes.substr(20, 4200);
  EXPECT_EQ(record, recordBytes(r));
  EXPECT_EQ(record.substr(0, 8), std::string("\1\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(record.substr(8, 64), "note" + std::string(60, '\0'));
  const std::string text = R"({"a":"hi"})";
  // The unused part of the text field must be zero in the file, so no stray memory is written out
  // with it.
  EXPECT_EQ(record.substr(72, 4096), text + std::string(4096 - text.size(), '\0'));
  uint64_t created = 0;
  uint64_t updated = 0;
  // The times follow the id, name and text: 8 + 64 + 4096 = 4168. Copying the bytes avoids reading
  // a number through a pointer that may not be aligned.
  std::memcpy(&created, record.data() + 4168, 8);
  std::memcpy(&updated, record.data() + 4176, 8);
  EXPECT_GT(created, 0u);
  // A first put writes one and the same time into both fields; only a later change moves them
  // apart.
  EXPECT_EQ(created, updated);
  // The last 16 bytes are the clock in 8, the tombstone flag in 1 and the reserved bytes in 7.
  EXPECT_EQ(record.substr(4184), "\1" + std::string(15, '\0'))
      << "clock 1 (the first change), tombstone flag, reserved";
  uint32_t crc = 0;
  // The CRC sits right behind the single record, at 20 + 4200 = 4220.
  std::memcpy(&crc, bytes.data() + 4220, 4);
  EXPECT_EQ(crc, crc32(record.data(), record.size()));
  EXPECT_EQ(crc, store.computeCRC32(record.data(), record.size()));
}

TEST_F(ObjectStoreTest, SaveAndOpenKeepEveryRecordAndTheNextId) {
  ObjectStore store(file());
  store.put("t", parse(R"({"k":"a"})"));
  store.put("t", parse(R"({"id":20,"k":"b"})"));
  store.put("u", parse(R"({"k":"c"})"));
  // The third put got id 21, one above the explicit 20. Removing it makes the highest id in the
  // file that of a tombstone.
  ASSERT_TRUE(store.remove(21));
  CaptureStderr();
  ASSERT_TRUE(store.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 3 records\n");

  ObjectStore reopened(file());
  CaptureStderr();
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Loaded 3 records\n");
  EXPECT_EQ(reopened.totalCount(), 2u);
  for (const uint64_t id : {1u, 20u, 21u}) {
    ObjectRecord a;
    ObjectRecord b;
    ASSERT_TRUE(store.getRecord(id, a));
    ASSERT_TRUE(reopened.getRecord(id, b));
    // Times and clocks are compared as well, so opening must not stamp the records as if they were
    // changed.
    EXPECT_EQ(recordBytes(a), recordBytes(b));
  }
  EXPECT_EQ(idsOf(reopened.query("t", "k", "b", 10)), std::vector<uint64_t>{20});
  EXPECT_EQ(reopened.count("u"), 0u);
  json value;
  EXPECT_FALSE(reopened.get(21, value));
  // The clock comes back from the records, so the next change still lies
  // above every clock exported before the restart.
  EXPECT_EQ(store.clock(), 4u);
  EXPECT_EQ(reopened.clock(), 4u);
  EXPECT_EQ(nextAutoId(reopened), 22u) << "the tombstone's id is not handed out again";
  EXPECT_EQ(reopened.clock(), 5u);
}

// What each file does to a store that already holds object 1: the result,
// the exact line, and what the store holds afterwards.
TEST_F(ObjectStoreTest, OpenOutcomes) {
  const ObjectRecord a = makeRecord(10, "t", R"({"k":"a"})");
  const ObjectRecord b = makeRecord(20, "t", R"({"k":"b"})");
  const ObjectRecord c = makeRecord(30, "t", R"({"k":"c"})", 1, true);
  const ObjectRecord a2 = makeRecord(10, "t", R"({"k":"a2"})");
  const std::string good = objectFile({a, b, c}, 3);
  std::string other_magic = good;
  // Changes the last letter of the magic, so a comparison that stops early would let it through.
  other_magic[6] = 'X';
  std::string bad_crc = good;
  // Changing bits of the last byte is sure to alter the stored CRC while the records stay as they
  // were.
  bad_crc[bad_crc.size() - 1] ^= 0x55;
  const std::string truncated = "[Tessark ERROR] ObjectStore: Truncated header in " + file() + "\n";
  const std::string loaded3 = "[Tessark INFO]  ObjectStore: Loaded 3 records\n";
  const auto unsupported = [&](const char* version) {
    return "[Tessark ERROR] ObjectStore: Unsupported version " + std::string(version) + " in " +
           file() + " (reads version 1)\n";
  };

  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
    bool result;
    std::string line;
    std::vector<uint64_t> ids;  // every stored id afterwards
    uint64_t next_id;
    std::vector<uint64_t> found;  // query t/k/a, and t/k/b
  };
  // A refused header leaves memory as it was. Once the header is accepted the old contents go,
  // even if a record then cannot be read: the records before it stay and open returns false. The
  // magic is checked before the length, so a short file with another magic reports the magic. With
  // a count of 0 the counter restarts at 1. A CRC that is missing, different or followed by more
  // bytes changes neither result nor line.
  const Case cases[] = {
      {"no file", false, "", true, kNoFileLine, {1}, 2, {}},
      {"empty file", true, "", false, kBadMagicLine, {1}, 2, {}},
      {"seven bytes of magic", true, good.substr(0, 7), false, kBadMagicLine, {1}, 2, {}},
      {"magic only", true, good.substr(0, 8), false, truncated, {1}, 2, {}},
      {"header one byte short", true, good.substr(0, 19), false, truncated, {1}, 2, {}},
      {"short, other magic", true, other_magic.substr(0, 19), false, kBadMagicLine, {1}, 2, {}},
      {"other magic", true, other_magic, false, kBadMagicLine, {1}, 2, {}},
      {"count 0, no crc",
       true,
       good.substr(0, 12) + std::string(8, '\0'),
       true,
       "[Tessark INFO]  ObjectStore: Loaded 0 records\n",
       {},
       1,
       {}},
      {"count 2 holding one",
       true,
       objectFile({a}, 2),
       false,
       "[Tessark ERROR] ObjectStore: Read error at record 1\n",
       {10},
       11,
       {10}},
      {"count far beyond the file",
       true,
       objectFile({a, b}, 1000000000000ull),
       false,
       "[Tessark ERROR] ObjectStore: Read error at record 2\n",
       {10, 20},
       21,
       {10, 20}},
      {"largest count",
       true,
       objectFile({a}, kLastId),
       false,
       "[Tessark ERROR] ObjectStore: Read error at record 1\n",
       {10},
       11,
       {10}},
      {"half a record",
       true,
       good.substr(0, 20 + 4200 + 2100),
       false,
       "[Tessark ERROR] ObjectStore: Read error at record 1\n",
       {10},
       11,
       {10}},
      // A version this library never wrote is refused whole, not read as its
      // own layout: the next save would otherwise replace it unseen.
      {"version 0", true, objectFile({a, b, c}, 3, 0), false, unsupported("0"), {1}, 2, {}},
      {"version 2", true, objectFile({a, b, c}, 3, 2), false, unsupported("2"), {1}, 2, {}},
      {"largest version",
       true,
       objectFile({a, b, c}, 3, 0xFFFFFFFFu),
       false,
       unsupported("4294967295"),
       {1},
       2,
       {}},
      {"wrong crc", true, bad_crc, true, loaded3, {10, 20, 30}, 31, {10, 20}},
      {"no crc", true, good.substr(0, good.size() - 4), true, loaded3, {10, 20, 30}, 31, {10, 20}},
      {"bytes after the crc", true, good + "junk", true, loaded3, {10, 20, 30}, 31, {10, 20}},
      {"repeated id, later wins",
       true,
       objectFile({a, a2}, 2),
       true,
       "[Tessark INFO]  ObjectStore: Loaded 1 records\n",
       {10},
       11,
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous case wrote, so that a case without a file really has none.
    std::remove(file().c_str());
    if (tc.exists) writeFile(file(), tc.bytes);
    ObjectStore store(file());
    // Uses type "m" while the files use "t", so whatever the queries for "t" find must have come
    // from the file, although the value is the same.
    ASSERT_EQ(store.put("m", parse(R"({"k":"a"})")), 1u);
    CaptureStderr();
    EXPECT_EQ(store.open(), tc.result);
    EXPECT_EQ(GetCapturedStderr(), tc.line);
    EXPECT_EQ(storedIds(store), tc.ids);
    std::vector<uint64_t> found = idsOf(store.query("t", "k", "a", 10));
    for (const uint64_t id : idsOf(store.query("t", "k", "b", 10))) found.push_back(id);
    EXPECT_EQ(found, tc.found);
    // The id list alone tells whether memory was kept, as no file in the table holds a record with
    // id 1.
    const bool kept_memory = tc.ids == std::vector<uint64_t>{1};
    EXPECT_EQ(store.count("m"), kept_memory ? 1u : 0u);
    // Comes last because the probe adds an object of its own.
    EXPECT_EQ(nextAutoId(store), tc.next_id);
  }
  // The later copy of a repeated id is the one kept.
  writeFile(file(), objectFile({a, a2}, 2));
  ObjectStore store(file());
  CaptureStderr();
  ASSERT_TRUE(store.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Loaded 1 records\n");
  // The table shows that the earlier copy is no longer found; this shows that the later one is.
  EXPECT_EQ(idsOf(store.query("t", "k", "a2", 10)), std::vector<uint64_t>{10});
}

// Every prefix of a saved file: never a crash, the complete records kept,
// indexed and counted for the next id.
TEST_F(ObjectStoreTest, EveryTruncationKeepsTheCompleteRecords) {
  {
    ObjectStore source(file());
    source.put("t", parse(R"({"id":100,"k":"v100"})"));
    source.put("t", parse(R"({"id":200,"k":"v200"})"));
    source.put("t", parse(R"({"id":300,"k":"v300"})"));
    CaptureStderr();
    ASSERT_TRUE(source.save());
    EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 3 records\n");
  }
  const std::string good = readFile(file());
  ASSERT_EQ(good.size(), 20u + 3 * 4200u + 4u);
  // The order of the records is read from the file itself, since the ones that survive a cut are
  // the first in the file, not those with the lowest ids.
  std::vector<uint64_t> file_order;
  for (std::size_t i = 0; i < 3; ++i) {
    uint64_t id = 0;
    std::memcpy(&id, good.data() + 20 + i * 4200, 8);
    file_order.push_back(id);
  }

  // Cutting the same file shorter step by step; rewriting it each time costs
  // a flush per step on some file systems.
  for (std::size_t size = good.size() + 1; size-- > 0;) {
    SCOPED_TRACE(size);
    // The loop lowers the size before the body runs, so it begins with the full 12624 bytes and
    // ends with 0, and the unsigned counter is not used after wrapping.
    truncateTo(file(), size);
    ObjectStore store(file());
    ASSERT_EQ(store.put("m", json(json::Kind::Object)), 1u);
    CaptureStderr();
    const bool opened = store.open();
    const std::string line = GetCapturedStderr();

    if (size < 20) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(line, size < 8
                          ? kBadMagicLine
                          : "[Tessark ERROR] ObjectStore: Truncated header in " + file() + "\n");
      EXPECT_EQ(storedIds(store), std::vector<uint64_t>{1});
      continue;
    }
    // Whole records behind the header: 8420 bytes hold two, 8419 only one. From 12620 bytes on all
    // three are complete and only the CRC is short, which still opens.
    const std::size_t complete = std::min<std::size_t>(3, (size - 20) / 4200);
    const std::vector<uint64_t> kept(file_order.begin(),
                                     file_order.begin() + static_cast<long>(complete));
    if (complete < 3) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(line, "[Tessark ERROR] ObjectStore: Read error at record " +
                          std::to_string(complete) + "\n");
    } else {
      EXPECT_TRUE(opened);
      EXPECT_EQ(line, "[Tessark INFO]  ObjectStore: Loaded 3 records\n");
    }
    EXPECT_EQ(storedIds(store), sorted(kept));
    for (const uint64_t id : kept) {
      EXPECT_EQ(idsOf(store.query("t", "k", "v" + std::to_string(id), 10)),
                std::vector<uint64_t>{id});
    }
    EXPECT_EQ(store.count("t"), complete);
    // With no complete record the next id is 1 again, as the object put before opening has been
    // dropped together with its counter.
    const uint64_t largest = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());
    EXPECT_EQ(nextAutoId(store), largest + 1);
    // Ends at the first size that fails instead of repeating the failure for thousands of others.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(ObjectStoreTest, SaveWithoutAPlaceToWriteFailsSilently) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"no path", ""}, {"missing directory", path("gone/objects.bin")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store(c.path);
    store.put("t", parse("{}"));
    CaptureStderr();
    EXPECT_FALSE(store.save());
    // The caller learns of the failure from the return value alone.
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  ObjectStore no_file;
  CaptureStderr();
  // Without a path there is nothing to read, which counts as success, and the line for a missing
  // file is not printed.
  EXPECT_TRUE(no_file.open());
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A save that dies halfway (here the file-size limit cuts the writes) keeps
// the previous file byte for byte and leaves no temporary file; it still
// reports the records it tried to write.
TEST_F(ObjectStoreTest, FailedSaveLeavesThePreviousFileIntact) {
  ObjectStore store(file());
  for (int i = 0; i < 3; ++i) store.put("kept", parse(R"({"k":"v"})"));
  CaptureStderr();
  ASSERT_TRUE(store.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 3 records\n");
  const std::string before = readFile(file());

  // 43 records need 20 + 43 * 4200 + 4 = 180624 bytes, well past the 65536 allowed, while the
  // first save took 12624. The second save must therefore fail partway.
  for (int i = 0; i < 40; ++i) store.put("lost", parse(R"({"k":"v"})"));
  // Starts as true so that the false below can only have come from save.
  bool saved = true;
  const std::string line = stderrUnderFileSizeLimit(64 * 1024, [&] { saved = store.save(); });

  EXPECT_FALSE(saved);
  EXPECT_EQ(line, "[Tessark INFO]  ObjectStore: Saved 43 records\n");
  EXPECT_EQ(readFile(file()), before);
  // Any second name in the directory would be the unfinished file left behind.
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{"objects.bin"});
}

// --- threads --------------------------------------------------------------------------

class ObjectStoreConcurrencyTest : public testing::TempDirTest {};

TEST_F(ObjectStoreConcurrencyTest, WritersReadersAndSavesInterleave) {
  const std::string file = path("objects.bin");
  ObjectStore store(file);
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 300;
  constexpr int kReaderRounds = 300;
  constexpr int kSaves = 40;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> last_id{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Each writer has its own type, so the final counts per type do not depend on how the
      // threads interleave.
      const std::string type = "w" + std::to_string(t);
      for (int i = 0; i < kPerWriter; ++i) {
        json v(json::Kind::Object);
        v["k"] = json(i % 5);
        v["t"] = json(t);
        const uint64_t id = store.put(type, v);
        last_id = id;
        // Every fifth object is replaced by a peer's version under type "r",
        // every other third one removed.
        if (i % 5 == 0) {
          // Reuses the id just put, so the object moves from the writer's type to "r" while
          // readers may be walking the lists of the old one.
          store.putRecord(makeRecord(id, "r", R"({"k":"x"})", 1));
        } else if (i % 3 == 0) {
          EXPECT_TRUE(store.remove(id));
        }
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      const std::string type = "w" + std::to_string(t);
      // A bounded number of rounds: readers that spin until the writers are
      // done could starve them on a reader-preferring lock.
      for (int round = 0; round < kReaderRounds && !done.load(); ++round) {
        // Members k and t are set together in one put, so a result that mixes two objects or comes
        // from another writer's type fails one of these checks.
        for (const auto& v : store.query(type, "k", "1", 50)) {
          EXPECT_EQ(v["k"].asUnsigned(), 1u);
          EXPECT_EQ(v["t"].asUnsigned(), static_cast<uint64_t>(t));
        }
        for (const auto& v : store.getAll(type, 1, 20)) EXPECT_TRUE(v.contains("id"));
        json value;
        // A miss is allowed: the id may have been removed since, and before the first put it is
        // still 0, which no object here has.
        if (store.get(last_id.load(), value)) {
          EXPECT_TRUE(value.contains("_type"));
        }
        const std::vector<uint64_t> ids = sorted(store.getIdsForType(type));
        // Sorting brings equal ids next to each other. A reader that saw an object half moved
        // within a list could meet it twice.
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id listed twice";
      }
    });
  }
  int saves = 0;
  // Capturing starts before the saving thread exists and is read after it has been joined, so each
  // of its lines falls inside.
  CaptureStderr();
  // At least one save, however late the scheduler runs this thread, and a
  // bounded number, for the same reason as the readers.
  threads.emplace_back([&] {
    do {
      EXPECT_TRUE(store.save());
      ++saves;
    } while (!done.load() && saves < kSaves);
  });
  // The writers are the first threads in the vector and are joined first. Only then is the flag
  // raised that lets the readers and the saving thread stop early.
  for (int t = 0; t < kWriters; ++t) threads[static_cast<std::size_t>(t)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  const std::string lines = GetCapturedStderr();
  // The plain counter can be read here because its thread has been joined. One newline and one
  // bracket per save also means that nothing else was logged meanwhile.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), saves);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '['), saves);
  EXPECT_EQ(lines.rfind("[Tessark INFO]  ObjectStore: Saved ", 0), 0u);

  // Of 300 per writer: 60 moved to "r", 80 removed (multiples of 3 but not 15).
  EXPECT_EQ(store.count("w0"), 160u);
  EXPECT_EQ(store.count("w1"), 160u);
  EXPECT_EQ(store.count("r"), 120u);
  // 160 + 160 + 120 live objects. The save below counts 600 because the 160 tombstones are written
  // too.
  EXPECT_EQ(store.totalCount(), 440u);
  CaptureStderr();
  ASSERT_TRUE(store.save());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Saved 600 records\n");
  ObjectStore reopened(file);
  CaptureStderr();
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(GetCapturedStderr(), "[Tessark INFO]  ObjectStore: Loaded 600 records\n");
  EXPECT_EQ(reopened.totalCount(), store.totalCount());
  // Key 1 belongs to 60 objects of this writer, 20 of them removed as multiples of 3, so 40 remain
  // and the limit of 1000 cuts nothing. Both sides are sorted because reloading may change the
  // order.
  EXPECT_EQ(sorted(idsOf(reopened.query("w0", "k", "1", 1000))),
            sorted(idsOf(store.query("w0", "k", "1", 1000))));
  for (const char* type : {"w0", "w1", "r"}) {
    EXPECT_EQ(sorted(reopened.getIdsForType(type)), sorted(store.getIdsForType(type)));
  }
}

}  // namespace
}  // namespace tessark
