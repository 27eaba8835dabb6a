/*
 * Exercises the C API for stored objects and the relations between them against an open database.
 * The fixture's helpers wrap the raw calls: they check the status themselves and return text or
 * ids, so a test body mostly compares values. Objects put without an id get one from a range
 * belonging to the device, so expected JSON is written with small ids and passed through a
 * translation before comparing. Several tests repeat their checks after closing and opening the
 * database, to show that what was held in memory also survives on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "objects/json.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class ObjectApiTest : public ApiTest {
 protected:
  // The base set-up has to run before open(). A fatal failure in SetUp makes GoogleTest skip the
  // test body, so the tests use db_ without checking it again.
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(), nullptr);
  }

  // The n-th automatic id of this directory's device (1, 2, ...).
  uint64_t autoId(uint64_t n) const {
    // Counting starts at 1, hence the minus one: if the device's first id is F, autoId(1) is F and
    // autoId(3) is F + 2. This reads db_, so the database must be open when it is called.
    return SyncState::firstObjectId(db_->sync_state->device()) + n - 1;
  }

  // Expected texts are written with automatic ids counted from 1 ("id":1);
  // this gives them the device's own ids.
  std::string local(const std::string& text) const {
    // By hand rather than with <regex>, which GCC 12 warns about under the
    // sanitizers.
    static const std::string kKey = "\"id\":";
    std::string out;
    std::size_t at = 0;
    // Walks from one "id": key to the next. Everything from at up to the end of the digits is
    // copied in each pass, and the tail after the last key is appended when the loop ends.
    for (std::size_t found; (found = text.find(kKey, at)) != std::string::npos;) {
      std::size_t end = found + kKey.size();
      // Three digits are enough to tell that a number is not a small one, so the scan stops there.
      // The cast is needed because std::isdigit is undefined for negative char values.
      while (end < text.size() && end - found - kKey.size() < 3 &&
             std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      const std::size_t digits = end - found - kKey.size();
      // One or two digits closed by a comma or a brace count as an automatic id. Thus "id":12} is
      // translated, while "id":100} and a full device id stay as written. An explicit id below 100
      // would be translated too, so expected texts passed through here must not contain one.
      const bool small =
          digits >= 1 && digits <= 2 && end < text.size() && (text[end] == ',' || text[end] == '}');
      out.append(text, at, end - at);
      if (small) {
        // The digits were already copied with the key, so they are taken off again before the real
        // id goes in. For {"id":12} the key starts at 1 and the digits at 6, end is 8, and the
        // last 2 characters are replaced by autoId(12).
        out.resize(out.size() - digits);
        out += std::to_string(autoId(std::stoull(text.substr(found + kKey.size(), digits))));
      }
      at = end;
    }
    out.append(text, at, std::string::npos);
    return out;
  }

  // Returns the id the call reported, or 0 if it wrote none. The check is an EXPECT because the
  // ASSERT macros work only in functions returning void; a failed put therefore lets the test go
  // on.
  uint64_t put(const char* type, const std::string& text) {
    uint64_t id = 0;
    EXPECT_EQ(tsrk_object_put(db_, type, text.c_str(), &id), TSRK_OK) << text;
    return id;
  }

  // The buffer is prefilled with 'x' and one byte longer than the call is
  // told, so what comes back shows exactly what the call wrote.
  std::string get(uint64_t id, tsrk_status expected = TSRK_OK, int32_t length = 8192) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, 'x');
    buffer.back() = '\0';
    EXPECT_EQ(tsrk_object_get(db_, id, buffer.data(), length), expected);
    return std::string(buffer.data());
  }

  // Uses the same prefilled buffer as get(), so an untouched buffer would come back as a run of
  // 'x' and an emptied one as "". A null field asks for the objects of the type without a filter.
  std::string query(const char* type, const char* field, const char* value, int32_t limit,
                    int32_t length = 8192, tsrk_status expected = TSRK_OK) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, 'x');
    buffer.back() = '\0';
    EXPECT_EQ(tsrk_object_query(db_, type, field, value, buffer.data(), length, limit), expected);
    return std::string(buffer.data());
  }

  // Stderr is captured so that the log lines of closing and opening stay out of the test output.
  // The ASSERT leaves this function only, not the test that called it.
  void reopen() {
    CaptureStderr();
    closeDb();
    ASSERT_NE(open(), nullptr);
    GetCapturedStderr();
  }

  // The count goes in as the capacity and comes back as the number of ids written, to which the
  // result is then trimmed. The array keeps at least one element, so the call gets a real pointer
  // even for a capacity of 0.
  std::vector<uint64_t> targets(const char* name, uint64_t from, int32_t capacity = 16) {
    std::vector<uint64_t> out(static_cast<std::size_t>(capacity > 0 ? capacity : 1), 0);
    int32_t count = capacity;
    EXPECT_EQ(tsrk_relation_get_targets(db_, name, from, out.data(), &count), TSRK_OK);
    out.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    return out;
  }
};

TEST_F(ObjectApiTest, PutGetRemoveRoundTrip) {
  const uint64_t id = put("note", R"({"b":2,"a":"x"})");
  EXPECT_EQ(id, autoId(1));
  // Members come back in byte order of their keys, whatever order they were put in: "_type" sorts
  // before the lower-case letters, and "id" falls after "a" and "b". The other expected texts rely
  // on this as well.
  EXPECT_EQ(get(id), local(R"({"_type":"note","a":"x","b":2,"id":1})"));
  // An explicit id is kept and leaves the device's range where it was.
  EXPECT_EQ(put("note", R"({"id":10,"t":true})"), 10u);
  EXPECT_EQ(put("note", "{}"), autoId(2));

  EXPECT_EQ(tsrk_object_remove(db_, id), TSRK_OK);
  EXPECT_EQ(get(id, TSRK_ERR_NOT_FOUND, 7), "xxxxxxx");  // nothing written
  EXPECT_EQ(tsrk_object_remove(db_, 999), TSRK_ERR_NOT_FOUND);
  // A removed object is a tombstone: removing it again still succeeds.
  EXPECT_EQ(tsrk_object_remove(db_, id), TSRK_OK);
}

TEST_F(ObjectApiTest, ArgumentChecks) {
  char buffer[64];
  uint64_t ids[4];
  int32_t count = 4;
  struct Case {
    const char* name;
    tsrk_status got;
    tsrk_status want;
  };
  // The calls run while this table is being built, so every status is already known when the loop
  // starts. The checks after the loop then see the combined effect: count is still 4, and the
  // refused puts left no object of type "t".
  const Case cases[] = {
      {"put null db", tsrk_object_put(nullptr, "t", "{}", nullptr), TSRK_ERR_NULL_HANDLE},
      {"put null type", tsrk_object_put(db_, nullptr, "{}", nullptr), TSRK_ERR_INVALID_ARGUMENT},
      {"put null text", tsrk_object_put(db_, "t", nullptr, nullptr), TSRK_ERR_INVALID_ARGUMENT},
      {"get null db", tsrk_object_get(nullptr, 1, buffer, 64), TSRK_ERR_NULL_HANDLE},
      {"get null buffer", tsrk_object_get(db_, 1, nullptr, 64), TSRK_ERR_INVALID_ARGUMENT},
      {"get length 0", tsrk_object_get(db_, 1, buffer, 0), TSRK_ERR_INVALID_ARGUMENT},
      {"get negative length", tsrk_object_get(db_, 1, buffer, -5), TSRK_ERR_INVALID_ARGUMENT},
      {"remove null db", tsrk_object_remove(nullptr, 1), TSRK_ERR_NULL_HANDLE},
      {"query null db", tsrk_object_query(nullptr, "t", nullptr, nullptr, buffer, 64, 5),
       TSRK_ERR_NULL_HANDLE},
      {"query null type", tsrk_object_query(db_, nullptr, nullptr, nullptr, buffer, 64, 5),
       TSRK_ERR_INVALID_ARGUMENT},
      {"query null buffer", tsrk_object_query(db_, "t", nullptr, nullptr, nullptr, 64, 5),
       TSRK_ERR_INVALID_ARGUMENT},
      {"query length 0", tsrk_object_query(db_, "t", nullptr, nullptr, buffer, 0, 5),
       TSRK_ERR_INVALID_ARGUMENT},
      {"relation null db", tsrk_relation_add(nullptr, "r", 1, 2), TSRK_ERR_NULL_HANDLE},
      {"relation null name", tsrk_relation_add(db_, nullptr, 1, 2), TSRK_ERR_INVALID_ARGUMENT},
      {"targets null db", tsrk_relation_get_targets(nullptr, "r", 1, ids, &count),
       TSRK_ERR_NULL_HANDLE},
      {"targets null name", tsrk_relation_get_targets(db_, nullptr, 1, ids, &count),
       TSRK_ERR_INVALID_ARGUMENT},
      {"targets null ids", tsrk_relation_get_targets(db_, "r", 1, nullptr, &count),
       TSRK_ERR_INVALID_ARGUMENT},
      {"targets null count", tsrk_relation_get_targets(db_, "r", 1, ids, nullptr),
       TSRK_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(query("t", nullptr, nullptr, 5), "[]");
}

// Text that does not fit is never handed out cut: a cut JSON text is no JSON.
TEST_F(ObjectApiTest, AnswersThatDoNotFitLeaveAnEmptyBuffer) {
  const uint64_t id = put("note", R"({"text":"abcdefghijklmnopqrst"})");
  const std::string whole = get(id);
  // The terminating NUL needs room too. A buffer of exactly the text's size is therefore one byte
  // short and is refused, as the next check with fits - 1 shows.
  const auto fits = static_cast<int32_t>(whole.size() + 1);
  EXPECT_EQ(get(id, TSRK_OK, fits), whole);
  EXPECT_EQ(get(id, TSRK_ERR_INVALID_ARGUMENT, fits - 1), "");
  EXPECT_EQ(get(id, TSRK_ERR_INVALID_ARGUMENT, 10), "");
  EXPECT_EQ(get(id, TSRK_ERR_INVALID_ARGUMENT, 1), "");

  const std::string list = query("note", nullptr, nullptr, 10);
  EXPECT_EQ(list, local(R"([{"id":1,"text":"abcdefghijklmnopqrst"}])"));
  // A query follows the same rule as a get: list.size() bytes would hold the text but not its NUL,
  // so the answer is empty.
  EXPECT_EQ(query("note", nullptr, nullptr, 10, static_cast<int32_t>(list.size()),
                  TSRK_ERR_INVALID_ARGUMENT),
            "");

  // The bytes after the text are zeroed up to the end of the buffer.
  std::vector<char> buffer(96, 'x');
  // The text is at most 72 characters even with a 20-digit id, so 96 bytes leave a tail to look at
  // and the subtraction below cannot wrap.
  ASSERT_EQ(tsrk_object_get(db_, id, buffer.data(), 96), TSRK_OK);
  EXPECT_EQ(std::string(buffer.begin() + static_cast<std::ptrdiff_t>(whole.size()), buffer.end()),
            std::string(96 - whole.size(), '\0'));
}

TEST_F(ObjectApiTest, RefusedObjectsStoreNothing) {
  struct Case {
    const char* name;
    std::string text;
    tsrk_status want;
  };
  // The frame {"t":""} takes 8 characters, so 4087 letters make 4095 and the 4086 used further
  // down make 4094, the longest text accepted.
  const std::string long_text = "{\"t\":\"" + std::string(4087, 'a') + "\"}";  // 4095 bytes
  // Text that breaks a storage limit gives TSRK_ERR_INVALID_ARGUMENT, while text the parser gives
  // up on gives TSRK_ERR_IO. The two large numbers sit on either side of that line:
  // 18446744073709551615 is the largest uint64_t and parses, but one more than it is 0;
  // 18446744073709551616 does not fit at all.
  const Case cases[] = {
      {"compact text over 4094 bytes", long_text, TSRK_ERR_INVALID_ARGUMENT},
      {"id that would wrap the next id", R"({"id":18446744073709551615})",
       TSRK_ERR_INVALID_ARGUMENT},
      {"unconvertible number", R"({"n":18446744073709551616})", TSRK_ERR_IO},
      {"lone minus", R"({"n":-})", TSRK_ERR_IO},
      {"nesting deeper than 512", std::string(513, '[') + std::string(513, ']'), TSRK_ERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary start value, so that a refused put writing to the id would be noticed.
    uint64_t id = 77;
    EXPECT_EQ(tsrk_object_put(db_, "note", c.text.c_str(), &id), c.want);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(query("note", nullptr, nullptr, 10), "[]");
  }
  // Just inside the limits both are stored.
  const std::string at_limit = "{\"t\":\"" + std::string(4086, 'a') + "\"}";
  // Getting autoId(1) here also shows that the refused puts used up no automatic ids.
  EXPECT_EQ(put("note", at_limit), autoId(1));
  EXPECT_EQ(put("note", std::string(512, '[') + std::string(512, ']')), autoId(2));
  EXPECT_EQ(put("note", R"({"id":18446744073709551614})"), 18446744073709551614u);
}

TEST_F(ObjectApiTest, LenientTextIsStoredAsRead) {
  struct Case {
    const char* text;
    const char* stored;
  };
  // The expected ids follow from the row's position, since each put takes the next automatic id.
  // The array row takes the fourth although its stored text shows none, which is why the row after
  // it expects 5. Inserting or moving a row means renumbering the ones behind it.
  const Case cases[] = {
      {R"({"a" 1,})", R"({"_type":"t","a":1,"id":1})"},
      {"", R"({"_type":"t","id":2})"},
      {R"({"a":"x\u0041"})", R"({"_type":"t","a":"xA","id":3})"},
      {"[1,2", "[1,2]"},  // not an object: no id or type added
      {"{\"k\\\"q\":\"\x01\xC3\xA9\"}",
       "{\"_type\":\"t\",\"id\":5,\"k\\\"q\":\"\\u0001\xC3\xA9\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t id = put("t", c.text);
    EXPECT_EQ(get(id), local(c.stored));
  }
}

TEST_F(ObjectApiTest, QueryByFieldAndPaging) {
  // Automatic ids run in the order of the puts: 1 is open with n, 2 is done, 3 to 5 are open, and
  // 6 belongs to another type.
  put("task", R"({"status":"open","n":3})");
  put("task", R"({"status":"done"})");
  for (int i = 0; i < 3; ++i) put("task", R"({"status":"open"})");
  put("other", R"({"status":"open"})");

  EXPECT_EQ(query("task", "n", "3", 10), local(R"([{"id":1,"n":3,"status":"open"}])"));
  // Field values are matched as text, not as numbers: "3" finds n, "3.0" does not, though they are
  // numerically equal.
  EXPECT_EQ(query("task", "n", "3.0", 10), "[]");
  // The limit counts matches, not objects looked at: object 2 is skipped and object 3 still makes
  // it into a page of two. Query answers carry no "_type", unlike the text from a get.
  EXPECT_EQ(query("task", "status", "open", 2),
            local(R"([{"id":1,"n":3,"status":"open"},{"id":3,"status":"open"}])"));
  EXPECT_EQ(query("task", "status", "open", 0), "[]");
  EXPECT_EQ(query("task", nullptr, nullptr, 2),
            local(R"([{"id":1,"n":3,"status":"open"},{"id":2,"status":"done"}])"));
  EXPECT_EQ(query("task", "status", nullptr, 10).substr(0, 2), "[{");  // no value: all of them
  EXPECT_EQ(query("nothing", "status", "open", 10), "[]");
}

TEST_F(ObjectApiTest, LongTypeNamesAreCutTheSameWayEverywhere) {
  const std::string type(100, 't');
  const std::string cut(63, 't');
  const uint64_t id = put(type.c_str(), R"({"k":"v"})");
  // The first pass checks the objects as just stored, the second after open() has been called
  // again. The full name and its first 63 characters must find the same object both times, so the
  // cut has to be made when querying as well as when storing.
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    EXPECT_EQ(get(id), local(R"({"_type":")" + cut + R"(","id":1,"k":"v"})"));
    EXPECT_EQ(query(type.c_str(), "k", "v", 10), local(R"([{"id":1,"k":"v"}])"));
    EXPECT_EQ(query(cut.c_str(), nullptr, nullptr, 10), local(R"([{"id":1,"k":"v"}])"));
    CaptureStderr();
    open();
    GetCapturedStderr();
  }
}

TEST_F(ObjectApiTest, RelationsAndRemoval) {
  // Explicit ids let the edges below be written with plain numbers.
  for (uint64_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(put("doc", "{\"id\":" + std::to_string(id) + "}"), id);
  }
  EXPECT_EQ(tsrk_relation_add(db_, "r", 1, 2), TSRK_OK);
  EXPECT_EQ(tsrk_relation_add(db_, "r", 1, 3), TSRK_OK);
  // Adding an edge that exists succeeds but adds nothing: the targets below list 2 once, in the
  // order of the first adds.
  EXPECT_EQ(tsrk_relation_add(db_, "r", 1, 2), TSRK_OK);
  EXPECT_EQ(tsrk_relation_add(db_, "r", 1, 4), TSRK_OK);
  EXPECT_EQ(targets("r", 1), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(targets("r", 1, 2), (std::vector<uint64_t>{2, 3}));
  ASSERT_EQ(tsrk_relation_add(db_, "r", 5, 3), TSRK_OK);
  uint64_t sources[4] = {0, 0, 0, 0};
  int32_t n = 4;
  ASSERT_EQ(tsrk_relation_get_sources(db_, "r", 3, sources, &n), TSRK_OK);
  EXPECT_EQ(std::vector<uint64_t>(sources, sources + n), (std::vector<uint64_t>{1, 5}));
  n = 1;
  ASSERT_EQ(tsrk_relation_get_sources(db_, "r", 3, sources, &n), TSRK_OK);
  EXPECT_EQ(n, 1) << "cut to the capacity";
  EXPECT_EQ(tsrk_relation_get_sources(nullptr, "r", 3, sources, &n), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_relation_get_sources(db_, nullptr, 3, sources, &n), TSRK_ERR_INVALID_ARGUMENT);
  // Takes away the second source of object 3, so the count asked for further down is 1.
  ASSERT_EQ(tsrk_relation_remove(db_, "r", 5, 3), TSRK_OK);
  EXPECT_EQ(targets("other", 1, 5), std::vector<uint64_t>{});

  // A capacity of 0 gives the count needed, with or without an array; a
  // negative one leaves the count as it was.
  uint64_t out = 99;
  int32_t needed = 0;
  EXPECT_EQ(tsrk_relation_get_targets(db_, "r", 1, &out, &needed), TSRK_OK);
  EXPECT_EQ(needed, 3);
  EXPECT_EQ(out, 99u);
  needed = 0;
  EXPECT_EQ(tsrk_relation_get_sources(db_, "r", 3, nullptr, &needed), TSRK_OK);
  EXPECT_EQ(needed, 1);
  int32_t negative = -3;
  EXPECT_EQ(tsrk_relation_get_targets(db_, "r", 1, &out, &negative), TSRK_OK);
  EXPECT_EQ(negative, -3);
  EXPECT_EQ(out, 99u);

  // Removing an object drops the edges that reach it.
  EXPECT_EQ(tsrk_object_remove(db_, 3), TSRK_OK);
  EXPECT_EQ(targets("r", 1), (std::vector<uint64_t>{2, 4}));
  // Object 9 was never stored. The failed removal must leave the edges alone.
  EXPECT_EQ(tsrk_object_remove(db_, 9), TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(targets("r", 1), (std::vector<uint64_t>{2, 4}));
}

// An edge joins what is stored: objects, or an object and a chunk. An end
// that is neither, or an object since removed, is refused and adds nothing.
TEST_F(ObjectApiTest, EdgesToWhatIsNotStoredAreRefused) {
  EXPECT_EQ(put("doc", R"({"id":100})"), 100u);
  EXPECT_EQ(put("doc", R"({"id":200})"), 200u);
  ASSERT_EQ(tsrk_object_remove(db_, 200), TSRK_OK);
  const std::vector<float> e = axis(0);
  uint64_t chunk = 0;
  ASSERT_EQ(tsrk_insert_chunk(db_, "a passage", e.data(), 1, 1, &chunk), TSRK_OK);
  // Edge ends are plain numbers, with nothing to say whether an object or a chunk is meant. If the
  // chunk got 100 or 200, the rows below would no longer test what their names say.
  ASSERT_LT(chunk, 100u) << "the chunk's id must not name an object too";

  struct Case {
    const char* name;
    uint64_t from;
    uint64_t to;
    tsrk_status expected;
  };
  const std::vector<Case> cases = {
      {"object to chunk", 100, chunk, TSRK_OK},
      {"chunk to object", chunk, 100, TSRK_OK},
      {"object to itself", 100, 100, TSRK_OK},
      {"to no object", 100, 777, TSRK_ERR_NOT_FOUND},
      {"from no object", 777, 100, TSRK_ERR_NOT_FOUND},
      {"to a removed object", 100, 200, TSRK_ERR_NOT_FOUND},
      {"from a removed object", 200, 100, TSRK_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tsrk_relation_add(db_, "r", c.from, c.to), c.expected);
  }
  // The three accepted rows leave two edges starting at 100, including the one to itself; the
  // third starts at the chunk. None of the refused rows shows up.
  EXPECT_EQ(targets("r", 100), (std::vector<uint64_t>{chunk, 100}));
  EXPECT_EQ(targets("r", 777), std::vector<uint64_t>{});
  EXPECT_EQ(targets("r", 200), std::vector<uint64_t>{});
  ASSERT_EQ(tsrk_remove_chunk(db_, chunk), TSRK_OK);
  EXPECT_EQ(tsrk_relation_add(db_, "s", 100, chunk), TSRK_ERR_NOT_FOUND) << "a removed chunk";
}

TEST_F(ObjectApiTest, ObjectsAndRelationsSurviveCloseAndOpen) {
  put("note", R"({"a":1})");
  put("note", R"({"a":2})");
  // The removed object stays behind as a tombstone and is written out with the rest, so the log
  // reports 2 records saved and loaded although one object is live.
  tsrk_object_remove(db_, autoId(2));
  uint64_t chunk = 0;
  ASSERT_EQ(tsrk_insert_chunk(db_, "a passage", axis(0).data(), 1, 1, &chunk), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(db_, "sourceDocument", autoId(1), chunk), TSRK_OK);
  // Closing is what writes the files, so its log is captured and read before the next capture
  // begins; GoogleTest allows one stderr capture at a time.
  CaptureStderr();
  closeDb();
  const std::string close_log = GetCapturedStderr();
  EXPECT_THAT(close_log, ::testing::HasSubstr("[Tessark INFO]  ObjectStore: Saved 2 records\n"));
  for (const char* file : {"objects.bin", "relations.bin"}) {
    EXPECT_TRUE(fileExists(path(file))) << file;
  }
  CaptureStderr();
  ASSERT_NE(open(), nullptr);
  EXPECT_THAT(GetCapturedStderr(),
              ::testing::HasSubstr("[Tessark INFO]  ObjectStore: Loaded 2 records\n"));
  EXPECT_EQ(get(autoId(1)), local(R"({"_type":"note","a":1,"id":1})"));
  get(autoId(2), TSRK_ERR_NOT_FOUND);
  // The id of the removed object is not given out again after loading: the new object gets the
  // third id, not the second.
  EXPECT_EQ(put("note", "{}"), autoId(3));
  EXPECT_EQ(targets("sourceDocument", autoId(1)), std::vector<uint64_t>{chunk});
}

bool hasRawControlByte(const std::string& text) {
  for (const char c : text) {
    // Without the cast, bytes of UTF-8 text such as 0xC3 would be negative where char is signed
    // (-61) and would wrongly count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Object text as other JSON writers produce it, non-ASCII and control
// characters escaped, is stored as the characters, before and after a reload.
TEST_F(ObjectApiTest, EscapedCharactersAreStoredAsCharacters) {
  const std::string value = "caf\xC3\xA9 bell\x07";
  const uint64_t id = put("t", R"({"s":"caf\u00e9 bell\u0007"})");
  // The accented letter is expected as its two UTF-8 bytes, but the bell as an escape, because
  // JSON does not allow raw characters below 0x20 inside a string.
  const std::string expected = "{\"_type\":\"t\",\"id\":1,\"s\":\"caf\xC3\xA9 bell\\u0007\"}";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as stored" : "after reopening");
    const std::string text = get(id);
    EXPECT_EQ(text, local(expected));
    EXPECT_FALSE(hasRawControlByte(text));
    EXPECT_EQ(tessark::json::parse(text)["s"].asString(), value);
    // The field index holds the characters, not the escapes.
    EXPECT_EQ(query("t", "s", value.c_str(), 10),
              local("[{\"id\":1,\"s\":\"caf\xC3\xA9 bell\\u0007\"}]"));
    // This is what the value would look like if the parser merely dropped the backslashes; it must
    // find nothing.
    EXPECT_EQ(query("t", "s", "cafu00e9 bellu0007", 10), "[]");
    reopen();
  }
}

// The stored text is NUL-terminated, so a NUL character must stay escaped in
// it; every other control character comes back escaped too.
TEST_F(ObjectApiTest, ControlCharactersAndNulSurviveAReload) {
  const uint64_t id = put("t", R"({"n":"a\u0000b","c":"\b\f\n\r\t\u0001\u001F","after":1})");
  const std::string expected =
      R"({"_type":"t","after":1,"c":"\b\f\n\r\t\u0001\u001f","id":1,"n":"a\u0000b"})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as stored" : "after reopening");
    const std::string text = get(id);
    EXPECT_EQ(text, local(expected));
    const tessark::json value = tessark::json::parse(text);
    // The length is given explicitly because a string built from the bare literal would end at the
    // NUL and hold just "a".
    EXPECT_EQ(value["n"].asString(), std::string("a\0b", 3));
    EXPECT_EQ(value["c"].asString(), "\b\f\n\r\t\x01\x1f");
    reopen();
  }
}

}  // namespace
}  // namespace tessark::testing
