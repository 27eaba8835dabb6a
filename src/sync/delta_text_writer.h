#ifndef TESSARK_SYNC_DELTA_TEXT_WRITER_H_
#define TESSARK_SYNC_DELTA_TEXT_WRITER_H_

#include <cstdint>
#include <string>

#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "storage/chunk_store.h"
#include "sync/sync_delta.h"

namespace tessark {

// Writes the text of a delta one element at a time, in the order its members
// appear in the text (chunk_removals, chunks, edge_removals, edges,
// from_clock, records, source_device_id, to_clock), so that an export never
// holds the delta as copied records or as a tree of JSON values: the text
// itself is the only thing that grows. Elements must come in that order,
// every list's before the next list's; a list with no elements is written
// empty.
class DeltaTextWriter {
 public:
  explicit DeltaTextWriter(uint64_t from_clock);

  void addChunkRemoval(const ChunkRemoval& removal);
  void addChunk(const ChunkNode& chunk, const SyncVersion& version);
  void addEdgeRemoval(const EdgeRemoval& removal);
  void addEdge(const RelationEdge& edge, const SyncVersion& version);
  // The record's clock is its version's; `origin` completes it.
  void addRecord(const ObjectRecord& record, uint64_t origin);
  // The whole text; the writer is spent afterwards.
  std::string finish(const std::string& source_device_id, uint64_t to_clock);

 private:
  enum class Section { kChunkRemovals, kChunks, kEdgeRemovals, kEdges, kRecords, kClosed };

  // Closes lists up to `section` and starts the next element there.
  void enter(Section section);

  std::string out_;
  uint64_t from_clock_;
  Section section_ = Section::kChunkRemovals;
  bool first_in_list_ = true;
};

}  // namespace tessark

#endif  // TESSARK_SYNC_DELTA_TEXT_WRITER_H_
