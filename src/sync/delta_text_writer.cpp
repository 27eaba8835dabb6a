#include "sync/delta_text_writer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "objects/json.h"

namespace tessark {

using tessark::json;

namespace {

// The field's bytes up to its first NUL. A record from a file or a peer may
// fill the field completely, so the search never runs past its end.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

// Each element is written by the JSON writer itself, so escapes, number forms
// and member order are the writer's.
json chunkValue(const ChunkNode& chunk, const SyncVersion& version) {
  json value(json::Kind::Object);
  value["clock"] = json(version.clock);
  value["origin"] = json(version.origin);
  value["doc_id"] = json(chunk.doc_id);
  value["id"] = json(chunk.id);
  // Every number in the text is unsigned; a timestamp travels as its bit
  // pattern and reads back to the same signed value.
  value["insert_timestamp"] = json(static_cast<uint64_t>(chunk.insert_timestamp));
  value["page_number"] = json(chunk.page_number);
  value["text"] = json(fieldText(chunk.text));
  return value;
}

json edgeValue(const RelationEdge& edge, const SyncVersion& version) {
  json value(json::Kind::Object);
  value["clock"] = json(version.clock);
  value["origin"] = json(version.origin);
  value["created_at"] = json(edge.created_at);
  value["from_id"] = json(edge.from_id);
  value["relation_name"] = json(fieldText(edge.relation_name));
  value["to_id"] = json(edge.to_id);
  return value;
}

json recordValue(const ObjectRecord& record, uint64_t origin) {
  json value(json::Kind::Object);
  value["origin"] = json(origin);
  value["created_at"] = json(record.created_at);
  value["data"] = json(fieldText(record.data));
  value["id"] = json(record.id);
  value["is_deleted"] = json(record.is_deleted != 0);
  value["sync_vector_clock"] = json(record.sync_vector_clock);
  value["type_name"] = json(fieldText(record.type_name));
  value["updated_at"] = json(record.updated_at);
  return value;
}

// A removed edge carries no created_at: nothing of it is kept but its ends,
// its name and the version of its removal.
json edgeRemovalValue(const EdgeRemoval& removal) {
  json value(json::Kind::Object);
  value["clock"] = json(removal.version.clock);
  value["from_id"] = json(removal.edge.from_id);
  value["origin"] = json(removal.version.origin);
  value["relation_name"] = json(fieldText(removal.edge.relation_name));
  value["to_id"] = json(removal.edge.to_id);
  return value;
}

json chunkRemovalValue(const ChunkRemoval& removal) {
  json value(json::Kind::Object);
  value["clock"] = json(removal.version.clock);
  value["key"] = json(removal.key);
  value["origin"] = json(removal.version.origin);
  return value;
}

}  // namespace

// The top-level keys in byte order, as the JSON writer orders an object's
// members: "chunk_removals" < "chunks" < "edge_removals" < "edges" <
// "from_clock" < "records" < "source_device_id" < "to_clock".
DeltaTextWriter::DeltaTextWriter(uint64_t from_clock)
    : out_("{\"chunk_removals\":["), from_clock_(from_clock) {}

void DeltaTextWriter::enter(Section section) {
  while (section_ < section) {
    switch (section_) {
      case Section::kChunkRemovals:
        out_ += "],\"chunks\":[";
        section_ = Section::kChunks;
        break;
      case Section::kChunks:
        out_ += "],\"edge_removals\":[";
        section_ = Section::kEdgeRemovals;
        break;
      case Section::kEdgeRemovals:
        out_ += "],\"edges\":[";
        section_ = Section::kEdges;
        break;
      case Section::kEdges:
        out_ += "],\"from_clock\":";
        out_ += json(from_clock_).toText(-1);
        out_ += ",\"records\":[";
        section_ = Section::kRecords;
        break;
      case Section::kRecords:
      case Section::kClosed:
        out_ += ']';
        section_ = Section::kClosed;
        break;
    }
    first_in_list_ = true;
  }
  if (section == Section::kClosed) return;
  if (!first_in_list_) out_ += ',';
  first_in_list_ = false;
}

void DeltaTextWriter::addChunkRemoval(const ChunkRemoval& removal) {
  enter(Section::kChunkRemovals);
  out_ += chunkRemovalValue(removal).toText(-1);
}

void DeltaTextWriter::addChunk(const ChunkNode& chunk, const SyncVersion& version) {
  enter(Section::kChunks);
  out_ += chunkValue(chunk, version).toText(-1);
}

void DeltaTextWriter::addEdgeRemoval(const EdgeRemoval& removal) {
  enter(Section::kEdgeRemovals);
  out_ += edgeRemovalValue(removal).toText(-1);
}

void DeltaTextWriter::addEdge(const RelationEdge& edge, const SyncVersion& version) {
  enter(Section::kEdges);
  out_ += edgeValue(edge, version).toText(-1);
}

void DeltaTextWriter::addRecord(const ObjectRecord& record, uint64_t origin) {
  enter(Section::kRecords);
  out_ += recordValue(record, origin).toText(-1);
}

std::string DeltaTextWriter::finish(const std::string& source_device_id, uint64_t to_clock) {
  enter(Section::kClosed);
  out_ += ",\"source_device_id\":";
  out_ += json(source_device_id).toText(-1);
  out_ += ",\"to_clock\":";
  out_ += json(to_clock).toText(-1);
  out_ += '}';
  return std::move(out_);
}

}  // namespace tessark
