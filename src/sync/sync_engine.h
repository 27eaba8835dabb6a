#ifndef TESSARK_SYNC_SYNC_ENGINE_H_
#define TESSARK_SYNC_SYNC_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "objects/object_store.h"
#include "storage/chunk_store.h"
#include "sync/sync_delta.h"

namespace tessark {

class RelationIndex;
class SyncState;

// What one applyDelta did; every counter starts at 0.
struct MergeResult {
  int32_t records_applied = 0;   // written: new records and replacing ones
  int32_t records_skipped = 0;   // not written because the local copy wins
  int32_t records_replaced = 0;  // the part of records_applied that replaced a local record
  int32_t chunks_added = 0;      // stored because no local chunk had the same content
  int32_t edges_applied = 0;     // edge additions and removals whose version won here
  int32_t chunks_removed = 0;    // local chunks removed by a removal whose version won
};

// Moves changes between devices: exports what this device stored after a
// sequence number as a SyncDelta (or a delta file) and merges deltas from
// other devices.
//
// What an export selects and what decides a conflict are kept apart:
//  - Selection. Every change stored on a device, its own and those it
//    merged, takes the next number of that device's sequence (SyncState),
//    and an export after N carries everything stored after N. So passing the
//    to_clock of the last delta a peer received as `since` always carries
//    everything new, what this device merged from others included: a device
//    relays.
//  - Conflicts. Each object, relation edge and chunk (chunks are known by
//    their document, page and text) keeps the version of its last change:
//    the clock of the device that made it and that device's number
//    (SyncVersion). A merge keeps, per element, the copy with the greater
//    version: the higher clock, on equal clocks the greater device number.
//    A removal is a copy too (an object tombstone, an edge or chunk
//    removal), so it wins or loses the same way. Equal versions are the
//    same change, except in a directory copied to a second device (which
//    keeps its device number): there a removal wins over a copy that is
//    there, and for objects the greater data bytes win. So every device
//    keeps the same copy whatever order deltas arrive in, and a delta
//    applied twice, or after a newer one, changes nothing further.
//
// The engine owns nothing but its device id: the stores are borrowed and
// must outlive it. Any of them may be null, which turns its part of export
// and merge off.
//
// No lock: calls on one engine must not overlap. Each store locks itself per
// operation, so an export is not one snapshot of all three stores, and a
// change made by another thread between a merge's read and write of a record
// may be overwritten. Nothing is logged except by SyncDelta::deserialize.
class SyncEngine {
 public:
  // Stores one arriving chunk in place of the chunk store's plain put (the
  // application may index it as an insert would). Returns the new chunk id.
  using ChunkSink = std::function<uint64_t(const ChunkNode&)>;
  // Removes one local chunk in place of the chunk store's plain remove.
  using ChunkRemover = std::function<void(uint64_t)>;

  // `state` keeps the sequence and versions; it must have been made over the
  // same stores. The first form keeps a state of its own, in memory only.
  SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
             ChunkStore* chunks);
  SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
             ChunkStore* chunks, SyncState* state);
  ~SyncEngine();

  const std::string& deviceId() const;
  // The device's sequence: the number of the last change stored here. An
  // export's to_clock.
  uint64_t getCurrentClock() const;

  // Stamps the record with the object store's next clock (tombstones too),
  // as a change made here, so that it travels again and wins over the copies
  // other devices hold. For a change made to a record other than through put
  // or remove, which stamp by themselves. An unknown id changes nothing.
  void onRecordMutated(uint64_t id);

  // Everything stored after `since`: records (tombstones included), edges,
  // edge removals, chunks and chunk removals, each with its version.
  // from_clock is `since`, to_clock the sequence when the export began.
  SyncDelta exportDelta(uint64_t since) const;

  // exportDelta(since).serialize(), written straight from the stores one
  // element at a time: the same text without a copy of every record.
  std::string exportText(uint64_t since) const;

  // Merges a delta from another device by the rule above. A record that
  // wins is written as it came (clock, times, tombstone flag); an edge that
  // wins is added or removed; a chunk that wins is stored (through the chunk
  // sink when one is set) unless a local chunk has its content, and a chunk
  // removal that wins removes the local copies (through the remover when
  // one is set). Elements are merged in the order their lists appear in the
  // text: chunk removals, chunks, edge removals, edges, records.
  // Throws what the stores, the sink or the remover throw (allocation
  // failures, an exhausted id range); what was merged before that stays
  // merged.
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

  // An empty function restores the chunk store's plain put or remove.
  void setChunkSink(ChunkSink sink);
  void setChunkRemover(ChunkRemover remover);

 private:
  // The elements a delta after `since` carries, in text order, each store
  // walked once under its own shared lock. Returns the to_clock.
  struct Visitor;
  uint64_t forEachExported(uint64_t since, Visitor& visit) const;
  // applyText's passes: the first reads the members and checks the whole
  // text (false, with at most one log line, for one that is no delta); each
  // later one merges the elements of the lists named by `only` (all when
  // empty), beginning the records once.
  struct DeltaOutline;
  static bool outlineDelta(std::string_view text, DeltaOutline& out);
  void mergeTextPass(std::string_view text, const DeltaOutline& outline, const std::string& only,
                     bool& records_begun, MergeResult& result);
  // Before the first record of a delta whose largest record id is given.
  void beginRecords(uint64_t largest_id);
  // One element of a delta; see applyDelta.
  void mergeRecord(const ObjectRecord& incoming, uint64_t origin, MergeResult& result);
  void mergeEdge(const RelationEdge& edge, const SyncVersion& version, bool removed,
                 MergeResult& result);
  void mergeChunk(const ChunkNode& chunk, const SyncVersion& version, MergeResult& result);
  void mergeChunkRemoval(const ChunkRemoval& removal, MergeResult& result);
  // The local chunks whose content has the key.
  std::vector<uint64_t> localCopies(uint64_t key, uint64_t hint) const;

  std::string device_id_;
  ObjectStore* objects_;
  RelationIndex* relations_;
  ChunkStore* chunks_;
  std::unique_ptr<SyncState> own_state_;
  SyncState* state_;
  ChunkSink chunk_sink_;
  ChunkRemover chunk_remover_;
};

}  // namespace tessark

#endif  // TESSARK_SYNC_SYNC_ENGINE_H_
