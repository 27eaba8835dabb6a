#include "tessark/sync_delta.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "sync/delta_text_writer.h"
#include "tessark/json.h"
#include "util/log.h"

namespace tessark {

using strovik::json;

namespace {

// Copies at most N - 1 bytes, so the field keeps a terminating zero; the
// caller hands over a zero-filled field.
template <std::size_t N>
void setField(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

ObjectRecord readRecord(const json& element) {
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

RelationEdge readEdge(const json& element) {
  RelationEdge edge{};
  edge.from_id = element["from_id"].asUnsigned();
  edge.to_id = element["to_id"].asUnsigned();
  setField(edge.relation_name, element["relation_name"].asString());
  edge.created_at = element["created_at"].asUnsigned();
  return edge;
}

ChunkNode readChunk(const json& element) {
  ChunkNode chunk{};
  chunk.id = element["id"].asUnsigned();
  setField(chunk.text, element["text"].asString());
  chunk.doc_id = static_cast<uint32_t>(element["doc_id"].asUnsigned());
  chunk.page_number = static_cast<uint32_t>(element["page_number"].asUnsigned());
  chunk.insert_timestamp = static_cast<int64_t>(element["insert_timestamp"].asUnsigned());
  return chunk;
}

// Only an array member is read; anything else under the key is ignored.
template <typename T, typename Read>
void readList(const json& root, const char* key, std::vector<T>& out, Read read) {
  const json& list = root[key];
  if (!list.isArray()) return;
  out.reserve(list.size());
  for (const json& element : list.elements()) out.push_back(read(element));
}

void fill(const json& root, SyncDelta& delta) {
  delta.source_device_id = root["source_device_id"].asString();
  delta.from_clock = root["from_clock"].asUnsigned();
  delta.to_clock = root["to_clock"].asUnsigned();
  readList(root, "records", delta.records, readRecord);
  readList(root, "edges", delta.edges, readEdge);
  readList(root, "chunks", delta.chunks, readChunk);
}

}  // namespace

std::string SyncDelta::serialize() const {
  DeltaTextWriter writer(from_clock);
  for (const ChunkNode& chunk : chunks) writer.addChunk(chunk);
  for (const RelationEdge& edge : edges) writer.addEdge(edge);
  for (const ObjectRecord& record : records) writer.addRecord(record);
  return writer.finish(source_device_id, to_clock);
}

SyncDelta SyncDelta::deserialize(const std::string& text) {
  SyncDelta delta;
  // The reader throws invalid_argument for a number with no digits and
  // out_of_range for one it cannot hold or for too deep a nesting; a peer's
  // text must never take the caller down, so those and running out of memory
  // end the read with what was filled.
  try {
    const json root = json::parse(text);
    fill(root, delta);
  } catch (const std::invalid_argument&) {
    logError("SyncEngine", "Failed to deserialize delta");
  } catch (const std::out_of_range&) {
    logError("SyncEngine", "Failed to deserialize delta");
  } catch (const std::bad_alloc&) {
    logError("SyncEngine", "Failed to deserialize delta");
  }
  return delta;
}

}  // namespace tessark
