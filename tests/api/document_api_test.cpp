// tsrk_insert_document: a whole text split into pages and chunks, each
// inserted as tsrk_insert_text would, and recorded as a document.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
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

// Fixture for whole-text inserts: it adds an embedder to the database handle of ApiTest. Tests
// check each insert twice, through the tsrk_document_info the call fills and through the chunk
// store, relation index and object query behind the handle.
class DocumentApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    CaptureStderr();
    embedder_ = tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
    ASSERT_NE(open(), nullptr);
    GetCapturedStderr();
    ASSERT_NE(embedder_, nullptr);
  }
  // The handle is closed before the embedder is destroyed, and the base teardown runs last. A test
  // that has already closed its database leaves db_ null, so the close is skipped.
  void TearDown() override {
    CaptureStderr();
    if (db_) closeDb();
    tsrk_embedder_destroy(embedder_);
    GetCapturedStderr();
    ApiTest::TearDown();
  }

  tsrk_status insert(const std::string& text, uint32_t doc, const char* path, int32_t markdown,
                     tsrk_document_info& info) {
    // Nonzero filler: a test expecting 0, such as info.chunks for blank text or info.object_id
    // without a path, passes only if the call really wrote that field.
    info = tsrk_document_info{99, 99, 99};
    // The length is passed explicitly, so a NUL inside the text reaches the call instead of ending
    // the string early.
    return tsrk_insert_document(db_, embedder_, text.data(), text.size(), doc, path, markdown,
                                &info);
  }

  // page -> texts of the stored chunks of a document.
  std::map<uint32_t, std::vector<std::string>> pagesOf(uint32_t doc) {
    std::map<uint32_t, std::vector<std::string>> out;
    // Scans the whole store, so leftovers of a replaced document would show up too. A page without
    // chunks gets no key, which makes the map's size the number of pages that hold text.
    db_->chunk_store->forEach([&](const ChunkNode& c) {
      if (c.doc_id == doc) out[c.page_number].push_back(c.text);
    });
    return out;
  }

  tessark::json documents() {
    std::vector<char> buffer(1 << 16);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(tsrk_object_query(db_, "document", nullptr, nullptr, buffer.data(),
                                static_cast<int32_t>(buffer.size()), 100),
              TSRK_OK);
    return tessark::json::parse(buffer.data());
  }

  tsrk_embedder* embedder_ = nullptr;
};

TEST_F(DocumentApiTest, PagesChunksAndTheDocumentRecord) {
  const std::string long_paragraph = [] {
    std::string p;
    // Stops at the first sentence that reaches 1200 bytes: ten sentences of 24 bytes and 39 of 25
    // give 1215.
    for (int i = 0; p.size() < 1200; ++i) p += "Sentence " + std::to_string(i) + " of the tide. ";
    return p;
  }();
  // With Markdown on, each heading starts a page and so does the form feed. The second form feed
  // is followed by white space alone, which must not become a fourth page.
  const std::string text = "# Tides\nThe tide turns twice a day.\n\n## Tables\n" + long_paragraph +
                           "\n\fAfter the form feed.\n\n\f   \n";
  tsrk_document_info info;
  ASSERT_EQ(insert(text, 7, "notes/tides.md", 1, info), TSRK_OK);
  const auto pages = pagesOf(7);
  ASSERT_EQ(pages.size(), 3u);  // two headings and a form feed; the blank page dropped
  EXPECT_EQ(info.pages, 3u);
  std::size_t chunks = 0;
  for (const auto& [page, texts] : pages) {
    EXPECT_GE(page, 1u);
    EXPECT_LE(page, 3u);
    for (const std::string& t : texts) EXPECT_LE(t.size(), 511u);
    chunks += texts.size();
  }
  EXPECT_EQ(info.chunks, chunks);
  // 1215 bytes cannot fit in two chunks of at most 511 bytes (1022 together), so at least three
  // are needed.
  EXPECT_GE(pages.at(2).size(), 3u) << "the long paragraph is cut at sentences";
  EXPECT_EQ(pages.at(1).front(), "# Tides\nThe tide turns twice a day.");
  EXPECT_EQ(pages.at(3).front(), "After the form feed.");

  const tessark::json docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["path"].asString(), "notes/tides.md");
  EXPECT_EQ(docs[0]["doc_id"].asUnsigned(), 7u);
  EXPECT_EQ(docs[0]["pages"].asUnsigned(), 3u);
  EXPECT_EQ(docs[0]["chunks"].asUnsigned(), chunks);
  EXPECT_EQ(docs[0]["id"].asUnsigned(), info.object_id);
  // The document object points at its chunks through "sourceDocument" relations, one for each
  // chunk stored.
  EXPECT_EQ(db_->relation_index->getTargets("sourceDocument", info.object_id).size(), chunks);

  // Without Markdown the headings are text like any other: one page before
  // the form feed.
  ASSERT_EQ(insert(text, 8, nullptr, 0, info), TSRK_OK);
  // Everything up to the first form feed is now page 1 and the sentence after it page 2; the blank
  // page is dropped as before.
  EXPECT_EQ(pagesOf(8).size(), 2u);
  EXPECT_EQ(info.object_id, 0u) << "no path, no document object";
  // The one record is still that of the first insert, for document 7.
  EXPECT_EQ(documents().size(), 1u);
}

TEST_F(DocumentApiTest, InsertingAPathAgainReplacesItsChunks) {
  tsrk_document_info first;
  ASSERT_EQ(insert("The old quay was built of wood.", 1, "harbour.txt", 0, first), TSRK_OK);
  tsrk_document_info other;
  ASSERT_EQ(insert("The valley floods in spring.", 2, "valley.txt", 0, other), TSRK_OK);
  tsrk_document_info again;
  ASSERT_EQ(insert("The quay was rebuilt in granite.\fA second page.", 1, "harbour.txt", 0, again),
            TSRK_OK);
  // The path identifies the document: its object keeps its id while the chunks behind it are
  // exchanged.
  EXPECT_EQ(again.object_id, first.object_id);
  EXPECT_EQ(again.chunks, 2u);
  const auto pages = pagesOf(1);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages.at(1), std::vector<std::string>{"The quay was rebuilt in granite."});
  EXPECT_EQ(pagesOf(2).size(), 1u) << "another path is left alone";
  EXPECT_EQ(documents().size(), 2u);
  EXPECT_EQ(db_->relation_index->getTargets("sourceDocument", first.object_id).size(), 2u);
  // Two new harbour chunks and one for the valley; a count of 4 would mean the old harbour chunk
  // had survived.
  EXPECT_EQ(db_->chunk_store->size(), 3u);
}

TEST_F(DocumentApiTest, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::string text;
    tsrk_status want;
    uint32_t chunks;
  };
  // The NUL case gives its length, 9, because a plain literal would stop at "text". In the next
  // two, \xE9 and \xC3 each announce continuation bytes that do not follow. The chunks column is
  // compared only where the call returns TSRK_OK, so the 99s are not looked at.
  const Case cases[] = {
      {"a NUL byte", std::string("text\0more", 9), TSRK_ERR_INVALID_ARGUMENT, 99},
      {"not UTF-8", "caf\xE9 au lait", TSRK_ERR_INVALID_ARGUMENT, 99},
      {"a cut character", "caf\xC3", TSRK_ERR_INVALID_ARGUMENT, 99},
      {"only white space", " \n\f\t\n", TSRK_OK, 0},
      {"nothing", "", TSRK_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsrk_document_info info;
    EXPECT_EQ(insert(c.text, 1, "x.txt", 0, info), c.want);
    if (c.want == TSRK_OK) {
      EXPECT_EQ(info.chunks, c.chunks);
    }
    // All cases share one database, so anything a case stored would also fail those after it.
    // Blank text succeeds but must leave no document object either, even though a path is given.
    EXPECT_EQ(db_->chunk_store->size(), 0u);
    EXPECT_EQ(documents().size(), 0u);
  }
  tsrk_document_info info;
  EXPECT_EQ(tsrk_insert_document(nullptr, embedder_, "a", 1, 1, nullptr, 0, &info),
            TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_insert_document(db_, nullptr, "a", 1, 1, nullptr, 0, &info), TSRK_ERR_NULL_HANDLE);
  EXPECT_EQ(tsrk_insert_document(db_, embedder_, nullptr, 1, 1, nullptr, 0, &info),
            TSRK_ERR_INVALID_ARGUMENT);
  // The info pointer is optional. This call does store a chunk, so it comes after the checks for
  // an empty store.
  EXPECT_EQ(tsrk_insert_document(db_, embedder_, "ab", 2, 1, nullptr, 0, nullptr), TSRK_OK);
}

// The _ex calls name each passage's document in the context string; the
// calls before them keep "[Page N]" exactly.
TEST_F(DocumentApiTest, ContextLabelsNameTheDocumentInTheExCallsOnly) {
  tsrk_document_info info;
  ASSERT_EQ(insert("Intro page.\fThe tide turns at the harbour mouth twice a day.", 3,
                   "/home/ann/notes/tide_tables.md", 0, info),
            TSRK_OK);
  ASSERT_EQ(insert("The harbour mouth silts up in winter.", 4, "river.txt", 0, info), TSRK_OK);
  // A title recorded on the object wins over the file name.
  std::vector<char> buffer(4096);
  // info was last filled by the river.txt insert, so this fetches that document's object. The
  // record is put back whole with only a title added, keeping its other fields.
  ASSERT_EQ(tsrk_object_get(db_, info.object_id, buffer.data(), 4096), TSRK_OK);
  tessark::json river = tessark::json::parse(buffer.data());
  river["title"] = tessark::json(std::string("River notes"));
  ASSERT_EQ(tsrk_object_put(db_, "document", river.toText(-1).c_str(), nullptr), TSRK_OK);
  // Document 9 is inserted as a bare text with no document object, so its label has to fall back
  // to the page number.
  ASSERT_EQ(tsrk_insert_text(db_, embedder_, "The harbour mouth has no document.", 9, 1, nullptr),
            TSRK_OK);

  tsrk_query_options options;
  tsrk_default_query_options(&options);
  tsrk_results* ex = tsrk_query_text_ex(db_, embedder_, "harbour mouth", &options);
  ASSERT_NE(ex, nullptr);
  // Copied into a std::string before the results are freed, because the checks read it afterwards.
  const std::string labelled = tsrk_result_context_string(ex);
  tsrk_query_free(ex);
  // Only the last component of the stored path appears in the label. The passage follows the form
  // feed, hence page 2.
  EXPECT_NE(labelled.find("[tide_tables.md, page 2] The tide turns"), std::string::npos)
      << labelled;
  EXPECT_NE(labelled.find("[River notes, page 1] The harbour mouth silts"), std::string::npos)
      << labelled;
  EXPECT_NE(labelled.find("[Page 1] The harbour mouth has no document."), std::string::npos)
      << labelled;

  // The same data through the older call: neither the file name nor the title may leak into its
  // labels.
  tsrk_results* plain = tsrk_query_text(db_, embedder_, "harbour mouth", 5, 0);
  ASSERT_NE(plain, nullptr);
  const std::string pages = tsrk_result_context_string(plain);
  tsrk_query_free(plain);
  EXPECT_NE(pages.find("[Page 2] The tide turns"), std::string::npos) << pages;
  EXPECT_EQ(pages.find("tide_tables.md"), std::string::npos) << pages;
  EXPECT_EQ(pages.find("River notes"), std::string::npos) << pages;
}

}  // namespace
}  // namespace tessark::testing
