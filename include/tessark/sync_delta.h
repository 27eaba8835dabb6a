#ifndef TESSARK_SYNC_DELTA_H_
#define TESSARK_SYNC_DELTA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessark/chunk_store.h"
#include "tessark/export.h"
#include "tessark/object_store.h"
#include "tessark/relation_edge.h"

namespace tessark {

// What one device hands to another: the object records (tombstones
// included), relation edges and chunks it exported after `from_clock`, with
// copies of each. A default delta has an empty device id, clocks 0 and no
// entries. A plain value with no lock; a single delta must not be modified
// from two threads at once.
//
// Text form: the compact JSON text of one object, members in byte order
// (so always in this order), every number an unsigned decimal, no whitespace
// and no trailing newline:
//
//   {"chunks":[{"doc_id","id","insert_timestamp","page_number","text"}...],
//    "edges":[{"created_at","from_id","relation_name","to_id"}...],
//    "from_clock":N,
//    "records":[{"created_at","data","id","is_deleted","sync_vector_clock",
//                "type_name","updated_at"}...],
//    "source_device_id":"...","to_clock":N}
//
// Strings are the fields' bytes up to their first NUL (the whole field when
// it has none); "data" carries the object's own JSON text as a string and
// "is_deleted" is true or false. Chunk embeddings and reserved bytes are not
// carried: a delta read from text has all-zero embeddings.
struct TSRK_API SyncDelta {
  std::string source_device_id;
  uint64_t from_clock = 0;
  uint64_t to_clock = 0;
  std::vector<ObjectRecord> records;
  std::vector<RelationEdge> edges;
  std::vector<ChunkNode> chunks;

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

#endif  // TESSARK_SYNC_DELTA_H_
