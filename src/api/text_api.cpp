#include <dlfcn.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/c_boundary.h"
#include "api/chunk_calls.h"
#include "api/database.h"
#include "api/embedder_handle.h"
#include "objects/json.h"
#include "objects/relation_index.h"
#include "tessark.h"
#include "text/chunker.h"

using tessark::failed;
using tessark::FailureLine;
using tessark::guardCall;
using tessark::guardStatus;
using tessark::nullArgument;
using tessark::nullHandle;
using tessark::nullResult;

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The vocabulary installed with the library: under the data directory of
// the prefix it was built for, or beside the library itself when the tree
// was installed elsewhere (share/tessark next to the lib directory).
std::string installedVocabulary() {
  const std::string built_for = TESSARK_INSTALLED_VOCAB;
  if (isFile(built_for)) return built_for;
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&tsrk_embedder_create), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string lib = info.dli_fname;
    const std::size_t slash = lib.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    const std::string beside = dir + "/../share/tessark/vocab.txt";
    if (isFile(beside)) return beside;
  }
  return built_for;  // the open fails and says where it looked
}

// The embedding of a text, run inside a caller's guard.
tsrk_status embedText(const tsrk_embedder& embedder, const char* text, float* out) {
  if (embedder.embedder.embed(text, out)) return TSRK_OK;
  return failed(TSRK_ERR_RUNTIME, "the embedder could not embed the text");
}

// The two handles of the text calls, in the order of their parameters.
tsrk_status checkHandles(const tsrk_db* db, const tsrk_embedder* embedder) {
  if (!db) return nullHandle("db");
  if (!embedder) return nullHandle("embedder");
  return TSRK_OK;
}

// The checks of the text queries; false (the reason recorded) to refuse.
bool queryable(const tsrk_db* db, const tsrk_embedder* embedder, const char* text) {
  const char* missing = !db ? "db" : !embedder ? "embedder" : !text ? "text" : nullptr;
  if (missing != nullptr) {
    nullResult(missing);
    return false;
  }
  return tessark::hasWord(text);
}

// tsrk_insert_text once its arguments are checked; the batch call runs it for
// each item, so that a batch stores and logs exactly what single calls would.
tsrk_status insertText(tsrk_db& db, tsrk_embedder& embedder, const char* text, uint32_t doc_id,
                       uint32_t page_number, uint64_t* out_chunk_id) {
  // Refused before the embedding is computed for nothing.
  if (!tessark::fitsChunk(text)) return TSRK_ERR_INVALID_ARGUMENT;
  float embedding[tessark::kEmbeddingDim];
  const tsrk_status embedded = guardStatus(
      TSRK_ERR_IO, [&] { return embedText(embedder, text, embedding); },
      FailureLine{"insert_text", ""});
  if (embedded != TSRK_OK) return embedded;
  return tessark::insertChunk(db, text, embedding, doc_id, page_number, out_chunk_id,
                              tessark::EmbeddingSource::kTextEmbedder);
}

}  // namespace

extern "C" {

tsrk_embedder* tsrk_embedder_create(const char* model_path, const char* vocab_path, int32_t n) {
  if (!model_path) return nullResult("model_path");
  return guardCall<tsrk_embedder*>(nullptr, [&]() -> tsrk_embedder* {
    auto handle = std::make_unique<tsrk_embedder>();
    const std::string vocab = vocab_path != nullptr ? vocab_path : installedVocabulary();
    if (!handle->embedder.initialize(model_path, vocab, n)) return nullptr;
    return handle.release();
  });
}

void tsrk_embedder_destroy(tsrk_embedder* embedder) {
  if (!embedder) return;
  std::unique_ptr<tsrk_embedder> owned(embedder);
  owned->embedder.shutdown();
}

tsrk_status tsrk_embed_text(tsrk_embedder* embedder, const char* text, float* out_embedding) {
  if (!embedder) return nullHandle("embedder");
  if (!text) return nullArgument("text");
  if (!out_embedding) return nullArgument("out_embedding");
  return guardStatus(TSRK_ERR_IO, [&] { return embedText(*embedder, text, out_embedding); });
}

tsrk_status tsrk_insert_text(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                             uint32_t doc_id, uint32_t page_number, uint64_t* out_chunk_id) {
  const tsrk_status handles = checkHandles(db, embedder);
  if (handles != TSRK_OK) return handles;
  if (!text) return nullArgument("text");
  return insertText(*db, *embedder, text, doc_id, page_number, out_chunk_id);
}

tsrk_status tsrk_insert_text_batch(tsrk_db* db, tsrk_embedder* embedder, int32_t count,
                                   const char* const* texts, const uint32_t* doc_ids,
                                   const uint32_t* page_numbers, uint64_t* out_chunk_ids,
                                   int32_t* out_done) {
  if (out_done) *out_done = 0;
  const tsrk_status handles = checkHandles(db, embedder);
  if (handles != TSRK_OK) return handles;
  const tsrk_status checked = tessark::checkBatch(count, texts, doc_ids, page_numbers);
  if (checked != TSRK_OK) return checked;
  return guardStatus(TSRK_ERR_IO, [&] {
    return tessark::insertEach(count, out_done, [&](std::size_t i) {
      // A NULL among the texts answers as tsrk_insert_text answers it.
      if (!texts[i]) return nullArgument("text");
      return insertText(*db, *embedder, texts[i], doc_ids[i], page_numbers[i],
                        out_chunk_ids ? out_chunk_ids + i : nullptr);
    });
  });
}

tsrk_status tsrk_insert_document(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                 size_t length, uint32_t doc_id, const char* path, int32_t markdown,
                                 tsrk_document_info* out) {
  const tsrk_status handles = checkHandles(db, embedder);
  if (handles != TSRK_OK) return handles;
  if (!text) return nullArgument("text");
  return guardStatus(TSRK_ERR_IO, [&] {
    const std::string_view bytes(text, length);
    if (!tessark::isUtf8Text(bytes)) {
      const std::size_t nul = bytes.find('\0');
      if (nul != std::string_view::npos) {
        return failed(TSRK_ERR_INVALID_ARGUMENT, "text holds a NUL byte at offset %zu", nul);
      }
      return failed(TSRK_ERR_INVALID_ARGUMENT, "text is not UTF-8");
    }
    const tessark::ChunkedText chunked = tessark::chunkText(bytes, markdown != 0);
    tsrk_document_info info{0, chunked.pages, 0};
    if (chunked.chunks.empty()) {
      if (out) *out = info;
      return TSRK_OK;
    }
    // The new chunks first: a failure part-way takes them out again and
    // leaves a document recorded before as it was.
    std::vector<uint64_t> ids;
    ids.reserve(chunked.chunks.size());
    for (const tessark::TextChunk& chunk : chunked.chunks) {
      uint64_t id = 0;
      const tsrk_status status =
          insertText(*db, *embedder, chunk.text.c_str(), doc_id, chunk.page, &id);
      if (status != TSRK_OK) {
        for (const uint64_t done : ids) {
          tessark::removeChunk(*db, done, tessark::ChangeOrigin::kLocal);
        }
        return status;
      }
      ids.push_back(id);
    }
    info.chunks = static_cast<uint32_t>(ids.size());
    if (path != nullptr) {
      // Through the C calls, so that every change is stamped for sync.
      tessark::json record(tessark::json::Kind::Object);
      const std::vector<tessark::json> found = db->object_store->query("document", "path", path, 1);
      if (!found.empty()) {
        const uint64_t old = found[0]["id"].asUnsigned();
        for (const uint64_t chunk : db->relation_index->getTargets("sourceDocument", old)) {
          tessark::removeChunk(*db, chunk, tessark::ChangeOrigin::kLocal);
        }
        // Its relations to the old chunks go with it.
        tsrk_object_remove(db, old);
        record["id"] = tessark::json(old);
      }
      record["path"] = tessark::json(std::string(path));
      record["doc_id"] = tessark::json(doc_id);
      record["pages"] = tessark::json(info.pages);
      record["chunks"] = tessark::json(info.chunks);
      const tsrk_status put =
          tsrk_object_put(db, "document", record.toText(-1).c_str(), &info.object_id);
      if (put != TSRK_OK) return put;
      for (const uint64_t chunk : ids) {
        const tsrk_status related = tsrk_relation_add(db, "sourceDocument", info.object_id, chunk);
        if (related != TSRK_OK) return related;
      }
    }
    if (out) *out = info;
    return TSRK_OK;
  });
}

tsrk_results* tsrk_query_text(tsrk_db* db, tsrk_embedder* embedder, const char* text, int32_t top_k,
                              int32_t use_kg) {
  if (!queryable(db, embedder, text)) return nullptr;
  float embedding[tessark::kEmbeddingDim];
  const tsrk_status embedded =
      guardStatus(TSRK_ERR_IO, [&] { return embedText(*embedder, text, embedding); });
  if (embedded != TSRK_OK) return nullptr;
  return tessark::runQuery(*db, embedding, text, top_k, use_kg != 0);
}

}  // extern "C"
