#ifndef TESSARK_HNSW_INDEX_H_
#define TESSARK_HNSW_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessark/common.h"
#include "tessark/export.h"

namespace tessark {

class ChunkStore;
class VisitedPool;

// Approximate nearest-neighbour index over chunk embeddings: a hierarchical
// navigable small-world graph keyed by chunk id. Distance is 1 - dot(a, b) over
// the 384 floats (vectors are neither normalised nor checked). The index owns a
// copy of every embedding, in one contiguous block apart from the graph.
//
// Nodes get internal indices 0, 1, ... in insertion order. Removal and update
// (re-insertion of a live id) only mark the old node deleted: it keeps its
// slot, its embedding and its links, and searches still walk through it, but it
// is never returned and never chosen as a new neighbour. Deleted slots go away
// only with clear() or rebuildFromChunkStore().
//
// Persists to "hnsw.bin" (little-endian, no padding, no checksum):
//
//   header (36 bytes): magic "TSRKHNS\0" | u32 version 1 | i32 M | i32 max_m0 |
//     i32 ef_construction | u32 node count N (deleted included) |
//     u32 entry point | i32 max level (-1 when empty)
//   N records: u64 chunk id | i32 level L | u8 deleted | 384 x f32 |
//     for layers 0..L: u32 count c, c x u32 neighbour index
//
// Thread-safety: every public method may be called from any thread, except the
// four documented as lock-free below (getEmbedding, randomLevel,
// searchLayer, selectNeighbors). insert/remove/clear/open/reserve take
// the lock exclusively; knnSearch/size/save and the inspection accessors
// shared, so any number of searches run at once (each uses visited marks of its
// own). setEfSearch is atomic and may run beside searches.
class TSRK_API HNSWIndex {
 public:
  // (distance, internal index). Compared lexicographically, so ties in
  // distance go to the earlier-inserted node.
  using DistPair = std::pair<float, uint32_t>;
  // Top is the farthest pair.
  using MaxHeap = std::priority_queue<DistPair>;
  // (chunk id, distance), nearest first.
  using SearchResult = std::vector<std::pair<uint64_t, float>>;

  static constexpr char MAGIC[8] = {'T', 'S', 'R', 'K', 'H', 'N', 'S', '\0'};
  static constexpr uint32_t VERSION = 1;
  static constexpr std::size_t kHeaderBytes = 36;
  static constexpr int32_t kMaxLevel = 32;
  // M is clamped into this range by the constructors: below 2, 1/ln(M) is
  // infinite or negative and the level draw breaks down; above the cap, the
  // per-node neighbour block (2M + 1 words) stops being a sensible size. A file
  // whose M lies outside it is rejected as corrupt.
  static constexpr int32_t kMinM = 2;
  static constexpr int32_t kMaxM = 1024;

  // M 16, ef_construction 200, ef_search 64, no file.
  HNSWIndex();
  // M is clamped to [kMinM, kMaxM] and ef_construction raised to at least 1;
  // ef_search is kept as given (a search always uses at least k). max_m0 is
  // 2 * M. Without a path, open() succeeds at once and save() fails.
  HNSWIndex(int32_t M, int32_t ef_construction, int32_t ef_search);
  HNSWIndex(std::string path, int32_t M, int32_t ef_construction, int32_t ef_search);
  ~HNSWIndex();
  HNSWIndex(const HNSWIndex&) = delete;
  HNSWIndex& operator=(const HNSWIndex&) = delete;

  // Adds a copy of the 384 floats under the id. A live id is updated: its old
  // node is marked deleted first. When no other live node is left (everything
  // else removed), the new node restarts the graph as its entry point, since
  // deleted nodes are never linked to as neighbours. Throws std::bad_alloc
  // when memory runs out (the index is then unchanged, or holds the new node
  // with only part of its links) and std::length_error past 2^32 - 1 slots.
  void insert(uint64_t chunk_id, const float* embedding);

  // Marks the id's live node deleted; false (nothing changed) if the id is not
  // live.
  bool remove(uint64_t chunk_id);

  // Up to k live nodes nearest to the query, nearest first, ties towards the
  // earlier-inserted node. The layer-0 candidate width is max(k, ef), with
  // ef < 0 meaning the current ef_search. Empty for k <= 0 or an empty index.
  // May hold fewer than k pairs when the width reaches few live nodes.
  SearchResult knnSearch(const float* query, int32_t k, int32_t ef) const;

  // Live chunk ids; deleted slots are not counted.
  std::size_t size() const;

  void setEfSearch(int32_t ef);

  // Drops every node; parameters, path and the level generator stay.
  void clear();

  // Makes room for n node slots in total, so that a known number of inserts
  // neither reallocates nor overshoots.
  void reserve(std::size_t n);

  // The stored floats of internal index `index`, or nullptr when the index is
  // not below the node count. Takes no lock: the pointer is only good while no
  // insert, open or clear runs.
  const float* getEmbedding(uint32_t index) const;

  // One level draw: -ln(r) / ln(M) truncated, at most kMaxLevel, with r
  // uniform in [0, 1) from MT19937 seeded by the monotonic clock. Takes no
  // lock: call it only while no insert runs.
  int32_t randomLevel();

  // Layer search from `entry`: the (at most max(ef, 1)) nearest live nodes
  // found on `layer`. Deleted nodes (the entry included) are expanded but never
  // returned, so the heap may be empty. Empty for an entry not below the node
  // count. Takes no lock: call it only while no
  // insert, remove, open or clear runs.
  MaxHeap searchLayer(const float* query, uint32_t entry, int32_t ef, int32_t layer) const;

  // Neighbour choice among candidates whose distances are to one base node:
  // walks them nearest first and keeps a candidate unless it is nearer to an
  // already kept one than to the base, stopping at m. Takes no lock (reads
  // embeddings).
  std::vector<uint32_t> selectNeighbors(const MaxHeap& candidates, int32_t m) const;

  // Atomically rewrites the file (temporary file and rename). False for an
  // empty path (nothing logged) or when the file could not be written; the
  // previous file then stays intact.
  bool save() const;

  // Replaces the index by the file's contents. True with the index unchanged
  // for an empty path or a missing file. False with the index unchanged for a
  // wrong magic, or for a file that is truncated, has bytes after its last
  // record, or is inconsistent (parameters out of range, a count the file
  // cannot hold, a level outside 0..32, a neighbour count above its layer's
  // budget, an index not below N, a max level that is not the entry node's).
  // If two live records share a chunk id, the later one wins and the earlier
  // is loaded as deleted.
  bool open();

  // clear(), then inserts every chunk of the store. Takes no lock of its own:
  // a search running meanwhile sees a partly rebuilt index. Always true.
  bool rebuildFromChunkStore(const ChunkStore& store);

  // Inspection, mainly for tests and tools (shared lock).
  std::size_t nodeCount() const;
  int32_t maxLevel() const;
  uint32_t entryPoint() const;
  int32_t m() const;
  int32_t maxM0() const;
  int32_t efConstruction() const;
  int32_t efSearch() const;
  // Level of a node, -1 when out of range.
  int32_t nodeLevel(uint32_t index) const;
  bool isDeleted(uint32_t index) const;
  // The node's neighbour list on `layer`; empty when out of range.
  std::vector<uint32_t> neighbors(uint32_t index, int32_t layer) const;

 private:
  // Allocator of the two big per-node blocks. Rows are 1536 bytes, a multiple
  // of the cache line, so a line-aligned base keeps every row on whole lines.
  // resize() leaves new elements uninitialised: open() and insert() overwrite
  // them at once, and zero-filling hundreds of megabytes first would cost as
  // much as reading them.
  template <typename T>
  struct BlockAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <typename U>
    void construct(U* p) {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    struct rebind {
      using other = BlockAllocator<U>;
    };
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const {
      return true;
    }
    template <typename U>
    bool operator!=(const BlockAllocator<U>&) const {
      return false;
    }
  };

  // Everything open() replaces as a whole.
  struct Graph {
    int32_t m = 16;
    int32_t max_m0 = 32;
    int32_t ef_construction = 200;
    double level_mult = 0.0;
    std::vector<uint64_t> chunk_ids;
    std::vector<uint8_t> levels;
    std::vector<uint8_t> deleted;
    std::vector<float, BlockAllocator<float>> embeddings;  // 384 per node
    // Layer 0, fixed stride max_m0 + 1 per node: count, then the indices.
    std::vector<uint32_t, BlockAllocator<uint32_t>> links0;
    // Layers 1..level, stride m + 1 each; empty for level-0 nodes.
    std::vector<std::vector<uint32_t>> upper;
    std::unordered_map<uint64_t, uint32_t> id_to_index;  // live nodes only
    uint32_t entry_point = 0;
    int32_t max_level = -1;

    uint32_t count() const { return static_cast<uint32_t>(chunk_ids.size()); }
    const float* row(uint32_t i) const {
      return embeddings.data() + std::size_t{i} * EMBEDDING_DIM;
    }
    const uint32_t* links(uint32_t i, int32_t layer) const;
    uint32_t* links(uint32_t i, int32_t layer);
  };

  void setParameters(int32_t M, int32_t ef_construction);
  void insertLocked(uint64_t chunk_id, const float* embedding);
  void clearLocked();
  uint32_t greedyClosest(const float* query, uint32_t entry, int32_t layer) const;
  // `result` is a max-heap (std::push_heap order) of the live nodes found.
  void searchLayerLocked(const float* query, uint32_t entry, int32_t ef, int32_t layer,
                         std::vector<DistPair>& result) const;
  // `sorted` ascends in pair order; appends the kept indices to `out`.
  void selectNeighborsSorted(const std::vector<DistPair>& sorted, int32_t m,
                             std::vector<uint32_t>& out) const;
  void linkBack(uint32_t from, uint32_t to, int32_t layer);
  float distance(const float* a, const float* b) const;

  std::string path_;
  std::mt19937 rng_;
  std::atomic<int32_t> ef_search_{64};
  float (*dot_)(const float*, const float*);
  std::unique_ptr<VisitedPool> visited_;  // has its own lock
  mutable std::mutex save_mu_;            // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;          // Guards graph_.
  Graph graph_;
};

}  // namespace tessark

#endif  // TESSARK_HNSW_INDEX_H_
