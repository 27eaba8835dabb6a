#ifndef TESSARK_KNOWLEDGE_GRAPH_H_
#define TESSARK_KNOWLEDGE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessark/entity.h"
#include "tessark/export.h"

namespace tessark {

// Which entities occur in which chunks, and which entities occur together: an
// inverted index from entity text to chunk ids (in recording order, duplicates
// kept) and an undirected, unweighted co-occurrence graph over entity texts.
// Only Entity::text is kept; texts are compared byte for byte.
//
// An entity, once recorded, stays in both maps until clear() or open(), even
// when removeChunk() has emptied its chunk list.
//
// Persists to one file, "kg.bin" (little-endian, no padding, no checksum):
//
//   magic "TSRKKG\0\0" | u32 version 1 | u32 N | N x {u32 len, text,
//   u32 count, count x u64 chunk id} | u32 M | M x {u32 len, text, u32 count,
//   count x {u32 len, neighbour text}}
//
// Thread-safe: addChunkEntities/removeChunk/clear/open take the lock
// exclusively, the readers and save() shared. No lock is held between calls.
class TSRK_API KnowledgeGraph {
 public:
  static constexpr char MAGIC[8] = {'T', 'S', 'R', 'K', 'K', 'G', '\0', '\0'};
  static constexpr uint32_t VERSION = 1;

  // Without a path, open() succeeds at once and save() fails.
  KnowledgeGraph();
  explicit KnowledgeGraph(std::string path);

  // Appends `chunk_id` to the list of every entity (no check for an id already
  // there) and relates every two entities of the list, both ways. An entity
  // listed twice becomes its own neighbour.
  void addChunkEntities(uint64_t chunk_id, const std::vector<Entity>& entities);

  // Copy of the entity's chunk ids in recording order; empty if unknown.
  std::vector<uint64_t> getChunksForEntity(const std::string& text) const;

  // Every entity within `max_depth` co-occurrence steps of `text`, without
  // `text` itself. Empty for depth <= 0 or an unknown text.
  std::unordered_set<std::string> getRelatedEntities(const std::string& text,
                                                     int32_t max_depth) const;

  // Removes every occurrence of the id from every entity's list, keeping the
  // order of the rest; relations are untouched. Costs time in proportion to
  // the lists of the chunk's own entities, not to the graph. Always true.
  bool removeChunk(uint64_t chunk_id);

  void clear();

  // Writes the file through an atomic replacement; false without a path or
  // when the file cannot be written (the previous file is then intact).
  // Logs nothing. Throws std::length_error for a text, list or map too large
  // for the file's 32-bit fields.
  bool save() const;

  // Replaces both maps with the file's contents. True, graph unchanged, when
  // there is no path or no file. False, graph unchanged and nothing logged,
  // for a file that does not begin with the magic. False, graph unchanged and
  // one error line, for a file that ends early or whose counts or lengths run
  // past its end. The version is not checked; bytes after the last record are
  // ignored.
  bool open();

 private:
  using ChunkList = std::vector<uint64_t>;
  using ChunkMap = std::unordered_map<std::string, ChunkList>;
  using RelationMap = std::unordered_map<std::string, std::unordered_set<std::string>>;
  // For each chunk id, the lists that received it: removeChunk() visits these
  // instead of every list. The pointers stay valid because unordered_map
  // nodes never move and a list is only dropped together with its whole map.
  using ChunkIndex = std::unordered_map<uint64_t, std::vector<ChunkList*>>;

  static void buildChunkIndex(ChunkMap& entity_chunks, ChunkIndex& index);

  std::string path_;
  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards the three maps below.
  ChunkMap entity_chunks_;
  RelationMap related_entities_;
  ChunkIndex chunk_lists_;
};

}  // namespace tessark

#endif  // TESSARK_KNOWLEDGE_GRAPH_H_
