#include "tessark/sync_delta.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "sync/delta_elements.h"
#include "sync/delta_text_writer.h"
#include "tessark/json.h"
#include "util/log.h"

namespace tessark {

using strovik::json;

namespace {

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
  readList(root, "records", delta.records, readDeltaRecord);
  readList(root, "edges", delta.edges, readDeltaEdge);
  readList(root, "chunks", delta.chunks, readDeltaChunk);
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
