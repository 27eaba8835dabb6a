#include "kg/knowledge_graph.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kg/classic_kg_file.h"
#include "kg/expansion_top_k.h"
#include "kg/kg_file.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "KnowledgeGraph";

uint32_t checkedU32(std::size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("KnowledgeGraph: too large for a 32-bit field of kg.bin");
  }
  return static_cast<uint32_t>(n);
}

void writeText(FileWriter& out, const std::string& text) {
  out.writeValue(checkedU32(text.size()));
  out.write(text.data(), text.size());
}

// Sets of entity numbers, one bit each.
std::size_t bitWords(std::size_t bits) { return (bits + 63) / 64; }

bool testBit(const std::vector<uint64_t>& bits, uint32_t number) {
  return (bits[number >> 6] >> (number & 63)) & 1;
}

void setBit(std::vector<uint64_t>& bits, uint32_t number) {
  bits[number >> 6] |= uint64_t{1} << (number & 63);
}

// Whether the bit was set already.
bool testAndSetBit(std::vector<uint64_t>& bits, uint32_t number) {
  uint64_t& word = bits[number >> 6];
  const uint64_t bit = uint64_t{1} << (number & 63);
  if (word & bit) return true;
  word |= bit;
  return false;
}

}  // namespace

KnowledgeGraph::KnowledgeGraph() = default;

KnowledgeGraph::KnowledgeGraph(std::string path) : path_(std::move(path)) {}

bool KnowledgeGraph::NeighbourSet::insert(EntityNo value) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = spread(value) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == value) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = value;
      ++size_;
      return true;
    }
  }
}

bool KnowledgeGraph::NeighbourSet::contains(EntityNo value) const {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = spread(value) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == value) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

void KnowledgeGraph::NeighbourSet::grow() {
  std::vector<EntityNo> old(std::max<std::size_t>(4, slots_.size() * 2), kEmpty);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const EntityNo value : old) {
    if (value == kEmpty) continue;
    std::size_t i = spread(value) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = value;
  }
}

KnowledgeGraph::State::State() : by_recordings(kRecordingBuckets) {}

KnowledgeGraph::EntityNo KnowledgeGraph::State::intern(const std::string& text) {
  const auto found = entity_numbers.find(text);
  if (found != entity_numbers.end()) return found->second;
  if (entities.size() >= NeighbourSet::kEmpty) {
    throw std::length_error("KnowledgeGraph: too many entities");
  }
  const auto number = static_cast<EntityNo>(entities.size());
  entities.emplace_back();
  entities.back().text = text;
  entity_numbers.emplace(text, number);
  return number;
}

const KnowledgeGraph::EntityNode* KnowledgeGraph::State::find(const std::string& text) const {
  const auto found = entity_numbers.find(text);
  return found == entity_numbers.end() ? nullptr : &entities[found->second];
}

KnowledgeGraph::SlotNo KnowledgeGraph::State::slotFor(uint64_t id) {
  const auto found = slot_numbers.find(id);
  if (found != slot_numbers.end()) return found->second;
  SlotNo slot;
  if (!free_slots.empty()) {
    slot = free_slots.back();
    free_slots.pop_back();
  } else {
    if (slots.size() >= std::numeric_limits<SlotNo>::max()) {
      throw std::length_error("KnowledgeGraph: too many chunks");
    }
    slot = static_cast<SlotNo>(slots.size());
    slots.emplace_back();
  }
  slots[slot].id = id;
  slot_numbers.emplace(id, slot);
  return slot;
}

std::size_t KnowledgeGraph::bucketOf(std::size_t recordings) {
  return std::min(recordings, kRecordingBuckets - 1);
}

void KnowledgeGraph::State::bucket(SlotNo slot) {
  auto& members = by_recordings[bucketOf(slots[slot].entities.size())];
  slots[slot].bucket_pos = static_cast<uint32_t>(members.size());
  members.push_back(slot);
}

void KnowledgeGraph::State::unbucket(SlotNo slot) {
  auto& members = by_recordings[bucketOf(slots[slot].entities.size())];
  const uint32_t pos = slots[slot].bucket_pos;
  const SlotNo last = members.back();
  members[pos] = last;
  slots[last].bucket_pos = pos;
  members.pop_back();
}

// The state in memory, as the readers see it: every number in it is in range.
struct KnowledgeGraph::StateGraph {
  const State& s;

  std::size_t entityCount() const { return s.entities.size(); }
  std::size_t slotSpace() const { return s.slots.size(); }
  std::size_t liveSlots() const { return s.slot_numbers.size(); }
  int64_t findEntity(const std::string& text) const {
    const auto found = s.entity_numbers.find(text);
    return found == s.entity_numbers.end() ? -1 : static_cast<int64_t>(found->second);
  }
  int64_t findSlot(uint64_t id) const {
    const auto found = s.slot_numbers.find(id);
    return found == s.slot_numbers.end() ? -1 : static_cast<int64_t>(found->second);
  }
  std::string_view text(EntityNo e) const { return s.entities[e].text; }
  std::size_t neighbourCount(EntityNo e) const { return s.entities[e].neighbours.size(); }
  bool isNeighbour(EntityNo e, EntityNo other) const {
    return s.entities[e].neighbours.contains(other);
  }
  template <typename F>
  void forEachNeighbour(EntityNo e, F&& f) const {
    s.entities[e].neighbours.forEach(f);
  }
  static KgSpan<uint32_t> spanOf(const std::vector<uint32_t>& v) {
    return {v.data(), v.data() + v.size()};
  }
  KgSpan<SlotNo> chunks(EntityNo e) const { return spanOf(s.entities[e].chunks); }
  KgSpan<EntityNo> slotEntities(SlotNo slot) const { return spanOf(s.slots[slot].entities); }
  KgSpan<SlotNo> bucket(std::size_t b) const { return spanOf(s.by_recordings[b]); }
  uint64_t slotId(SlotNo slot) const { return s.slots[slot].id; }
  static bool validEntity(EntityNo) { return true; }
  static bool validSlot(SlotNo) { return true; }
};

// The mapped file, as the readers see it: a number read from it is used
// only once it is known to be in range.
struct KnowledgeGraph::FileGraph {
  const KgFile& f;

  std::size_t entityCount() const { return f.entities(); }
  std::size_t slotSpace() const { return f.slots(); }
  std::size_t liveSlots() const { return f.slots(); }
  int64_t findEntity(const std::string& text) const { return f.findEntity(text); }
  int64_t findSlot(uint64_t id) const { return f.findSlot(id); }
  std::string_view text(EntityNo e) const { return f.text(e); }
  std::size_t neighbourCount(EntityNo e) const { return f.neighbours(e).size(); }
  bool isNeighbour(EntityNo e, EntityNo other) const { return f.isNeighbour(e, other); }
  template <typename F>
  void forEachNeighbour(EntityNo e, F&& fn) const {
    for (const EntityNo n : f.neighbours(e)) {
      if (validEntity(n)) fn(n);
    }
  }
  KgSpan<SlotNo> chunks(EntityNo e) const { return f.chunks(e); }
  KgSpan<EntityNo> slotEntities(SlotNo slot) const { return f.slotEntities(slot); }
  KgSpan<SlotNo> bucket(std::size_t b) const { return f.bucket(b); }
  uint64_t slotId(SlotNo slot) const { return f.slotId(slot); }
  bool validEntity(EntityNo e) const { return e < f.entities(); }
  bool validSlot(SlotNo slot) const { return slot < f.slots(); }
};

void KnowledgeGraph::ownLocked() {
  if (file_ == nullptr) return;
  state_ = stateOf(*file_);
  file_.reset();
}

KnowledgeGraph::State KnowledgeGraph::stateOf(const KgFile& file) {
  State fresh;
  // Numbered as the file numbers them; a forged file's repeated text folds
  // into its first entity.
  std::vector<EntityNo> numbers(file.entities());
  for (uint32_t e = 0; e < file.entities(); ++e) {
    numbers[e] = fresh.intern(std::string(file.text(e)));
    if (file.listed(e)) fresh.entities[numbers[e]].listed = true;
  }
  for (uint32_t e = 0; e < file.entities(); ++e) {
    for (const uint32_t n : file.neighbours(e)) {
      if (n < file.entities()) fresh.entities[numbers[e]].neighbours.insert(numbers[n]);
    }
  }
  // Slots are handed out as a load of "kg.bin" hands them out: by first
  // appearance, entity by entity.
  for (uint32_t e = 0; e < file.entities(); ++e) {
    if (!file.listed(e)) continue;
    auto& chunks = fresh.entities[numbers[e]].chunks;
    for (const uint32_t slot : file.chunks(e)) {
      if (slot >= file.slots()) continue;
      const SlotNo mine = fresh.slotFor(file.slotId(slot));
      chunks.push_back(mine);
      fresh.slots[mine].entities.push_back(numbers[e]);
    }
  }
  for (SlotNo slot = 0; slot < fresh.slots.size(); ++slot) fresh.bucket(slot);
  return fresh;
}

void KnowledgeGraph::addChunkEntities(uint64_t chunk_id, const std::vector<Entity>& entities) {
  ensureLoaded();
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (entities.empty()) return;
  ownLocked();
  State& s = state_;
  std::vector<EntityNo> numbers;
  numbers.reserve(entities.size());
  for (const auto& entity : entities) numbers.push_back(s.intern(entity.text));
  const SlotNo slot = s.slotFor(chunk_id);
  ChunkSlot& chunk = s.slots[slot];
  if (!chunk.entities.empty()) s.unbucket(slot);
  for (const EntityNo number : numbers) {
    EntityNode& node = s.entities[number];
    node.listed = true;
    node.chunks.push_back(slot);
    chunk.entities.push_back(number);
  }
  s.bucket(slot);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    for (std::size_t j = i + 1; j < numbers.size(); ++j) {
      s.entities[numbers[i]].neighbours.insert(numbers[j]);
      s.entities[numbers[j]].neighbours.insert(numbers[i]);
    }
  }
}

std::vector<uint64_t> KnowledgeGraph::getChunksForEntity(const std::string& text) const {
  ensureLoaded();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto list = [&](const auto& g) {
    std::vector<uint64_t> ids;
    const int64_t e = g.findEntity(text);
    if (e < 0) return ids;
    const auto chunks = g.chunks(static_cast<EntityNo>(e));
    ids.reserve(chunks.size());
    for (const SlotNo slot : chunks) {
      if (g.validSlot(slot)) ids.push_back(g.slotId(slot));
    }
    return ids;
  };
  return file_ != nullptr ? list(FileGraph{*file_}) : list(StateGraph{state_});
}

std::unordered_set<std::string> KnowledgeGraph::getRelatedEntities(const std::string& text,
                                                                   int32_t max_depth) const {
  ensureLoaded();
  std::shared_lock<std::shared_mutex> lock(mu_);
  return file_ != nullptr ? relatedOver(FileGraph{*file_}, text, max_depth)
                          : relatedOver(StateGraph{state_}, text, max_depth);
}

template <typename Graph>
std::unordered_set<std::string> KnowledgeGraph::relatedOver(const Graph& g, const std::string& text,
                                                            int32_t max_depth) {
  std::unordered_set<std::string> related;
  if (max_depth <= 0) return related;
  const int64_t start = g.findEntity(text);
  if (start < 0) return related;
  const auto first = static_cast<EntityNo>(start);
  // Breadth first, so every entity is marked at its shortest distance and the
  // depth limit is exact.
  std::unordered_set<EntityNo> visited{first};
  std::vector<EntityNo> frontier{first};
  std::vector<EntityNo> next;
  for (int32_t depth = 0; depth < max_depth && !frontier.empty(); ++depth) {
    next.clear();
    for (const EntityNo number : frontier) {
      g.forEachNeighbour(number, [&](EntityNo neighbour) {
        if (visited.insert(neighbour).second) next.push_back(neighbour);
      });
    }
    frontier.swap(next);
  }
  visited.erase(first);
  related.reserve(visited.size());
  for (const EntityNo number : visited) related.emplace(g.text(number));
  return related;
}

// expandFrom's ways of finding the best chunks, over the graph as it stands
// under the shared lock, each offering its candidates to one top. A walk
// returns false when it gives up; what it kept is then to be discarded.
// The members are inline so that the compiler may fold them into expandFrom:
// an ordinary member of an exported class could be replaced at load time, so
// every call to it would stay a call, a few percent on the lazy walk.
template <typename Graph>
class KnowledgeGraph::Expansion {
 public:
  // The seeds and their direct neighbours, as a list and as one bit per
  // entity, with the total length of their chunk lists.
  struct Pool {
    std::vector<EntityNo> members;
    std::vector<uint64_t> bits;
    std::size_t postings = 0;
  };

  static std::vector<EntityNo> resolveSeeds(const Graph& g, const std::vector<std::string>& seeds,
                                            std::size_t& neighbour_total);

  Expansion(const Graph& g, ExpansionTopK& top) : g_(g), top_(top) {}

  bool walkLazily(const std::vector<EntityNo>& seeds, std::size_t limit);
  Pool gatherPool(const std::vector<EntityNo>& seeds) const;
  bool walkPool(const Pool& pool);
  void countPool(const Pool& pool, const std::unordered_set<uint64_t>& exclude);

 private:
  template <typename InPool>
  bool walkFromMostRecorded(InPool&& inPool, std::size_t limit, std::size_t& work);

  const Graph& g_;
  ExpansionTopK& top_;
};

std::vector<uint64_t> KnowledgeGraph::expandFrom(const std::vector<std::string>& seeds,
                                                 const std::unordered_set<uint64_t>& exclude,
                                                 int32_t budget) const {
  ensureLoaded();
  std::shared_lock<std::shared_mutex> lock(mu_);
  return file_ != nullptr ? expandOver(FileGraph{*file_}, seeds, exclude, budget)
                          : expandOver(StateGraph{state_}, seeds, exclude, budget);
}

template <typename Graph>
std::vector<uint64_t> KnowledgeGraph::expandOver(const Graph& g,
                                                 const std::vector<std::string>& seeds,
                                                 const std::unordered_set<uint64_t>& exclude,
                                                 int32_t budget) {
  if (budget <= 0) return {};
  std::size_t neighbour_total = 0;
  std::vector<EntityNo> seed_numbers = Expansion<Graph>::resolveSeeds(g, seeds, neighbour_total);
  if (seed_numbers.empty()) return {};
  const std::size_t keep = std::min(static_cast<std::size_t>(budget), g.liveSlots());
  // No chunk at all (every one removed): the walks' bounds need a kept one.
  if (keep == 0) return {};
  ExpansionTopK top(keep, exclude);
  Expansion<Graph> expansion(g, top);

  // Seeds whose neighbourhoods cover much of the graph (an entity found in
  // most chunks) make the pool itself the cost, so membership is decided
  // lazily instead, within the cost of building the pool.
  if (neighbour_total * 4 > g.entityCount()) {
    // Largest first: the likeliest to hold an entity, so the fewest probes.
    std::sort(seed_numbers.begin(), seed_numbers.end(),
              [&](EntityNo a, EntityNo b) { return g.neighbourCount(a) > g.neighbourCount(b); });
    if (expansion.walkLazily(seed_numbers, neighbour_total)) return top.take();
    top.clear();
  }

  const typename Expansion<Graph>::Pool pool = expansion.gatherPool(seed_numbers);
  if (pool.postings == 0) return {};
  // The walk gives up after the work of counting the pool's postings outright,
  // so no query costs much more than twice the plain count.
  if (!expansion.walkPool(pool)) {
    top.clear();
    expansion.countPool(pool, exclude);
  }
  return top.take();
}

// `neighbour_total` adds up the neighbour sets of the seeds as named, a repeated
// seed each time; the numbers come back ascending, each once.
template <typename Graph>
inline std::vector<KnowledgeGraph::EntityNo> KnowledgeGraph::Expansion<Graph>::resolveSeeds(
    const Graph& g, const std::vector<std::string>& seeds, std::size_t& neighbour_total) {
  std::vector<EntityNo> numbers;
  for (const auto& text : seeds) {
    const int64_t found = g.findEntity(text);
    if (found < 0) continue;
    numbers.push_back(static_cast<EntityNo>(found));
    neighbour_total += g.neighbourCount(static_cast<EntityNo>(found));
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// When the pool reaches most of the graph, scoring chunk by chunk from the
// most recorded down finds the best few early: a chunk's score is at most its
// number of recordings, so once `keep` candidates are held, a chunk whose
// recordings cannot beat the worst of them is passed over unread, and a whole
// bucket below that worst score ends the walk. The top bucket also holds every
// larger number of recordings, so it bounds nothing. The walk gives up (false)
// once `work`, the recordings read plus whatever `inPool` adds, passes `limit`.
template <typename Graph>
template <typename InPool>
bool KnowledgeGraph::Expansion<Graph>::walkFromMostRecorded(InPool&& inPool, std::size_t limit,
                                                            std::size_t& work) {
  for (std::size_t b = kRecordingBuckets - 1; b > 0; --b) {
    const bool bounded = b < kRecordingBuckets - 1;
    const auto bound = static_cast<int32_t>(b);
    if (bounded && top_.full() && top_.worst().count > bound) return true;
    for (const SlotNo slot : g_.bucket(b)) {
      if (!g_.validSlot(slot)) continue;
      const uint64_t id = g_.slotId(slot);
      if (bounded && !top_.wouldKeep(bound, id)) continue;
      const auto recorded = g_.slotEntities(slot);
      work += recorded.size();
      int32_t count = 0;
      for (const EntityNo number : recorded) {
        if (g_.validEntity(number)) count += inPool(number);
      }
      if (work > limit) return false;
      if (count > 0) top_.offer(count, id);
    }
  }
  return true;
}

// Membership is decided per entity met on the walk, by asking the seeds'
// neighbour sets in order, and remembered; every probe counts as work.
template <typename Graph>
inline bool KnowledgeGraph::Expansion<Graph>::walkLazily(const std::vector<EntityNo>& seeds,
                                                         std::size_t limit) {
  const std::size_t words = bitWords(g_.entityCount());
  std::vector<uint64_t> known(words, 0);
  std::vector<uint64_t> member(words, 0);
  for (const EntityNo seed : seeds) {
    setBit(known, seed);
    setBit(member, seed);
  }
  std::size_t work = 0;
  const auto inPool = [&](EntityNo number) -> int32_t {
    if (!testAndSetBit(known, number)) {
      // Counted apart from `work`, which the walk shares: a local count
      // stays in a register across the probes.
      std::size_t probes = 0;
      for (const EntityNo seed : seeds) {
        ++probes;
        if (g_.isNeighbour(seed, number)) {
          setBit(member, number);
          break;
        }
      }
      work += probes;
    }
    return testBit(member, number) ? 1 : 0;
  };
  return walkFromMostRecorded(inPool, limit, work);
}

// One bit per entity: the pool's membership test stays in cache even for
// graphs of hundreds of thousands of entities.
template <typename Graph>
inline typename KnowledgeGraph::Expansion<Graph>::Pool KnowledgeGraph::Expansion<Graph>::gatherPool(
    const std::vector<EntityNo>& seeds) const {
  Pool pool;
  pool.bits.assign(bitWords(g_.entityCount()), 0);
  const auto join = [&](EntityNo number) {
    if (!testAndSetBit(pool.bits, number)) pool.members.push_back(number);
  };
  for (const EntityNo seed : seeds) join(seed);
  for (const EntityNo seed : seeds) g_.forEachNeighbour(seed, join);
  for (const EntityNo number : pool.members) pool.postings += g_.chunks(number).size();
  return pool;
}

template <typename Graph>
inline bool KnowledgeGraph::Expansion<Graph>::walkPool(const Pool& pool) {
  const auto inPool = [&](EntityNo number) {
    return static_cast<int32_t>(testBit(pool.bits, number));
  };
  std::size_t work = 0;
  return walkFromMostRecorded(inPool, pool.postings, work);
}

template <typename Graph>
inline void KnowledgeGraph::Expansion<Graph>::countPool(
    const Pool& pool, const std::unordered_set<uint64_t>& exclude) {
  // Scores by slot; an excluded chunk is marked -1 and never scores.
  std::vector<int32_t> score(g_.slotSpace(), 0);
  for (const uint64_t id : exclude) {
    const int64_t found = g_.findSlot(id);
    if (found >= 0) score[static_cast<std::size_t>(found)] = -1;
  }
  std::vector<SlotNo> touched;
  for (const EntityNo number : pool.members) {
    for (const SlotNo slot : g_.chunks(number)) {
      if (!g_.validSlot(slot)) continue;
      int32_t& count = score[slot];
      if (count < 0) continue;
      if (count++ == 0) touched.push_back(slot);
    }
  }
  for (const SlotNo slot : touched) top_.offer(score[slot], g_.slotId(slot));
}

bool KnowledgeGraph::removeChunk(uint64_t chunk_id) {
  ensureLoaded();
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (file_ != nullptr && file_->findSlot(chunk_id) < 0) return true;
  ownLocked();
  State& s = state_;
  const auto found = s.slot_numbers.find(chunk_id);
  if (found == s.slot_numbers.end()) return true;
  const SlotNo slot = found->second;
  s.unbucket(slot);
  std::vector<EntityNo> recorded;
  recorded.swap(s.slots[slot].entities);
  // An entity recorded several times for the chunk is listed several times;
  // one pass over its list removes every copy.
  std::sort(recorded.begin(), recorded.end());
  recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
  for (const EntityNo number : recorded) {
    auto& list = s.entities[number].chunks;
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
  }
  s.slot_numbers.erase(found);
  s.free_slots.push_back(slot);
  return true;
}

void KnowledgeGraph::clear() {
  ensureLoaded();
  std::unique_lock<std::shared_mutex> lock(mu_);
  state_ = State();
  file_.reset();
}

bool KnowledgeGraph::save() const {
  // Never loaded: the file already holds the graph.
  if (pending_.load(std::memory_order_acquire)) return !path_.empty();
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  State copied;
  if (file_ != nullptr) copied = stateOf(*file_);
  const State& s = file_ != nullptr ? copied : state_;
  std::size_t listed = 0;
  std::size_t related = 0;
  for (const auto& node : s.entities) {
    listed += node.listed ? 1 : 0;
    related += node.neighbours.empty() ? 0 : 1;
  }
  // The graph's save is silent, failure included.
  return saveComponentFile(path_, SaveLines{}, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(checkedU32(listed));
    std::vector<uint64_t> ids;
    for (const auto& node : s.entities) {
      if (!node.listed) continue;
      writeText(out, node.text);
      out.writeValue(checkedU32(node.chunks.size()));
      ids.clear();
      for (const SlotNo slot : node.chunks) ids.push_back(s.slots[slot].id);
      out.write(ids.data(), ids.size() * sizeof(uint64_t));
    }
    out.writeValue(checkedU32(related));
    for (const auto& node : s.entities) {
      if (node.neighbours.empty()) continue;
      writeText(out, node.text);
      out.writeValue(checkedU32(node.neighbours.size()));
      node.neighbours.forEach(
          [&](EntityNo neighbour) { writeText(out, s.entities[neighbour].text); });
    }
  });
}

void KnowledgeGraph::openOnFirstUse(std::function<void(bool loaded)> on_load) {
  std::lock_guard<std::recursive_mutex> load(load_mu_);
  on_load_ = std::move(on_load);
  pending_.store(true, std::memory_order_release);
}

void KnowledgeGraph::ensureLoaded() const {
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> load(load_mu_);
  // loading_: the calls on_load_ makes, on this thread, while it runs.
  if (!pending_.load(std::memory_order_relaxed) || loading_) return;
  struct Loading {
    bool& flag;
    explicit Loading(bool& f) : flag(f) { flag = true; }
    ~Loading() { flag = false; }
  } loading(loading_);
  // Loading fills the graph a const reader asked for: it changes nothing a
  // caller could have seen.
  auto* self = const_cast<KnowledgeGraph*>(this);
  const bool loaded = self->open();
  if (on_load_) on_load_(loaded);
  // Other threads waited on load_mu_ until here.
  pending_.store(false, std::memory_order_release);
}

bool KnowledgeGraph::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;

  // Everything is read into a fresh state first, so a damaged file leaves the
  // graph exactly as it was. Lists are held by entity number until the file
  // is read: a later record with the same text replaces the earlier one, so
  // chunk slots are only assigned once every list is final.
  State fresh;
  std::vector<std::vector<uint64_t>> lists;
  ClassicKgFile::Visitor visit;
  visit.entity = [&](std::string& text, std::vector<uint64_t>& ids) {
    const EntityNo number = fresh.intern(text);
    fresh.entities[number].listed = true;
    if (lists.size() <= number) lists.resize(number + 1);
    lists[number] = std::move(ids);
    ids.clear();
  };
  visit.relation = [&](std::string& text, std::vector<std::string>& neighbours) {
    if (neighbours.empty()) return;
    const EntityNo number = fresh.intern(text);
    for (const std::string& neighbour : neighbours) {
      fresh.entities[number].neighbours.insert(fresh.intern(neighbour));
    }
  };
  ClassicKgFile::Summary summary;
  const FileFault fault = ClassicKgFile::read(path_, visit, summary);
  if (summary.missing) return true;
  switch (fault.kind) {
    case FileFault::Kind::kNone:
    case FileFault::Kind::kTrailingBytes:  // everything before them is sound
      break;
    case FileFault::Kind::kBadMagic:
      // Said aloud like every other refusal: the handle keeps the file aside,
      // and the user should know why the graph came up empty.
      logError(kComponent, "Invalid magic in %s", path_.c_str());
      return false;
    case FileFault::Kind::kBadVersion:
      logUnsupportedVersion(kComponent, path_, summary.version, kVersion);
      return false;
    default:
      logError(kComponent, "Corrupt file %s", path_.c_str());
      return false;
  }
  const uint32_t entity_count = summary.entities;

  for (std::size_t number = 0; number < lists.size(); ++number) {
    auto& chunks = fresh.entities[number].chunks;
    chunks.reserve(lists[number].size());
    for (const uint64_t id : lists[number]) {
      const SlotNo slot = fresh.slotFor(id);
      chunks.push_back(slot);
      fresh.slots[slot].entities.push_back(static_cast<EntityNo>(number));
    }
    std::vector<uint64_t>().swap(lists[number]);
  }
  for (SlotNo slot = 0; slot < fresh.slots.size(); ++slot) fresh.bucket(slot);

  state_ = std::move(fresh);
  file_.reset();
  logInfo(kComponent, "Loaded %u entities", entity_count);
  return true;
}

KnowledgeGraph::MappedOpen KnowledgeGraph::openMapped(const std::string& path, bool full) {
  auto file = std::make_shared<KgFile>();
  switch (file->open(path, kComponent, full)) {
    case EnvelopeResult::kMissing:
      return MappedOpen::kMissing;
    case EnvelopeResult::kRefused:
      return MappedOpen::kRefused;
    case EnvelopeResult::kOk:
      break;
  }
  std::lock_guard<std::recursive_mutex> load(load_mu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  state_ = State();
  file_ = std::move(file);
  // The file is the graph now, whatever open was deferred before.
  pending_.store(false, std::memory_order_release);
  logInfo(kComponent, "Mapped %u entities from %s", file_->entities(), path.c_str());
  return MappedOpen::kOk;
}

bool KnowledgeGraph::saveMapped(const std::string& path, uint64_t stamp) const {
  // Never needed: the file on disk is still the graph.
  if (pending_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (file_ != nullptr && file_->path() == path) return true;
  State copied;
  if (file_ != nullptr) copied = stateOf(*file_);
  const State& s = file_ != nullptr ? copied : state_;

  // Slots renumbered by ascending chunk id, free ones (no recordings) left
  // out; read from the slots rather than the id map, whose nodes a walk
  // would fetch one cache miss at a time.
  std::vector<std::pair<uint64_t, SlotNo>> live;
  live.reserve(s.slot_numbers.size());
  for (SlotNo slot = 0; slot < s.slots.size(); ++slot) {
    if (!s.slots[slot].entities.empty()) live.emplace_back(s.slots[slot].id, slot);
  }
  std::sort(live.begin(), live.end());
  constexpr SlotNo kNoSlot = std::numeric_limits<SlotNo>::max();
  std::vector<SlotNo> renumbered(s.slots.size(), kNoSlot);
  KgFile::Contents c;
  std::size_t recordings = 0;
  for (const auto& entry : live) recordings += s.slots[entry.second].entities.size();
  c.slot_ids.reserve(live.size());
  c.slot_starts.reserve(live.size() + 1);
  c.slot_entities.reserve(recordings);
  for (const auto& [id, slot] : live) {
    renumbered[slot] = static_cast<SlotNo>(c.slot_ids.size());
    c.slot_ids.push_back(id);
    const auto& recorded = s.slots[slot].entities;
    c.slot_entities.insert(c.slot_entities.end(), recorded.begin(), recorded.end());
    c.slot_starts.push_back(c.slot_entities.size());
  }
  const std::size_t n = s.entities.size();
  std::size_t related = 0;
  for (const EntityNode& node : s.entities) related += node.neighbours.size();
  c.texts.reserve(n);
  c.listed.reserve(n);
  c.chunk_starts.reserve(n + 1);
  c.chunks.reserve(recordings);
  c.neighbour_starts.reserve(n + 1);
  c.neighbours.reserve(related);
  for (const EntityNode& node : s.entities) {
    c.texts.emplace_back(node.text);
    c.listed.push_back(node.listed ? 1 : 0);
    for (const SlotNo slot : node.chunks) {
      if (renumbered[slot] != kNoSlot) c.chunks.push_back(renumbered[slot]);
    }
    c.chunk_starts.push_back(c.chunks.size());
    const std::size_t first = c.neighbours.size();
    node.neighbours.forEach([&](EntityNo other) { c.neighbours.push_back(other); });
    std::sort(c.neighbours.begin() + static_cast<std::ptrdiff_t>(first), c.neighbours.end());
    c.neighbour_starts.push_back(c.neighbours.size());
  }
  return KgFile::write(path, c, stamp);
}

std::vector<uint64_t> KnowledgeGraph::chunkIds() const {
  ensureLoaded();
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<uint64_t> ids;
  if (file_ != nullptr) {
    for (uint32_t slot = 0; slot < file_->slots(); ++slot) ids.push_back(file_->slotId(slot));
  } else {
    for (const auto& entry : state_.slot_numbers) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

}  // namespace tessark
