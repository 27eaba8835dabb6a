/*
 * Checks that the two batch insert calls have the same effect as inserting item by item, and that
 * a refused or failing item leaves a known state. A table of variants pairs each batch call with
 * its single counterpart, so one test body serves the text and the embedding form. The equality
 * test feeds the same passages to two databases seeded alike and compares ids, log output, stored
 * texts, query answers and saved index bytes. The other two tests use the inherited fixture's one
 * database: they inspect status, done count and id array after a refusal, then insert again to see
 * which id comes next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"

namespace tessark {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Closes a database when its test scope ends, also when a failed ASSERT returns early. unique_ptr
// skips the deleter for a null handle, so a failed open needs no special case.
struct DbCloser {
  void operator()(tsrk_db* db) const { tsrk_close(db); }
};
using DbPtr = std::unique_ptr<tsrk_db, DbCloser>;

struct EmbedderDestroyer {
  void operator()(tsrk_embedder* e) const { tsrk_embedder_destroy(e); }
};

// Items as a caller of the batch calls lays them out: parallel arrays.
struct Items {
  std::vector<std::string> texts;
  // This array, not `texts`, is what the calls receive. Its entries normally point into `texts`:
  // moving an Items keeps them valid, but a copy would still refer to the strings of the original.
  // Tests may also put a null here or fill it without `texts`.
  std::vector<const char*> pointers;
  std::vector<float> embeddings;  // 384 per item
  std::vector<uint32_t> doc_ids;
  std::vector<uint32_t> pages;
};

// The two batch calls, each beside the single call it must equal.
struct Variant {
  const char* name;
  // Inserts the one item at the given index and writes its id through the last pointer.
  std::function<tsrk_status(tsrk_db*, const Items&, std::size_t, uint64_t*)> single;
  // Inserts the first n items, so n may be smaller than the arrays; the last two pointers take the
  // ids and the number of items done.
  std::function<tsrk_status(tsrk_db*, const Items&, int32_t, uint64_t*, int32_t*)> batch;
};

// Adds an embedder and named side-by-side databases to the fixture. Handles from openAt belong to
// the test through DbPtr, while the inherited open() keeps its single handle in db_ and TearDown
// closes it.
class BatchInsertTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    const std::string vocab = testing::sourceDir() + "/data/vocab.txt";
    embedder_.reset(tsrk_embedder_create("model.onnx", vocab.c_str(), 0));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the embedder
    // without checking it again.
    ASSERT_NE(embedder_, nullptr);
  }

  DbPtr openAt(const std::string& name) {
    const std::string where = path(name);
    std::filesystem::create_directories(where);
    tsrk_config config;
    tsrk_default_config(&config);
    // The config borrows this pointer; `where` is a local of the whole function so that the string
    // is still alive when tsrk_open reads it.
    config.data_dir = where.c_str();
    return DbPtr(tsrk_open(&config));
  }

  // Passages that reach every part an insert writes: entities for the
  // knowledge graph, shared pages, an empty text and one of the 511 bytes a
  // chunk holds.
  static Items passages() {
    Items items;
    const char* people[] = {"Brenna Holt", "Tomas Ferreira", "Edda Lindqvist"};
    // Thirty items in three documents of ten: item 9 still belongs to document 1, item 10 starts
    // document 2. Pages cycle through 0 to 3, so a page number recurs within a document as well as
    // across documents.
    for (int i = 0; i < 30; ++i) {
      std::string text = std::string(people[i % 3]) + " logged reading " + std::to_string(i) +
                         " of the tide gauge near Port Malden";
      if (i == 7) text = "";
      // The suffix is 14 characters long with its leading space, so 497 times 'w' plus the suffix
      // gives exactly 511 bytes, and the searchable words sit at the very end of the text.
      if (i == 11) text = std::string(511 - 14, 'w') + " Varrow seiche";
      items.texts.push_back(text);
      items.doc_ids.push_back(static_cast<uint32_t>(1 + i / 10));
      items.pages.push_back(static_cast<uint32_t>(i % 4));
      // Fixed seeds 100 to 129 make the vectors the same on every call, so a test can call
      // passages() again and get identical items.
      const std::vector<float> v = unitVector(static_cast<unsigned>(100 + i));
      items.embeddings.insert(items.embeddings.end(), v.begin(), v.end());
    }
    // Pointers are collected after the last push_back: a growing vector moves its strings, and
    // short ones keep their characters inside the object, so earlier pointers would dangle.
    for (const std::string& t : items.texts) items.pointers.push_back(t.c_str());
    return items;
  }

  std::vector<Variant> variants() {
    // The lambdas copy the raw pointer, so a variant may be used only while embedder_ still owns
    // the embedder.
    tsrk_embedder* e = embedder_.get();
    // The order counts: the failing-item test picks index 0 for text and index 1 for chunk.
    return {
        {"text",
         [e](tsrk_db* db, const Items& it, std::size_t i, uint64_t* id) {
           return tsrk_insert_text(db, e, it.pointers[i], it.doc_ids[i], it.pages[i], id);
         },
         [e](tsrk_db* db, const Items& it, int32_t n, uint64_t* ids, int32_t* done) {
           return tsrk_insert_text_batch(db, e, n, it.pointers.data(), it.doc_ids.data(),
                                         it.pages.data(), ids, done);
         }},
        {"chunk",
         [](tsrk_db* db, const Items& it, std::size_t i, uint64_t* id) {
           // Embeddings lie end to end, so item i starts at float i * 384; item 2, for example,
           // starts at 768.
           return tsrk_insert_chunk(db, it.pointers[i], it.embeddings.data() + i * 384,
                                    it.doc_ids[i], it.pages[i], id);
         },
         [](tsrk_db* db, const Items& it, int32_t n, uint64_t* ids, int32_t* done) {
           return tsrk_insert_chunk_batch(db, n, it.pointers.data(), it.embeddings.data(),
                                          it.doc_ids.data(), it.pages.data(), ids, done);
         }},
    };
  }

  // Every stored chunk, as a classic query for everything sees it.
  std::vector<std::string> storedTexts(tsrk_db* db) {
    tsrk_query_options options;
    tsrk_default_query_options(&options);
    options.ranking = TSRK_RANKING_CLASSIC;
    // Far more than the 30 passages, so the limit does not cut the list.
    options.top_k = 1000;
    const std::vector<float> probe = unitVector(1);
    tsrk_results* results = tsrk_query_vector_ex(db, probe.data(), nullptr, &options);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < tsrk_result_count(results); ++i) {
      // Prefixing the id makes the comparison cover which id each text got; the text is copied
      // before the results are freed.
      texts.push_back(std::to_string(tsrk_result_chunk_id(results, i)) + ":" +
                      tsrk_result_text(results, i));
    }
    tsrk_query_free(results);
    // Sorting removes the ranking order. It is by string, so "10:" comes before "2:", which does
    // no harm since both sides are sorted alike.
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // Every field of every row plus the context, for a text query in one mode.
  std::string answer(tsrk_db* db, const char* question, int32_t ranking) {
    tsrk_query_options options;
    tsrk_default_query_options(&options);
    options.ranking = ranking;
    options.use_kg = 1;
    tsrk_results* results = tsrk_query_text_ex(db, embedder_.get(), question, &options);
    std::string out;
    for (int32_t i = 0; i < tsrk_result_count(results); ++i) {
      tsrk_result_row row;
      row.struct_size = sizeof row;
      // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
      // that return void.
      EXPECT_EQ(tsrk_result_row_get(results, i, &row), TSRK_OK);
      out += std::to_string(row.chunk_id) + " " + std::to_string(row.doc_id) + " " +
             std::to_string(row.page) + " " + std::to_string(row.score) + " " +
             std::to_string(row.is_expansion) + " " + row.text + "\n";
    }
    out += tsrk_result_context_string(results);
    tsrk_query_free(results);
    return out;
  }

  std::unique_ptr<tsrk_embedder, EmbedderDestroyer> embedder_;
};

TEST_F(BatchInsertTest, BatchEqualsALoopOfSingleCalls) {
  const Items items = passages();
  const auto n = static_cast<int32_t>(items.texts.size());
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
    DbPtr loop = openAt(std::string(variant.name) + "-loop");
    DbPtr batch = openAt(std::string(variant.name) + "-batch");
    ASSERT_TRUE(loop && batch);
    // Node levels are drawn at random; the same draws let the saved graphs
    // be compared byte for byte.
    loop->hnsw_index->seedLevelGenerator(16);
    batch->hnsw_index->seedLevelGenerator(16);

    std::vector<uint64_t> loop_ids(items.texts.size());
    CaptureStderr();
    for (std::size_t i = 0; i < items.texts.size(); ++i) {
      ASSERT_EQ(variant.single(loop.get(), items, i, &loop_ids[i]), TSRK_OK);
    }
    const std::string loop_log = GetCapturedStderr();

    // One short of the item count: the first batch takes items 0 to 28, and item 29 goes into a
    // second batch of its own.
    std::vector<uint64_t> batch_ids(items.texts.size() - 1);
    int32_t done = -1;
    CaptureStderr();
    // Two batches, the second with no out pointers: both are optional.
    ASSERT_EQ(variant.batch(batch.get(), items, n - 1, batch_ids.data(), &done), TSRK_OK);
    // Builds a one-item batch from the tail of the arrays. `texts` stays empty because the calls
    // read `pointers`, which here borrows a string owned by `items`.
    Items last;
    last.pointers = {items.pointers.back()};
    last.embeddings.assign(items.embeddings.end() - 384, items.embeddings.end());
    last.doc_ids = {items.doc_ids.back()};
    last.pages = {items.pages.back()};
    ASSERT_EQ(variant.batch(batch.get(), last, 1, nullptr, nullptr), TSRK_OK);
    const std::string batch_log = GetCapturedStderr();

    EXPECT_EQ(done, n - 1);
    loop_ids.pop_back();  // the last id is compared through the stored texts
    EXPECT_EQ(batch_ids, loop_ids);
    EXPECT_EQ(loop_ids.front(), 1u);
    // The batch must log exactly what the single calls log together, so an extra summary line from
    // a batch would fail here.
    EXPECT_EQ(batch_log, loop_log);
    EXPECT_EQ(storedTexts(batch.get()), storedTexts(loop.get()));
    // The questions reach a recurring name, the words at the end of the 511-byte passage, and a
    // number in one reading; each is asked in both ranking modes.
    for (const char* question : {"Brenna Holt tide gauge", "Varrow seiche", "reading 12"}) {
      for (int32_t ranking : {TSRK_RANKING_HYBRID, TSRK_RANKING_CLASSIC}) {
        EXPECT_EQ(answer(batch.get(), question, ranking), answer(loop.get(), question, ranking))
            << question;
      }
    }
    // The indexes saved byte for byte alike: each got the same items in the
    // same order, and the vector graph the same links. (Chunk records carry their insertion time,
    // so the chunk store is compared through what queries read above.)
    ASSERT_EQ(tsrk_save(loop.get()), TSRK_OK);
    ASSERT_EQ(tsrk_save(batch.get()), TSRK_OK);
    // The mapped files' 64-byte headers hold each save's own random stamp.
    struct Saved {
      const char* file;
      std::size_t header;
    };
    for (const Saved& f :
         {Saved{"graph.bin", 64}, Saved{"keywords.bin", 64}, Saved{"entities.bin", 64}}) {
      const auto read = [&](const char* side) {
        const std::string bytes =
            testing::readFile(path(std::string(variant.name) + side + "/" + f.file));
        // A file no longer than its header gives an empty string, which the check for emptiness
        // below catches; otherwise two missing or bare files would compare as equal.
        return bytes.size() > f.header ? bytes.substr(f.header) : std::string();
      };
      const std::string saved = read("-batch");
      EXPECT_FALSE(saved.empty()) << f.file;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary contents of both
      // files.
      EXPECT_TRUE(saved == read("-loop")) << f.file;
    }
  }
}

TEST_F(BatchInsertTest, RefusedArgumentsInsertNothing) {
  const Items items = passages();
  const char* const* texts = items.pointers.data();
  const float* vectors = items.embeddings.data();
  const uint32_t* docs = items.doc_ids.data();
  const uint32_t* pages = items.pages.data();
  ASSERT_NE(open(), nullptr);
  tsrk_embedder* e = embedder_.get();
  struct Case {
    const char* name;
    std::function<tsrk_status(uint64_t*, int32_t*)> call;
    tsrk_status expected;
  };
  // Null arrays are refused even with count 0, whereas count 0 with valid arrays succeeds and does
  // nothing. INT32_MIN is tried beside -1 because its negation does not fit an int32_t.
  const Case cases[] = {
      {"text: null db",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(nullptr, e, 2, texts, docs, pages, ids, done);
       },
       TSRK_ERR_NULL_HANDLE},
      {"text: null embedder",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, nullptr, 2, texts, docs, pages, ids, done);
       },
       TSRK_ERR_NULL_HANDLE},
      {"text: null texts",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, 2, nullptr, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: null doc ids",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, 2, texts, nullptr, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: null pages",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, 2, texts, docs, nullptr, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: null arrays with count 0",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, 0, nullptr, nullptr, nullptr, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: count -1",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, -1, texts, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: count INT32_MIN",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, INT32_MIN, texts, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"chunk: null db",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(nullptr, 2, texts, vectors, docs, pages, ids, done);
       },
       TSRK_ERR_NULL_HANDLE},
      {"chunk: null texts",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, 2, nullptr, vectors, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"chunk: null embeddings",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, 2, texts, nullptr, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"chunk: null doc ids",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, 2, texts, vectors, nullptr, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"chunk: null pages",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, 2, texts, vectors, docs, nullptr, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"chunk: count -5",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, -5, texts, vectors, docs, pages, ids, done);
       },
       TSRK_ERR_INVALID_ARGUMENT},
      {"text: count 0",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_text_batch(db_, e, 0, texts, docs, pages, ids, done);
       },
       TSRK_OK},
      {"chunk: count 0",
       [&](uint64_t* ids, int32_t* done) {
         return tsrk_insert_chunk_batch(db_, 0, texts, vectors, docs, pages, ids, done);
       },
       TSRK_OK},
  };
  CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker values 77 and 99 differ from what a call should report, so a write to `ids` or a
    // missing write to `done` shows up.
    std::vector<uint64_t> ids(2, 77);
    int32_t done = 99;
    EXPECT_EQ(c.call(ids.data(), &done), c.expected);
    // The done count is reset to 0 even when the call is refused for a null handle.
    EXPECT_EQ(done, 0);
    EXPECT_EQ(ids, (std::vector<uint64_t>{77, 77}));
    EXPECT_EQ(c.call(ids.data(), nullptr), c.expected);  // out_done is optional
  }
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(storedTexts(db_).empty());
  // No id was used up either.
  uint64_t id = 0;
  ASSERT_EQ(tsrk_insert_text(db_, e, "first", 1, 1, &id), TSRK_OK);
  EXPECT_EQ(id, 1u);
}

// An item that fails ends the batch: what came before it stays, nothing
// after it is tried, and the call answers with that item's status.
TEST_F(BatchInsertTest, FailingItemStopsTheBatchAndReportsHowFarItGot) {
  // Non-finite values are refused wherever they sit in the vector: the NaN goes to float 773,
  // inside item 2, and the infinity to float 1151, the last one of item 2.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    const char* variant;
    std::function<void(Items&)> spoil;  // spoils item 2 of 4
  };
  const Case cases[] = {
      {"text: null text", "text", [](Items& it) { it.pointers[2] = nullptr; }},
      {"chunk: null text", "chunk", [](Items& it) { it.pointers[2] = nullptr; }},
      {"chunk: NaN", "chunk", [nan](Items& it) { it.embeddings[2 * 384 + 5] = nan; }},
      {"chunk: infinity", "chunk", [inf](Items& it) { it.embeddings[3 * 384 - 1] = -inf; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so ids begin at 1 again. The handle must be closed
    // by now, which the end of the loop body sees to.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    ASSERT_NE(open(), nullptr);
    Items items = passages();
    c.spoil(items);
    const Variant variant = variants()[std::string(c.variant) == "text" ? 0 : 1];
    std::vector<uint64_t> ids(4, 77);
    int32_t done = -1;
    CaptureStderr();
    // The count is 4 although the arrays hold 30 items, so one good item follows the spoiled one
    // and would be noticed if it were inserted.
    EXPECT_EQ(variant.batch(db_, items, 4, ids.data(), &done), TSRK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), "");  // as the single call: no line for a refused item
    // With items 0 and 1 stored, the done count 2 is also the index of the item that failed, which
    // is where a caller would resume.
    EXPECT_EQ(done, 2);
    // The id slots of the failed item and of the one after it keep their old value.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 77, 77}));
    EXPECT_EQ(storedTexts(db_),
              (std::vector<std::string>{"1:" + items.texts[0], "2:" + items.texts[1]}));
    // The single call refuses the item alike; the batch goes on from there.
    uint64_t id = 0;
    EXPECT_EQ(variant.single(db_, items, 2, &id), TSRK_ERR_INVALID_ARGUMENT);
    Items rest = passages();
    // A single uint64_t serves as the id array for a count of 1. This inserts passage 0 a second
    // time, and it still gets a new id.
    EXPECT_EQ(variant.batch(db_, rest, 1, &id, &done), TSRK_OK);
    // Neither the failed batch nor the refused single call used up an id: the next one after 1 and
    // 2 is 3.
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(done, 1);
    closeDb();
  }
}

}  // namespace
}  // namespace tessark
