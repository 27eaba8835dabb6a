#include "tessark/sync_delta.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "tessark/json.h"
#include "util/log.h"

namespace tessark {

using strovik::json;

namespace {

// The field's bytes up to its first NUL. A record from a file or a peer may
// fill the field completely, so the search never runs past its end.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

// Copies at most N - 1 bytes, so the field keeps a terminating zero; the
// caller hands over a zero-filled field.
template <std::size_t N>
void setField(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

void append(json& array, json element) { array[array.size()] = std::move(element); }

json recordValue(const ObjectRecord& record) {
  json value(json::Kind::Object);
  value["created_at"] = json(record.created_at);
  value["data"] = json(fieldText(record.data));
  value["id"] = json(record.id);
  value["is_deleted"] = json(record.is_deleted != 0);
  value["sync_vector_clock"] = json(record.sync_vector_clock);
  value["type_name"] = json(fieldText(record.type_name));
  value["updated_at"] = json(record.updated_at);
  return value;
}

json edgeValue(const RelationEdge& edge) {
  json value(json::Kind::Object);
  value["created_at"] = json(edge.created_at);
  value["from_id"] = json(edge.from_id);
  value["relation_name"] = json(fieldText(edge.relation_name));
  value["to_id"] = json(edge.to_id);
  return value;
}

json chunkValue(const ChunkNode& chunk) {
  json value(json::Kind::Object);
  value["doc_id"] = json(chunk.doc_id);
  value["id"] = json(chunk.id);
  // Every number in the text is unsigned; a timestamp travels as its bit
  // pattern and reads back to the same signed value.
  value["insert_timestamp"] = json(static_cast<uint64_t>(chunk.insert_timestamp));
  value["page_number"] = json(chunk.page_number);
  value["text"] = json(fieldText(chunk.text));
  return value;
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
  json records_value(json::Kind::Array);
  for (const ObjectRecord& record : records) append(records_value, recordValue(record));
  json edges_value(json::Kind::Array);
  for (const RelationEdge& edge : edges) append(edges_value, edgeValue(edge));
  json chunks_value(json::Kind::Array);
  for (const ChunkNode& chunk : chunks) append(chunks_value, chunkValue(chunk));

  json root(json::Kind::Object);
  root["chunks"] = std::move(chunks_value);
  root["edges"] = std::move(edges_value);
  root["from_clock"] = json(from_clock);
  root["records"] = std::move(records_value);
  root["source_device_id"] = json(source_device_id);
  root["to_clock"] = json(to_clock);
  return root.toText(-1);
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
