// What a caller learns of a failure beyond its status: tsrk_errmsg, the
// reason, and tsrk_errsize, the buffer a too-small answer needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A database with one object, one chunk and a sync handle, and an embedder:
// enough for every call to have something to fail on.
class ErrorChannelTest : public ApiTest {
 protected:
  // The base set-up runs first, then the database is opened, because the object, the chunk and the
  // sync handle are all made from db_. The fatal asserts stop here, so no test body runs with a
  // missing handle or id.
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(), nullptr);
    embedder_ = tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
    ASSERT_EQ(tsrk_object_put(db_, "note", R"({"title":"tides of the north sea"})", &object_),
              TSRK_OK);
    const std::vector<float> e = axis(0);
    ASSERT_EQ(tsrk_insert_chunk(db_, "high water at noon", e.data(), 1, 1, &chunk_), TSRK_OK);
    sync_ = tsrk_sync_create(db_, "device-a");
    ASSERT_NE(sync_, nullptr);
  }

  // The sync handle was made from db_, so it and the embedder are released before the base class
  // tears down. SuccessLeavesTheLastFailure leaves sync_ as nullptr, so this path also calls
  // tsrk_sync_destroy with NULL.
  void TearDown() override {
    tsrk_sync_destroy(sync_);
    tsrk_embedder_destroy(embedder_);
    ApiTest::TearDown();
  }

  // Starts from the library's defaults and points data_dir into the fixture's own string without
  // copying it. A test that puts another path there must keep that string alive for as long as the
  // config is used.
  tsrk_config config() const {
    tsrk_config c;
    tsrk_default_config(&c);
    c.data_dir = data_dir_.c_str();
    return c;
  }

  tsrk_embedder* embedder_ = nullptr;
  tsrk_sync* sync_ = nullptr;
  uint64_t object_ = 0;
  uint64_t chunk_ = 0;
};

// A status call that fails, what it returns, and a part of its message.
struct StatusCase {
  // Shown through SCOPED_TRACE, so that a failed check in the shared loop tells which row it came
  // from.
  const char* name;
  std::function<tsrk_status()> call;
  tsrk_status status;
  // Matched as a substring. A std::string rather than a literal, because some rows append a path
  // that is known only at run time.
  std::string message;
};

// Runs each row and reads the channel straight after the call, since the next failing call
// replaces the message. The checks are EXPECTs, so one bad row does not hide those after it.
void expectFailures(const std::vector<StatusCase>& cases) {
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_THAT(tsrk_errmsg(), HasSubstr(c.message));
    // Only a too-small buffer sets a size, so a row that fails for that reason does not belong in
    // this table; BufferCallsReportTheSizeNeeded covers those.
    EXPECT_EQ(tsrk_errsize(), 0);
  }
}

// The inputs are locals that the table's lambdas capture by reference. That holds because
// expectFailures calls them all before this body returns.
TEST_F(ErrorChannelTest, EveryFailedStatusCallSaysWhy) {
  char buffer[256];
  const std::vector<float> e = axis(1);
  std::vector<float> nan = axis(1);
  // The slot matters: the message is expected to name it, as "embedding[5] is NaN".
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  const std::string long_text(600, 'a');
  // The six bytes before the x's and the two after them bring the text to 6 + 5000 + 2 = 5008
  // bytes, the figure the message must quote against the limit of 4094.
  const std::string long_object = R"({"a":")" + std::string(5000, 'x') + R"("})";
  std::string deep;
  // The brackets are never closed, but the expected message is about depth, so the parser has to
  // stop at its nesting limit before it meets the end of the text.
  for (int i = 0; i < 600; ++i) deep += '[';
  // Items are counted from 0 in the messages: the NULL here is "item 1", and the 600-byte text in
  // the next array is "item 2". The items before them are valid, so the index shows which one was
  // refused.
  const char* batch_texts[] = {"one", nullptr, "three"};
  const char* long_batch[] = {"one", "two", long_text.c_str()};
  const float batch_embeddings[3 * 384] = {};
  const uint32_t numbers[3] = {1, 2, 3};
  int32_t done = -1;
  uint64_t ids[4];
  const std::string missing = path("missing");
  // The byte 0xC3 opens a two-byte UTF-8 sequence. The row passes length 4, which ends the text
  // before any continuation byte.
  const char bad_utf8[] = "caf\xc3";
  // The row passes length 7, so the bytes after the NUL count as text. Measured with strlen, it
  // would be the valid text "abc" and nothing would be refused.
  const char with_nul[] = "abc\0def";
  // Built by a lambda called on the spot, so that the config can be const. Its data_dir points
  // into missing, which has to outlive the table.
  const tsrk_config missing_config = [&] {
    tsrk_config c = config();
    c.data_dir = missing.c_str();
    return c;
  }();

  // The rows also fix which status goes with which cause. A NULL handle gives
  // TSRK_ERR_NULL_HANDLE, while a NULL type, buffer, count, text or data_dir gives
  // TSRK_ERR_INVALID_ARGUMENT. Object text that the parser rejects gives TSRK_ERR_IO, unlike text
  // that is merely too long.
  expectFailures({
      {"NULL db", [&] { return tsrk_save(nullptr); }, TSRK_ERR_NULL_HANDLE, "db is NULL"},
      {"NULL embedder", [&] { return tsrk_embed_text(nullptr, "x", nullptr); },
       TSRK_ERR_NULL_HANDLE, "embedder is NULL"},
      {"NULL sync", [&] { return tsrk_sync_record_mutated(nullptr, 1); }, TSRK_ERR_NULL_HANDLE,
       "sync is NULL"},
      {"NULL results", [&] { return tsrk_result_row_get(nullptr, 0, nullptr); },
       TSRK_ERR_NULL_HANDLE, "results is NULL"},
      {"NULL type", [&] { return tsrk_object_put(db_, nullptr, "{}", nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "type_name is NULL"},
      {"NULL buffer", [&] { return tsrk_object_get(db_, object_, nullptr, 10); },
       TSRK_ERR_INVALID_ARGUMENT, "buffer is NULL"},
      {"zero length",
       [&] { return tsrk_object_query(db_, "note", nullptr, nullptr, buffer, 0, 9); },
       TSRK_ERR_INVALID_ARGUMENT, "buffer length 0 is below 1"},
      {"object too long",
       [&] { return tsrk_object_put(db_, "note", long_object.c_str(), nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "object text of 5008 bytes is longer than 4094"},
      {"reserved id",
       [&] { return tsrk_object_put(db_, "note", R"({"id":18446744073709551615})", nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "object id 18446744073709551615 is reserved"},
      {"number out of range",
       [&] { return tsrk_object_put(db_, "note", R"({"a":1e999})", nullptr); }, TSRK_ERR_IO,
       "float out of range"},
      {"nesting too deep", [&] { return tsrk_object_put(db_, "note", deep.c_str(), nullptr); },
       TSRK_ERR_IO, "nesting too deep"},
      {"unknown object", [&] { return tsrk_object_get(db_, 999, buffer, sizeof buffer); },
       TSRK_ERR_NOT_FOUND, "no object with id 999"},
      {"removing an unknown object", [&] { return tsrk_object_remove(db_, 998); },
       TSRK_ERR_NOT_FOUND, "no object with id 998"},
      {"edge to nothing", [&] { return tsrk_relation_add(db_, "about", object_, 997); },
       TSRK_ERR_NOT_FOUND, "no object or chunk with id 997"},
      {"removing a missing edge", [&] { return tsrk_relation_remove(db_, "about", 3, 4); },
       TSRK_ERR_NOT_FOUND, "no edge 3 -about-> 4"},
      {"NULL count", [&] { return tsrk_relation_get_targets(db_, "about", 1, ids, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "count is NULL"},
      {"chunk too long",
       [&] { return tsrk_insert_chunk(db_, long_text.c_str(), e.data(), 1, 1, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "chunk text of 600 bytes is longer than 511"},
      {"NaN in the embedding",
       [&] { return tsrk_insert_chunk(db_, "text", nan.data(), 1, 1, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "embedding[5] is NaN"},
      {"negative count",
       [&] {
         // batch_texts also holds a NULL, yet the message must be about the count, so the count
         // has to be checked before the items are looked at.
         return tsrk_insert_chunk_batch(db_, -1, batch_texts, batch_embeddings, numbers, numbers,
                                        nullptr, nullptr);
       },
       TSRK_ERR_INVALID_ARGUMENT, "count -1 is negative"},
      {"NULL text in a batch",
       [&] {
         return tsrk_insert_text_batch(db_, embedder_, 3, batch_texts, numbers, numbers, nullptr,
                                       &done);
       },
       TSRK_ERR_INVALID_ARGUMENT, "item 1: text is NULL"},
      {"long text in a batch",
       [&] {
         return tsrk_insert_text_batch(db_, embedder_, 3, long_batch, numbers, numbers, nullptr,
                                       &done);
       },
       TSRK_ERR_INVALID_ARGUMENT, "item 2: chunk text of 600 bytes"},
      {"document not UTF-8",
       [&] { return tsrk_insert_document(db_, embedder_, bad_utf8, 4, 1, nullptr, 0, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "text is not UTF-8"},
      {"document with a NUL",
       [&] { return tsrk_insert_document(db_, embedder_, with_nul, 7, 1, nullptr, 0, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "NUL byte at offset 3"},
      {"delta file missing", [&] { return tsrk_sync_import_from_file(sync_, missing.c_str()); },
       TSRK_ERR_IO, "cannot read the delta in " + missing},
      {"delta file unwritable",
       [&] { return tsrk_sync_export_to_file(sync_, (missing + "/delta.json").c_str(), 0); },
       TSRK_ERR_IO, "cannot write the delta to"},
      {"stats of no directory",
       [&] { return tsrk_dir_stats(missing.c_str(), buffer, sizeof buffer); }, TSRK_ERR_NOT_FOUND,
       "no directory at " + missing},
      {"repair of no directory",
       [&] { return tsrk_dir_repair(&missing_config, buffer, sizeof buffer, nullptr); },
       TSRK_ERR_NOT_FOUND, "no directory at"},
      {"upgrade of no directory", [&] { return tsrk_upgrade(&missing_config); }, TSRK_ERR_NOT_FOUND,
       "no directory at"},
      {"verify without a directory name",
       [&] { return tsrk_dir_verify(nullptr, buffer, sizeof buffer, nullptr); },
       TSRK_ERR_INVALID_ARGUMENT, "data_dir is NULL"},
  });
}

// The calls whose failure is a NULL result say why as well.
TEST_F(ErrorChannelTest, EveryNullResultSaysWhy) {
  const std::vector<float> e = axis(0);
  std::vector<float> inf = axis(0);
  // Slot 0 holds the infinity, and the expected message names it as "embedding[0]".
  inf[0] = std::numeric_limits<float>::infinity();
  tsrk_config no_dir = config();
  no_dir.data_dir = nullptr;
  const tsrk_config good = config();
  // The expected message spells out the right size, 8, so a change to the layout of
  // tsrk_open_options means a change to that row too.
  const tsrk_open_options wrong_size{4, TSRK_FORMAT_DEFAULT};
  // The size is right here, so that the call gets past the size check and fails on the format
  // alone.
  const tsrk_open_options wrong_format{sizeof(tsrk_open_options), 9};
  tsrk_query_options bad_weight;
  // The defaults fill each options struct first, so the one field changed afterwards is the only
  // thing to refuse.
  tsrk_default_query_options(&bad_weight);
  bad_weight.bm25_weight = 1.5f;
  tsrk_query_options bad_ranking;
  tsrk_default_query_options(&bad_ranking);
  bad_ranking.ranking = 7;
  const std::string vocab = path("no-vocab.txt");

  struct Case {
    const char* name;
    // The calls return pointers to databases, embedders, sync handles and results. All of them
    // convert to const void*, which lets one table hold them. Nothing is released, since NULL is
    // the expected answer.
    std::function<const void*()> call;
    std::string message;
  };
  const Case cases[] = {
      {"NULL config", [&] { return tsrk_open(nullptr); }, "config is NULL"},
      {"NULL data_dir", [&] { return tsrk_open(&no_dir); }, "config->data_dir is NULL"},
      {"options of another size", [&] { return tsrk_open_ex(&good, &wrong_size); },
       "options->struct_size 4 is not sizeof(tsrk_open_options), 8"},
      {"unknown format", [&] { return tsrk_open_ex(&good, &wrong_format); }, "unknown format 9"},
      {"no vocabulary", [&] { return tsrk_embedder_create("m", vocab.c_str(), 0); }, vocab},
      {"NULL model path", [&] { return tsrk_embedder_create(nullptr, nullptr, 0); },
       "model_path is NULL"},
      {"sync without db", [&] { return tsrk_sync_create(nullptr, "d"); }, "db is NULL"},
      {"NULL embedding", [&] { return tsrk_query_vector(db_, nullptr, "x", 3); },
       "embedding is NULL"},
      {"infinite embedding", [&] { return tsrk_query_vector(db_, inf.data(), "x", 3); },
       "embedding[0] is an infinity"},
      {"weight out of range", [&] { return tsrk_query_vector_ex(db_, e.data(), "x", &bad_weight); },
       "options->bm25_weight 1.5 is outside [0, 1]"},
      {"unknown ranking", [&] { return tsrk_query_vector_ex(db_, e.data(), "x", &bad_ranking); },
       "options->ranking 7 is unknown"},
      {"no word", [&] { return tsrk_query_text(db_, embedder_, "?! ...", 3, 0); },
       "text holds no word"},
      {"text query without embedder",
       [&] { return tsrk_query_text_ex(db_, nullptr, "tides", nullptr); }, "embedder is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();  // the refused vocabulary logs its line
    EXPECT_EQ(c.call(), nullptr);
    // Ends the capture begun above; GoogleTest allows only one at a time, so the next row could
    // not start its own otherwise.
    GetCapturedStderr();
    EXPECT_THAT(tsrk_errmsg(), HasSubstr(c.message));
  }
}

// A call that fails on a component's false answer reports the line the
// component logged, also when the log level keeps the line from being
// written.
TEST_F(ErrorChannelTest, QuietFailuresReportTheLoggedCause) {
  // At level 0 the component's line must not reach stderr, as the empty capture shows, and yet the
  // message read further down must still contain the path.
  tsrk_set_log_level(0);
  CaptureStderr();
  EXPECT_EQ(tsrk_embedder_create("m", path("absent.txt").c_str(), 0), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
  tsrk_set_log_level(TSRK_LOG_INFO);
  EXPECT_THAT(tsrk_errmsg(), HasSubstr(path("absent.txt")));

  // A disk that fills: the save names the directory it could not write.
  ASSERT_EQ(
      tsrk_object_put(db_, "note", ("{\"t\":\"" + std::string(3000, 'x') + "\"}").c_str(), nullptr),
      TSRK_OK);
  // Starts as TSRK_OK so that the check below fails if the lambda never runs. The object just put
  // has 3000 + 8 = 3008 bytes of text: under the 4094 that tsrk_object_put accepts, but well over
  // the 1024 given as the file size limit.
  tsrk_status saved = TSRK_OK;
  stderrUnderFileSizeLimit(1024, [&] { saved = tsrk_save(db_); });
  EXPECT_EQ(saved, TSRK_ERR_IO);
  EXPECT_THAT(tsrk_errmsg(), HasSubstr("Save failed"));
  EXPECT_THAT(tsrk_errmsg(), HasSubstr(data_dir_));
}

// Every call that copies text into the caller's buffer: given one byte it
// answers "" with the size needed, a buffer one byte short of that still
// fails, and one of exactly that size takes the whole answer.
TEST_F(ErrorChannelTest, BufferCallsReportTheSizeNeeded) {
  // The edge gives relation_list something to list. The save comes before tsrk_dir_stats, which is
  // handed only a path and no database handle.
  ASSERT_EQ(tsrk_relation_add(db_, "about", object_, chunk_), TSRK_OK);
  ASSERT_EQ(tsrk_save(db_), TSRK_OK);
  // A second directory with a damaged object file, so that verify and
  // repair have lines to write.
  const std::string damaged = path("damaged");
  std::filesystem::create_directory(damaged);
  tsrk_config damaged_config = config();
  damaged_config.data_dir = damaged.c_str();
  {
    tsrk_db* other = tsrk_open(&damaged_config);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(tsrk_object_put(other, "note", "{}", nullptr), TSRK_OK);
    tsrk_close(other);
  }
  // Overwrites the object file with the same 64 bytes each time, so every verify and repair starts
  // from the same damage, whatever an earlier repair left there.
  const auto damage = [&] { writeFile(damaged + "/objects.bin", std::string(64, '\x5a')); };
  damage();
  // The first repair names its copies "<name>.before-repair", the later
  // ones add a number: one repair first, so that the accounts compared
  // below have the same length.
  std::vector<char> account(1 << 16);
  // The account buffer holds 65536 bytes, ample for this run, which must succeed. The capture
  // keeps the repair's log lines out of the test output.
  CaptureStderr();
  ASSERT_EQ(tsrk_dir_repair(&damaged_config, account.data(), 1 << 16, nullptr), TSRK_OK);
  GetCapturedStderr();

  struct Case {
    const char* name;
    // Takes just the buffer and its length; each row binds the other arguments, so the loop can
    // try three sizes on the same question.
    std::function<tsrk_status(char*, int32_t)> call;
  };
  const Case cases[] = {
      {"object_get", [&](char* b, int32_t n) { return tsrk_object_get(db_, object_, b, n); }},
      {"object_query",
       [&](char* b, int32_t n) {
         return tsrk_object_query(db_, "note", nullptr, nullptr, b, n, 9);
       }},
      {"sync_export_delta",
       [&](char* b, int32_t n) { return tsrk_sync_export_delta(sync_, 0, b, n); }},
      {"object_types", [&](char* b, int32_t n) { return tsrk_object_types(db_, b, n); }},
      {"relation_list", [&](char* b, int32_t n) { return tsrk_relation_list(db_, nullptr, b, n); }},
      {"dir_stats", [&](char* b, int32_t n) { return tsrk_dir_stats(data_dir_.c_str(), b, n); }},
      {"dir_verify",
       [&](char* b, int32_t n) {
         // The repair made before the table has already dealt with the file, so the damage is put
         // back to give verify the same findings on every call.
         damage();
         return tsrk_dir_verify(damaged.c_str(), b, n, nullptr);
       }},
      // Each call repairs afresh from the copies of a damaged directory:
      // the account is only compared by its size.
      {"dir_repair",
       [&](char* b, int32_t n) {
         // A repair changes the directory it reports on. Without new damage the second and third
         // calls would describe another state, and their sizes could not be compared.
         damage();
         return tsrk_dir_repair(&damaged_config, b, n, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    // Starts as 'x', so finding '\0' afterwards proves that the failing call wrote the empty
    // answer itself.
    char one = 'x';
    EXPECT_EQ(c.call(&one, 1), TSRK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(one, '\0');
    const int64_t needed = tsrk_errsize();
    EXPECT_THAT(tsrk_errmsg(), HasSubstr("buffer of 1 bytes too small: "));
    // These are fatal because needed sizes the buffers below. Above 1, the shorter buffer still
    // has a first byte to check; below 1 << 20, the casts to int32_t lose nothing.
    ASSERT_GT(needed, 1);
    ASSERT_LT(needed, 1 << 20);

    // The size counts the terminating NUL. An answer of "{}" needs 3: a buffer of 2 is refused
    // although both characters would fit, and one of 3 takes it with strlen 2.
    std::vector<char> short_by_one(static_cast<std::size_t>(needed - 1), 'x');
    EXPECT_EQ(c.call(short_by_one.data(), static_cast<int32_t>(needed - 1)),
              TSRK_ERR_INVALID_ARGUMENT);
    // Holds only if the call gives an answer of the same length every time, which any row added to
    // the table must do.
    EXPECT_EQ(tsrk_errsize(), needed);
    EXPECT_EQ(short_by_one[0], '\0');

    std::vector<char> exact(static_cast<std::size_t>(needed), 'x');
    EXPECT_EQ(c.call(exact.data(), static_cast<int32_t>(needed)), TSRK_OK);
    EXPECT_EQ(std::strlen(exact.data()), static_cast<std::size_t>(needed - 1));
    GetCapturedStderr();
  }
}

// The message of a too-small buffer names both sizes, grouped for reading,
// and tsrk_errsize goes back to 0 at the next failure of another kind.
TEST_F(ErrorChannelTest, SizeBelongsToTheBufferFailureOnly) {
  // With 2408 bytes of text the size needed has four digits, enough for the message to contain a
  // thousands separator.
  const std::string big = R"({"t":")" + std::string(2400, 'y') + R"("})";
  uint64_t id = 0;
  ASSERT_EQ(tsrk_object_put(db_, "note", big.c_str(), &id), TSRK_OK);
  char buffer[100];
  ASSERT_EQ(tsrk_object_get(db_, id, buffer, sizeof buffer), TSRK_ERR_INVALID_ARGUMENT);
  const int64_t needed = tsrk_errsize();
  std::string digits = std::to_string(needed);
  // Places a single comma before the last three digits: "2430" has length 4, so it goes in at
  // position 1 and gives "2,430". This fits sizes from 1,000 to 999,999 only.
  digits.insert(digits.size() - 3, ",");
  EXPECT_EQ(std::string(tsrk_errmsg()), "buffer of 100 bytes too small: " + digits + " needed");

  // The same call and buffer as before, now with an unknown id, so only the kind of failure
  // differs.
  EXPECT_EQ(tsrk_object_get(db_, 12345, buffer, sizeof buffer), TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(tsrk_errsize(), 0);
}

// Success leaves the last failure in place, as errno does; so do the calls
// that report nothing.
TEST_F(ErrorChannelTest, SuccessLeavesTheLastFailure) {
  EXPECT_EQ(tsrk_object_remove(db_, 4242), TSRK_ERR_NOT_FOUND);
  // Copied into a string, because a kept pointer might show a later message and would then be
  // compared with itself.
  const std::string before = tsrk_errmsg();
  EXPECT_THAT(before, HasSubstr("4242"));
  // Has to be large enough for the fixture's object: a too-small buffer would be a new failure and
  // replace the message under test.
  char buffer[512];
  EXPECT_EQ(tsrk_object_get(db_, object_, buffer, sizeof buffer), TSRK_OK);
  tsrk_results* results = tsrk_query_vector(db_, axis(0).data(), "water", 3);
  EXPECT_NE(results, nullptr);
  tsrk_query_free(results);
  tsrk_sync_destroy(sync_);
  // Cleared so that TearDown does not destroy the handle a second time. The sync handle goes
  // before closeDb, as it was made from that database.
  sync_ = nullptr;
  closeDb();
  EXPECT_EQ(std::string(tsrk_errmsg()), before);
}

// Each thread has its own last failure: one thread's failure never shows
// on another, and a thread that has not failed reads "" and 0.
TEST_F(ErrorChannelTest, ThreadsKeepTheirOwnFailure) {
  char buffer[4];
  ASSERT_EQ(tsrk_object_get(db_, object_, buffer, sizeof buffer), TSRK_ERR_INVALID_ARGUMENT);
  const std::string mine = tsrk_errmsg();
  const int64_t my_size = tsrk_errsize();
  // The object's text does not fit in four bytes, so this thread now holds a nonzero size, which
  // the other thread's 0 can be told apart from.
  ASSERT_GT(my_size, 4);

  std::string fresh;
  // Starts at -1, so that a 0 afterwards must have come from tsrk_errsize.
  int64_t fresh_size = -1;
  std::string theirs;
  // The order inside matters: the channel is read before this thread's first failure, then again
  // after it.
  std::thread other([&] {
    fresh = tsrk_errmsg();
    fresh_size = tsrk_errsize();
    EXPECT_EQ(tsrk_object_remove(db_, 777), TSRK_ERR_NOT_FOUND);
    theirs = tsrk_errmsg();
  });
  // The strings are written by the other thread, so they may be read only after the join.
  other.join();
  EXPECT_EQ(fresh, "");
  EXPECT_EQ(fresh_size, 0);
  EXPECT_THAT(theirs, HasSubstr("777"));
  EXPECT_EQ(std::string(tsrk_errmsg()), mine);
  EXPECT_EQ(tsrk_errsize(), my_size);

  // Side by side: every thread reads back the failure it made itself.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches only its own element, so no lock is
  // needed. A std::vector<bool> would not do, since its neighbouring elements share storage.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 3 at step 7 asks for 103007. The 200 steps stay within the stride of 1000, so no
        // two threads use the same id, and a message from another thread can never match.
        const uint64_t id = 100000 + static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
        tsrk_object_remove(db_, id);
        if (std::string(tsrk_errmsg()) != "no object with id " + std::to_string(id)) ++wrong[t];
      }
    });
  }
  // All threads must have finished before the counts are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tessark::testing
