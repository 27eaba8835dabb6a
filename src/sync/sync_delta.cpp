#include "sync/sync_delta.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "objects/json.h"
#include "sync/delta_elements.h"
#include "sync/delta_text_writer.h"
#include "util/log.h"

namespace tessark {

using tessark::json;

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
  const uint64_t legacy = legacyOrigin(delta.source_device_id);
  const auto version = [legacy](const json& e) { return readDeltaVersion(e, legacy); };
  readList(root, "records", delta.records, readDeltaRecord);
  readList(root, "records", delta.record_origins,
           [legacy](const json& e) { return readDeltaOrigin(e, legacy); });
  readList(root, "edges", delta.edges, readDeltaEdge);
  readList(root, "edges", delta.edge_versions, version);
  readList(root, "chunks", delta.chunks, readDeltaChunk);
  readList(root, "chunks", delta.chunk_versions, version);
  readList(root, "edge_removals", delta.edge_removals,
           [legacy](const json& e) { return readDeltaEdgeRemoval(e, legacy); });
  readList(root, "chunk_removals", delta.chunk_removals,
           [legacy](const json& e) { return readDeltaChunkRemoval(e, legacy); });
}

}  // namespace

uint64_t legacyOrigin(const std::string& source_device_id) {
  return chunkKey(0, 0, source_device_id.data(), source_device_id.size());
}

uint64_t chunkKey(uint32_t doc_id, uint32_t page_number, const char* text, std::size_t length) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(doc_id >> shift));
  for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(page_number >> shift));
  for (std::size_t i = 0; i < length; ++i) mix(static_cast<unsigned char>(text[i]));
  return hash;
}

uint64_t chunkKey(const ChunkNode& chunk) {
  // At most the 511 bytes a delta's reader keeps, so that a text that fills
  // its field has the same key on both sides of a delta.
  return chunkKey(chunk.doc_id, chunk.page_number, chunk.text,
                  strnlen(chunk.text, sizeof chunk.text - 1));
}

SyncVersion SyncDelta::recordVersion(std::size_t i) const {
  const uint64_t origin =
      i < record_origins.size() ? record_origins[i] : legacyOrigin(source_device_id);
  return SyncVersion{records[i].sync_vector_clock, origin};
}

SyncVersion SyncDelta::edgeVersion(std::size_t i) const {
  return i < edge_versions.size() ? edge_versions[i]
                                  : SyncVersion{0, legacyOrigin(source_device_id)};
}

SyncVersion SyncDelta::chunkVersion(std::size_t i) const {
  return i < chunk_versions.size() ? chunk_versions[i]
                                   : SyncVersion{0, legacyOrigin(source_device_id)};
}

std::string SyncDelta::serialize() const {
  DeltaTextWriter writer(from_clock);
  for (const ChunkRemoval& removal : chunk_removals) writer.addChunkRemoval(removal);
  for (std::size_t i = 0; i < chunks.size(); ++i) writer.addChunk(chunks[i], chunkVersion(i));
  for (const EdgeRemoval& removal : edge_removals) writer.addEdgeRemoval(removal);
  for (std::size_t i = 0; i < edges.size(); ++i) writer.addEdge(edges[i], edgeVersion(i));
  for (std::size_t i = 0; i < records.size(); ++i) {
    writer.addRecord(records[i], recordVersion(i).origin);
  }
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
