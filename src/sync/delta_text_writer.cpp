#include "sync/delta_text_writer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "tessark/json.h"

namespace tessark {

using strovik::json;

namespace {

// The field's bytes up to its first NUL. A record from a file or a peer may
// fill the field completely, so the search never runs past its end.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

// Each element is written by the JSON writer itself, so escapes, number forms
// and member order are the writer's.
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

json edgeValue(const RelationEdge& edge) {
  json value(json::Kind::Object);
  value["created_at"] = json(edge.created_at);
  value["from_id"] = json(edge.from_id);
  value["relation_name"] = json(fieldText(edge.relation_name));
  value["to_id"] = json(edge.to_id);
  return value;
}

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

}  // namespace

// The top-level keys in byte order, as the JSON writer orders an object's
// members: "chunks" < "edges" < "from_clock" < "records" <
// "source_device_id" < "to_clock".
DeltaTextWriter::DeltaTextWriter(uint64_t from_clock)
    : out_("{\"chunks\":["), from_clock_(from_clock) {}

void DeltaTextWriter::enter(Section section) {
  while (section_ < section) {
    switch (section_) {
      case Section::kChunks:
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

void DeltaTextWriter::addChunk(const ChunkNode& chunk) {
  enter(Section::kChunks);
  out_ += chunkValue(chunk).toText(-1);
}

void DeltaTextWriter::addEdge(const RelationEdge& edge) {
  enter(Section::kEdges);
  out_ += edgeValue(edge).toText(-1);
}

void DeltaTextWriter::addRecord(const ObjectRecord& record) {
  enter(Section::kRecords);
  out_ += recordValue(record).toText(-1);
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
