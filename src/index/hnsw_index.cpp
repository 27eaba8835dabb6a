#include "tessark/hnsw_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "index/distance.h"
#include "index/visited_pool.h"
#include "tessark/chunk_store.h"
#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/file_reader.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "HNSWIndex";

// chunk id, level, deleted byte, embedding, and layer 0's count.
constexpr uint64_t kRecordFixedBytes = 8 + 4 + 1 + kEmbeddingBytes;
constexpr uint64_t kMinRecordBytes = kRecordFixedBytes + 4;

uint32_t clockSeed() {
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Grows geometrically, but only ever by an explicit reserve, so that a later
// push_back cannot throw halfway through adding a node.
template <typename V>
void ensureCapacity(V& v, std::size_t needed) {
  if (v.capacity() < needed) v.reserve(std::max(needed, v.capacity() * 2));
}

// Roughly the first third of a row; the hardware prefetcher follows the rest.
inline void prefetchRow(const float* row) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int line = 0; line < 8; ++line) __builtin_prefetch(p + 64 * line);
}

using MinHeapOrder = std::greater<HNSWIndex::DistPair>;

}  // namespace

const uint32_t* HNSWIndex::Graph::links(uint32_t i, int32_t layer) const {
  if (layer == 0) return links0.data() + std::size_t{i} * static_cast<std::size_t>(max_m0 + 1);
  return upper[i].data() + static_cast<std::size_t>(layer - 1) * static_cast<std::size_t>(m + 1);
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
      visited_(std::make_unique<VisitedPool>()) {
  setParameters(M, ef_construction);
}

HNSWIndex::~HNSWIndex() = default;

void HNSWIndex::setParameters(int32_t M, int32_t ef_construction) {
  graph_.m = std::clamp(M, kMinM, kMaxM);
  graph_.max_m0 = 2 * graph_.m;
  graph_.ef_construction = std::max(ef_construction, 1);
  graph_.level_mult = 1.0 / std::log(static_cast<double>(graph_.m));
}

float HNSWIndex::distance(const float* a, const float* b) const {
  const float d = 1.0f - dot_(a, b);
  // A NaN would break the strict ordering every heap and sort here relies on;
  // such a vector simply counts as infinitely far.
  return d == d ? d : std::numeric_limits<float>::infinity();
}

int32_t HNSWIndex::randomLevel() {
  const uint64_t g1 = rng_();
  const uint64_t g2 = rng_();
  double r = static_cast<double>(g1 + (g2 << 32)) * 0x1p-64;
  if (r == 0.0) r = 1e-10;
  const double level = -std::log(r) * graph_.level_mult;
  if (!(level < kMaxLevel)) return kMaxLevel;
  return static_cast<int32_t>(level);
}

void HNSWIndex::insert(uint64_t chunk_id, const float* embedding) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  insertLocked(chunk_id, embedding);
}

void HNSWIndex::insertLocked(uint64_t chunk_id, const float* embedding) {
  Graph& g = graph_;
  const uint32_t i = g.count();
  if (i == std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("HNSWIndex: node slots exhausted");
  }
  const int32_t level = randomLevel();

  // Every allocation happens before the first change, so a bad_alloc leaves
  // the index exactly as it was.
  std::vector<uint32_t> upper(static_cast<std::size_t>(level) * (g.m + 1), 0);
  const std::size_t n = std::size_t{i} + 1;
  ensureCapacity(g.chunk_ids, n);
  ensureCapacity(g.levels, n);
  ensureCapacity(g.deleted, n);
  ensureCapacity(g.upper, n);
  ensureCapacity(g.embeddings, n * EMBEDDING_DIM);
  ensureCapacity(g.links0, n * (g.max_m0 + 1));
  auto it = g.id_to_index.find(chunk_id);
  if (it == g.id_to_index.end()) {
    it = g.id_to_index.emplace(chunk_id, i).first;
  } else {
    g.deleted[it->second] = 1;
    it->second = i;
  }

  g.chunk_ids.push_back(chunk_id);
  g.levels.push_back(static_cast<uint8_t>(level));
  g.deleted.push_back(0);
  g.upper.push_back(std::move(upper));
  g.embeddings.insert(g.embeddings.end(), embedding, embedding + EMBEDDING_DIM);
  g.links0.resize(n * (g.max_m0 + 1));
  g.links(i, 0)[0] = 0;

  // With no other live node, nothing could become a neighbour (deleted nodes
  // never do) and the newcomer would be unreachable; it starts the graph
  // afresh instead, leaving the deleted nodes behind.
  if (i == 0 || g.max_level < 0 || g.id_to_index.size() == 1) {
    g.entry_point = i;
    g.max_level = level;
    return;
  }

  // The stored copy, not the caller's buffer, from here on.
  const float* query = g.row(i);
  uint32_t ep = g.entry_point;
  for (int32_t lc = g.max_level; lc > level; --lc) ep = greedyClosest(query, ep, lc);

  std::vector<DistPair> found;
  std::vector<uint32_t> chosen;
  found.reserve(static_cast<std::size_t>(g.ef_construction) + 1);
  for (int32_t lc = std::min(level, g.max_level); lc >= 0; --lc) {
    searchLayerLocked(query, ep, g.ef_construction, lc, found);
    std::sort_heap(found.begin(), found.end());
    const int32_t budget = lc == 0 ? g.max_m0 : g.m;
    chosen.clear();
    selectNeighborsSorted(found, budget, chosen);
    uint32_t* list = g.links(i, lc);
    list[0] = static_cast<uint32_t>(chosen.size());
    std::copy(chosen.begin(), chosen.end(), list + 1);
    for (uint32_t neighbor : chosen) linkBack(neighbor, i, lc);
    if (!chosen.empty()) ep = chosen.front();
  }

  if (level > g.max_level) {
    g.entry_point = i;
    g.max_level = level;
  }
}

void HNSWIndex::linkBack(uint32_t from, uint32_t to, int32_t layer) {
  Graph& g = graph_;
  if (g.levels[from] < layer) return;
  uint32_t* list = g.links(from, layer);
  const uint32_t budget = static_cast<uint32_t>(layer == 0 ? g.max_m0 : g.m);
  if (list[0] < budget) {
    list[++list[0]] = to;
    return;
  }
  // Over budget: choose again among the live entries plus the newcomer, which
  // may lose at once. Deleted entries give up their places here.
  const float* base = g.row(from);
  std::vector<DistPair> candidates;
  candidates.reserve(list[0] + 1);
  for (uint32_t j = 1; j <= list[0]; ++j) {
    const uint32_t x = list[j];
    if (!g.deleted[x]) candidates.emplace_back(distance(base, g.row(x)), x);
  }
  candidates.emplace_back(distance(base, g.row(to)), to);
  std::sort(candidates.begin(), candidates.end());
  std::vector<uint32_t> kept;
  kept.reserve(budget);
  selectNeighborsSorted(candidates, static_cast<int32_t>(budget), kept);
  list[0] = static_cast<uint32_t>(kept.size());
  std::copy(kept.begin(), kept.end(), list + 1);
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
    const uint32_t n = list[0];
    for (uint32_t j = 1; j <= n; ++j) {
      const uint32_t x = list[j];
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

void HNSWIndex::searchLayerLocked(const float* query, uint32_t entry, int32_t ef, int32_t layer,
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
  const DistPair start{distance(query, g.row(entry)), entry};
  candidates.push_back(start);
  if (!g.deleted[entry]) result.push_back(start);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), MinHeapOrder());
    const DistPair current = candidates.back();
    candidates.pop_back();
    if (result.size() >= width && current.first > result.front().first) break;
    const uint32_t c = current.second;
    if (g.levels[c] < layer) continue;

    const uint32_t* list = g.links(c, layer);
    const uint32_t n = list[0];
    if (n > 0 && list[1] < count) prefetchRow(g.row(list[1]));
    for (uint32_t j = 1; j <= n; ++j) {
      const uint32_t x = list[j];
      if (j < n && list[j + 1] < count) {
        __builtin_prefetch(visited->markAddress(list[j + 1]));
        prefetchRow(g.row(list[j + 1]));
      }
      if (x >= count || visited->testAndSet(x)) continue;
      const DistPair p{distance(query, g.row(x)), x};
      if (result.size() < width || p < result.front()) {
        candidates.push_back(p);
        std::push_heap(candidates.begin(), candidates.end(), MinHeapOrder());
        // Deleted nodes still carry the search to their neighbours, but are
        // never part of its answer.
        if (!g.deleted[x]) {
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
  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto it = graph_.id_to_index.find(chunk_id);
  if (it == graph_.id_to_index.end()) return false;
  graph_.deleted[it->second] = 1;
  graph_.id_to_index.erase(it);
  return true;
}

HNSWIndex::SearchResult HNSWIndex::knnSearch(const float* query, int32_t k, int32_t ef) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const Graph& g = graph_;
  if (k <= 0 || g.count() == 0 || g.max_level < 0) return {};
  if (ef < 0) ef = ef_search_.load(std::memory_order_relaxed);
  const int32_t width = std::max(k, ef);

  uint32_t ep = g.entry_point;
  for (int32_t lc = g.max_level; lc > 0; --lc) ep = greedyClosest(query, ep, lc);
  std::vector<DistPair> found;
  found.reserve(std::min<std::size_t>(static_cast<std::size_t>(width), g.count()) + 1);
  searchLayerLocked(query, ep, width, 0, found);
  std::sort_heap(found.begin(), found.end());

  SearchResult result;
  const std::size_t n = std::min(found.size(), static_cast<std::size_t>(k));
  result.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    result.emplace_back(g.chunk_ids[found[j].second], found[j].first);
  }
  return result;
}

std::size_t HNSWIndex::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.id_to_index.size();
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
  visited_->clear();
}

void HNSWIndex::reserve(std::size_t n) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  Graph& g = graph_;
  g.chunk_ids.reserve(n);
  g.levels.reserve(n);
  g.deleted.reserve(n);
  g.upper.reserve(n);
  g.embeddings.reserve(n * EMBEDDING_DIM);
  g.links0.reserve(n * static_cast<std::size_t>(g.max_m0 + 1));
  g.id_to_index.reserve(n);
}

const float* HNSWIndex::getEmbedding(uint32_t index) const {
  if (index >= graph_.count()) return nullptr;
  return graph_.row(index);
}

bool HNSWIndex::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  const Graph& g = graph_;
  const uint32_t count = g.count();
  const SaveLines lines{kComponent, formatMessage("Saved %u nodes to %s", count, path_.c_str())};
  return saveComponentFile(path_, lines, [&](FileWriter& out) {
    out.write(MAGIC, sizeof MAGIC);
    out.writeValue(VERSION);
    out.writeValue(g.m);
    out.writeValue(g.max_m0);
    out.writeValue(g.ef_construction);
    out.writeValue(count);
    out.writeValue(g.entry_point);
    out.writeValue(g.max_level);
    char head[13];
    for (uint32_t i = 0; i < count; ++i) {
      storeLE(head, g.chunk_ids[i]);
      storeLE(head + 8, static_cast<int32_t>(g.levels[i]));
      head[12] = g.deleted[i] ? 1 : 0;
      out.write(head, sizeof head);
      out.write(g.row(i), kEmbeddingBytes);
      for (int32_t layer = 0; layer <= g.levels[i]; ++layer) {
        // In memory as on disk: the count, then the indices.
        const uint32_t* list = g.links(i, layer);
        out.write(list, (std::size_t{list[0]} + 1) * sizeof(uint32_t));
      }
    }
  });
}

bool HNSWIndex::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;
  FileReader in(path_);
  if (!in.isOpen()) {
    logInfo(kComponent, "No existing file, starting empty");
    return true;
  }
  char magic[sizeof MAGIC];
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, MAGIC, sizeof magic) != 0) {
    logError(kComponent, "Invalid magic");
    return false;
  }
  auto corrupt = [&] {
    logError(kComponent, "Corrupt file %s", path_.c_str());
    return false;
  };

  // Everything is read into a new graph and checked before it replaces the
  // current one, so a bad file never leaves a half-loaded index behind.
  char header[kHeaderBytes - sizeof MAGIC];
  if (!in.read(header, sizeof header)) return corrupt();
  const auto m = loadLE<int32_t>(header + 4);  // the version at +0 is not checked
  const auto max_m0 = loadLE<int32_t>(header + 8);
  const auto ef_construction = loadLE<int32_t>(header + 12);
  const auto count = loadLE<uint32_t>(header + 16);
  const auto entry_point = loadLE<uint32_t>(header + 20);
  const auto max_level = loadLE<int32_t>(header + 24);
  if (m < kMinM || m > kMaxM || max_m0 < 1 || max_m0 > 2 * kMaxM || ef_construction < 1) {
    return corrupt();
  }
  if (count == 0 ? max_level != -1
                 : entry_point >= count || max_level < 0 || max_level > kMaxLevel) {
    return corrupt();
  }
  if (count > in.remaining() / kMinRecordBytes) return corrupt();

  Graph g;
  g.m = m;
  g.max_m0 = max_m0;
  g.ef_construction = ef_construction;
  g.level_mult = 1.0 / std::log(static_cast<double>(m));
  g.entry_point = count == 0 ? 0 : entry_point;
  g.max_level = max_level;
  g.chunk_ids.resize(count);
  g.levels.resize(count);
  g.deleted.resize(count);
  g.upper.resize(count);
  g.embeddings.resize(std::size_t{count} * EMBEDDING_DIM);
  g.links0.resize(std::size_t{count} * static_cast<std::size_t>(max_m0 + 1));
  g.id_to_index.reserve(count);

  char head[13];
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.read(head, sizeof head)) return corrupt();
    const auto level = loadLE<int32_t>(head + 8);
    if (level < 0 || level > kMaxLevel) return corrupt();
    g.chunk_ids[i] = loadLE<uint64_t>(head);
    g.levels[i] = static_cast<uint8_t>(level);
    g.deleted[i] = head[12] != 0 ? 1 : 0;
    if (!in.read(g.embeddings.data() + std::size_t{i} * EMBEDDING_DIM, kEmbeddingBytes)) {
      return corrupt();
    }
    // Each further layer needs at least its count word in the file.
    if (static_cast<uint64_t>(level) * 4 > in.remaining()) return corrupt();
    if (level > 0) g.upper[i].assign(static_cast<std::size_t>(level) * (m + 1), 0);
    for (int32_t layer = 0; layer <= level; ++layer) {
      uint32_t* list = g.links(i, layer);
      uint32_t n = 0;
      if (!in.readValue(n)) return corrupt();
      if (n > static_cast<uint32_t>(layer == 0 ? max_m0 : m)) return corrupt();
      if (!in.read(list + 1, std::size_t{n} * sizeof(uint32_t))) return corrupt();
      for (uint32_t j = 1; j <= n; ++j) {
        if (list[j] >= count) return corrupt();
      }
      list[0] = n;
    }
    if (!g.deleted[i]) {
      const auto [it, inserted] = g.id_to_index.emplace(g.chunk_ids[i], i);
      if (!inserted) {
        // Two live records for one id: treat the later one as its update.
        g.deleted[it->second] = 1;
        it->second = i;
      }
    }
  }
  if (in.remaining() != 0) return corrupt();
  if (count > 0 && g.levels[entry_point] != max_level) return corrupt();

  graph_ = std::move(g);
  visited_->clear();
  logInfo(kComponent, "Loaded %u nodes from %s", count, path_.c_str());
  return true;
}

bool HNSWIndex::rebuildFromChunkStore(const ChunkStore& store) {
  clear();
  const std::vector<uint64_t> ids = store.getAllIds();
  reserve(ids.size());
  ChunkNode chunk;
  for (uint64_t id : ids) {
    if (store.get(id, chunk)) insert(chunk.id, chunk.embedding);
  }
  logInfo(kComponent, "Rebuilt with %zu nodes", size());
  return true;
}

std::size_t HNSWIndex::nodeCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.count();
}

int32_t HNSWIndex::maxLevel() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.max_level;
}

uint32_t HNSWIndex::entryPoint() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return graph_.entry_point;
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
  return index < graph_.count() && graph_.deleted[index] != 0;
}

std::vector<uint32_t> HNSWIndex::neighbors(uint32_t index, int32_t layer) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const Graph& g = graph_;
  if (index >= g.count() || layer < 0 || layer > g.levels[index]) return {};
  const uint32_t* list = g.links(index, layer);
  return std::vector<uint32_t>(list + 1, list + 1 + list[0]);
}

}  // namespace tessark
