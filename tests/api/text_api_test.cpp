/*
 * Exercises the C calls that take text rather than vectors: creating an embedder, embedding a
 * text, inserting and querying. The fixture supplies an embedder with the vocabulary from the
 * source tree, while each test that needs a database opens it itself. Inserted text passes through
 * the embedder into the chunk store and the vector index, and a query embeds its own text the same
 * way, so equal texts meet again as the best match. Several tests look past the C interface into
 * the handle's stores to show that a refused call left nothing behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"

namespace tessark {
namespace {

using testing::ApiTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Returned by value, so a pointer taken with c_str() is good only until the end of the full
// expression it appears in.
std::string vocabPath() { return testing::sourceDir() + "/data/vocab.txt"; }

class TextApiTest : public ApiTest {
 protected:
  // The base fixture goes first. The database is left closed because one test has to choose the
  // knowledge graph switch when opening it.
  void SetUp() override {
    ApiTest::SetUp();
    embedder_ = tsrk_embedder_create("model.onnx", vocabPath().c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
  }
  // Undoes SetUp in reverse order. GoogleTest runs TearDown even when the assertion in SetUp
  // failed, and embedder_ is then null, which the destroy call accepts.
  void TearDown() override {
    tsrk_embedder_destroy(embedder_);
    ApiTest::TearDown();
  }
  tsrk_embedder* embedder_ = nullptr;
};

TEST(TextApiEmbedder, CreationFailures) {
  EXPECT_EQ(tsrk_embedder_create(nullptr, vocabPath().c_str(), 0), nullptr);
  // NULL means the installed vocabulary, which a build tree has none of
  // (the install test covers the installed one).
  CaptureStderr();
  EXPECT_EQ(tsrk_embedder_create("model", nullptr, 0), nullptr);
  EXPECT_NE(GetCapturedStderr().find("tessark/vocab.txt"), std::string::npos);
  CaptureStderr();
  EXPECT_EQ(tsrk_embedder_create("model", "/no/such/vocab.txt", 0), nullptr);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("[Tessark ERROR] Tokenizer: Cannot open vocab file /no/such/vocab.txt\n"));
  EXPECT_THAT(
      log, HasSubstr("[Tessark ERROR] Embedder: Failed to load vocab from /no/such/vocab.txt\n"));
  // The second path is the vocabulary: swapped arguments load the model path.
  CaptureStderr();
  EXPECT_EQ(tsrk_embedder_create(vocabPath().c_str(), "model.onnx", 0), nullptr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Tokenizer: Cannot open vocab file model.onnx\n"));
  // Destroying null must be a harmless no-op. There is no result to check, so getting past this
  // call is the test.
  tsrk_embedder_destroy(nullptr);
}

// A passage longer than a chunk holds is refused by every insert call, not
// cut: the words past a cut could never be found again. 511 bytes fit whole,
// a multi-byte character at the end included.
TEST_F(TextApiTest, TextLongerThanAChunkIsRefusedByEveryInsert) {
  ASSERT_NE(open(), nullptr);
  // Spaces at 6, 13, 20 and so on up to 503 cut the run into words of six letters. The 509 bytes
  // plus the two of the last character give 511.
  std::string fits(509, 'w');
  for (std::size_t i = 6; i < fits.size(); i += 7) fits[i] = ' ';
  fits += "\xc3\xa9";  // 511 bytes, the last two one character
  ASSERT_EQ(fits.size(), 511u);
  // The added name starts at byte 505, so a cut after 511 bytes would leave "Zorwic" and lose the
  // rest. That is the loss the refusal prevents.
  const std::string too_long = fits.substr(0, 500) + " met Zorwick Quellan.";
  ASSERT_EQ(too_long.size(), 521u);
  const std::vector<float> v = axis(0);
  // Shared by both batch lambdas, which capture it by reference and put the text of the current
  // call into its single slot.
  const char* one[] = {too_long.c_str()};
  const uint32_t zero[] = {0};

  struct Insert {
    const char* call;
    std::function<tsrk_status(const char*, uint64_t*)> run;
  };
  const std::vector<Insert> inserts = {
      {"tsrk_insert_chunk",
       [&](const char* t, uint64_t* id) { return tsrk_insert_chunk(db_, t, v.data(), 1, 1, id); }},
      {"tsrk_insert_text",
       [&](const char* t, uint64_t* id) { return tsrk_insert_text(db_, embedder_, t, 1, 1, id); }},
      {"tsrk_insert_chunk_batch",
       [&](const char* t, uint64_t* id) {
         one[0] = t;
         // Starts at -1, a value no outcome allows, so the check below also proves that the call
         // wrote the count: 1 on success and 0 on refusal.
         int32_t done = -1;
         const tsrk_status s =
             tsrk_insert_chunk_batch(db_, 1, one, v.data(), zero, zero, id, &done);
         EXPECT_EQ(done, s == TSRK_OK ? 1 : 0);
         return s;
       }},
      {"tsrk_insert_text_batch",
       [&](const char* t, uint64_t* id) {
         one[0] = t;
         int32_t done = -1;
         const tsrk_status s =
             tsrk_insert_text_batch(db_, embedder_, 1, one, zero, zero, id, &done);
         EXPECT_EQ(done, s == TSRK_OK ? 1 : 0);
         return s;
       }},
  };
  // Counts the accepted inserts over all four calls, since they share one database. Each refusal
  // must leave both stores at this number, which is 0, 1, 2 and then 3.
  std::size_t stored = 0;
  for (const Insert& insert : inserts) {
    SCOPED_TRACE(insert.call);
    // A marker value: a refused insert must leave the caller's id as it was.
    uint64_t id = 77;
    EXPECT_EQ(insert.run(too_long.c_str(), &id), TSRK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(db_->chunk_store->size(), stored);
    EXPECT_EQ(db_->hnsw_index->size(), stored);
    // The name occurs only in the refused text, so an entry for it would mean that the graph was
    // fed before the length was checked.
    EXPECT_TRUE(db_->knowledge_graph->getChunksForEntity("zorwick quellan").empty());

    // The same text is stored again by each call and still counts as a new chunk, so duplicates
    // are not merged.
    ASSERT_EQ(insert.run(fits.c_str(), &id), TSRK_OK);
    ++stored;
    ChunkNode chunk;
    ASSERT_TRUE(db_->chunk_store->get(id, chunk));
    EXPECT_EQ(std::string(chunk.text), fits);
  }
}

TEST_F(TextApiTest, EmbedTextArgumentsAndEmptyText) {
  // Filled with 5 so that a component the call failed to write cannot pass for a zero.
  std::vector<float> out(384, 5.0f);
  EXPECT_EQ(tsrk_embed_text(nullptr, "x", out.data()), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_embed_text(embedder_, nullptr, out.data()), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_embed_text(embedder_, "x", nullptr), TSRK_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(tsrk_embed_text(embedder_, "", out.data()), TSRK_OK);
  // Empty text gives the first unit vector, which has length 1 like other embeddings, rather than
  // all zeros.
  EXPECT_EQ(out[0], 1.0f);
  for (int i = 1; i < 384; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.0f);
  ASSERT_EQ(tsrk_embed_text(embedder_, "Tide gauges on Varrow Island", out.data()), TSRK_OK);
  // The squares are summed without taking the root, which is enough because a length of 1 has a
  // square of 1.
  double norm = 0;
  for (float v : out) norm += double{v} * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

// One argument at a time is null. For inserts the status tells a missing handle or embedder from a
// missing text, while a query can only return null for all three.
TEST_F(TextApiTest, NullArguments) {
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(tsrk_insert_text(nullptr, embedder_, "t", 1, 1, nullptr), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_insert_text(db_, nullptr, "t", 1, 1, nullptr), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_insert_text(db_, embedder_, nullptr, 1, 1, nullptr), TSRK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tsrk_query_text(nullptr, embedder_, "t", 5, 1), nullptr);
  EXPECT_EQ(tsrk_query_text(db_, nullptr, "t", 5, 1), nullptr);
  EXPECT_EQ(tsrk_query_text(db_, embedder_, nullptr, 5, 1), nullptr);
}

TEST_F(TextApiTest, TextRoundTripFindsTheSameChunkFirst) {
  ASSERT_NE(open(), nullptr);
  const char* texts[] = {
      "The float gauge was lowered through a shaft cut into the granite.",
      "Ferries wait for the crest of the seiche before crossing the bar.",
      "Keepers wrote every reading into a ledger bound in oilcloth.",
      "The winter school trained students to calibrate pressure sensors.",
  };
  // Runs parallel to texts, so that ids[i] belongs to texts[i].
  std::vector<uint64_t> ids;
  for (const char* t : texts) {
    uint64_t id = 0;
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, t, 1, 1, &id), TSRK_OK);
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // The query repeats a stored text word for word and so embeds to the same vector. Only the
    // first row is checked, because other near rows may follow it.
    tsrk_results* results = tsrk_query_text(db_, embedder_, texts[i], 3, 1);
    ASSERT_NE(results, nullptr);
    ASSERT_GE(tsrk_result_count(results), 1);
    EXPECT_EQ(tsrk_result_chunk_id(results, 0), ids[i]);
    EXPECT_STREQ(tsrk_result_text(results, 0), texts[i]);
    tsrk_query_free(results);
  }
}

// Only both switches on lets the knowledge graph add rows.
TEST_F(TextApiTest, UseKgAndEnableKgCombinations) {
  struct Case {
    int32_t enable_kg;
    int32_t use_kg;
    bool expands;
  };
  const Case cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enable_kg) + "/" + std::to_string(c.use_kg));
    // Each case needs an empty directory, or the rows of the case before would be found too. The
    // closeDb at the end of the loop body must come before this removal.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    ASSERT_NE(open(c.enable_kg), nullptr);
    uint64_t asked = 0;
    uint64_t linked = 0;
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, "Yesterday Brenna Holt repaired the tide gauge.", 1,
                               1, &asked),
              TSRK_OK);
    for (int i = 0; i < 8; ++i) {
      const std::string filler = "quiet filler passage number " + std::to_string(i) + " about rain";
      tsrk_insert_text(db_, embedder_, filler.c_str(), 1, 2, nullptr);
    }
    // Shares little but the name Brenna Holt with the question, so the link through that entity is
    // what can bring it in.
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, "Invoices list Brenna Holt as the contractor.", 2, 9,
                               &linked),
              TSRK_OK);
    // The limit is one row, which the exact match takes. When both switches are on the linked
    // chunk comes on top of that limit, giving two rows.
    tsrk_results* results = tsrk_query_text(
        db_, embedder_, "Yesterday Brenna Holt repaired the tide gauge.", 1, c.use_kg);
    ASSERT_NE(results, nullptr);
    const auto rows = ids(results);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], asked);
    if (c.expands) {
      EXPECT_EQ(rows, (std::vector<uint64_t>{asked, linked}));
    } else {
      EXPECT_EQ(rows, (std::vector<uint64_t>{asked}));
    }
    tsrk_query_free(results);
    closeDb();
  }
}

}  // namespace
}  // namespace tessark
