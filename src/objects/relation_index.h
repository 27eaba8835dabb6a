#ifndef TESSARK_OBJECTS_RELATION_INDEX_H_
#define TESSARK_OBJECTS_RELATION_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "objects/relation_edge.h"
#include "util/counted_file.h"

namespace tessark {

// Named, directed relations between object ids: (name, from, to) says that
// `from` stands in relation `name` to `to`. Answers both directions (targets
// of a source, sources of a target) with one hash lookup each and keeps, per
// name, the edges in the order they were added. Object existence is not
// checked; the index stores ids only.
//
// A name is its bytes up to the first NUL, cut to 63 bytes (kMaxNameBytes);
// every call cuts the name it is given the same way, so the same calls find
// the same edges before and after a save and reload. Two names that agree in
// those bytes are one relation.
//
// Persists to a file the caller names ("relations.bin" in the data directory):
//
//   magic "TSRKREL\0" | u32 version 1 | u32 N | N x RelationEdge
//
// The edges are grouped by name, each group in the order added. No checksum;
// bytes after the last edge are ignored.
//
// Thread-safe: addRelation/removeObject/clear/load take the lock exclusively,
// the readers and save() shared; concurrent saves run one after the other. No
// lock is held between calls.
class RelationIndex {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'R', 'E', 'L', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 16;
  // "relations.bin" as its one reader (util/counted_file.h) takes it.
  static const CountedFileFormat kFileFormat;
  // The one reader of the edges of "relations.bin", for load and verify:
  // calls `fn` with each whole edge after the header `in` has read, then
  // gives what finish() found.
  static FileFault readFile(CountedFileReader& in,
                            const std::function<void(const RelationEdge&)>& fn);
  static constexpr std::size_t kMaxNameBytes = sizeof(RelationEdge::relation_name) - 1;

  RelationIndex() = default;
  RelationIndex(const RelationIndex&) = delete;
  RelationIndex& operator=(const RelationIndex&) = delete;

  // Adds the edge unless it is already present: an edge is stored once,
  // however often it is added. True when it was added.
  bool addRelation(const std::string& name, uint64_t from_id, uint64_t to_id);

  // Drops the edge (every copy of it a loaded file may have held); the other
  // edges keep their order. False when there was no such edge.
  bool removeRelation(const std::string& name, uint64_t from_id, uint64_t to_id);

  // Copy of the targets of `from_id` under `name`, in the order added; empty
  // for an unknown name or id.
  std::vector<uint64_t> getTargets(const std::string& name, uint64_t from_id) const;

  // Copy of the sources pointing at `to_id` under `name`, in the order added.
  std::vector<uint64_t> getSources(const std::string& name, uint64_t to_id) const;

  // Drops every edge that starts or ends at `id`, under every name, and
  // returns them (a repeated edge once per copy); the remaining edges keep
  // their order. Costs one lookup per name plus time in proportion to the
  // edges of the names that mention `id`.
  std::vector<RelationEdge> removeObject(uint64_t id);

  // Calls `callback` with every edge, grouped by name, each group in the
  // order added. The shared lock is held throughout, so the callback must not
  // call back into this index.
  void forEachEdge(const std::function<void(const RelationEdge&)>& callback) const;

  std::size_t edgeCount() const;

  // ---- enumeration, for the listing calls ----
  // The edges of one name (cut as every call cuts it), in the order added;
  // empty for an unknown name.
  std::vector<RelationEdge> edgesNamed(const std::string& name) const;
  void clear();

  // True, index unchanged, when the file cannot be opened (missing, a
  // directory). False, index unchanged, for a file shorter than the header or
  // not beginning with the magic, and for a version other than kVersion, the
  // one refusal that logs a line ("Unsupported version <v> in <path> (reads
  // version 1)"). False when the file ends before its count of edges: the
  // index then holds exactly the complete edges before that point. Edges are
  // taken as they are, so a file holding an edge twice brings it in twice.
  bool load(const std::string& path);

  // Replaces the file at `path` atomically; false when it cannot be written,
  // and the previous file is then intact. Logs nothing. Throws
  // std::length_error when the edges do not fit the file's 32-bit count.
  bool save(const std::string& path) const;

 private:
  using IdLists = std::unordered_map<uint64_t, std::vector<uint64_t>>;
  using EdgeList = std::vector<std::pair<uint64_t, uint64_t>>;

  struct Maps {
    std::unordered_map<std::string, EdgeList> edges_by_name;  // Master list, order added.
    std::unordered_map<std::string, IdLists> forward;         // name -> from -> targets.
    std::unordered_map<std::string, IdLists> reverse;         // name -> to -> sources.

    // One relation name's entries in the three maps (created if missing);
    // they stay in place while the maps grow.
    struct Named {
      EdgeList* edges;
      IdLists* forward;
      IdLists* reverse;
    };
    Named named(const std::string& name);

    // Adds the edge to all three maps, or to none when an allocation fails.
    void append(const std::string& name, uint64_t from_id, uint64_t to_id) {
      append(named(name), from_id, to_id);
    }
    static void append(const Named& lists, uint64_t from_id, uint64_t to_id);
  };

  std::size_t edgeCountLocked() const;
  void forEachEdgeLocked(const std::function<void(const RelationEdge&)>& callback) const;

  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards maps_. Lists left empty by removals stay.
  Maps maps_;
};

}  // namespace tessark

#endif  // TESSARK_OBJECTS_RELATION_INDEX_H_
