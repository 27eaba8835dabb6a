#ifndef TESSARK_SYNC_DELTA_TEXT_WRITER_H_
#define TESSARK_SYNC_DELTA_TEXT_WRITER_H_

#include <cstdint>
#include <string>

#include "tessark/chunk_store.h"
#include "tessark/object_store.h"
#include "tessark/relation_edge.h"

namespace tessark {

// Writes the text of a delta one element at a time, in the order its members
// appear in the text (chunks, edges, from_clock, records, source_device_id,
// to_clock), so that an export never holds the delta as copied records or as
// a tree of JSON values: the text itself is the only thing that grows.
// Elements must come in that order, all chunks before any edge and all edges
// before any record; a list with no elements is written empty.
class DeltaTextWriter {
 public:
  explicit DeltaTextWriter(uint64_t from_clock);

  void addChunk(const ChunkNode& chunk);
  void addEdge(const RelationEdge& edge);
  void addRecord(const ObjectRecord& record);
  // The whole text; the writer is spent afterwards.
  std::string finish(const std::string& source_device_id, uint64_t to_clock);

 private:
  enum class Section { kChunks, kEdges, kRecords, kClosed };

  // Closes lists up to `section` and starts the next element there.
  void enter(Section section);

  std::string out_;
  uint64_t from_clock_;
  Section section_ = Section::kChunks;
  bool first_in_list_ = true;
};

}  // namespace tessark

#endif  // TESSARK_SYNC_DELTA_TEXT_WRITER_H_
