#ifndef TESSARK_SYNC_DELTA_ELEMENTS_H_
#define TESSARK_SYNC_DELTA_ELEMENTS_H_

#include "tessark/chunk_store.h"
#include "tessark/json.h"
#include "tessark/object_store.h"
#include "tessark/relation_edge.h"

namespace tessark {

// One element of a delta's "records", "edges" or "chunks" list as
// SyncDelta::deserialize reads it, leniently: a missing member, or one of
// another kind, reads as 0, "" or false, an element that is no object as an
// all-zero entry; strings are cut to what the fields hold, chunk doc and
// page numbers to their low 32 bits.
ObjectRecord readDeltaRecord(const strovik::json& element);
RelationEdge readDeltaEdge(const strovik::json& element);
ChunkNode readDeltaChunk(const strovik::json& element);

}  // namespace tessark

#endif  // TESSARK_SYNC_DELTA_ELEMENTS_H_
