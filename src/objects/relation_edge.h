#ifndef TESSARK_OBJECTS_RELATION_EDGE_H_
#define TESSARK_OBJECTS_RELATION_EDGE_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tessark {

// One edge as it is written to "relations.bin" and handed to the sync engine
// (little-endian, no padding):
//
//   offset  size  field
//        0     8  from_id        source object id
//        8     8  to_id          target object id
//       16    64  relation_name  at most 63 bytes, NUL-terminated, rest zero
//       80     8  created_at     always 0: the index keeps no timestamps
struct RelationEdge {
  uint64_t from_id;
  uint64_t to_id;
  char relation_name[64];
  uint64_t created_at;
};

static_assert(sizeof(RelationEdge) == 88, "RelationEdge is the on-disk record");
static_assert(offsetof(RelationEdge, from_id) == 0, "from_id opens the record");
static_assert(offsetof(RelationEdge, to_id) == 8, "to_id follows from_id");
static_assert(offsetof(RelationEdge, relation_name) == 16, "the name follows the ids");
static_assert(offsetof(RelationEdge, created_at) == 80, "created_at closes the record");
static_assert(std::is_trivially_copyable_v<RelationEdge>, "edges are copied as raw blocks");
static_assert(std::is_standard_layout_v<RelationEdge>, "offsetof needs standard layout");

}  // namespace tessark

#endif  // TESSARK_OBJECTS_RELATION_EDGE_H_
