#include "index/hnsw_index.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "index/distance.h"
#include "index/hnsw_file_reader.h"
#include "index/visited_pool.h"
#include "storage/vector_file.h"
#include "storage/vector_set.h"
#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/envelope_file.h"
#include "util/file_reader.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "HNSWIndex";

// Node flags. A graph position is live while it answers for a live chunk id:
// its own, or one of its followers'.
constexpr uint8_t kDeleted = 1;   // the slot's own id was removed or updated
constexpr uint8_t kNoLive = 2;    // the position answers for no live id
constexpr uint8_t kFollower = 4;  // hangs off an identical position, never linked to
constexpr uint8_t kGroup = 8;     // a position that has (or had) followers

// A power of two, so that the stripe is a mask; a writer holds one at a time.
constexpr std::size_t kLinkStripes = 4096;

// Squared distance below which two vectors count as one, relative to their
// squared length: about the spread float rounding gives one text embedded
// twice, far below any distance between different texts.
constexpr double kSameVectorTolerance = 1e-10;

// Orders candidates of one neighbour list by distance, and candidates at
// exactly the same distance by a hash of the pair instead of by index. With
// the index as the tie-break, a node whose neighbours are all equidistant
// (orthogonal one-hot vectors, say) loses every tie to older nodes when its
// neighbours' lists overflow, and nothing links to it any more; the hash
// spreads those losses over all the equals instead of the newest.
struct TieSpreadOrder {
  uint32_t owner;
  static uint32_t spread(uint32_t owner, uint32_t x) {
    uint64_t h = (uint64_t{owner} << 32 | x) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h * 0xbf58476d1ce4e5b9ull >> 32);
  }
  bool operator()(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) const {
    if (a.first != b.first) return a.first < b.first;
    const uint32_t ha = spread(owner, a.second);
    const uint32_t hb = spread(owner, b.second);
    return ha != hb ? ha < hb : a.second < b.second;
  }
};

uint32_t clockSeed() {
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Roughly the first third of a row; the hardware prefetcher follows the rest.
inline void prefetchCode(const int8_t* code) {
  const char* p = reinterpret_cast<const char*>(code);
  for (int line = 0; line < 6; ++line) __builtin_prefetch(p + 64 * line);
}

inline void prefetchRow(const float* row) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int line = 0; line < 8; ++line) __builtin_prefetch(p + 64 * line);
}

// Neighbour-list words and flags change beside running searches: they are
// always accessed atomically (plain loads and stores on x86).
inline uint32_t loadWord(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeWord(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint8_t loadFlags(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeFlags(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

struct Entry {
  uint32_t point;
  int32_t level;
};

inline uint64_t packEntry(uint32_t point, int32_t level) {
  return uint64_t{point} | (uint64_t{static_cast<uint32_t>(level)} << 32);
}
inline Entry loadEntry(const uint64_t& word) {
  const uint64_t v = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
  return {static_cast<uint32_t>(v), static_cast<int32_t>(static_cast<uint32_t>(v >> 32))};
}
inline void storeEntry(uint64_t& word, uint32_t point, int32_t level) {
  __atomic_store_n(&word, packEntry(point, level), __ATOMIC_RELEASE);
}

// Same vector up to rounding; in double, so that huge and tiny magnitudes
// neither overflow nor vanish. Zero vectors are the same; NaN never is.
bool sameVector(const float* a, const float* b) {
  // Copies of one text are bit-identical; they only need to be finite, as
  // an infinity or a NaN makes the sums below NaN. Both are seen in one pass
  // over the bits, which vectorises.
  uint32_t differ = 0;
  uint32_t special = 0;
  for (int d = 0; d < kEmbeddingDim; ++d) {
    uint32_t x, y;
    std::memcpy(&x, a + d, sizeof x);
    std::memcpy(&y, b + d, sizeof y);
    differ |= x ^ y;
    special |= (x & 0x7f800000u) == 0x7f800000u ? 1u : 0u;  // exponent all ones
  }
  if (differ == 0) return special == 0;
  double diff = 0, na = 0, nb = 0;
  for (int d = 0; d < kEmbeddingDim; ++d) {
    const double x = a[d], y = b[d];
    diff += (x - y) * (x - y);
    na += x * x;
    nb += y * y;
  }
  return diff <= kSameVectorTolerance * std::max(na, nb);
}

// Equal as floats (so 0 and -0 are one vector, and a NaN never equals).
bool equalVectors(const float* a, const float* b) {
  for (int d = 0; d < kEmbeddingDim; ++d) {
    if (!(a[d] == b[d])) return false;
  }
  return true;
}

uint64_t vectorHash(const float* v) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (int d = 0; d < kEmbeddingDim; ++d) {
    uint32_t bits = 0;
    if (v[d] != 0.0f) std::memcpy(&bits, v + d, sizeof bits);
    h = (h ^ bits) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

using MinHeapOrder = std::greater<HNSWIndex::DistPair>;

}  // namespace

const uint32_t* HNSWIndex::Graph::links(uint32_t i, int32_t layer) const {
  if (layer == 0) return links0_at + std::size_t{i} * static_cast<std::size_t>(max_m0 + 1);
  std::size_t size = 0;
  const uint32_t* block = upperBlockOf(i, size);
  return block + block[layer - 1];
}

void HNSWIndex::Graph::bindBlocks() {
  ids_at = chunk_ids.data();
  rows_at = embeddings.data();
  codes_at = codes.data();
  scales_at = code_scales.data();
  links0_at = links0.data();
}

uint32_t HNSWIndex::Graph::room(uint32_t i, int32_t layer) const {
  if (layer == 0) return static_cast<uint32_t>(max_m0);
  std::size_t size = 0;
  const uint32_t* block = upperBlockOf(i, size);
  // The first offset is the number of layers: the offsets come first.
  const uint32_t layers = block[0];
  const std::size_t end =
      static_cast<uint32_t>(layer) < layers ? block[static_cast<std::size_t>(layer)] : size;
  return static_cast<uint32_t>(end - block[static_cast<std::size_t>(layer - 1)] - 1);
}

std::vector<uint32_t> HNSWIndex::upperBlock(const std::vector<uint32_t>& rooms) {
  std::size_t size = rooms.size();
  for (uint32_t r : rooms) size += std::size_t{r} + 1;
  std::vector<uint32_t> block(size, 0);
  std::size_t at = rooms.size();
  for (std::size_t l = 0; l < rooms.size(); ++l) {
    block[l] = static_cast<uint32_t>(at);
    at += std::size_t{rooms[l]} + 1;
  }
  return block;
}

void HNSWIndex::widenLocked(uint32_t index, int32_t layer) {
  Graph& g = graph_;
  const int32_t level = g.levels[index];
  if (layer < 1 || layer > level || g.room(index, layer) >= static_cast<uint32_t>(g.m)) return;
  std::vector<uint32_t> rooms(static_cast<std::size_t>(level));
  for (int32_t l = 1; l <= level; ++l) rooms[static_cast<std::size_t>(l - 1)] = g.room(index, l);
  rooms[static_cast<std::size_t>(layer - 1)] = static_cast<uint32_t>(g.m);
  std::vector<uint32_t> block = upperBlock(rooms);
  for (int32_t l = 1; l <= level; ++l) {
    const uint32_t* from = g.links(index, l);
    std::copy(from, from + from[0] + 1, block.data() + block[static_cast<std::size_t>(l - 1)]);
  }
  g.upper[index] = std::move(block);
}

uint32_t* HNSWIndex::Graph::links(uint32_t i, int32_t layer) {
  return const_cast<uint32_t*>(static_cast<const Graph&>(*this).links(i, layer));
}

HNSWIndex::HNSWIndex() : HNSWIndex(std::string(), 16, 200, 64) {}

HNSWIndex::HNSWIndex(int32_t M, int32_t ef_construction, int32_t ef_search)
    : HNSWIndex(std::string(), M, ef_construction, ef_search) {}

HNSWIndex::HNSWIndex(std::string path, int32_t M, int32_t ef_construction, int32_t ef_search)
    : path_(std::move(path)),
      rng_(clockSeed()),
      ef_search_(ef_search),
      dot_(dotProductKernel()),
      dot_codes_(fastDotCodesKernel()),
      visited_(std::make_unique<VisitedPool>()),
      link_locks_(std::make_unique<std::mutex[]>(kLinkStripes)) {
  setParameters(M, ef_construction);
}

HNSWIndex::~HNSWIndex() = default;

void HNSWIndex::setParameters(int32_t M, int32_t ef_construction) {
  graph_.m = std::clamp(M, kMinM, kMaxM);
  graph_.max_m0 = 2 * graph_.m;
  graph_.ef_construction = std::max(ef_construction, 1);
  graph_.level_mult = 1.0 / std::log(static_cast<double>(graph_.m));
}

std::mutex& HNSWIndex::linkLock(uint32_t index) const {
  return link_locks_[index & (kLinkStripes - 1)];
}

float HNSWIndex::distance(const float* a, const float* b) const {
  const float d = 1.0f - dot_(a, b);
  // A NaN would break the strict ordering every heap and sort here relies on;
  // such a vector simply counts as infinitely far.
  return d == d ? d : std::numeric_limits<float>::infinity();
}

int32_t HNSWIndex::randomLevel() {
  uint64_t g1, g2;
  {
    std::lock_guard<std::mutex> lock(rng_mu_);
    g1 = rng_();
    g2 = rng_();
  }
  double r = static_cast<double>(g1 + (g2 << 32)) * 0x1p-64;
  if (r == 0.0) r = 1e-10;
  const double level = -std::log(r) * graph_.level_mult;
  if (!(level < kMaxLevel)) return kMaxLevel;
  return static_cast<int32_t>(level);
}

void HNSWIndex::seedLevelGenerator(uint32_t seed) {
  std::lock_guard<std::mutex> lock(rng_mu_);
  rng_.seed(seed);
}

void HNSWIndex::growLocked(std::size_t slots) {
  Graph& g = graph_;
  slots = std::min<std::size_t>(slots, std::numeric_limits<uint32_t>::max());
  if (slots <= g.capacity) return;
  // Exact reserves first, so that each block is allocated once at its final
  // size and a later failure leaves the others merely over-reserved.
  g.chunk_ids.reserve(slots);
  g.levels.reserve(slots);
  g.flags.reserve(slots);
  g.upper.reserve(slots);
  // The blocks hold the slots from base_n on.
  const std::size_t own = slots - g.base_n;
  g.embeddings.reserve(own * kEmbeddingDim);
  if (dot_codes_ != nullptr) {
    g.codes.reserve(own * kEmbeddingDim);
    g.code_scales.reserve(own);
  }
  g.links0.reserve(slots * static_cast<std::size_t>(g.max_m0 + 1));
  g.chunk_ids.resize(slots);
  g.levels.resize(slots);
  g.flags.resize(slots);
  g.upper.resize(slots);
  g.embeddings.resize(own * kEmbeddingDim);
  if (dot_codes_ != nullptr) {
    g.codes.resize(own * kEmbeddingDim);
    g.code_scales.resize(own);
  }
  g.links0.resize(slots * static_cast<std::size_t>(g.max_m0 + 1));
  if (g.mapped()) {
    // The first growth of a mapped graph: what an insert may change (lists
    // and ids) moves into memory and the graph file's mapping goes; rows,
    // codes and scales of the mapped slots stay where they are.
    const std::size_t n = g.used;
    std::memcpy(g.links0.data(), g.links0_at,
                n * static_cast<std::size_t>(g.max_m0 + 1) * sizeof(uint32_t));
    // A mapped file's layer-0 lists are only checked where they are read;
    // the inserts that change them from here on trust them, so they are made
    // sound first: counts within the budget, indices below the node count.
    const std::size_t stride = static_cast<std::size_t>(g.max_m0 + 1);
    for (std::size_t i = 0; i < n; ++i) {
      uint32_t* list = g.links0.data() + i * stride;
      const uint32_t count = std::min(list[0], static_cast<uint32_t>(g.max_m0));
      uint32_t kept = 0;
      for (uint32_t j = 1; j <= count; ++j) {
        if (list[j] < n) list[++kept] = list[j];
      }
      list[0] = kept;
    }
    std::memcpy(g.chunk_ids.data(), g.ids_at, n * sizeof(uint64_t));
    for (uint32_t i = 0; i < n; ++i) {
      if (g.levels[i] == 0) continue;
      std::size_t size = 0;
      const uint32_t* block = g.upperBlockOf(i, size);
      g.upper[i].assign(block, block + size);
    }
    g.upper_words_at = nullptr;
    g.upper_offset = std::vector<uint32_t>();
    ensureFollowersLocked(g);  // the copy list goes with the mapping
    g.graph_file.reset();
  }
  g.capacity = static_cast<uint32_t>(slots);
  g.bindBlocks();
}

HNSWIndex::Claim HNSWIndex::claimSlot(uint64_t chunk_id, const float* embedding, int32_t level,
                                      std::vector<uint32_t>& upper, uint32_t& slot) {
  Graph& g = graph_;
  std::unique_lock<std::shared_mutex> ids(ids_mu_);
  ensureIdsLocked();
  const uint32_t i = g.used;
  if (i == std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("HNSWIndex: node slots exhausted");
  }
  if (i >= g.capacity) return Claim::kNoRoom;
  // The allocations come before the first change: a bad_alloc here leaves
  // the index exactly as it was.
  if (!g.copies_built || std::size_t{g.copies_used + 1} * 2 > g.copies.size()) {
    // At most half full: every slot so far may become a position.
    std::size_t size = std::max<std::size_t>(64, g.copies.size());
    while (size < (std::size_t{i} + 1) * 2) size *= 2;
    std::vector<uint32_t> table(size, kNoSlot);
    std::vector<uint32_t> old;
    old.swap(g.copies);
    g.copies.swap(table);
    g.copies_used = 0;
    if (g.copies_built) {
      for (uint32_t x : old) {
        if (x != kNoSlot) addPositionLocked(x);
      }
    } else {
      // First insert after open(): every position of the loaded graph.
      for (uint32_t x = 0; x < i; ++x) {
        if (!(g.flags[x] & kFollower)) addPositionLocked(x);
      }
      g.copies_built = true;
    }
  }
  const auto [it, fresh] = g.id_to_index.try_emplace(chunk_id, i);
  if (!fresh) {
    retireLocked(it->second);
    it->second = i;
  }
  g.chunk_ids[i] = chunk_id;
  g.levels[i] = static_cast<uint8_t>(level);
  storeFlags(&g.flags[i], 0);
  std::memcpy(g.ownRow(i), embedding, kEmbeddingBytes);
  if (dot_codes_ != nullptr) g.ownScale(i) = quantize(embedding, g.ownCode(i));
  g.links(i, 0)[0] = 0;
  g.upper[i] = std::move(upper);
  __atomic_store_n(&g.used, i + 1, __ATOMIC_RELEASE);
  slot = i;

  // A copy of a live position hangs off it and needs no search at all; this
  // also catches copies whose distances tie with everything (zero vectors)
  // and copies inserted by two threads at once.
  const int64_t copy = findCopyLocked(i);
  if (copy >= 0 && joinPositionLocked(i, static_cast<uint32_t>(copy))) return Claim::kDone;
  addPositionLocked(i);

  // With no other live node, nothing could become a neighbour (deleted nodes
  // never do) and the newcomer would be unreachable; it starts the graph
  // afresh instead, leaving the deleted nodes behind.
  const Entry entry = loadEntry(g.entry);
  if (entry.level < 0 || g.id_to_index.size() == 1) {
    storeEntry(g.entry, i, level);
    return Claim::kDone;
  }
  return Claim::kLink;
}

void HNSWIndex::ensureFollowersLocked(Graph& g) {
  if (!g.followers_pending) return;
  const uint32_t* pair = g.copy_pairs_at;
  for (std::size_t i = 0; i < g.copy_pairs; ++i, pair += 2) {
    if (!(loadFlags(&g.flags[pair[1]]) & kDeleted)) g.followers[pair[0]].push_back(pair[1]);
  }
  g.copy_pairs_at = nullptr;
  g.copy_pairs = 0;
  g.followers_pending = false;
}

uint32_t HNSWIndex::positionOfCopy(const Graph& g, uint32_t copy) {
  // A mapped file's lists are checked where they are read: one that names
  // no position leaves the copy standing for itself.
  const uint32_t* list = g.links(copy, 0);
  const uint32_t position = loadWord(list + 1);
  return loadWord(list) >= 1 && position < g.count() ? position : copy;
}

int64_t HNSWIndex::findCopyLocked(uint32_t index) {
  const Graph& g = graph_;
  const float* v = g.row(index);
  const std::size_t mask = g.copies.size() - 1;
  for (std::size_t at = vectorHash(v) & mask;; at = (at + 1) & mask) {
    const uint32_t x = g.copies[at];
    if (x == kNoSlot) return -1;
    if (x != index && equalVectors(g.row(x), v)) {
      return (g.flags[x] & kFollower) ? positionOfCopy(g, x) : x;
    }
  }
}

void HNSWIndex::addPositionLocked(uint32_t index) {
  Graph& g = graph_;
  const float* v = g.row(index);
  const std::size_t mask = g.copies.size() - 1;
  for (std::size_t at = vectorHash(v) & mask;; at = (at + 1) & mask) {
    uint32_t& x = g.copies[at];
    if (x == kNoSlot) {
      x = index;
      ++g.copies_used;
      return;
    }
    if (equalVectors(g.row(x), v)) {
      // One entry per vector: a live position replaces a dead one.
      if ((g.flags[x] & kNoLive) && !(g.flags[index] & kNoLive)) x = index;
      return;
    }
  }
}

std::unique_lock<std::shared_mutex> HNSWIndex::quietMutations() const {
  // Inserts run under the shared lock; holding them off gives a snapshot in
  // which every handed-out slot is complete. Searches go on.
  std::unique_lock<std::mutex> turn(mutation_turn_);
  return std::unique_lock<std::shared_mutex>(mutation_mu_);
}

std::shared_lock<std::shared_mutex> HNSWIndex::beginMutation() const {
  // Through the turnstile: a waiting save holds it, so a stream of inserts
  // from several threads cannot keep the save out for good.
  { std::lock_guard<std::mutex> turn(mutation_turn_); }
  return std::shared_lock<std::shared_mutex>(mutation_mu_);
}

HNSWIndex::Claim HNSWIndex::claimGrowing(uint64_t chunk_id, const float* embedding, int32_t level,
                                         std::shared_lock<std::shared_mutex>& lock,
                                         uint32_t& slot) {
  for (;;) {
    std::vector<uint32_t> upper =
        upperBlock(std::vector<uint32_t>(static_cast<std::size_t>(level), graph_.m));
    const Claim claim = claimSlot(chunk_id, embedding, level, upper, slot);
    if (claim != Claim::kNoRoom) return claim;
    // Full: grow alone, then claim again (another thread may have grown it).
    lock.unlock();
    {
      std::unique_lock<std::shared_mutex> grow(mu_);
      const std::size_t cap = graph_.capacity;
      if (graph_.used >= cap) growLocked(std::max<std::size_t>({cap * 2, cap + 1, 64}));
    }
    lock.lock();
  }
}

std::vector<std::vector<HNSWIndex::DistPair>> HNSWIndex::searchNeighbourhood(const float* query,
                                                                             uint32_t entry_point,
                                                                             int32_t entry_level,
                                                                             int32_t level) const {
  const Graph& g = graph_;
  uint32_t ep = entry_point;
  for (int32_t lc = entry_level; lc > level; --lc) ep = greedyClosest(query, ep, lc);

  // Every layer is searched before any link is made: a search on one layer
  // reads no list of another, so this is the usual top-down insertion, and
  // the whole neighbourhood is known before the node commits to a role.
  const int32_t top = std::min(level, entry_level);
  std::vector<std::vector<DistPair>> found(static_cast<std::size_t>(top) + 1);
  for (int32_t lc = top; lc >= 0; --lc) {
    std::vector<DistPair>& w = found[static_cast<std::size_t>(lc)];
    // The width is a parameter (the file's, once one is opened) and may be
    // huge; the answer never holds more than the nodes there are.
    w.reserve(std::min<std::size_t>(static_cast<std::size_t>(g.ef_construction), g.count()) + 1);
    searchLayerLocked(query, ep, g.ef_construction, lc, w);
    std::sort_heap(w.begin(), w.end());
    // Followers stand in for their position; only old files can link to one.
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](const DistPair& p) {
                             return (loadFlags(&g.flags[p.second]) & kFollower) != 0;
                           }),
            w.end());
    if (!w.empty()) ep = w.front().second;
  }
  return found;
}

void HNSWIndex::writeOwnLists(uint32_t index, const std::vector<std::vector<uint32_t>>& chosen) {
  // Own lists first: a thread that reaches the node through one of the
  // back links may link to it at once.
  std::lock_guard<std::mutex> own(linkLock(index));
  for (std::size_t l = chosen.size(); l-- > 0;) {
    const std::vector<uint32_t>& c = chosen[l];
    uint32_t* list = graph_.links(index, static_cast<int32_t>(l));
    for (std::size_t j = 0; j < c.size(); ++j) storeWord(list + 1 + j, c[j]);
    storeWord(list, static_cast<uint32_t>(c.size()));
  }
}

bool HNSWIndex::linkBackAll(uint32_t index, const std::vector<std::vector<uint32_t>>& chosen,
                            std::shared_lock<std::shared_mutex>& lock) {
  for (std::size_t l = chosen.size(); l-- > 0;) {
    const auto lc = static_cast<int32_t>(l);
    for (uint32_t neighbor : chosen[l]) {
      while (!linkBack(neighbor, index, lc)) {
        // A list loaded from a file has room only for what it held there.
        const uint64_t epoch = graph_epoch_;
        lock.unlock();
        {
          std::unique_lock<std::shared_mutex> widen(mu_);
          if (graph_epoch_ == epoch) widenLocked(neighbor, lc);
        }
        lock.lock();
        // An open or clear meanwhile replaced the graph this node was in.
        if (graph_epoch_ != epoch) return false;
      }
    }
  }
  return true;
}

void HNSWIndex::insert(uint64_t chunk_id, const float* embedding) {
  const auto mutating = beginMutation();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const int32_t level = randomLevel();
  uint32_t i = 0;
  if (claimGrowing(chunk_id, embedding, level, lock, i) == Claim::kDone) return;

  Graph& g = graph_;
  // The stored copy, not the caller's buffer, from here on.
  const float* query = g.row(i);
  const Entry entry = loadEntry(g.entry);
  const std::vector<std::vector<DistPair>> found =
      searchNeighbourhood(query, entry.point, entry.level, level);

  // Copies equal only up to rounding escape the exact table; the search has
  // just found them.
  const int64_t twin = findTwin(query, found[0]);
  if (twin >= 0) {
    std::unique_lock<std::shared_mutex> ids(ids_mu_);
    if (joinPositionLocked(i, static_cast<uint32_t>(twin))) return;
  }

  std::vector<std::vector<uint32_t>> chosen(found.size());
  for (std::size_t l = found.size(); l-- > 0;) {
    selectNeighborsSorted(found[l], l == 0 ? g.max_m0 : g.m, chosen[l]);
  }
  writeOwnLists(i, chosen);
  if (!linkBackAll(i, chosen, lock)) return;

  if (level > entry.level) {
    std::unique_lock<std::shared_mutex> ids(ids_mu_);
    if (level > loadEntry(g.entry).level) storeEntry(g.entry, i, level);
  }
}

int64_t HNSWIndex::findTwin(const float* query, const std::vector<DistPair>& sorted) const {
  const Graph& g = graph_;
  const float self = distance(query, query);
  // A copy lies at the query's distance to itself (to rounding); only those
  // few candidates get the full comparison.
  const float slack = 1e-4f * std::fabs(1.0f - self);
  for (const DistPair& p : sorted) {
    if (!(p.first == self || std::fabs(p.first - self) <= slack)) continue;
    if (sameVector(query, g.row(p.second))) return p.second;
  }
  return -1;
}

bool HNSWIndex::joinPositionLocked(uint32_t index, uint32_t primary) {
  Graph& g = graph_;
  const uint8_t position = loadFlags(&g.flags[primary]);
  // A position without live ids may already have lost its incoming links.
  if (position & kNoLive) return false;
  const uint8_t own = loadFlags(&g.flags[index]);
  // Exact copies may already hang off this node (found through the copy
  // table while it was still searching): it stays a position for them.
  if (own & kGroup) return false;
  ensureFollowersLocked(g);
  if (!(own & kDeleted)) {
    std::vector<uint32_t>& list = g.followers[primary];
    list.insert(std::upper_bound(list.begin(), list.end(), index), index);
  }
  g.levels[index] = 0;
  g.upper[index] = std::vector<uint32_t>();
  {
    std::lock_guard<std::mutex> lock(linkLock(index));
    uint32_t* list = g.links(index, 0);
    storeWord(list + 1, primary);
    storeWord(list, 1);
  }
  storeFlags(&g.flags[primary], position | kGroup);
  storeFlags(&g.flags[index], own | kFollower);
  return true;
}

void HNSWIndex::retireLocked(uint32_t index) {
  Graph& g = graph_;
  ensureFollowersLocked(g);
  uint8_t f = loadFlags(&g.flags[index]) | kDeleted;
  if (f & kFollower) {
    f |= kNoLive;
    const uint32_t primary = positionOfCopy(g, index);
    const auto it = g.followers.find(primary);
    if (it != g.followers.end()) {
      std::vector<uint32_t>& list = it->second;
      const auto pos = std::lower_bound(list.begin(), list.end(), index);
      if (pos != list.end() && *pos == index) list.erase(pos);
      const uint8_t pf = loadFlags(&g.flags[primary]);
      if (list.empty() && (pf & kDeleted)) storeFlags(&g.flags[primary], pf | kNoLive);
    }
  } else {
    const auto it = (f & kGroup) ? g.followers.find(index) : g.followers.end();
    if (it == g.followers.end() || it->second.empty()) f |= kNoLive;
  }
  storeFlags(&g.flags[index], f);
}

bool HNSWIndex::linkBack(uint32_t from, uint32_t to, int32_t layer) {
  Graph& g = graph_;
  if (g.levels[from] < layer || (loadFlags(&g.flags[from]) & kFollower)) return true;
  std::lock_guard<std::mutex> lock(linkLock(from));
  uint32_t* list = g.links(from, layer);
  const uint32_t n = list[0];
  const uint32_t budget = static_cast<uint32_t>(layer == 0 ? g.max_m0 : g.m);
  if (n < budget) {
    if (n >= g.room(from, layer)) return false;
    storeWord(list + n + 1, to);
    storeWord(list, n + 1);
    return true;
  }
  // Over budget: choose again among the live entries plus the newcomer, which
  // may lose at once. Positions without live ids give up their places here.
  const float* base = g.row(from);
  std::vector<DistPair> candidates;
  candidates.reserve(n + 1);
  for (uint32_t j = 1; j <= n; ++j) {
    const uint32_t x = list[j];
    if (!(loadFlags(&g.flags[x]) & kNoLive)) candidates.emplace_back(distance(base, g.row(x)), x);
  }
  candidates.emplace_back(distance(base, g.row(to)), to);
  std::sort(candidates.begin(), candidates.end(), TieSpreadOrder{from});
  std::vector<uint32_t> kept;
  kept.reserve(budget);
  selectNeighborsSorted(candidates, static_cast<int32_t>(budget), kept);
  // Searches read the list meanwhile: every word they can see, at any count,
  // is some node's index, so a search may take a stale entry but never a
  // wrong one.
  for (std::size_t j = 0; j < kept.size(); ++j) storeWord(list + 1 + j, kept[j]);
  storeWord(list, static_cast<uint32_t>(kept.size()));
  return true;
}

void HNSWIndex::selectNeighborsSorted(const std::vector<DistPair>& sorted, int32_t m,
                                      std::vector<uint32_t>& out) const {
  const Graph& g = graph_;
  const std::size_t first = out.size();
  for (const DistPair& candidate : sorted) {
    if (m <= 0 || out.size() - first >= static_cast<std::size_t>(m)) break;
    const float* row = g.row(candidate.second);
    bool keep = true;
    // A candidate nearer to a kept neighbour than to the base is reachable
    // through that neighbour; keeping it would only crowd out the links that
    // lead elsewhere (between clusters).
    for (std::size_t k = first; k < out.size(); ++k) {
      if (distance(row, g.row(out[k])) < candidate.first) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(candidate.second);
  }
}

uint32_t HNSWIndex::greedyClosest(const float* query, uint32_t entry, int32_t layer) const {
  // Deleted nodes are fair resting points: this only picks where the next
  // layer's search starts.
  const Graph& g = graph_;
  const uint32_t count = g.count();
  DistPair best{distance(query, g.row(entry)), entry};
  for (bool moved = true; moved;) {
    moved = false;
    if (g.levels[best.second] < layer) break;
    const uint32_t* list = g.links(best.second, layer);
    const uint32_t n = g.listSize(list, best.second, layer);
    for (uint32_t j = 1; j <= n; ++j) {
      const uint32_t x = loadWord(list + j);
      if (x >= count || g.levels[x] < layer) continue;
      const DistPair p{distance(query, g.row(x)), x};
      if (p < best) {
        best = p;
        moved = true;
      }
    }
  }
  return best.second;
}

template <typename Distance>
void HNSWIndex::searchLayerWith(const Distance& distance, uint32_t entry, int32_t ef, int32_t layer,
                                std::vector<DistPair>& result) const {
  const Graph& g = graph_;
  result.clear();
  const uint32_t count = g.count();
  if (entry >= count) return;
  const std::size_t width = static_cast<std::size_t>(std::max(ef, 1));

  VisitedPool::Lease visited = visited_->acquire();
  visited->begin(count);
  std::vector<DistPair> candidates;
  candidates.reserve(std::min<std::size_t>(width, count) + 64);

  visited->testAndSet(entry);
  const DistPair start{distance(entry), entry};
  candidates.push_back(start);
  if (!(loadFlags(&g.flags[entry]) & kNoLive)) result.push_back(start);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), MinHeapOrder());
    const DistPair current = candidates.back();
    candidates.pop_back();
    if (result.size() >= width && current.first > result.front().first) break;
    const uint32_t c = current.second;
    if (g.levels[c] < layer) continue;

    const uint32_t* list = g.links(c, layer);
    const uint32_t n = g.listSize(list, c, layer);
    uint32_t next = n > 0 ? loadWord(list + 1) : 0;
    if (n > 0 && next < count) distance.prefetch(next);
    for (uint32_t j = 1; j <= n; ++j) {
      const uint32_t x = next;
      if (j < n) {
        next = loadWord(list + j + 1);
        if (next < count) {
          __builtin_prefetch(visited->markAddress(next));
          distance.prefetch(next);
        }
      }
      if (x >= count || visited->testAndSet(x)) continue;
      const DistPair p{distance(x), x};
      if (result.size() < width || p < result.front()) {
        candidates.push_back(p);
        std::push_heap(candidates.begin(), candidates.end(), MinHeapOrder());
        // Deleted nodes still carry the search to their neighbours, but are
        // never part of its answer (unless a live copy hangs off them).
        if (!(loadFlags(&g.flags[x]) & kNoLive)) {
          result.push_back(p);
          std::push_heap(result.begin(), result.end());
          if (result.size() > width) {
            std::pop_heap(result.begin(), result.end());
            result.pop_back();
          }
        }
      }
    }
  }
}

void HNSWIndex::searchLayerLocked(const float* query, uint32_t entry, int32_t ef, int32_t layer,
                                  std::vector<DistPair>& result) const {
  struct Exact {
    const HNSWIndex& index;
    const float* query;
    float operator()(uint32_t x) const { return index.distance(query, index.graph_.row(x)); }
    void prefetch(uint32_t x) const { prefetchRow(index.graph_.row(x)); }
  };
  searchLayerWith(Exact{*this, query}, entry, ef, layer, result);
}

HNSWIndex::MaxHeap HNSWIndex::searchLayer(const float* query, uint32_t entry, int32_t ef,
                                          int32_t layer) const {
  std::vector<DistPair> result;
  searchLayerLocked(query, entry, ef, layer, result);
  return MaxHeap(std::less<DistPair>(), std::move(result));
}

std::vector<uint32_t> HNSWIndex::selectNeighbors(const MaxHeap& candidates, int32_t m) const {
  MaxHeap heap = candidates;
  std::vector<DistPair> sorted(heap.size());
  for (std::size_t k = sorted.size(); k-- > 0;) {
    sorted[k] = heap.top();
    heap.pop();
  }
  std::vector<uint32_t> out;
  selectNeighborsSorted(sorted, m, out);
  return out;
}

bool HNSWIndex::remove(uint64_t chunk_id) {
  const auto mutating = beginMutation();
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::unique_lock<std::shared_mutex> ids(ids_mu_);
  ensureIdsLocked();
  const auto it = graph_.id_to_index.find(chunk_id);
  if (it == graph_.id_to_index.end()) return false;
  retireLocked(it->second);
  graph_.id_to_index.erase(it);
  return true;
}

void HNSWIndex::expandPositions(const float* query, const std::vector<DistPair>& sorted,
                                std::size_t k, std::vector<DistPair>& out) const {
  const Graph& g = graph_;
  out.clear();
  bool groups = false;
  for (const DistPair& p : sorted) {
    if (loadFlags(&g.flags[p.second]) & (kGroup | kFollower)) {
      groups = true;
      break;
    }
  }
  if (!groups) {
    out.assign(sorted.begin(),
               sorted.begin() + static_cast<std::ptrdiff_t>(std::min(k, sorted.size())));
    return;
  }
  std::shared_lock<std::shared_mutex> ids(ids_mu_);
  std::unordered_set<uint32_t> seen;
  for (const DistPair& p : sorted) {
    uint32_t root = p.second;
    float d = p.first;
    if (loadFlags(&g.flags[root]) & kFollower) {
      root = positionOfCopy(g, root);
      d = distance(query, g.row(root));
    }
    if (!seen.insert(root).second) continue;
    const uint8_t f = loadFlags(&g.flags[root]);
    if (!(f & kDeleted)) out.emplace_back(d, root);
    if (!(f & kGroup)) continue;
    // Copies tie with their position: the earliest k of them are all a
    // result can use.
    if (g.followers_pending) {
      const uint32_t* const pairs = g.copy_pairs_at;
      std::size_t first = 0;
      std::size_t count = g.copy_pairs;
      while (count > 0) {
        const std::size_t half = count / 2;
        if (pairs[2 * (first + half)] < root) {
          first += half + 1;
          count -= half + 1;
        } else {
          count = half;
        }
      }
      std::size_t taken = 0;
      for (std::size_t i = first; i < g.copy_pairs && pairs[2 * i] == root && taken < k; ++i) {
        const uint32_t x = pairs[2 * i + 1];
        if (loadFlags(&g.flags[x]) & kDeleted) continue;
        out.emplace_back(distance(query, g.row(x)), x);
        ++taken;
      }
      continue;
    }
    const auto it = g.followers.find(root);
    if (it == g.followers.end()) continue;
    const std::size_t n = std::min(k, it->second.size());
    for (std::size_t j = 0; j < n; ++j) {
      const uint32_t x = it->second[j];
      out.emplace_back(distance(query, g.row(x)), x);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > k) out.resize(k);
}

HNSWIndex::SearchResult HNSWIndex::knnSearch(const float* query, int32_t k, int32_t ef) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const Graph& g = graph_;
  const Entry entry = loadEntry(g.entry);
  if (k <= 0 || g.count() == 0 || entry.level < 0) return {};
  if (ef < 0) ef = ef_search_.load(std::memory_order_relaxed);
  const int32_t width = std::max(k, ef);

  uint32_t ep = entry.point;
  for (int32_t lc = entry.level; lc > 0; --lc) ep = greedyClosest(query, ep, lc);
  std::vector<DistPair> found;
  found.reserve(std::min<std::size_t>(static_cast<std::size_t>(width), g.count()) + 1);
  if (dot_codes_ == nullptr || !coded_traversal_.load(std::memory_order_relaxed)) {
    searchLayerLocked(query, ep, width, 0, found);
    std::sort_heap(found.begin(), found.end());
  } else {
    codedSearch(query, ep, width, found);
  }
  std::vector<DistPair> best;
  expandPositions(query, found, static_cast<std::size_t>(k), best);

  SearchResult result;
  result.reserve(best.size());
  for (const DistPair& p : best) result.emplace_back(g.ids_at[p.second], p.first);
  return result;
}

void HNSWIndex::codedSearch(const float* query, uint32_t entry, int32_t width,
                            std::vector<DistPair>& found) const {
  const Graph& g = graph_;
  // Layer 0 is walked on the 8-bit codes; what it finds is ranked on the
  // stored floats.
  alignas(64) int8_t signed_codes[kEmbeddingDim];
  alignas(64) uint8_t query_codes[kEmbeddingDim];
  const float query_scale = quantize(query, signed_codes);
  for (int j = 0; j < kEmbeddingDim; ++j) {
    query_codes[j] = static_cast<uint8_t>(static_cast<int32_t>(signed_codes[j]) + 128);
  }
  struct Coded {
    const Graph& g;
    const uint8_t* codes;
    float scale;
    DotCodesFn dot;
    float operator()(uint32_t x) const {
      return 1.0f - scale * g.scale(x) * static_cast<float>(dot(codes, g.code(x)));
    }
    void prefetch(uint32_t x) const { prefetchCode(g.code(x)); }
  };
  searchLayerWith(Coded{g, query_codes, query_scale, dot_codes_}, entry, width, 0, found);
  for (DistPair& p : found) p.first = distance(query, g.row(p.second));
  std::sort(found.begin(), found.end());
}

void HNSWIndex::setCodedTraversal(bool on) {
  coded_traversal_.store(on, std::memory_order_relaxed);
}

bool HNSWIndex::codedTraversal() const {
  return dot_codes_ != nullptr && coded_traversal_.load(std::memory_order_relaxed);
}

std::size_t HNSWIndex::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::shared_lock<std::shared_mutex> ids(ids_mu_);
  return graph_.ids_pending ? graph_.pending_live : graph_.id_to_index.size();
}

void HNSWIndex::ensureIdsLocked() const {
  if (!graph_.ids_pending) return;
  // The map a const reader asked for: building it changes nothing a caller
  // could have seen.
  Graph& g = const_cast<Graph&>(graph_);
  const uint32_t count = g.count();
  g.id_to_index.reserve(g.pending_live);
  for (uint32_t i = 0; i < count; ++i) {
    if (g.flags[i] & kDeleted) continue;
    const auto [it, inserted] = g.id_to_index.emplace(g.ids_at[i], i);
    if (!inserted) {
      // Two live nodes for one id (a file this library did not write): the
      // later one is its update, as open() reads it.
      storeFlags(&g.flags[it->second], loadFlags(&g.flags[it->second]) | kDeleted | kNoLive);
      it->second = i;
    }
  }
  g.ids_pending = false;
}

std::shared_lock<std::shared_mutex> HNSWIndex::sharedIds() const {
  {
    std::shared_lock<std::shared_mutex> ids(ids_mu_);
    if (!graph_.ids_pending) return ids;
  }
  {
    std::unique_lock<std::shared_mutex> ids(ids_mu_);
    ensureIdsLocked();
  }
  return std::shared_lock<std::shared_mutex>(ids_mu_);
}

void HNSWIndex::setEfSearch(int32_t ef) { ef_search_.store(ef, std::memory_order_relaxed); }

void HNSWIndex::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  clearLocked();
}

void HNSWIndex::clearLocked() {
  Graph fresh;
  fresh.m = graph_.m;
  fresh.max_m0 = graph_.max_m0;
  fresh.ef_construction = graph_.ef_construction;
  fresh.level_mult = graph_.level_mult;
  graph_ = std::move(fresh);
  ++graph_epoch_;
  visited_->clear();
}

void HNSWIndex::reserve(std::size_t n) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  growLocked(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
  std::unique_lock<std::shared_mutex> ids(ids_mu_);
  ensureIdsLocked();
  graph_.id_to_index.reserve(n);
}

const float* HNSWIndex::getEmbedding(uint32_t index) const {
  if (index >= graph_.count()) return nullptr;
  return graph_.row(index);
}

bool HNSWIndex::copyEmbedding(uint64_t chunk_id, float* out) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ids = sharedIds();
  const auto it = graph_.id_to_index.find(chunk_id);
  if (it == graph_.id_to_index.end()) return false;
  std::memcpy(out, graph_.row(it->second), sizeof(float) * kEmbeddingDim);
  return true;
}

bool HNSWIndex::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  const auto quiet = quietMutations();
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  const Graph& g = graph_;
  const uint32_t count = g.count();
  const Entry entry = loadEntry(g.entry);
  const SaveLines lines{kComponent, formatMessage("Saved %u nodes to %s", count, path_.c_str())};
  return saveComponentFile(path_, lines, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(g.m);
    out.writeValue(g.max_m0);
    out.writeValue(g.ef_construction);
    out.writeValue(count);
    out.writeValue(entry.point);
    out.writeValue(entry.level);
    char head[13];
    for (uint32_t i = 0; i < count; ++i) {
      storeLE(head, g.ids_at[i]);
      storeLE(head + 8, static_cast<int32_t>(g.levels[i]));
      head[12] = (g.flags[i] & kDeleted) ? 1 : 0;
      out.write(head, sizeof head);
      out.write(g.row(i), kEmbeddingBytes);
      for (int32_t layer = 0; layer <= g.levels[i]; ++layer) {
        // In memory as on disk: the count, then the indices.
        const uint32_t* list = g.links(i, layer);
        const uint32_t n = g.listSize(list, i, layer);
        out.writeValue(n);
        out.write(list + 1, std::size_t{n} * sizeof(uint32_t));
      }
    }
  });
}

// A file keeps no mark of which slots are followers: a follower is a level-0
// node whose only link goes to an earlier node holding the same vector, and
// which nothing links to. A node of a graph built without followers (older
// files) fits that only by an unlikely accident, and then it is a copy anyway.
//
// open() finds the candidates while the file streams (see there); this turns
// those nothing links to into followers. `candidates` ascend.
void HNSWIndex::linkFollowers(Graph& g, const std::vector<uint32_t>& candidates,
                              const std::vector<uint8_t>& linked) {
  for (uint32_t i : candidates) {
    const uint32_t primary = g.links(i, 0)[1];
    if (linked[i] || (g.flags[primary] & kFollower)) continue;
    g.flags[i] |= kFollower;
    g.flags[primary] |= kGroup;
    std::vector<uint32_t>& list = g.followers[primary];
    if (!(g.flags[i] & kDeleted)) list.push_back(i);
  }
  for (const auto& [primary, list] : g.followers) {
    if (!list.empty()) g.flags[primary] &= static_cast<uint8_t>(~kNoLive);
  }
}

bool HNSWIndex::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;
  HnswFileReader in(path_);
  if (!in.isOpen()) {
    logInfo(kComponent, "No existing file, starting empty");
    return true;
  }
  // Everything is read into a new graph and checked before it replaces the
  // current one, so a bad file never leaves a half-loaded index behind.
  Graph g;
  if (!in.readHeader() || !readGraph(in, g)) {
    const FileFault& fault = in.fault();
    if (fault.kind == FileFault::Kind::kBadMagic) {
      logError(kComponent, "Invalid magic");
    } else if (fault.kind == FileFault::Kind::kBadVersion) {
      logUnsupportedVersion(kComponent, path_, in.version(), kVersion);
    } else {
      logError(kComponent, "Corrupt file %s", path_.c_str());
    }
    return false;
  }
  graph_ = std::move(g);
  graph_.bindBlocks();
  ++graph_epoch_;
  visited_->clear();
  logInfo(kComponent, "Loaded %u nodes from %s", static_cast<uint32_t>(graph_.count()),
          path_.c_str());
  return true;
}

void HNSWIndex::allocateGraph(const FileParameters& params, Graph& g) const {
  const uint32_t count = params.count;
  initGraph(params, g);
  g.chunk_ids.resize(count);
  g.levels.resize(count);
  g.flags.resize(count);
  g.upper.resize(count);
  g.embeddings.resize(std::size_t{count} * kEmbeddingDim);
  if (dot_codes_ != nullptr) {
    g.codes.resize(std::size_t{count} * kEmbeddingDim);
    g.code_scales.resize(count);
  }
  g.links0.resize(std::size_t{count} * static_cast<std::size_t>(params.max_m0 + 1));
  g.bindBlocks();
  g.id_to_index.reserve(count);
}

bool HNSWIndex::readGraph(HnswFileReader& in, Graph& g) const {
  const uint32_t count = in.parameters().count;
  allocateGraph(in.parameters(), g);
  std::vector<uint32_t> upper_lists;
  std::vector<uint32_t> rooms;
  // Copies are recognised as the file streams, while their rows are still
  // in cache: a node shaped like one (level 0, one link, to an earlier node)
  // is compared with that node a few such nodes later, its row fetched
  // meanwhile. Every link target is marked on the way.
  std::vector<uint8_t> linked(count, 0);
  std::vector<std::pair<uint32_t, uint32_t>> shaped;  // (node, its one link)
  std::size_t compared = 0;
  std::vector<uint32_t> candidates;
  const auto compareShaped = [&] {
    const auto [copy, first] = shaped[compared++];
    if (sameVector(g.row(copy), g.row(first))) candidates.push_back(copy);
  };
  constexpr std::size_t kAhead = 4;
  HnswFileReader::Node node;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* list0 = g.links(i, 0);
    if (!in.readNode(i, node, g.ownRow(i), g.links(i, 0), upper_lists, rooms)) return false;
    g.chunk_ids[i] = node.id;
    g.levels[i] = static_cast<uint8_t>(node.level);
    g.flags[i] = node.deleted ? kDeleted | kNoLive : 0;
    // Coded while the row is still in the cache.
    if (dot_codes_ != nullptr) g.ownScale(i) = quantize(g.row(i), g.ownCode(i));
    for (uint32_t j = 1; j <= list0[0]; ++j) linked[list0[j]] = 1;
    for (std::size_t at = 0; at < upper_lists.size(); at += upper_lists[at] + 1) {
      for (uint32_t j = 1; j <= upper_lists[at]; ++j) linked[upper_lists[at + j]] = 1;
    }
    if (node.level == 0 && list0[0] == 1 && list0[1] < i) {
      const auto* row = reinterpret_cast<const char*>(g.row(list0[1]));
      for (std::size_t line = 0; line < kEmbeddingBytes; line += 64) __builtin_prefetch(row + line);
      shaped.emplace_back(i, list0[1]);
      if (shaped.size() - compared > kAhead) compareShaped();
    }
    if (node.level > 0) {
      g.upper[i] = upperBlock(rooms);
      // The block holds the same lists back to back, after its offsets.
      std::copy(upper_lists.begin(), upper_lists.end(), g.upper[i].begin() + node.level);
    }
    if (!g.flags[i]) {
      const auto [it, inserted] = g.id_to_index.emplace(g.chunk_ids[i], i);
      if (!inserted) {
        // Two live records for one id: treat the later one as its update.
        g.flags[it->second] = kDeleted | kNoLive;
        it->second = i;
      }
    }
  }
  const uint32_t entry_point = in.parameters().entry_point;
  if (!in.finish(count > 0 ? g.levels[entry_point] : -1)) return false;
  while (compared < shaped.size()) compareShaped();
  linkFollowers(g, candidates, linked);
  return true;
}

HNSWIndex::FileParameters HNSWIndex::FileParameters::read(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return {loadLE<int32_t>(p),       loadLE<int32_t>(p + 4),   loadLE<int32_t>(p + 8),
          loadLE<uint32_t>(p + 12), loadLE<uint32_t>(p + 16), loadLE<int32_t>(p + 20)};
}

const char* HNSWIndex::FileParameters::problem() const {
  if (m < kMinM || m > kMaxM || max_m0 < 1 || max_m0 > 2 * kMaxM || ef_construction < 1) {
    return "parameters out of range";
  }
  if (count == 0 ? max_level != -1
                 : entry_point >= count || max_level < 0 || max_level > kMaxLevel) {
    return "entry point or max level out of range";
  }
  return nullptr;
}

void HNSWIndex::initGraph(const FileParameters& params, Graph& g) {
  g.m = params.m;
  g.max_m0 = params.max_m0;
  g.ef_construction = params.ef_construction;
  g.level_mult = 1.0 / std::log(static_cast<double>(params.m));
  g.entry = packEntry(params.count == 0 ? 0 : params.entry_point, params.max_level);
  g.capacity = params.count;
  g.used = params.count;
}

namespace {

constexpr char kGraphMagic[8] = {'T', 'S', 'R', 'K', 'G', 'R', 'F', '\0'};
constexpr uint32_t kGraphVersion = 3;
constexpr std::size_t kGraphParamBytes = 32;
constexpr uint8_t kKnownFlags = kDeleted | kNoLive | kFollower | kGroup;

std::size_t graphPayloadBytes(uint32_t count, int32_t max_m0, uint64_t upper_words,
                              uint64_t copies) {
  const std::size_t fixed = kGraphParamBytes + std::size_t{count} * 8 +
                            std::size_t{count} * static_cast<std::size_t>(max_m0 + 1) * 4 +
                            std::size_t{count} * 2;
  return (fixed + 3) / 4 * 4 + upper_words * 4 + copies * 8;
}

}  // namespace

bool HNSWIndex::saveMapped(const std::string& graph_path, const std::string& vectors_path,
                           uint64_t stamp) const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  const auto quiet = quietMutations();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const Graph& g = graph_;
  const uint32_t count = g.count();
  const Entry entry = loadEntry(g.entry);
  uint64_t upper_words = 0;
  uint64_t copies = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::size_t size = 0;
    if (g.levels[i] > 0) g.upperBlockOf(i, size);
    upper_words += g.levels[i] > 0 ? 1 + size : 0;
    copies += (loadFlags(&g.flags[i]) & kFollower) ? 1 : 0;
  }
  const bool graph_ok = saveComponentFile(
      graph_path,
      SaveLines{kComponent, formatMessage("Saved %u nodes to %s", count, graph_path.c_str())},
      [&](FileWriter& out) {
        EnvelopeHeader header = makeEnvelopeHeader(
            kGraphMagic, kGraphVersion, graphPayloadBytes(count, g.max_m0, upper_words, copies),
            count, copies);
        header.fields[kEnvelopeStampField] = stamp;
        EnvelopeWriter w(out, header);
        w.writeValue(g.m);
        w.writeValue(g.max_m0);
        w.writeValue(g.ef_construction);
        w.writeValue(count);
        w.writeValue(entry.point);
        w.writeValue(entry.level);
        w.writeValue(upper_words);
        writeGraphArrays(w, g, copies);
        if (!w.finish()) throw std::logic_error("HNSWIndex: graph size miscounted");
      });
  if (!graph_ok) return false;
  return saveMappedRowsLocked(vectors_path, stamp);
}

void HNSWIndex::writeGraphArrays(EnvelopeWriter& w, const Graph& g, uint64_t copies) {
  const uint32_t count = g.count();
  const std::size_t stride = static_cast<std::size_t>(g.max_m0 + 1);
  w.write(g.ids_at, std::size_t{count} * 8);
  // Words past a list's count are whatever an earlier, longer list
  // left; they go out as zeros so that a file depends on the graph only.
  std::vector<uint32_t> list(stride);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* at = g.links(i, 0);
    const uint32_t n = std::min(loadWord(at), static_cast<uint32_t>(g.max_m0));
    std::fill(list.begin(), list.end(), 0);
    for (uint32_t j = 0; j <= n; ++j) list[j] = loadWord(at + j);
    w.write(list.data(), stride * 4);
  }
  w.write(g.levels.data(), count);
  for (uint32_t i = 0; i < count; ++i) w.writeValue(loadFlags(&g.flags[i]));
  w.pad(4);
  for (uint32_t i = 0; i < count; ++i) {
    if (g.levels[i] == 0) continue;
    std::size_t size = 0;
    const uint32_t* block = g.upperBlockOf(i, size);
    w.writeValue(static_cast<uint32_t>(size));
    w.write(block, size * 4);
  }
  if (g.followers_pending) {
    w.write(g.copy_pairs_at, g.copy_pairs * 8);
    return;
  }
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  pairs.reserve(copies);
  for (uint32_t i = 0; i < count; ++i) {
    if (loadFlags(&g.flags[i]) & kFollower) pairs.emplace_back(positionOfCopy(g, i), i);
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [position, copy] : pairs) {
    w.writeValue(position);
    w.writeValue(copy);
  }
}

bool HNSWIndex::saveMappedRowsLocked(const std::string& vectors_path, uint64_t stamp) const {
  const Graph& g = graph_;
  const uint32_t count = g.count();
  // Only the rows past the base file on disk, when that file holds this
  // graph's first rows and they are most of them: a save then costs what
  // was inserted since the last full one, not every row again.
  const uint32_t base = appendableRows(vectors_path, g, count);
  const uint32_t first = base;
  const std::string path = base > 0 ? tailPathOf(vectors_path) : vectors_path;
  pending_base_ = base > 0 ? PendingBase{graph_epoch_, g.disk_base_stamp, base, false}
                           : PendingBase{graph_epoch_, stamp, count, true};
  return saveComponentFile(path, SaveLines{kComponent, ""}, [&](FileWriter& out) {
    VectorFile::write(
        out, first, count - first, stamp, g.disk_base_stamp, [&](uint32_t i) { return g.row(i); },
        [&](uint32_t i, int8_t* to) {
          if (dot_codes_ == nullptr) return quantize(g.row(i), to);
          std::memcpy(to, g.code(i), kEmbeddingDim);
          return g.scale(i);
        });
  });
}

uint32_t HNSWIndex::appendableRows(const std::string& vectors_path, const Graph& g,
                                   uint32_t count) {
  const uint32_t base = g.disk_base_rows;
  if (g.disk_base_stamp == 0 || base == 0 || base > count || count - base > base / kTailShare) {
    return 0;
  }
  // Another handle on the directory may have saved since: the file must
  // still be the one whose rows this graph shares.
  Envelope on_disk;
  if (openEnvelope(vectors_path, kComponent, VectorFile::kMagic, VectorFile::kVersion, false,
                   on_disk) != EnvelopeResult::kOk ||
      on_disk.header.fields[kEnvelopeStampField] != g.disk_base_stamp ||
      on_disk.header.fields[0] != base) {
    return 0;
  }
  return base;
}

void HNSWIndex::mappedSaveCommitted(const std::string& vectors_path, bool committed) {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  const PendingBase pending = pending_base_;
  pending_base_ = PendingBase{};
  if (!committed || pending.stamp == 0 || pending.epoch != graph_epoch_) {
    // What the directory's vector file now holds is not known: the next
    // save writes it whole.
    graph_.disk_base_stamp = 0;
    return;
  }
  graph_.disk_base_stamp = pending.stamp;
  graph_.disk_base_rows = pending.rows;
  // A tail from before a full save names a base that is gone.
  if (pending.full) ::unlink(tailPathOf(vectors_path).c_str());
}

HNSWIndex::MappedOpen HNSWIndex::mapGraphFiles(const std::string& graph_path,
                                               const std::string& vectors_path, bool full,
                                               const VectorSet* rows, Envelope& env,
                                               VectorSet& vectors) {
  const EnvelopeResult graph_result =
      openEnvelope(graph_path, kComponent, kGraphMagic, kGraphVersion, full, env);
  // The rows are those the graph's save stamp names.
  EnvelopeResult vector_result = EnvelopeResult::kRefused;
  if (graph_result == EnvelopeResult::kOk) {
    const uint64_t stamp = env.header.fields[kEnvelopeStampField];
    if (rows != nullptr && !full && rows->stamp() == stamp && stamp != 0) {
      vectors = *rows;
      vector_result = EnvelopeResult::kOk;
    } else {
      vector_result = vectors.open(vectors_path, graph_path, stamp, kComponent, full);
    }
  } else if (::access(vectors_path.c_str(), F_OK) != 0) {
    vector_result = EnvelopeResult::kMissing;
  }
  if (graph_result == EnvelopeResult::kMissing && vector_result == EnvelopeResult::kMissing) {
    return MappedOpen::kMissing;
  }
  if (graph_result != EnvelopeResult::kOk || vector_result != EnvelopeResult::kOk) {
    if (graph_result == EnvelopeResult::kMissing) {
      logError(kComponent, "Missing %s beside %s", graph_path.c_str(), vectors_path.c_str());
    } else if (vector_result == EnvelopeResult::kMissing) {
      logError(kComponent, "Missing %s beside %s", vectors_path.c_str(), graph_path.c_str());
    }
    return MappedOpen::kRefused;
  }
  return MappedOpen::kOk;
}

const char* HNSWIndex::bindMappedGraph(const Envelope& env, const VectorSet& vectors, bool full,
                                       Graph& g) const {
  if (env.payload_bytes < kGraphParamBytes) return "short parameters";
  const uint8_t* p = env.payload;
  const FileParameters params = FileParameters::read(p);
  const auto upper_words = loadLE<uint64_t>(p + 24);
  if (const char* problem = params.problem()) return problem;
  const uint32_t count = params.count;
  const uint64_t copies = env.header.fields[1];
  if (count != env.header.fields[0] || count != vectors.rows()) return "counts disagree";
  if (upper_words > env.payload_bytes / 4 || upper_words >= (uint64_t{1} << 32) || copies > count ||
      graphPayloadBytes(count, params.max_m0, upper_words, copies) != env.payload_bytes) {
    return "sizes disagree";
  }
  const std::size_t stride = static_cast<std::size_t>(params.max_m0 + 1);
  const uint8_t* ids_at = p + kGraphParamBytes;
  const uint8_t* links_at = ids_at + std::size_t{count} * 8;
  const uint8_t* levels_at = links_at + std::size_t{count} * stride * 4;
  const uint8_t* flags_at = levels_at + count;
  const uint8_t* upper_at = p + (kGraphParamBytes + std::size_t{count} * 8 +
                                 std::size_t{count} * stride * 4 + std::size_t{count} * 2 + 3) /
                                    4 * 4;
  initGraph(params, g);
  g.ids_at = reinterpret_cast<const uint64_t*>(ids_at);
  g.levels.assign(levels_at, levels_at + count);
  g.flags.assign(flags_at, flags_at + count);
  g.upper_words_at = reinterpret_cast<const uint32_t*>(upper_at);
  g.upper_offset.resize(count);
  g.links0_at = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(links_at));
  bindMappedRows(vectors, g);
  if (const char* problem = checkMappedNodes(g, full)) return problem;
  if (const char* problem = checkMappedUpper(g, upper_words)) return problem;
  const auto* pairs = g.upper_words_at + upper_words;
  if (const char* problem = checkMappedCopies(g, pairs, copies)) return problem;
  g.copy_pairs_at = pairs;
  g.copy_pairs = static_cast<std::size_t>(copies);
  g.followers_pending = true;
  g.ids_pending = true;
  g.graph_file = env.file;
  g.vector_file = vectors.base().envelope().file;
  g.stamp = env.header.fields[kEnvelopeStampField];
  return nullptr;
}

void HNSWIndex::bindMappedRows(const VectorSet& vectors, Graph& g) const {
  // The base file's rows stay mapped for good; a tail's (what saves since
  // the last full one appended, a small share) are held in memory as rows
  // inserted here are.
  const VectorFile& base = vectors.base();
  const VectorFile& tail = vectors.tail();
  g.base_n = base.rows();
  g.base_rows = base.rowsData();
  g.base_codes = base.codes();
  g.base_scales = base.scales();
  g.embeddings.assign(tail.rowsData(), tail.rowsData() + std::size_t{tail.rows()} * kEmbeddingDim);
  if (dot_codes_ != nullptr) {
    g.codes.assign(tail.codes(), tail.codes() + std::size_t{tail.rows()} * kEmbeddingDim);
    g.code_scales.assign(tail.scales(), tail.scales() + tail.rows());
  }
  g.rows_at = g.embeddings.data();
  g.codes_at = g.codes.data();
  g.scales_at = g.code_scales.data();
  g.disk_base_stamp = base.stamp();
  g.disk_base_rows = base.rows();
}

const char* HNSWIndex::checkMappedNodes(const Graph& g, bool full) {
  const uint32_t count = g.count();
  // Layer-0 lists, most of the file, are checked where they are read (a
  // count clamped to its budget, an index below the node count), so that an
  // open never has to walk them; a full check walks them too. Everything
  // else is checked here, once.
  if (full) {
    const std::size_t stride = static_cast<std::size_t>(g.max_m0 + 1);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t* list = g.links0_at + std::size_t{i} * stride;
      if (list[0] > static_cast<uint32_t>(g.max_m0)) return "layer-0 list too long";
      for (uint32_t j = 1; j <= list[0]; ++j) {
        if (list[j] >= count) return "neighbour out of range";
      }
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (g.levels[i] > kMaxLevel) return "level out of range";
    if (g.flags[i] & ~kKnownFlags) return "unknown flags";
  }
  const Entry entry = loadEntry(g.entry);
  if (count > 0 && g.levels[entry.point] != entry.level) return "entry level";
  return nullptr;
}

const char* HNSWIndex::checkMappedUpper(Graph& g, uint64_t upper_words) {
  const uint32_t count = g.count();
  const auto* upper_at = reinterpret_cast<const uint8_t*>(g.upper_words_at);
  const uint8_t* upper_end = upper_at + upper_words * 4;
  const uint8_t* at = upper_at;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t level = g.levels[i];
    if (level == 0) continue;
    if (upper_end - at < 4) return "upper layers cut short";
    g.upper_offset[i] = static_cast<uint32_t>((at - upper_at) / 4);
    const auto size = loadLE<uint32_t>(at);
    at += 4;
    if (size < level || std::size_t(upper_end - at) / 4 < size) return "upper block out of range";
    const auto* block = reinterpret_cast<const uint32_t*>(at);
    at += std::size_t{size} * 4;
    uint32_t previous_end = level;
    for (uint32_t l = 1; l <= level; ++l) {
      const uint32_t offset = block[l - 1];
      const uint32_t end = l < level ? block[l] : size;
      if (offset != previous_end || end <= offset || end > size) return "upper block offsets";
      const uint32_t room = end - offset - 1;
      const uint32_t n = block[offset];
      if (room > static_cast<uint32_t>(g.m) || n > room) return "upper list too long";
      for (uint32_t j = 1; j <= n; ++j) {
        if (block[offset + j] >= count) return "neighbour out of range";
      }
      previous_end = end;
    }
  }
  if (at != upper_end) return "upper words left over";
  return nullptr;
}

const char* HNSWIndex::checkMappedCopies(Graph& g, const uint32_t* pairs, uint64_t copies) {
  // Followers and live ids, from the flags and the copy list: what open()
  // finds by comparing rows, the file states. The list is checked here and
  // then read in place; a copy's own list, which names its position too, is
  // checked where it is read.
  const uint32_t count = g.count();
  uint64_t flagged = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t f = g.flags[i];
    g.pending_live += (f & kDeleted) ? 0 : 1;
    flagged += (f & kFollower) ? 1 : 0;
  }
  if (flagged != copies) return "copies miscounted";
  std::vector<bool> listed(count);
  for (uint64_t c = 0; c < copies; ++c) {
    const uint32_t primary = pairs[2 * c];
    const uint32_t copy = pairs[2 * c + 1];
    const bool ascending = c == 0 || primary > pairs[2 * c - 2] ||
                           (primary == pairs[2 * c - 2] && copy > pairs[2 * c - 1]);
    if (copy >= count || !ascending || listed[copy] || !(g.flags[copy] & kFollower) ||
        g.levels[copy] != 0 || primary >= copy || (g.flags[primary] & kFollower) ||
        !(g.flags[primary] & kGroup)) {
      return "follower without its position";
    }
    listed[copy] = true;
  }
  return nullptr;
}

HNSWIndex::MappedOpen HNSWIndex::openMapped(const std::string& graph_path,
                                            const std::string& vectors_path, bool full,
                                            const VectorSet* rows) {
  Envelope env;
  VectorSet vectors;
  const MappedOpen files = mapGraphFiles(graph_path, vectors_path, full, rows, env, vectors);
  if (files != MappedOpen::kOk) return files;
  Graph g;
  if (const char* why = bindMappedGraph(env, vectors, full, g)) {
    logError(kComponent, "Corrupt file %s: %s", graph_path.c_str(), why);
    return MappedOpen::kRefused;
  }
  const uint32_t count = g.count();
  std::unique_lock<std::shared_mutex> lock(mu_);
  graph_ = std::move(g);
  ++graph_epoch_;
  visited_->clear();
  logInfo(kComponent, "Mapped %u nodes from %s", count, graph_path.c_str());
  return MappedOpen::kOk;
}

bool HNSWIndex::mapped() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.vector_file != nullptr;
}

uint64_t HNSWIndex::stamp() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.stamp;
}

std::vector<std::pair<uint64_t, uint32_t>> HNSWIndex::liveSlots() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ids = sharedIds();
  std::vector<std::pair<uint64_t, uint32_t>> out(graph_.id_to_index.begin(),
                                                 graph_.id_to_index.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t HNSWIndex::nodeCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.count();
}

int32_t HNSWIndex::maxLevel() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return loadEntry(graph_.entry).level;
}

uint32_t HNSWIndex::entryPoint() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return loadEntry(graph_.entry).point;
}

int32_t HNSWIndex::m() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.m;
}

int32_t HNSWIndex::maxM0() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.max_m0;
}

int32_t HNSWIndex::efConstruction() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.ef_construction;
}

int32_t HNSWIndex::efSearch() const { return ef_search_.load(std::memory_order_relaxed); }

int32_t HNSWIndex::nodeLevel(uint32_t index) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return index < graph_.count() ? graph_.levels[index] : -1;
}

bool HNSWIndex::isDeleted(uint32_t index) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return index < graph_.count() && (loadFlags(&graph_.flags[index]) & kDeleted) != 0;
}

std::vector<uint32_t> HNSWIndex::neighbors(uint32_t index, int32_t layer) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const Graph& g = graph_;
  if (index >= g.count() || layer < 0 || layer > g.levels[index]) return {};
  const uint32_t* list = g.links(index, layer);
  std::vector<uint32_t> out(g.listSize(list, index, layer));
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = loadWord(list + 1 + j);
  return out;
}

}  // namespace tessark
