#ifndef TESSARK_SYNC_ENGINE_H_
#define TESSARK_SYNC_ENGINE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessark/chunk_store.h"
#include "tessark/export.h"
#include "tessark/object_store.h"
#include "tessark/sync_delta.h"

namespace tessark {

class RelationIndex;

// What one applyDelta did; every counter starts at 0.
struct MergeResult {
  int32_t records_applied = 0;   // written: new records and replacing ones
  int32_t records_skipped = 0;   // not written because the local copy wins
  int32_t records_replaced = 0;  // the part of records_applied that replaced a local record
  int32_t chunks_added = 0;      // stored because no local chunk had the same content
  int32_t edges_applied = 0;     // handed to the relation index, duplicates included
};

// Moves changes between devices: keeps this device's logical clock, stamps
// object records with it, exports what changed after a clock value as a
// SyncDelta (or a delta file) and merges deltas from other devices.
//
// The engine owns nothing but its device id and clock: the object store,
// relation index and chunk store are borrowed and must outlive it. Any of
// them may be null, which turns its part of export and merge off.
//
// With an object store, the engine's clock is the store's (ObjectStore::
// clock): above every clock stored, merged or stamped on this device, and
// taken anew by every put, removal and onRecordMutated. So a change made here
// after a restart, a removal or a merge wins over every version this device
// already knew, and lies above the to_clock of every earlier export. Without
// an object store the engine counts for itself, from 0.
//
// No lock: calls on one engine must not overlap. Each store locks itself per
// operation, so an export is not one snapshot of all three stores, and a
// change made by another thread between a merge's read and write of a record
// may be overwritten. Nothing is logged except by SyncDelta::deserialize.
class TSRK_API SyncEngine {
 public:
  // Stores one arriving chunk in place of the chunk store's plain put (the
  // application may index it as an insert would). Returns the new chunk id.
  using ChunkSink = std::function<uint64_t(const ChunkNode&)>;

  SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
             ChunkStore* chunks);

  const std::string& deviceId() const;
  uint64_t getCurrentClock() const;

  // Advances the clock and stamps the record with it (tombstones too), for
  // a change made to a record other than through put or remove, which stamp
  // by themselves. An unknown id, or no object store, still advances the
  // clock by one. At 2^64 - 1 the clock stays there.
  void onRecordMutated(uint64_t id);

  // Records whose clock is above `since` (tombstones included), every edge
  // whatever `since` is, and the chunks whose insert_timestamp (wall-clock
  // ms, so every chunk for small clock values) is above `since`. from_clock
  // is `since`, to_clock the current clock.
  SyncDelta exportDelta(uint64_t since) const;

  // exportDelta(since).serialize(), written straight from the stores one
  // element at a time: the same text without a copy of every record.
  std::string exportText(uint64_t since) const;

  // Merges a delta from another device:
  //  - a record is written as it came (clock, times, tombstone flag) when it
  //    is new here, when its clock is higher, or when the clocks are equal
  //    and this device's id is byte-wise less than the sender's;
  //  - every edge is added (the index stores an edge once);
  //  - a chunk is stored (through the chunk sink when one is set) unless a
  //    local chunk, or one stored earlier in this merge, has the same doc_id,
  //    page_number and text. Its id and timestamp are assigned locally.
  // Afterwards the clock is at least the largest incoming record clock.
  // Throws what the stores or the chunk sink throw (allocation failures, an
  // exhausted id range); what was merged before that stays merged.
  MergeResult applyDelta(const SyncDelta& delta);

  // applyDelta(SyncDelta::deserialize(text)), merged element by element as
  // the text is read, so that memory holds one element of it at a time
  // rather than the whole delta: the same result, the same stores after it,
  // the same line logged for a text deserialize cannot read.
  MergeResult applyText(std::string_view text);

  // Writes exportDelta(since) as text; the file is replaced atomically.
  // False when it cannot be written (the previous file is then untouched).
  bool exportToFile(const std::string& path, uint64_t since) const;

  // Reads a delta file and merges it as applyText does into `result`. False, with `result`
  // untouched and nothing merged, when the file cannot be opened or read (missing, a directory, no
  // access). A text that is no delta merges as an empty delta and still returns true.
  bool importFromFile(const std::string& path, MergeResult& result);

  // An empty function restores the chunk store's plain put.
  void setChunkSink(ChunkSink sink);

 private:
  // The chunks, edges and records a delta after `since` carries, in that
  // order, each store walked once under its own shared lock.
  void forEachExported(uint64_t since, const std::function<void(const ChunkNode&)>& on_chunk,
                       const std::function<void(const RelationEdge&)>& on_edge,
                       const std::function<void(const ObjectRecord&)>& on_record) const;
  // What the merge of a delta's chunks compares arriving ones with.
  class ChunkContentSet;
  // Before the first record of a delta whose largest record id is given.
  void beginRecords(uint64_t largest_id);
  // One element of a delta from device `source`; see applyDelta.
  void mergeRecord(const ObjectRecord& incoming, const std::string& source, MergeResult& result);
  void mergeEdge(const RelationEdge& edge, MergeResult& result);
  void mergeChunk(const ChunkNode& chunk, ChunkContentSet& known, MergeResult& result);

  std::string device_id_;
  uint64_t current_clock_ = 0;
  ObjectStore* objects_;
  RelationIndex* relations_;
  ChunkStore* chunks_;
  ChunkSink chunk_sink_;
};

}  // namespace tessark

#endif  // TESSARK_SYNC_ENGINE_H_
