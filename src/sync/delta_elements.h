#ifndef TESSARK_SYNC_DELTA_ELEMENTS_H_
#define TESSARK_SYNC_DELTA_ELEMENTS_H_

#include "objects/json.h"
#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "storage/chunk_store.h"
#include "sync/sync_delta.h"

namespace tessark {

// One element of a delta's "records", "edges" or "chunks" list as
// SyncDelta::deserialize reads it, leniently: a missing member, or one of
// another kind, reads as 0, "" or false, an element that is no object as an
// all-zero entry; strings are cut to what the fields hold, chunk doc and
// page numbers to their low 32 bits.
ObjectRecord readDeltaRecord(const tessark::json& element);
RelationEdge readDeltaEdge(const tessark::json& element);
ChunkNode readDeltaChunk(const tessark::json& element);

// The version an element carries: its "clock" member (a record's is its
// "sync_vector_clock") and its "origin", which a text of a library that kept
// no versions lacks; then the origin is `legacy_origin`.
SyncVersion readDeltaVersion(const tessark::json& element, uint64_t legacy_origin);
uint64_t readDeltaOrigin(const tessark::json& element, uint64_t legacy_origin);
EdgeRemoval readDeltaEdgeRemoval(const tessark::json& element, uint64_t legacy_origin);
ChunkRemoval readDeltaChunkRemoval(const tessark::json& element, uint64_t legacy_origin);

}  // namespace tessark

#endif  // TESSARK_SYNC_DELTA_ELEMENTS_H_
