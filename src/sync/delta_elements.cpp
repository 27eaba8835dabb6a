/*
 * Turns the JSON elements of a delta's lists into the fixed-size structs that the merge works on.
 * The record, edge and chunk readers start from zeroed structs and fill in the members the text
 * carries, while the removal readers build on the version reader. The rule for a missing origin
 * sits in one function, so live and removed entries get their versions alike.
 */
#include "sync/delta_elements.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessark {

using tessark::json;

namespace {

// Copies at most N - 1 bytes, so the field keeps a terminating zero; the
// caller hands over a zero-filled field.
template <std::size_t N>
void setField(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

ObjectRecord readDeltaRecord(const json& element) {
  ObjectRecord record{};
  record.id = element["id"].asUnsigned();
  setField(record.type_name, element["type_name"].asString());
  setField(record.data, element["data"].asString());
  record.created_at = element["created_at"].asUnsigned();
  record.updated_at = element["updated_at"].asUnsigned();
  record.sync_vector_clock = element["sync_vector_clock"].asUnsigned();
  record.is_deleted = element["is_deleted"].asBool() ? 1 : 0;
  return record;
}

RelationEdge readDeltaEdge(const json& element) {
  RelationEdge edge{};
  edge.from_id = element["from_id"].asUnsigned();
  edge.to_id = element["to_id"].asUnsigned();
  setField(edge.relation_name, element["relation_name"].asString());
  edge.created_at = element["created_at"].asUnsigned();
  return edge;
}

ChunkNode readDeltaChunk(const json& element) {
  ChunkNode chunk{};
  chunk.id = element["id"].asUnsigned();
  setField(chunk.text, element["text"].asString());
  chunk.doc_id = static_cast<uint32_t>(element["doc_id"].asUnsigned());
  chunk.page_number = static_cast<uint32_t>(element["page_number"].asUnsigned());
  // The writer sends the signed timestamp as its unsigned bit pattern, and the cast restores it:
  // 18446744073709551615 reads back as -1.
  chunk.insert_timestamp = static_cast<int64_t>(element["insert_timestamp"].asUnsigned());
  return chunk;
}

uint64_t readDeltaOrigin(const json& element, uint64_t legacy_origin) {
  const json& origin = element["origin"];
  // Only a null or absent member takes the legacy origin; an origin written as 0 is a value of its
  // own and stays 0.
  return origin.kind() == json::Kind::Null ? legacy_origin : origin.asUnsigned();
}

SyncVersion readDeltaVersion(const json& element, uint64_t legacy_origin) {
  return SyncVersion{element["clock"].asUnsigned(), readDeltaOrigin(element, legacy_origin)};
}

EdgeRemoval readDeltaEdgeRemoval(const json& element, uint64_t legacy_origin) {
  // The text of a removal has no created_at, so that field of the edge reads as 0.
  return EdgeRemoval{readDeltaEdge(element), readDeltaVersion(element, legacy_origin)};
}

ChunkRemoval readDeltaChunkRemoval(const json& element, uint64_t legacy_origin) {
  return ChunkRemoval{element["key"].asUnsigned(), readDeltaVersion(element, legacy_origin)};
}

}  // namespace tessark
