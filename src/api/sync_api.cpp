#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/c_boundary.h"
#include "api/chunk_calls.h"
#include "api/database.h"
#include "api/embedder_handle.h"
#include "api/text_out.h"
#include "sync/sync_delta.h"
#include "sync/sync_engine.h"
#include "tessark.h"

// A sync handle points into the database handle it was made from and must be
// destroyed before that handle is closed. The embedder, when set, belongs to
// the application and must outlive its use here.
struct tsrk_sync {
  tsrk_db* db = nullptr;
  std::unique_ptr<tessark::SyncEngine> engine;
  tsrk_embedder* embedder = nullptr;
};

using tessark::copyOut;
using tessark::failed;
using tessark::guardCall;
using tessark::guardStatus;
using tessark::nullArgument;
using tessark::nullHandle;

namespace {

// Arriving chunks indexed as tsrk_insert_text indexes a new one: embedded
// from their text and entered in every index, so a passage synced from
// another device can be found by queries here.
uint64_t insertArrivingChunk(tsrk_sync& sync, const tessark::ChunkNode& chunk) {
  const std::string text(chunk.text, strnlen(chunk.text, sizeof chunk.text));
  float embedding[tessark::kEmbeddingDim];
  if (!sync.embedder->embedder.embed(text, embedding)) {
    throw std::runtime_error("cannot embed an arriving chunk");
  }
  uint64_t id = 0;
  const tsrk_status status =
      tessark::insertChunk(*sync.db, text.c_str(), embedding, chunk.doc_id, chunk.page_number, &id,
                           tessark::EmbeddingSource::kTextEmbedder, tessark::ChangeOrigin::kMerged);
  if (status != TSRK_OK) throw std::runtime_error("cannot index an arriving chunk");
  return id;
}

}  // namespace

extern "C" {

tsrk_sync* tsrk_sync_create(tsrk_db* db, const char* device_id) {
  if (!db) return tessark::nullResult("db");
  return guardCall<tsrk_sync*>(nullptr, [&] {
    auto sync = std::make_unique<tsrk_sync>();
    sync->db = db;
    db->sync_state->ensureLoaded();
    sync->engine = std::make_unique<tessark::SyncEngine>(
        device_id ? device_id : "device-default", db->object_store.get(), db->relation_index.get(),
        db->chunk_store.get(), db->sync_state.get());
    // A removal that arrives takes the chunk out of every index, as
    // tsrk_remove_chunk does.
    sync->engine->setChunkRemover(
        [db](uint64_t id) { tessark::removeChunk(*db, id, tessark::ChangeOrigin::kMerged); });
    return sync.release();
  });
}

void tsrk_sync_destroy(tsrk_sync* sync) { std::unique_ptr<tsrk_sync> owned(sync); }

tsrk_status tsrk_sync_record_mutated(tsrk_sync* sync, uint64_t object_id) {
  if (!sync) return nullHandle("sync");
  return guardStatus(TSRK_ERR_IO, [&] {
    sync->engine->onRecordMutated(object_id);
    return TSRK_OK;
  });
}

tsrk_status tsrk_sync_set_embedder(tsrk_sync* sync, tsrk_embedder* embedder) {
  if (!sync) return nullHandle("sync");
  return guardStatus(TSRK_ERR_IO, [&] {
    sync->embedder = embedder;
    if (embedder == nullptr) {
      sync->engine->setChunkSink(nullptr);
    } else {
      tsrk_sync* handle = sync;
      sync->engine->setChunkSink([handle](const tessark::ChunkNode& chunk) {
        return insertArrivingChunk(*handle, chunk);
      });
    }
    return TSRK_OK;
  });
}

tsrk_status tsrk_sync_export_delta(tsrk_sync* sync, uint64_t since_clock, char* buffer,
                                   int32_t length) {
  if (!sync) return nullHandle("sync");
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return guardStatus(TSRK_ERR_SYNC, [&] {
    const std::string text = sync->engine->exportText(since_clock);
    // A cut delta cannot be read on the other side: hand out nothing instead.
    return copyOut(buffer, length, text) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_sync_apply_delta(tsrk_sync* sync, const char* delta_json, int32_t* out_applied,
                                  int32_t* out_skipped) {
  if (!sync) return nullHandle("sync");
  if (!delta_json) return nullArgument("delta_json");
  return guardStatus(TSRK_ERR_SYNC, [&] {
    const tessark::MergeResult merged = sync->engine->applyText(delta_json);
    if (out_applied) *out_applied = merged.records_applied;
    if (out_skipped) *out_skipped = merged.records_skipped;
    return TSRK_OK;
  });
}

tsrk_status tsrk_sync_export_to_file(tsrk_sync* sync, const char* path, uint64_t since_clock) {
  if (!sync) return nullHandle("sync");
  if (!path) return nullArgument("path");
  return guardStatus(TSRK_ERR_IO, [&] {
    return sync->engine->exportToFile(path, since_clock)
               ? TSRK_OK
               : failed(TSRK_ERR_IO, "cannot write the delta to %s", path);
  });
}

tsrk_status tsrk_sync_import_from_file(tsrk_sync* sync, const char* path) {
  if (!sync) return nullHandle("sync");
  if (!path) return nullArgument("path");
  return guardStatus(TSRK_ERR_IO, [&] {
    tessark::MergeResult merged;
    return sync->engine->importFromFile(path, merged)
               ? TSRK_OK
               : failed(TSRK_ERR_IO, "cannot read the delta in %s", path);
  });
}

uint64_t tsrk_sync_current_clock(tsrk_sync* sync) {
  if (!sync) return 0;
  return sync->engine->getCurrentClock();
}

}  // extern "C"
