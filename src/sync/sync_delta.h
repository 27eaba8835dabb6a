#ifndef TESSARK_SYNC_SYNC_DELTA_H_
#define TESSARK_SYNC_SYNC_DELTA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "storage/chunk_store.h"

namespace tessark {

// What decides between two copies of one object, relation edge or chunk:
// the clock of the change that made the copy and the device that made it.
// The greater version wins: the higher clock, on equal clocks the greater
// origin. It travels with the copy, so every device decides alike whatever
// order the deltas come in.
struct SyncVersion {
  uint64_t clock = 0;
  // The device number of the device that made the change (SyncState);
  // 0 for a change made before versions were kept.
  uint64_t origin = 0;
};

inline bool operator<(const SyncVersion& a, const SyncVersion& b) {
  return a.clock != b.clock ? a.clock < b.clock : a.origin < b.origin;
}
inline bool operator==(const SyncVersion& a, const SyncVersion& b) {
  return a.clock == b.clock && a.origin == b.origin;
}

// The origin a delta element without an "origin" member is given (one
// written by a library that kept no versions): derived from the sending
// device's id, so that every device reads the same version from it.
uint64_t legacyOrigin(const std::string& source_device_id);

// A relation edge that was removed, with the version of its removal.
struct EdgeRemoval {
  RelationEdge edge{};
  SyncVersion version;
};

// A chunk that was removed: its content key (chunkKey) and the version of
// its removal.
struct ChunkRemoval {
  uint64_t key = 0;
  SyncVersion version;
};

// Chunks are known across devices by their content: the document, the page
// and the text, hashed (FNV-1a, 64 bits) over the doc id and the page number
// as 4 little-endian bytes each, then the text's bytes.
uint64_t chunkKey(uint32_t doc_id, uint32_t page_number, const char* text, std::size_t length);
uint64_t chunkKey(const ChunkNode& chunk);

// What one device hands to another: the object records (tombstones
// included), relation edges and chunks it stored after `from_clock` (its own
// sequence number), with the removals of edges and chunks and the version of
// every element; copies of each. A default delta has an empty device id,
// clocks 0 and no entries. A plain value with no lock; a single delta must
// not be modified from two threads at once.
//
// Text form: the compact JSON text of one object, members in byte order
// (so always in this order), every number an unsigned decimal, no whitespace
// and no trailing newline:
//
//   {"chunk_removals":[{"clock","key","origin"}...],
//    "chunks":[{"clock","doc_id","id","insert_timestamp","origin","page_number","text"}...],
//    "edge_removals":[{"clock","from_id","origin","relation_name","to_id"}...],
//    "edges":[{"clock","created_at","from_id","origin","relation_name","to_id"}...],
//    "from_clock":N,
//    "records":[{"created_at","data","id","is_deleted","origin","sync_vector_clock",
//                "type_name","updated_at"}...],
//    "source_device_id":"...","to_clock":N}
//
// A record's version is its "sync_vector_clock" and "origin". Texts of
// libraries that kept no versions lack the removal lists, "clock" and
// "origin": their elements read with clock 0 (edges and chunks) and the
// origin legacyOrigin(source_device_id). Such libraries read this text too:
// they ignore the members they do not know, so they take the records,
// edges and chunks and never see the removals.
//
// Strings are the fields' bytes up to their first NUL (the whole field when
// it has none); "data" carries the object's own JSON text as a string and
// "is_deleted" is true or false. Chunk embeddings and reserved bytes are not
// carried: a delta read from text has all-zero embeddings.
struct SyncDelta {
  std::string source_device_id;
  uint64_t from_clock = 0;
  uint64_t to_clock = 0;
  std::vector<ObjectRecord> records;
  std::vector<RelationEdge> edges;
  std::vector<ChunkNode> chunks;
  // One per record, edge and chunk, in the same order. Where one of these is
  // shorter than its list (a delta built by hand), the rest read as legacy
  // versions: clock 0 for edges and chunks, legacyOrigin(source_device_id).
  std::vector<uint64_t> record_origins;
  std::vector<SyncVersion> edge_versions;
  std::vector<SyncVersion> chunk_versions;
  std::vector<EdgeRemoval> edge_removals;
  std::vector<ChunkRemoval> chunk_removals;

  // The versions of element i, with the rule above for missing ones.
  SyncVersion recordVersion(std::size_t i) const;
  SyncVersion edgeVersion(std::size_t i) const;
  SyncVersion chunkVersion(std::size_t i) const;

  // The text form above. Throws only std::bad_alloc.
  std::string serialize() const;

  // Reads a text form leniently: a missing member, or one of another kind,
  // reads as 0, "" or false; a list element that is not an object becomes an
  // all-zero entry (kept); a list that is not an array is ignored, as is a
  // root that is not an object. Strings are cut to what the fields hold
  // (type and relation names 63 bytes, data 4095, chunk text 511) and chunk
  // doc and page numbers to their low 32 bits. Text that is not JSON gives
  // the default delta silently.
  //
  // Never throws. When the text holds a number that cannot be converted,
  // nests deeper than the JSON reader allows, or memory runs out, it logs
  // "SyncEngine: Failed to deserialize delta" and returns what it had filled
  // so far (the default delta when the text itself could not be read). The
  // caller cannot tell that apart from an empty delta.
  static SyncDelta deserialize(const std::string& text);
};

}  // namespace tessark

#endif  // TESSARK_SYNC_SYNC_DELTA_H_
