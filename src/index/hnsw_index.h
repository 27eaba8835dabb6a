#ifndef TESSARK_INDEX_HNSW_INDEX_H_
#define TESSARK_INDEX_HNSW_INDEX_H_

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

#include "util/common.h"

namespace tessark {

struct Envelope;
class EnvelopeWriter;
class HnswFileReader;
class MappedFile;
class VectorSet;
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
// only with clear() (a rebuild from the chunk store, api/index_rebuilder.h).
//
// Identical vectors (equal up to float rounding, e.g. the same boilerplate
// text stored many times) share one graph position: the first copy is linked
// into the graph as usual, later copies hang off it as followers (level 0, one
// layer-0 link to that copy, never linked to). A search that reaches the
// position returns the live copies in insertion order, so copies neither crowd
// the neighbour lists nor trap a search in a clique of their own, and removing
// one copy, the first included, leaves the others returnable. Followers are
// recognised again when a file is opened.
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
// searchLayer, selectNeighbors). Inserts from several threads run in
// parallel, beside searches and removals: each neighbour list has a striped
// lock for its writers, readers see list words through acquire loads, and the
// graph-wide lock is taken exclusively only to grow the node storage. open,
// clear and reserve take it exclusively; save waits for running inserts and
// removals and holds them off while it writes (searches go on), so a file is
// always a consistent snapshot. setEfSearch is atomic and may run beside
// searches. The library starts no threads of its own.
class HNSWIndex {
 public:
  // (distance, internal index). Compared lexicographically, so ties in
  // distance go to the earlier-inserted node.
  using DistPair = std::pair<float, uint32_t>;
  // Top is the farthest pair.
  using MaxHeap = std::priority_queue<DistPair>;
  // (chunk id, distance), nearest first.
  using SearchResult = std::vector<std::pair<uint64_t, float>>;

  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'H', 'N', 'S', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 36;
  static constexpr int32_t kMaxLevel = 32;
  // M is clamped into this range by the constructors: below 2, 1/ln(M) is
  // infinite or negative and the level draw breaks down; above the cap, the
  // per-node neighbour block (2M + 1 words) stops being a sensible size. A file
  // whose M lies outside it is rejected as corrupt.
  static constexpr int32_t kMinM = 2;
  static constexpr int32_t kMaxM = 1024;

  // The header fields both file formats share, as read (24 bytes): in range,
  // or null and a reason.
  struct FileParameters {
    int32_t m, max_m0, ef_construction;
    uint32_t count, entry_point;
    int32_t max_level;
    static FileParameters read(const void* bytes);
    const char* problem() const;
  };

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
  // node is marked deleted first. Inserts from several threads run in
  // parallel; two at once with the same id leave one live node, the one whose
  // slot was handed out last. When no other live node is left (everything
  // else removed), the new node restarts the graph as its entry point, since
  // deleted nodes are never linked to as neighbours. Throws std::bad_alloc
  // when memory runs out (the index is then unchanged, or holds the new node
  // with only part of its links) and std::length_error past 2^32 - 1 slots.
  void insert(uint64_t chunk_id, const float* embedding);

  // Marks the id's live node deleted; false (nothing changed) if the id is not
  // live.
  bool remove(uint64_t chunk_id);

  // Up to k live nodes nearest to the query, nearest first, ties towards the
  // earlier-inserted node. Where the CPU has a fast kernel for them (AVX-512
  // VNNI), layer 0 is walked on an 8-bit copy of every vector (384 codes and
  // a scale, a quarter of the floats' bytes) and the ef nodes it finds are
  // ranked on the floats: the distances returned are always the exact ones.
  // Recall at a given ef stays within a few thousandths of the walk on the
  // floats (bench/hnsw.md). The layer-0 candidate width is max(k, ef), with
  // ef < 0 meaning the current ef_search. Empty for k <= 0 or an empty index.
  // May hold fewer than k pairs when the width reaches few live nodes.
  SearchResult knnSearch(const float* query, int32_t k, int32_t ef) const;

  // Live chunk ids; deleted slots are not counted.
  std::size_t size() const;

  void setEfSearch(int32_t ef);

  // Whether searches walk the 8-bit copy where there is one (the default);
  // false walks the floats, as on a CPU without the kernel. For tests and
  // benches.
  void setCodedTraversal(bool on);
  bool codedTraversal() const;

  // Drops every node; parameters, path and the level generator stay.
  void clear();

  // Makes room for n node slots in total, so that a known number of inserts
  // neither reallocates nor overshoots.
  void reserve(std::size_t n);

  // The stored floats of internal index `index`, or nullptr when the index is
  // not below the node count. Takes no lock: the pointer is only good while no
  // insert, open or clear runs.
  const float* getEmbedding(uint32_t index) const;

  // Copies the stored floats of the chunk's live node into `out` (384
  // floats); false, `out` untouched, when the id has no live node.
  bool copyEmbedding(uint64_t chunk_id, float* out) const;

  // One level draw: -ln(r) / ln(M) truncated, at most kMaxLevel, with r
  // uniform in [0, 1) from MT19937 seeded by the monotonic clock. The
  // generator has a lock of its own; call this only while no open runs.
  int32_t randomLevel();

  // Reseeds the level generator, so that the same inserts made in the same
  // order from one thread build the same graph (for tests and benchmarks;
  // by default the seed comes from the monotonic clock). clear() keeps the
  // generator's state, so reseed after it for a repeatable rebuild.
  void seedLevelGenerator(uint32_t seed);

  // Layer search from `entry`: the (at most max(ef, 1)) nearest live graph
  // positions found on `layer` (a position is live while one of its copies
  // is). Deleted nodes (the entry included) are expanded but never returned,
  // so the heap may be empty. Empty for an entry not below the node count.
  // Takes no lock: call it only while no open or clear runs.
  MaxHeap searchLayer(const float* query, uint32_t entry, int32_t ef, int32_t layer) const;

  // Neighbour choice among candidates whose distances are to one base node:
  // walks them nearest first and keeps a candidate unless it is nearer to an
  // already kept one than to the base, stopping at m. Takes no lock (reads
  // embeddings).
  std::vector<uint32_t> selectNeighbors(const MaxHeap& candidates, int32_t m) const;

  // Atomically rewrites the file (temporary file and rename). False for an
  // empty path (nothing logged) or when the file could not be written; the
  // previous file then stays intact. Waits for running inserts and removals.
  bool save() const;

  // Replaces the index by the file's contents. True with the index unchanged
  // for an empty path or a missing file. False with the index unchanged for a
  // wrong magic, a version other than 1, or for a file that is truncated, has bytes after its last
  // record, or is inconsistent (parameters out of range, a count the file
  // cannot hold, a level outside 0..32, a neighbour count above its layer's
  // budget, an index not below N, a max level that is not the entry node's).
  // If two live records share a chunk id, the later one wins and the earlier
  // is loaded as deleted.
  bool open();

  // The mapped directory format: the graph alone in `graph_path` ("graph.bin":
  // ids, levels, flags and links, nothing parsed node by node at open) and
  // the rows with their 8-bit codes in `vectors_path` ("vectors.bin", see
  // storage/vector_file.h), both read in place from their mappings until the
  // first insert copies what it must change into memory. Inside the frame of
  // util/envelope_file.h (magic "TSRKGRF\0", version 3, fields[0] the node
  // count N, fields[1] the copies F), "graph.bin" holds:
  //
  //   i32 M | i32 max_m0 | i32 ef_construction | u32 N | u32 entry point |
  //   i32 max level (-1 when empty) | u64 upper words U
  //   N x u64 chunk id
  //   N x (max_m0 + 1) x u32 layer-0 list: count, then the indices
  //   N x u8 level | N x u8 flags | zero bytes to a multiple of 4
  //   U x u32: for each node above level 0, in slot order, its block's
  //     size S and the S words of its upper layers: the offsets of layers
  //     1..level, then each layer's count and room
  //   F x (u32 position, u32 copy): every node flagged as a copy, by
  //     position and then copy, so that an open finds the copies without
  //     reading their lists (a page of the file each), and a search finds
  //     a position's copies by a binary search in place
  //
  // and "vectors.bin" holds N rows. Both carry `stamp` (see
  // util/envelope_file.h); an open refuses the pair when their stamps
  // differ. The same snapshot rules as save().
  //
  // When "vectors.bin" on disk already holds this graph's first rows (the
  // file this index was opened from, or the one its last full save wrote)
  // and the rows past it are at most 1/kTailShare of them, only those go,
  // to "vectors.tail.bin" (see storage/vector_set.h). Call
  // mappedSaveCommitted once the save's files are in place or dropped.
  bool saveMapped(const std::string& graph_path, const std::string& vectors_path,
                  uint64_t stamp) const;
  void mappedSaveCommitted(const std::string& vectors_path, bool committed);
  static constexpr uint32_t kTailShare = 8;
  enum class MappedOpen {
    kMissing,  // neither file: the index is left as it was
    kOk,
    kRefused,  // logged; the index is left as it was
  };
  // Replaces the index by the two files' contents. Checks at once the
  // sizes, levels, flags, upper-layer lists and copies; layer-0 lists, most
  // of the file, are checked where they are read (searches clamp a count to
  // its budget and skip an index past the node count) and made sound before
  // the first insert changes them, so nothing read can point outside the
  // files. With `full`, the layer-0 lists and both files' checksums too.
  // `rows`, when given, are the rows already mapped for the chunk store:
  // used in place of a second mapping of the same files when they are the
  // ones the graph's stamp names, so that their pages are mapped once.
  MappedOpen openMapped(const std::string& graph_path, const std::string& vectors_path, bool full,
                        const VectorSet* rows = nullptr);
  // Whether rows are still read from a mapped file.
  bool mapped() const;
  // The save stamp of the files the last openMapped read; 0 for an index
  // built or loaded otherwise since.
  uint64_t stamp() const;
  // (chunk id, slot) of every live node, ascending by id: where a saved
  // chunk's row lies in "vectors.bin".
  std::vector<std::pair<uint64_t, uint32_t>> liveSlots() const;

  // Inspection, mainly for tests and tools (shared lock). A node's level,
  // flags and lists are only settled once its insert has returned.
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

  // Everything open() replaces as a whole. Slots below `capacity` are
  // allocated; slots below `used` are handed out. The node blocks move only
  // when they grow, under the exclusive lock.
  struct Graph {
    int32_t m = 16;
    int32_t max_m0 = 32;
    int32_t ef_construction = 200;
    double level_mult = 0.0;
    uint32_t capacity = 0;
    uint32_t used = 0;  // atomic access: searches read it beside inserts
    std::vector<uint64_t> chunk_ids;
    std::vector<uint8_t> levels;
    std::vector<uint8_t> flags;                            // kDeleted etc.; atomic access
    std::vector<float, BlockAllocator<float>> embeddings;  // 384 per node
    // The traversal copy: each row as 384 signed 8-bit codes times a scale.
    std::vector<int8_t, BlockAllocator<int8_t>> codes;
    std::vector<float> code_scales;
    // Slots below base_n (those openMapped() found) keep their row, code and
    // scale in the mapped vector file for good: they never change. The
    // blocks above hold the rest, slot base_n first. Layer-0 lists and ids
    // are read from the mapped graph file until the first growth copies
    // them into the blocks, as inserts change them. Mapped pages are
    // read-only; every write to them comes after a growth (inserts claim a
    // new slot first), removals touch only flags and the maps.
    uint32_t base_n = 0;
    const float* base_rows = nullptr;
    const int8_t* base_codes = nullptr;
    const float* base_scales = nullptr;
    float* rows_at = nullptr;
    int8_t* codes_at = nullptr;
    float* scales_at = nullptr;
    uint32_t* links0_at = nullptr;
    const uint64_t* ids_at = nullptr;  // chunk_ids, or the mapped ids
    // Mapped upper layers: node i's block (its size word, then the block as
    // in `upper`) starts at upper_words_at + upper_offset[i]. Null while
    // `upper` holds them.
    const uint32_t* upper_words_at = nullptr;
    std::vector<uint32_t> upper_offset;
    std::shared_ptr<const MappedFile> graph_file;
    std::shared_ptr<const MappedFile> vector_file;
    uint64_t stamp = 0;  // of the mapped files
    // The "vectors.bin" on disk whose rows are this graph's first ones (its
    // stamp, 0 when there is none) and how many it holds.
    uint64_t disk_base_stamp = 0;
    uint32_t disk_base_rows = 0;
    // Layer 0, fixed stride max_m0 + 1 per node: count, then the indices.
    // Readers load the words with acquire, writers store them with release
    // under the node's link lock.
    std::vector<uint32_t, BlockAllocator<uint32_t>> links0;
    // Layers 1..level in one block per node (empty for level-0 nodes): the
    // block offset of each layer's list, then each list's count word and
    // its room. A node inserted here gets room for m indices per layer; a
    // loaded one only for what its file held, so that a file cannot make the
    // index allocate more than it holds, and a list is widened to m the first
    // time it needs more (widenLocked).
    std::vector<std::vector<uint32_t>> upper;
    std::unordered_map<uint64_t, uint32_t> id_to_index;  // live nodes only
    // After openMapped the id map is built only when a call first needs it
    // (searches never do); until then `pending_live` live nodes are counted.
    bool ids_pending = false;
    std::size_t pending_live = 0;
    // Graph position -> its live followers, ascending. Only positions that
    // ever had a follower have an entry.
    std::unordered_map<uint32_t, std::vector<uint32_t>> followers;
    // After openMapped, until a change first needs `followers` (or the
    // first growth), the followers are read from the mapped file's copy
    // list: `copy_pairs` (position, copy) pairs, by position, removed
    // copies included.
    const uint32_t* copy_pairs_at = nullptr;
    std::size_t copy_pairs = 0;
    bool followers_pending = false;
    // Exact-copy look-up: open addressing over slot indices, keyed by the
    // vector's bits, one entry per graph position. Built on the first insert
    // after open(), so that read-only use never pays for it.
    std::vector<uint32_t> copies;
    uint32_t copies_used = 0;
    bool copies_built = false;
    // Entry point (low half) and max level (high half), read and written as
    // one atomic word so that a search never sees one without the other.
    uint64_t entry = uint64_t{0xFFFFFFFFu} << 32;

    uint32_t count() const { return __atomic_load_n(&used, __ATOMIC_ACQUIRE); }
    const float* row(uint32_t i) const {
      return i < base_n ? base_rows + std::size_t{i} * kEmbeddingDim
                        : rows_at + std::size_t{i - base_n} * kEmbeddingDim;
    }
    const int8_t* code(uint32_t i) const {
      return i < base_n ? base_codes + std::size_t{i} * kEmbeddingDim
                        : codes_at + std::size_t{i - base_n} * kEmbeddingDim;
    }
    float scale(uint32_t i) const { return i < base_n ? base_scales[i] : scales_at[i - base_n]; }
    // The blocks' row, code and scale of a slot at or past base_n, to write.
    float* ownRow(uint32_t i) { return rows_at + std::size_t{i - base_n} * kEmbeddingDim; }
    int8_t* ownCode(uint32_t i) { return codes_at + std::size_t{i - base_n} * kEmbeddingDim; }
    float& ownScale(uint32_t i) { return scales_at[i - base_n]; }
    bool mapped() const { return graph_file != nullptr; }
    // Node i's upper-layer block and its size in words.
    const uint32_t* upperBlockOf(uint32_t i, std::size_t& size) const {
      if (upper_words_at == nullptr) {
        size = upper[i].size();
        return upper[i].data();
      }
      const uint32_t* at = upper_words_at + upper_offset[i];
      size = at[0];
      return at + 1;
    }
    // The count of a list read from `list` (node i's on `layer`), never
    // above the list's room: a mapped file's layer-0 counts are checked
    // only here.
    uint32_t listSize(const uint32_t* list, uint32_t i, int32_t layer) const {
      const uint32_t n = __atomic_load_n(list, __ATOMIC_ACQUIRE);
      const uint32_t room = layer == 0 ? static_cast<uint32_t>(max_m0) : this->room(i, layer);
      return n < room ? n : room;
    }
    // Points the read pointers at the blocks (after they moved or grew).
    void bindBlocks();
    const uint32_t* links(uint32_t i, int32_t layer) const;
    uint32_t* links(uint32_t i, int32_t layer);
    // How many indices the list can take.
    uint32_t room(uint32_t i, int32_t layer) const;
  };

  // A graph made from a file's parameters that holds no node yet.
  static void initGraph(const FileParameters& params, Graph& g);
  // open()'s phases: room for every node of the file, then the nodes read
  // into it (with the copies recognised); false with the reader's fault.
  void allocateGraph(const FileParameters& params, Graph& g) const;
  bool readGraph(HnswFileReader& in, Graph& g) const;
  // openMapped()'s phases: both files mapped and their frames checked
  // (kOk to go on; otherwise what the open returns, logged); the graph laid
  // over the mapping, with the rows; then its nodes' levels, flags and
  // layer-0 lists (with `full`), upper layers and copy list checked. Each
  // check gives the reason a file is refused, or null.
  static MappedOpen mapGraphFiles(const std::string& graph_path, const std::string& vectors_path,
                                  bool full, const VectorSet* rows, Envelope& env,
                                  VectorSet& vectors);
  const char* bindMappedGraph(const Envelope& env, const VectorSet& vectors, bool full,
                              Graph& g) const;
  void bindMappedRows(const VectorSet& vectors, Graph& g) const;
  static const char* checkMappedNodes(const Graph& g, bool full);
  static const char* checkMappedUpper(Graph& g, uint64_t upper_words);
  static const char* checkMappedCopies(Graph& g, const uint32_t* pairs, uint64_t copies);

  // An upper-layer block with the given room on layers 1, 2, ...
  static std::vector<uint32_t> upperBlock(const std::vector<uint32_t>& rooms);
  // Gives the node's list on `layer` room for m indices (exclusive lock).
  void widenLocked(uint32_t index, int32_t layer);

  void setParameters(int32_t M, int32_t ef_construction);
  enum class Claim { kNoRoom, kDone, kLink };
  // Hands out the next slot and fills it, updating the id map. kNoRoom when
  // the storage is full; kDone when the node needs no links (it starts the
  // graph afresh, or is a copy of a live position and hangs off it).
  Claim claimSlot(uint64_t chunk_id, const float* embedding, int32_t level,
                  std::vector<uint32_t>& upper, uint32_t& slot);
  // insert's phases. claimSlot until it finds room, growing the storage
  // between tries (`lock` is mu_, let go for the growth):
  Claim claimGrowing(uint64_t chunk_id, const float* embedding, int32_t level,
                     std::shared_lock<std::shared_mutex>& lock, uint32_t& slot);
  // The candidates on each layer up to min(level, entry_level), each
  // ascending, followers left out:
  std::vector<std::vector<DistPair>> searchNeighbourhood(const float* query, uint32_t entry_point,
                                                         int32_t entry_level, int32_t level) const;
  // The new node's lists, one per layer from 0, written under its own lock;
  // then its neighbours' links back to it, widening lists that are full.
  // False when an open or clear replaced the graph meanwhile.
  void writeOwnLists(uint32_t index, const std::vector<std::vector<uint32_t>>& chosen);
  bool linkBackAll(uint32_t index, const std::vector<std::vector<uint32_t>>& chosen,
                   std::shared_lock<std::shared_mutex>& lock);
  // saveMapped's phases, under its locks: the graph file's arrays after its
  // parameters, then the rows, appended to the base file's tail where they can be.
  static void writeGraphArrays(EnvelopeWriter& w, const Graph& g, uint64_t copies);
  bool saveMappedRowsLocked(const std::string& vectors_path, uint64_t stamp) const;
  // Rows a save may leave in the base vector file on disk (0: write it whole).
  static uint32_t appendableRows(const std::string& vectors_path, const Graph& g, uint32_t count);
  // The graph position a copy hangs off, read from its layer-0 list.
  static uint32_t positionOfCopy(const Graph& g, uint32_t copy);
  // Builds `followers` from a mapped file's copy list (ids_mu_ held
  // exclusively, or mu_).
  static void ensureFollowersLocked(Graph& g);
  // The exact-copy table (ids_mu_ held exclusively): the position holding
  // the same vector as slot `index` (a follower resolved to its position),
  // or -1; and the registration of `index` as that vector's position.
  int64_t findCopyLocked(uint32_t index);
  void addPositionLocked(uint32_t index);
  // Grows the storage to at least `slots` (exclusive lock held).
  void growLocked(std::size_t slots);
  // Marks a live node deleted and updates its position's liveness
  // (ids_mu_ held exclusively).
  void retireLocked(uint32_t index);
  // Makes `index` a follower of the position `primary`; false (nothing
  // changed) when that position no longer answers for a live id.
  bool joinPositionLocked(uint32_t index, uint32_t primary);
  // A position in `sorted` holding the same vector as `query`, or -1.
  int64_t findTwin(const float* query, const std::vector<DistPair>& sorted) const;
  std::shared_lock<std::shared_mutex> beginMutation() const;
  // What a save holds while it writes: no insert or removal runs meanwhile.
  std::unique_lock<std::shared_mutex> quietMutations() const;
  void clearLocked();
  // Builds the id map if it is pending: mu_ held, ids_mu_ held exclusively.
  void ensureIdsLocked() const;
  // ids_mu_ held shared, with the id map built.
  std::shared_lock<std::shared_mutex> sharedIds() const;
  static void linkFollowers(Graph& g, const std::vector<uint32_t>& candidates,
                            const std::vector<uint8_t>& linked);
  uint32_t greedyClosest(const float* query, uint32_t entry, int32_t layer) const;
  // knnSearch's layer-0 walk on the codes, then its answer ranked on the
  // floats (nearest first).
  void codedSearch(const float* query, uint32_t entry, int32_t width,
                   std::vector<DistPair>& found) const;
  // `result` is a max-heap (std::push_heap order) of the live nodes found;
  // `distance(x)` gives node x's distance to the query and
  // `distance.prefetch(x)` fetches what it will read.
  template <typename Distance>
  void searchLayerWith(const Distance& distance, uint32_t entry, int32_t ef, int32_t layer,
                       std::vector<DistPair>& result) const;
  // searchLayerWith on the floats.
  void searchLayerLocked(const float* query, uint32_t entry, int32_t ef, int32_t layer,
                         std::vector<DistPair>& result) const;
  // `sorted` ascends in pair order; appends the kept indices to `out`.
  void selectNeighborsSorted(const std::vector<DistPair>& sorted, int32_t m,
                             std::vector<uint32_t>& out) const;
  // False, with nothing changed, when the list is full below its budget and
  // must be widened first.
  bool linkBack(uint32_t from, uint32_t to, int32_t layer);
  // Turns found positions (ascending) into at most k live nodes, copies
  // included.
  void expandPositions(const float* query, const std::vector<DistPair>& sorted, std::size_t k,
                       std::vector<DistPair>& out) const;
  float distance(const float* a, const float* b) const;
  std::mutex& linkLock(uint32_t index) const;

  std::string path_;
  mutable std::mutex rng_mu_;  // Guards rng_.
  std::mt19937 rng_;
  std::atomic<int32_t> ef_search_{64};
  float (*dot_)(const float*, const float*);
  // The kernel over 8-bit codes, null where the CPU has no fast one; then no
  // codes are kept and searches walk the floats.
  int32_t (*dot_codes_)(const uint8_t*, const int8_t*);
  std::atomic<bool> coded_traversal_{true};
  std::unique_ptr<VisitedPool> visited_;  // has its own lock
  mutable std::mutex save_mu_;            // Serialises whole saves; taken first.
  // Inserts and removals hold it shared, a save exclusively; taken before mu_.
  mutable std::shared_mutex mutation_mu_;
  // Held by a save while it waits for mutation_mu_, passed through by
  // inserts and removals (the shared lock alone would let readers overtake a
  // waiting writer for ever).
  mutable std::mutex mutation_turn_;
  // Guards the layout of graph_: shared for every operation on the graph,
  // exclusive for open, clear and growth of the node storage.
  mutable std::shared_mutex mu_;
  // Guards id_to_index, followers and the flag changes; taken after mu_.
  mutable std::shared_mutex ids_mu_;
  std::unique_ptr<std::mutex[]> link_locks_;  // Writers of neighbour lists, striped.
  Graph graph_;
  // Counts the replacements of graph_ (open, clear), so that an insert that
  // let go of mu_ can tell whether its slot still means anything. Guarded by
  // mu_.
  uint64_t graph_epoch_ = 0;
  // What the last saveMapped left in the base vector file, for
  // mappedSaveCommitted. Guarded by save_mu_.
  struct PendingBase {
    uint64_t epoch = 0;
    uint64_t stamp = 0;  // 0: none
    uint32_t rows = 0;
    bool full = false;  // the save wrote the base file
  };
  mutable PendingBase pending_base_;
};

}  // namespace tessark

#endif  // TESSARK_INDEX_HNSW_INDEX_H_
