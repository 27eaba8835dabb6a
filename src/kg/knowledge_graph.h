#ifndef TESSARK_KG_KNOWLEDGE_GRAPH_H_
#define TESSARK_KG_KNOWLEDGE_GRAPH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kg/entity.h"

namespace tessark {

class KgFile;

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
class KnowledgeGraph {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'K', 'G', '\0', '\0'};
  static constexpr uint32_t kVersion = 1;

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

  // The expansion count in one pass under one shared lock: the pool is the
  // seeds plus their direct neighbours; a chunk scores one point per pool
  // entity per recording (duplicates included). Returns at most `budget` ids
  // with a score, none of them in `exclude`, by score descending, then id
  // ascending. Empty for budget <= 0 or when no seed is known. Seeds may
  // repeat; a seed counts once.
  std::vector<uint64_t> expandFrom(const std::vector<std::string>& seeds,
                                   const std::unordered_set<uint64_t>& exclude,
                                   int32_t budget) const;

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
  // there is no path or no file. False, graph unchanged and the error line
  // "Invalid magic in <path>", for a file that does not begin with the magic. False, graph
  // unchanged and one error line, for a version other than 1 (a newer library's file is
  // refused, not misread), or a file that ends early or whose counts or lengths run past its
  // end. Bytes after the last record are ignored.
  bool open();

  // Defers open() to the first call that needs the graph: every public
  // method but save() loads it first, and save() writes nothing until then
  // (the file on disk is still the graph). `on_load` runs once, right after
  // that open, with its result, before any other call goes on; it may call
  // this graph (to rebuild a refused file's graph, say).
  void openOnFirstUse(std::function<void(bool loaded)> on_load);
  // Runs the deferred open, if one is pending.
  void ensureLoaded() const;

  // The mapped directory format keeps the graph in "entities.bin"
  // (kg/kg_file.h), read in place: an open checks its frame and sizes and
  // parses nothing, the readers take from the mapping what they need, and
  // the first change copies the graph into memory. The readers answer as
  // they would over the same graph loaded from "kg.bin".
  enum class MappedOpen {
    kMissing,  // no file: the graph is left as it was
    kOk,
    kRefused,  // logged; the graph is left as it was
  };
  // Replaces the graph by the file's; with `full` every list and the
  // checksum are checked first (verify).
  MappedOpen openMapped(const std::string& path, bool full);
  // Writes the graph to `path` in that layout, silently, through an atomic
  // replacement. Writes nothing (true) while the graph is still the file at
  // `path` as mapped, or still the deferred open of "kg.bin" that no call
  // has needed. Throws std::length_error as save() does.
  bool saveMapped(const std::string& path, uint64_t stamp) const;
  // Chunk ids the graph lists, ascending (for checks).
  std::vector<uint64_t> chunkIds() const;

 private:
  // Entities and chunks are numbered internally so that lists, relations and
  // the expansion's scratch arrays work on dense integers instead of texts
  // and 64-bit ids. Numbers are never visible outside the class.
  using EntityNo = uint32_t;
  using SlotNo = uint32_t;

  // A set of entity numbers, open addressing with linear probing: four bytes
  // a member, and iteration is a scan of one array.
  class NeighbourSet {
   public:
    static constexpr EntityNo kEmpty = 0xFFFFFFFFu;

    bool insert(EntityNo value);
    bool contains(EntityNo value) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    template <typename F>
    void forEach(F&& f) const {
      for (const EntityNo v : slots_) {
        if (v != kEmpty) f(v);
      }
    }

   private:
    static std::size_t spread(EntityNo value) {
      const uint32_t h = value * 0x9E3779B1u;
      return h ^ (h >> 15);
    }
    void grow();
    std::vector<EntityNo> slots_;
    std::size_t size_ = 0;
  };

  struct EntityNode {
    std::string text;
    // The entity's chunk list, as chunk slots, in recording order.
    std::vector<SlotNo> chunks;
    // Whether the text has an entry in the chunk map (a loaded file may
    // relate texts that have none). The relation map has an entry exactly
    // when `neighbours` is not empty.
    bool listed = false;
    NeighbourSet neighbours;
  };

  struct ChunkSlot {
    uint64_t id = 0;
    // Every recording for the chunk, duplicates kept: the entities whose lists
    // hold the slot, as often as they hold it. removeChunk() visits these
    // lists instead of every list, and expansion bounds a chunk's score by
    // their number.
    std::vector<EntityNo> entities;
    // Position in its bucket of `by_recordings`.
    uint32_t bucket_pos = 0;
  };

  // Slots grouped by their number of recordings, the last bucket holding
  // every slot with kRecordingBuckets - 1 or more.
  static constexpr std::size_t kRecordingBuckets = 256;

  struct State {
    std::vector<EntityNode> entities;
    std::unordered_map<std::string, EntityNo> entity_numbers;
    std::vector<ChunkSlot> slots;  // a free slot has no entities
    std::unordered_map<uint64_t, SlotNo> slot_numbers;
    std::vector<SlotNo> free_slots;
    std::vector<std::vector<SlotNo>> by_recordings;

    State();
    EntityNo intern(const std::string& text);
    const EntityNode* find(const std::string& text) const;
    SlotNo slotFor(uint64_t id);
    void record(SlotNo slot, EntityNo entity);
    void unbucket(SlotNo slot);
    void bucket(SlotNo slot);
  };

  static std::size_t bucketOf(std::size_t recordings);

  // The two forms the readers work on, the same way: the state in memory,
  // and the file read in place.
  struct StateGraph;
  struct FileGraph;
  // expandFrom's strategies, defined with it.
  template <typename Graph>
  class Expansion;
  template <typename Graph>
  static std::vector<uint64_t> expandOver(const Graph& g, const std::vector<std::string>& seeds,
                                          const std::unordered_set<uint64_t>& exclude,
                                          int32_t budget);
  template <typename Graph>
  static std::unordered_set<std::string> relatedOver(const Graph& g, const std::string& text,
                                                     int32_t max_depth);
  // The file's graph as a state, as a load of the same graph from "kg.bin"
  // would make it.
  static State stateOf(const KgFile& file);
  // Makes state_ the graph before a change (mu_ held exclusively).
  void ownLocked();

  std::string path_;
  // A deferred open: pending_ until the first call has run it and on_load_
  // under load_mu_, which is taken before every other lock (recursive, for
  // on_load_'s own calls).
  mutable std::recursive_mutex load_mu_;
  mutable std::atomic<bool> pending_{false};
  mutable bool loading_ = false;  // guarded by load_mu_
  std::function<void(bool)> on_load_;
  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards state_.
  State state_;
  // Set while the graph is the mapped file's; state_ is then empty.
  std::shared_ptr<const KgFile> file_;
};

}  // namespace tessark

#endif  // TESSARK_KG_KNOWLEDGE_GRAPH_H_
