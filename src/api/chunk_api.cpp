/*
 * Carries the C calls that insert, remove and query chunks, and the shared helpers behind them.
 * The exported functions check handles and pointers, then hand over to helpers in the tessark
 * namespace, whose guards turn exceptions into a status or a NULL result. An insert goes to the
 * chunk store first, because the id it assigns is the key under which the vector, page and keyword
 * indexes and the knowledge graph file the chunk. Insertion and removal hold the database's chunk
 * gate shared while they touch these components. A query returns a heap-allocated result handle,
 * which the accessors at the end read until the caller frees it.
 */
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/c_boundary.h"
#include "api/chunk_calls.h"
#include "api/database.h"
#include "api/results.h"
#include "tessark.h"

using tessark::ChunkNode;
using tessark::FailureLine;
using tessark::guardCall;
using tessark::guardStatus;
using tessark::nullArgument;
using tessark::nullHandle;

namespace {

// False for a NULL handle as well as for an index outside 0 to size - 1, so the accessors need no
// other check before they index the rows.
bool validRow(const tsrk_results* results, int32_t index) {
  return results != nullptr && index >= 0 && static_cast<std::size_t>(index) < results->rows.size();
}

}  // namespace

namespace tessark {

// A count of 0 passes, but the three arrays must be non-NULL even then. Single entries of `texts`
// are not looked at here.
tsrk_status checkBatch(int32_t count, const char* const* texts, const uint32_t* doc_ids,
                       const uint32_t* page_numbers) {
  if (!texts) return nullArgument("texts");
  if (!doc_ids) return nullArgument("doc_ids");
  if (!page_numbers) return nullArgument("page_numbers");
  if (count < 0) {
    return failed(TSRK_ERR_INVALID_ARGUMENT, "count %d is negative", static_cast<int>(count));
  }
  return TSRK_OK;
}

// Stops at the first bad component and records its position, so a caller only has to return its
// own failure value.
bool allFinite(const float* embedding) {
  for (int i = 0; i < kEmbeddingDim; ++i) {
    if (!std::isfinite(embedding[i])) {
      noteFailure("embedding[%d] is %s", i, std::isnan(embedding[i]) ? "NaN" : "an infinity");
      return false;
    }
  }
  return true;
}

// Setting bit 0x20 folds ASCII capitals onto small letters: 'A' (0x41) becomes 0x61. Bytes from
// 0x80 up count as word characters, so text in a non-Latin script encoded as UTF-8 passes.
bool hasWord(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      return true;
    }
  }
  noteFailure("text holds no word (no letter or digit)");
  return false;
}

// The field must keep one byte for the terminating zero: with 512 bytes, a text of 511 fits and
// one of 512 does not. strnlen stops at the field size, so the full length is measured only for
// the message.
bool fitsChunk(const char* text) {
  if (strnlen(text, sizeof(ChunkNode::text)) < sizeof(ChunkNode::text)) return true;
  noteFailure("chunk text of %zu bytes is longer than %zu", std::strlen(text),
              sizeof(ChunkNode::text) - 1);
  return false;
}

tsrk_status insertChunk(tsrk_db& db, const char* text, const float* embedding, uint32_t doc_id,
                        uint32_t page_number, uint64_t* out_chunk_id, EmbeddingSource source,
                        ChangeOrigin origin) {
  if (!fitsChunk(text)) return TSRK_ERR_INVALID_ARGUMENT;
  // A NaN or infinite component makes every distance to this chunk NaN, which
  // no ordering in the index can place.
  if (!allFinite(embedding)) return TSRK_ERR_INVALID_ARGUMENT;
  // The std::length_error below comes back as TSRK_ERR_IO, while running out of memory gives
  // TSRK_ERR_NO_MEMORY.
  return guardStatus(
      TSRK_ERR_IO,
      [&] {
        // A chunk the keyword index has no room for is refused before any
        // store takes it: stored, it would be missing from keyword search and
        // would make the directory one that no open can rebuild that index for.
        if (db.keyword_index->full()) throw std::length_error("KeywordIndex: too many chunks");
        const bool local = origin == ChangeOrigin::kLocal;
        if (local) db.sync_state->ensureLoaded();
        std::shared_lock<std::shared_mutex> gate(db.chunk_gate);
        ChunkNode node;
        // The copy below leaves out the terminator; this zero fill supplies it, since fitsChunk
        // has ensured that at least one byte stays free.
        std::memset(&node, 0, sizeof node);
        std::memcpy(node.text, text, std::strlen(text));
        std::memcpy(node.embedding, embedding, kEmbeddingBytes);
        node.doc_id = doc_id;
        node.page_number = page_number;
        if (source == EmbeddingSource::kTextEmbedder) node.flags = ChunkStore::kEmbeddedFromText;
        const uint64_t id = db.chunk_store->put(node);
        // The vector index is given the embedding as the store holds it, not the caller's array.
        ChunkNode stored;
        if (db.chunk_store->get(id, stored)) db.hnsw_index->insert(id, stored.embedding);
        db.page_index->insert(id, doc_id, page_number);
        db.keyword_index->insert(id, std::string_view(node.text), doc_id, page_number);
        if (db.config.enable_kg != 0) {
          db.knowledge_graph->addChunkEntities(id, db.extractor->extract(text));
        }
        if (local) db.sync_state->chunkInserted(id, node);
        // Written last, so a call that fails leaves the caller's variable as it was.
        if (out_chunk_id) *out_chunk_id = id;
        return TSRK_OK;
      },
      FailureLine{"insert_chunk", ""});
}

// An unknown id is not an error: the removals keyed by id alone still run, while the keyword index
// and sync, which need the chunk's content, are skipped.
void removeChunk(tsrk_db& db, uint64_t chunk_id, ChangeOrigin origin) {
  const bool local = origin == ChangeOrigin::kLocal;
  if (local) db.sync_state->ensureLoaded();
  std::shared_lock<std::shared_mutex> gate(db.chunk_gate);
  // What sync knows the chunk by: its document, page and text.
  ChunkNode content;
  std::memset(&content, 0, sizeof content);
  // The content has to be copied before the store drops the chunk, as the keyword removal and the
  // sync record use it afterwards.
  const bool stored = db.chunk_store->read(chunk_id, [&](const ChunkNode& c) {
    std::memcpy(content.text, c.text, sizeof content.text);
    content.doc_id = c.doc_id;
    content.page_number = c.page_number;
  });
  db.chunk_store->remove(chunk_id);
  if (stored) {
    db.keyword_index->remove(
        chunk_id, std::string_view(content.text, strnlen(content.text, sizeof content.text)));
  }
  db.hnsw_index->remove(chunk_id);
  db.page_index->remove(chunk_id);
  // Done even when enable_kg is 0, unlike the insertion.
  db.knowledge_graph->removeChunk(chunk_id);
  if (stored && local) db.sync_state->chunkRemoved(chunk_id, content);
}

// NULL means failure. A query that finds nothing, or a top_k of 0 or less, still gives a handle,
// with no rows.
tsrk_results* runQuery(tsrk_db& db, const float* embedding, const char* query_text, int32_t top_k,
                       bool expand_kg) {
  if (!allFinite(embedding)) return nullptr;
  return guardCall<tsrk_results*>(nullptr, [&] {
    CombinedQuery q;
    q.query_text = query_text ? query_text : "";
    q.top_k = top_k;
    q.expand_kg = expand_kg && db.config.enable_kg != 0;
    q.max_context_tokens = db.config.max_context_tokens;
    QueryResponse response = db.query_engine->query(q, embedding);
    auto results = std::make_unique<tsrk_results>();
    results->rows = std::move(response.results);
    results->parts = std::move(response.parts);
    results->context = std::move(response.context);
    // Ownership passes to the caller here; until then the unique_ptr frees the handle if a step
    // throws.
    return results.release();
  });
}

}  // namespace tessark

extern "C" {

tsrk_status tsrk_insert_chunk(tsrk_db* db, const char* text, const float* embedding,
                              uint32_t doc_id, uint32_t page_number, uint64_t* out_chunk_id) {
  if (!db) return nullHandle("db");
  if (!text) return nullArgument("text");
  if (!embedding) return nullArgument("embedding");
  return tessark::insertChunk(*db, text, embedding, doc_id, page_number, out_chunk_id);
}

tsrk_status tsrk_insert_chunk_batch(tsrk_db* db, int32_t count, const char* const* texts,
                                    const float* embeddings, const uint32_t* doc_ids,
                                    const uint32_t* page_numbers, uint64_t* out_chunk_ids,
                                    int32_t* out_done) {
  // Set before any check, so an early error return also reports 0 items done.
  if (out_done) *out_done = 0;
  if (!db) return nullHandle("db");
  const tsrk_status checked = tessark::checkBatch(count, texts, doc_ids, page_numbers);
  if (checked != TSRK_OK) return checked;
  if (!embeddings) return nullArgument("embeddings");
  return guardStatus(TSRK_ERR_IO, [&] {
    return tessark::insertEach(count, out_done, [&](std::size_t i) {
      if (!texts[i]) return nullArgument("text");
      // Embeddings lie end to end: item 2 starts at float 2 * kEmbeddingDim. A failing item has
      // already recorded its reason, and the outer guard leaves that message in place.
      return tessark::insertChunk(*db, texts[i],
                                  embeddings + i * std::size_t{tessark::kEmbeddingDim}, doc_ids[i],
                                  page_numbers[i], out_chunk_ids ? out_chunk_ids + i : nullptr);
    });
  });
}

tsrk_status tsrk_remove_chunk(tsrk_db* db, uint64_t chunk_id) {
  if (!db) return nullHandle("db");
  return guardStatus(TSRK_ERR_IO, [&] {
    tessark::removeChunk(*db, chunk_id, tessark::ChangeOrigin::kLocal);
    return TSRK_OK;
  });
}

tsrk_results* tsrk_query_vector(tsrk_db* db, const float* embedding, const char* query_text,
                                int32_t top_k) {
  if (!db) return tessark::nullResult("db");
  if (!embedding) return tessark::nullResult("embedding");
  return tessark::runQuery(*db, embedding, query_text, top_k, true);
}

int32_t tsrk_result_count(const tsrk_results* results) {
  return results ? static_cast<int32_t>(results->rows.size()) : 0;
}

// The pointer refers to memory inside the handle and dies with it in tsrk_query_free.
const char* tsrk_result_text(const tsrk_results* results, int32_t index) {
  return validRow(results, index) ? results->rows[static_cast<std::size_t>(index)].text : "";
}

// A score of 0 does not prove a bad index: rows added by graph expansion carry 0 too.
float tsrk_result_score(const tsrk_results* results, int32_t index) {
  return validRow(results, index) ? results->rows[static_cast<std::size_t>(index)].score : 0.0f;
}

uint64_t tsrk_result_chunk_id(const tsrk_results* results, int32_t index) {
  return validRow(results, index) ? results->rows[static_cast<std::size_t>(index)].chunk_id : 0;
}

uint32_t tsrk_result_page(const tsrk_results* results, int32_t index) {
  return validRow(results, index) ? results->rows[static_cast<std::size_t>(index)].page_number : 0;
}

const char* tsrk_result_context_string(const tsrk_results* results) {
  return results ? results->context.c_str() : "";
}

// Destroying the unique_ptr deletes the handle with its rows and context; NULL is allowed and does
// nothing.
void tsrk_query_free(tsrk_results* results) { std::unique_ptr<tsrk_results> owned(results); }

}  // extern "C"
