#ifndef TESSARK_SYNC_SYNC_STATE_H_
#define TESSARK_SYNC_SYNC_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "storage/chunk_store.h"
#include "sync/sync_delta.h"

namespace tessark {

class RelationIndex;

// The records of "sync.bin" (little-endian, no padding).
struct SyncObjectEntry {
  uint64_t id;
  uint64_t seq;
  uint64_t clock;  // the record's sync_vector_clock when it was stored
  uint64_t origin;
};
struct SyncEdgeEntry {
  uint64_t from_id;
  uint64_t to_id;
  uint32_t name;     // index into the file's name table
  uint32_t removed;  // 1 for a tombstone, else 0
  uint64_t seq;
  uint64_t clock;
  uint64_t origin;
};
struct SyncChunkEntry {
  uint64_t key;  // chunkKey of the content
  uint64_t seq;
  uint64_t clock;
  uint64_t origin;
  uint64_t removed;  // 1 for a tombstone, else 0
};
static_assert(sizeof(SyncObjectEntry) == 32, "object entries are 32 bytes on disk");
static_assert(sizeof(SyncEdgeEntry) == 48, "edge entries are 48 bytes on disk");
static_assert(offsetof(SyncEdgeEntry, seq) == 24, "the edge's sequence follows its flags");
static_assert(sizeof(SyncChunkEntry) == 40, "chunk entries are 40 bytes on disk");
static_assert(std::is_trivially_copyable_v<SyncObjectEntry> &&
                  std::is_trivially_copyable_v<SyncEdgeEntry> &&
                  std::is_trivially_copyable_v<SyncChunkEntry>,
              "entries move as raw bytes");

// What "sync.bin" holds, as its one reader returns it.
struct SyncStateContents {
  uint64_t device = 0;
  uint64_t sequence = 0;
  uint64_t clock = 0;
  uint64_t object_horizon = 0;
  std::vector<SyncObjectEntry> objects;
  std::vector<std::string> names;
  std::vector<SyncEdgeEntry> edges;
  std::vector<SyncChunkEntry> chunks;
};

// What sync knows of this device beside the stores: a device number, chosen
// at random when the directory first needs one and kept; a sequence that
// numbers every change stored here, this device's own and those merged from
// peers, so that an export after N carries everything stored after N; a
// clock for the versions of this device's relation and chunk changes (the
// object store keeps the objects' clock); and per object, edge and chunk the
// version of its last change and the sequence number it was stored under.
// Removed edges and chunks stay as tombstones, so that their removal
// travels. Chunks are known by their content key (chunkKey); several local
// copies of one content count as one chunk here.
//
// File "sync.bin", in the frame of util/envelope_file.h, magic "TSRKSYN\0",
// version 1, fields device number, sequence and clock; payload:
//
//   u64 object horizon: the objects' clock when the directory's first
//       state was made; records at or below it without an entry were
//       stored before sync kept any state
//   u64 n | n x SyncObjectEntry
//   u32 n | n x (u8 length | name bytes)     relation names, at most 63 bytes
//   u64 n | n x SyncEdgeEntry
//   u64 n | n x SyncChunkEntry
//
// The state is read on first use (the first change or sync call), not at
// open, and set beside the stores then: an edge or chunk the stores hold
// without a live entry gets one (clock 0 and origin 0 for what was there
// before versions were kept), and a live entry whose edge or chunk is gone
// becomes a tombstone, so changes made by other means still travel. The
// device's id range for new objects is given to the object store then.
//
// Thread-safe: one lock guards the state, and it is never held while a
// store is called.
class SyncState {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'S', 'Y', 'N', '\0'};
  static constexpr uint32_t kVersion = 1;

  struct ObjectMeta {
    uint64_t seq = 0;
    SyncVersion version;
  };
  struct EdgeMeta {
    uint64_t seq = 0;
    SyncVersion version;
    bool removed = false;
  };
  struct ChunkMeta {
    uint64_t seq = 0;
    SyncVersion version;
    bool removed = false;
    uint64_t local_id = 0;  // one local chunk with the content; 0 when unknown
    uint32_t copies = 0;    // local chunks with the content
  };
  struct EdgeChange {
    RelationEdge edge{};
    EdgeMeta meta;
  };
  struct ChunkChange {
    uint64_t key = 0;
    ChunkMeta meta;
  };
  // What an export after `since` takes from here.
  struct Changes {
    uint64_t to_sequence = 0;                          // the sequence before anything was read
    std::unordered_map<uint64_t, ObjectMeta> objects;  // every object entry
    std::vector<EdgeChange> edges;                     // stored after `since`
    std::vector<ChunkChange> chunks;                   // stored after `since`
  };

  // An empty path keeps the state in memory only. Any store may be null.
  SyncState(std::string path, ObjectStore* objects, const RelationIndex* relations,
            const ChunkStore* chunks);
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // Reads the file and sets the state beside the stores, once; every other
  // call does it first.
  void ensureLoaded();
  // Told the path of a file the load refused (after its line is logged),
  // so that the owner can keep it from being overwritten unseen.
  void onRefused(std::function<void(const std::string&)> handler);

  uint64_t device();
  // Gives the directory another device number (not 0): for a copy of a
  // directory that lives on as a device of its own, and for runs that must
  // repeat. Versions made before keep the old number.
  void setDevice(uint64_t device);
  uint64_t sequence();
  // The first and last automatic object id of a device number.
  static uint64_t firstObjectId(uint64_t device);
  static uint64_t lastObjectId(uint64_t device);

  // Changes made on this device, after the store took them. The state must
  // have been loaded before the store changed (ensureLoaded), or the load
  // finds the change in the store as well and an inserted chunk counts twice.
  void objectChanged(uint64_t id, uint64_t clock);
  void edgeAdded(const RelationEdge& edge);
  void edgeRemoved(const RelationEdge& edge);
  void chunkInserted(uint64_t local_id, const ChunkNode& chunk);
  void chunkRemoved(uint64_t local_id, const ChunkNode& chunk);

  // The entry of the object record stored under `id` with `clock`: the
  // recorded one when the record is as it was stored. A record changed here
  // without a note (its entry older than the record, or no entry and a clock
  // above the object horizon) gets an entry of this device with the next
  // sequence number. A record stored before
  // versions were kept reads as origin 0 with its clock as its sequence
  // number, which the sequence starts above.
  ObjectMeta objectMeta(uint64_t id, uint64_t clock);
  // What merges read and write; each write takes the next sequence number.
  void objectMerged(uint64_t id, const SyncVersion& version);
  bool edgeMeta(const RelationEdge& edge, EdgeMeta& out);
  void edgeMerged(const RelationEdge& edge, const SyncVersion& version, bool removed);
  bool chunkMeta(uint64_t key, ChunkMeta& out);
  void chunkMerged(uint64_t key, const SyncVersion& version, bool removed, uint64_t local_id,
                   uint32_t copies);

  Changes changesSince(uint64_t since);

  // Writes "sync.bin" when the state was loaded (else the file stays as it
  // is). False when it could not be written.
  bool save() const;

  // The one reader of "sync.bin": false, with a reason, for a file that
  // cannot be read, is refused by its frame, or whose payload does not parse.
  // With `check_payload` the payload CRC is checked as well.
  static bool readFile(const std::string& path, bool check_payload, SyncStateContents& out,
                       std::string& reason);

 private:
  struct EdgeKey {
    std::string name;
    uint64_t from_id;
    uint64_t to_id;
    bool operator==(const EdgeKey& o) const {
      return from_id == o.from_id && to_id == o.to_id && name == o.name;
    }
  };
  struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const;
  };

  static EdgeKey keyOf(const RelationEdge& edge);
  // ensureLoaded's phases. The file's contents, or an empty state (with its
  // line logged and the owner told) for a file that is refused:
  SyncStateContents readOrStartAfresh();
  // The file's entries as the state, before the stores are compared:
  void adoptFileLocked(const SyncStateContents& file, bool first_state, uint64_t object_clock);
  // Entries for what the stores hold that the file did not know, and
  // removals for what they no longer hold; sorts `chunk_keys`, which are
  // (content key, local id) pairs.
  void reconcileEdgesLocked(const std::vector<RelationEdge>& edges);
  void reconcileChunksLocked(std::vector<std::pair<uint64_t, uint64_t>>& chunk_keys);
  SyncVersion nextLocalVersionLocked();
  uint64_t nextSequenceLocked();

  std::string path_;
  ObjectStore* objects_;
  const RelationIndex* relations_;
  const ChunkStore* chunks_;

  std::function<void(const std::string&)> on_refused_;
  std::mutex load_mu_;  // held through a load; taken before mu_
  // Set once the load is complete: every change notes through here, so the
  // loaded case takes no lock of the load's.
  std::atomic<bool> loaded_{false};
  mutable std::mutex mu_;  // guards everything below
  uint64_t device_ = 0;
  uint64_t sequence_ = 0;
  uint64_t clock_ = 0;
  uint64_t object_horizon_ = 0;  // see the file's object horizon
  std::unordered_map<uint64_t, ObjectMeta> objects_meta_;
  std::unordered_map<EdgeKey, EdgeMeta, EdgeKeyHash> edges_meta_;
  std::unordered_map<uint64_t, ChunkMeta> chunks_meta_;
};

}  // namespace tessark

#endif  // TESSARK_SYNC_SYNC_STATE_H_
