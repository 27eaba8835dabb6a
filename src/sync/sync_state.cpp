/*
 * Keeps, for every object, relation edge and chunk it hears of, the sequence number and version of
 * its last change, so that an export can select and a merge can compare. The first call that needs
 * the state loads it: the file is read, then matched against the stores. After that, local changes
 * and merged ones each take the next sequence number, but merged ones keep the version they came
 * with. mu_ guards the maps and counters, load_mu_ the loading; load_mu_ is taken before mu_, and
 * no store is called under mu_. Saving copies the state under mu_ and writes it afterwards.
 */
#include "sync/sync_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "objects/relation_index.h"
#include "util/component_file.h"
#include "util/envelope_file.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "SyncEngine";
constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// The last value stays: wrapping to 0 would put every later change behind
// all that came before.
uint64_t bump(uint64_t& counter) {
  if (counter != kLast) ++counter;
  return counter;
}

// A name that fills all kMaxNameBytes has no zero after it, so the search is bounded and the bound
// then serves as the end.
std::string nameOf(const RelationEdge& edge) {
  const char* begin = edge.relation_name;
  return std::string(begin, std::find(begin, begin + RelationIndex::kMaxNameBytes, '\0'));
}

// Reads the payload front to back; every read is checked against what is
// left, so a damaged count fails the read instead of running past the end.
class PayloadCursor {
 public:
  // Borrows the bytes: the buffer must stay alive while the cursor is in use.
  PayloadCursor(const uint8_t* data, uint64_t size) : data_(data), left_(size) {}
  template <typename T>
  bool read(T& out) {
    if (left_ < sizeof out) return false;
    // Copied rather than cast, because names of varying length precede the later fields and can
    // leave them unaligned.
    std::memcpy(&out, data_, sizeof out);
    data_ += sizeof out;
    left_ -= sizeof out;
    return true;
  }
  // Reads `count` fixed-size entries, having checked that they fit.
  template <typename T>
  bool readEntries(uint64_t count, std::vector<T>& out) {
    // Dividing avoids the overflow a multiplication could have: with 16-byte entries, a count of
    // 2^60 would multiply to 2^64 and wrap to 0. With 40 bytes left, 40 / 16 gives 2, so a count
    // of 3 is refused.
    if (count > left_ / sizeof(T)) return false;
    out.resize(static_cast<std::size_t>(count));
    if (count == 0) return true;  // an empty vector's data() may be null
    std::memcpy(out.data(), data_, static_cast<std::size_t>(count) * sizeof(T));
    data_ += count * sizeof(T);
    left_ -= count * sizeof(T);
    return true;
  }
  bool readBytes(std::size_t n, std::string& out) {
    if (left_ < n) return false;
    out.assign(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    left_ -= n;
    return true;
  }
  uint64_t left() const { return left_; }

 private:
  const uint8_t* data_;
  uint64_t left_;
};

}  // namespace

std::size_t SyncState::EdgeKeyHash::operator()(const EdgeKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.name);
  // Each step mixes in the hash so far, so the order of the ids counts: an edge from 1 to 2 and
  // one from 2 to 1 normally land apart.
  h ^= std::hash<uint64_t>{}(k.from_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(k.to_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Touches neither the file nor the stores; that waits for the first call of ensureLoaded.
SyncState::SyncState(std::string path, ObjectStore* objects, const RelationIndex* relations,
                     const ChunkStore* chunks)
    : path_(std::move(path)), objects_(objects), relations_(relations), chunks_(chunks) {}

SyncState::EdgeKey SyncState::keyOf(const RelationEdge& edge) {
  return EdgeKey{nameOf(edge), edge.from_id, edge.to_id};
}

uint64_t SyncState::firstObjectId(uint64_t device) {
  // 31 bits of the device number above 32 bits of count: ids stay below
  // 2^63, for callers that keep them signed, and two devices share a range
  // only when those 31 bits agree.
  uint64_t range = device & 0x7fffffffULL;
  // Device 0x80000000 has 31 low bits of zero and so shares range 1 with device 1; without this
  // its ids would start at 1.
  if (range == 0) range = 1;
  return range << 32 | 1;
}

// Sets all 32 count bits. Device 5 gets ids 21474836481 to 25769803775, which is 2^32 - 1 of them,
// the count starting at 1.
uint64_t SyncState::lastObjectId(uint64_t device) { return firstObjectId(device) | 0xffffffffULL; }

// Parses into a local copy and moves it to `out` only when everything has passed, so a false
// return leaves `out` as it was and says why in `reason`.
bool SyncState::readFile(const std::string& path, bool check_payload, SyncStateContents& out,
                         std::string& reason) {
  Envelope envelope;
  const EnvelopeResult framed =
      openEnvelope(path, kComponent, kMagic, kVersion, check_payload, envelope);
  if (framed == EnvelopeResult::kMissing) {
    // readOrStartAfresh compares this exact text to tell a first start from a refused file.
    reason = "missing";
    return false;
  }
  if (framed == EnvelopeResult::kRefused) {
    reason = "refused by its frame";
    return false;
  }
  SyncStateContents contents;
  contents.device = envelope.header.fields[0];
  contents.sequence = envelope.header.fields[1];
  contents.clock = envelope.header.fields[2];
  PayloadCursor in(envelope.payload, envelope.payload_bytes);
  uint64_t count = 0;
  uint32_t names = 0;
  // Each name takes at least its length byte, so a name count above the bytes left cannot be
  // right.
  bool ok = in.read(contents.object_horizon) && in.read(count) &&
            in.readEntries(count, contents.objects) && in.read(names) && names <= in.left();
  for (uint32_t i = 0; ok && i < names; ++i) {
    uint8_t length = 0;
    std::string name;
    ok = in.read(length) && length <= RelationIndex::kMaxNameBytes && in.readBytes(length, name);
    if (ok) contents.names.push_back(std::move(name));
  }
  // Bytes left over after the last list refuse the file too.
  ok = ok && in.read(count) && in.readEntries(count, contents.edges) && in.read(count) &&
       in.readEntries(count, contents.chunks) && in.left() == 0;
  // adoptFileLocked indexes the names with these values unchecked, so an index out of range has to
  // be caught here.
  for (std::size_t i = 0; ok && i < contents.edges.size(); ++i) {
    ok = contents.edges[i].name < contents.names.size() && contents.edges[i].removed <= 1;
  }
  for (std::size_t i = 0; ok && i < contents.chunks.size(); ++i) {
    ok = contents.chunks[i].removed <= 1;
  }
  if (!ok) {
    reason = "payload does not parse";
    return false;
  }
  out = std::move(contents);
  return true;
}

// With no path, a missing file or a refused one, the result is default contents, which
// ensureLoaded takes for a first state.
SyncStateContents SyncState::readOrStartAfresh() {
  SyncStateContents file;
  std::string reason;
  if (!path_.empty() && !readFile(path_, true, file, reason) && reason != "missing") {
    // What the file held is rebuilt from the stores below as far as they
    // know it: the versions and tombstones it kept are lost.
    logError(kComponent, "%s: %s; sync state rebuilt from the stores", path_.c_str(),
             reason.c_str());
    file = SyncStateContents{};
    // Runs with load_mu_ held and loaded_ still false: a handler that calls a method which loads,
    // or onRefused, would block on the mutex its own thread holds.
    if (on_refused_) on_refused_(path_);
  }
  return file;
}

void SyncState::adoptFileLocked(const SyncStateContents& file, bool first_state,
                                uint64_t object_clock) {
  device_ = file.device;
  // The first state of a directory starts its sequence at the objects'
  // clock: records stored before sync kept any state count their clock as
  // their sequence number, so marks a peer took from their clocks hold.
  object_horizon_ = first_state ? object_clock : file.object_horizon;
  // With an object clock of 40 and no file, the sequence starts at 40 and the next change stored
  // takes 41.
  sequence_ = std::max(file.sequence, object_horizon_);
  clock_ = file.clock;
  // Objects do not raise clock_: their versions use the object store's clock, which callers pass
  // in. Edges and chunks draw theirs from clock_, so their entries below do raise it.
  for (const SyncObjectEntry& e : file.objects) {
    objects_meta_[e.id] = ObjectMeta{e.seq, SyncVersion{e.clock, e.origin}};
  }
  for (const SyncEdgeEntry& e : file.edges) {
    edges_meta_[EdgeKey{file.names[e.name], e.from_id, e.to_id}] =
        EdgeMeta{e.seq, SyncVersion{e.clock, e.origin}, e.removed != 0};
    clock_ = std::max(clock_, e.clock);
  }
  for (const SyncChunkEntry& e : file.chunks) {
    ChunkMeta meta;
    meta.seq = e.seq;
    meta.version = SyncVersion{e.clock, e.origin};
    meta.removed = e.removed != 0;
    chunks_meta_[e.key] = meta;
    clock_ = std::max(clock_, e.clock);
  }
}

// Expects the file's entries to be adopted already. An edge without an entry gets a sequence
// number but no number from clock_, while one that reappeared or vanished gets a new local
// version, to outrank the entry it replaces.
void SyncState::reconcileEdgesLocked(const std::vector<RelationEdge>& edges) {
  // One the index holds without a live entry is a change to send; a live
  // entry whose edge is gone, a removal.
  std::unordered_map<EdgeKey, bool, EdgeKeyHash> present;
  for (const RelationEdge& edge : edges) {
    EdgeKey key = keyOf(edge);
    const auto it = edges_meta_.find(key);
    if (it == edges_meta_.end()) {
      edges_meta_[key] = EdgeMeta{nextSequenceLocked(), SyncVersion{}, false};
    } else if (it->second.removed) {
      it->second = EdgeMeta{nextSequenceLocked(), nextLocalVersionLocked(), false};
    }
    // The key is moved from here, so this has to stay its last use.
    present[std::move(key)] = true;
  }
  for (auto& [key, meta] : edges_meta_) {
    if (!meta.removed && present.find(key) == present.end()) {
      meta = EdgeMeta{nextSequenceLocked(), nextLocalVersionLocked(), true};
    }
  }
}

void SyncState::reconcileChunksLocked(std::vector<std::pair<uint64_t, uint64_t>>& chunk_keys) {
  // As the edges; the local copies are counted afresh.
  for (auto& entry : chunks_meta_) {
    entry.second.copies = 0;
    entry.second.local_id = 0;
  }
  // Sorting puts the copies of one content side by side, lowest id first. Pairs (k, 9) and (k, 4)
  // end as two copies with local_id 4.
  std::sort(chunk_keys.begin(), chunk_keys.end());
  for (const auto& [key, local_id] : chunk_keys) {
    const auto it = chunks_meta_.find(key);
    if (it == chunks_meta_.end()) {
      ChunkMeta meta;
      meta.seq = nextSequenceLocked();
      chunks_meta_[key] = meta;
    } else if (it->second.removed) {
      it->second.seq = nextSequenceLocked();
      it->second.version = nextLocalVersionLocked();
      it->second.removed = false;
    }
    ChunkMeta& meta = chunks_meta_[key];
    if (meta.copies++ == 0) meta.local_id = local_id;
  }
  // Only now are all local chunks counted, so a live entry still at zero copies has lost its
  // content and becomes a removal.
  for (auto& [key, meta] : chunks_meta_) {
    if (!meta.removed && meta.copies == 0) {
      meta.seq = nextSequenceLocked();
      meta.version = nextLocalVersionLocked();
      meta.removed = true;
    }
  }
}

// The acquire load pairs with the release store at the end, so a caller that sees true also sees
// the finished state. If reading a store throws, loaded_ stays false and the next call starts
// over.
void SyncState::ensureLoaded() {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> load(load_mu_);
  // Another thread may have finished loading while this one waited for load_mu_.
  if (loaded_.load(std::memory_order_acquire)) return;
  SyncStateContents file = readOrStartAfresh();
  const bool first_state = file.device == 0;
  if (first_state) file.device = newSaveStamp();  // random, never 0

  // The stores are read before the state's lock is taken: a store's lock is
  // never taken under this one.
  const uint64_t object_clock = objects_ != nullptr ? objects_->clock() : 0;
  std::vector<RelationEdge> edges;
  if (relations_ != nullptr) {
    relations_->forEachEdge([&](const RelationEdge& edge) { edges.push_back(edge); });
  }
  std::vector<std::pair<uint64_t, uint64_t>> chunk_keys;  // (key, local id)
  if (chunks_ != nullptr) {
    chunks_->forEach(
        [&](const ChunkNode& chunk) { chunk_keys.emplace_back(chunkKey(chunk), chunk.id); });
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    adoptFileLocked(file, first_state, object_clock);
    reconcileEdgesLocked(edges);
    reconcileChunksLocked(chunk_keys);
  }
  if (objects_ != nullptr) {
    // Set before loaded_ is published, so whoever returns from ensureLoaded finds the id range in
    // place.
    objects_->setIdRange(firstObjectId(file.device), lastObjectId(file.device));
  }
  loaded_.store(true, std::memory_order_release);
}

// Has an effect only when set before the first load, since the handler is called from there alone.
// Waits for a load in progress.
void SyncState::onRefused(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> load(load_mu_);
  on_refused_ = std::move(handler);
}

// The caller must hold mu_, as for the other methods ending in Locked.
uint64_t SyncState::nextSequenceLocked() { return bump(sequence_); }

SyncVersion SyncState::nextLocalVersionLocked() { return SyncVersion{bump(clock_), device_}; }

uint64_t SyncState::device() {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  return device_;
}

void SyncState::setDevice(uint64_t device) {
  if (device == 0) throw std::invalid_argument("device number 0 is reserved");
  // Loading has to come first: a later load would overwrite device_ with the file's number.
  // Versions given out before keep the old number as their origin.
  ensureLoaded();
  {
    std::lock_guard<std::mutex> lock(mu_);
    device_ = device;
  }
  if (objects_ != nullptr) objects_->setIdRange(firstObjectId(device), lastObjectId(device));
}

uint64_t SyncState::sequence() {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  return sequence_;
}

// Records a change made here. The clock is the one the record carries, and clock_ is neither read
// nor moved.
void SyncState::objectChanged(uint64_t id, uint64_t clock) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  objects_meta_[id] = ObjectMeta{nextSequenceLocked(), SyncVersion{clock, device_}};
}

// The new sequence number makes the record travel on to peers, while the unchanged version lets
// them recognise whose change it is.
void SyncState::objectMerged(uint64_t id, const SyncVersion& version) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  objects_meta_[id] = ObjectMeta{nextSequenceLocked(), version};
}

SyncState::ObjectMeta SyncState::objectMeta(uint64_t id, uint64_t clock) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = objects_meta_.find(id);
  // A record from before any state was kept needs no entry: with a horizon of 40, a record at
  // clock 25 reports sequence 25 and origin 0, and nothing is stored.
  if (it == objects_meta_.end() && clock <= object_horizon_) {
    return ObjectMeta{clock, SyncVersion{clock, 0}};
  }
  ObjectMeta& meta = objects_meta_[id];
  // A sequence of 0 marks an entry just created by the lookup. A differing clock means the record
  // changed without objectChanged being told, say 43 against a noted 41; either way it is stamped
  // now as a change of this device.
  if (meta.seq == 0 || meta.version.clock != clock) {
    meta = ObjectMeta{nextSequenceLocked(), SyncVersion{clock, device_}};
  }
  return meta;
}

void SyncState::edgeAdded(const RelationEdge& edge) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  EdgeMeta& meta = edges_meta_[keyOf(edge)];
  // Adding an edge that is already live takes no number, so it is not sent again.
  if (meta.seq != 0 && !meta.removed) return;
  meta = EdgeMeta{nextSequenceLocked(), nextLocalVersionLocked(), false};
}

// An edge without an entry gets a removal entry as well, so the removal still travels; a repeated
// removal changes nothing.
void SyncState::edgeRemoved(const RelationEdge& edge) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  EdgeMeta& meta = edges_meta_[keyOf(edge)];
  if (meta.seq != 0 && meta.removed) return;
  meta = EdgeMeta{nextSequenceLocked(), nextLocalVersionLocked(), true};
}

// Removed edges are found too, so check `removed` in the result. On false `out` is untouched.
bool SyncState::edgeMeta(const RelationEdge& edge, EdgeMeta& out) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = edges_meta_.find(keyOf(edge));
  if (it == edges_meta_.end()) return false;
  out = it->second;
  return true;
}

// Stores the version without comparing it; the caller has already decided that it wins.
void SyncState::edgeMerged(const RelationEdge& edge, const SyncVersion& version, bool removed) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  edges_meta_[keyOf(edge)] = EdgeMeta{nextSequenceLocked(), version, removed};
  // Keeps later local changes ahead of what was merged: with clock_ at 12 and a version at 20, the
  // next local change gets 21.
  clock_ = std::max(clock_, version.clock);
}

void SyncState::chunkInserted(uint64_t local_id, const ChunkNode& chunk) {
  ensureLoaded();
  const uint64_t key = chunkKey(chunk);
  std::lock_guard<std::mutex> lock(mu_);
  ChunkMeta& meta = chunks_meta_[key];
  if (meta.seq != 0 && !meta.removed) {
    // Another copy of a content this device already has: nothing to send.
    if (meta.copies++ == 0 || meta.local_id == 0) meta.local_id = local_id;
    return;
  }
  meta.seq = nextSequenceLocked();
  meta.version = nextLocalVersionLocked();
  meta.removed = false;
  meta.local_id = local_id;
  meta.copies = 1;
}

// Only the last copy's removal is a change to send. With two copies, the first call just lowers
// the count to 1 and the second records the removal.
void SyncState::chunkRemoved(uint64_t local_id, const ChunkNode& chunk) {
  ensureLoaded();
  const uint64_t key = chunkKey(chunk);
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = chunks_meta_.find(key);
  if (it == chunks_meta_.end() || it->second.removed) return;
  ChunkMeta& meta = it->second;
  if (meta.copies > 1) {
    --meta.copies;
    // Another copy stays; which one an export finds when it needs it.
    if (meta.local_id == local_id) meta.local_id = 0;
    return;
  }
  meta.seq = nextSequenceLocked();
  meta.version = nextLocalVersionLocked();
  meta.removed = true;
  meta.local_id = 0;
  meta.copies = 0;
}

// In a live entry, local_id may be 0 after one of several copies was removed; the caller then has
// to look for a remaining copy itself.
bool SyncState::chunkMeta(uint64_t key, ChunkMeta& out) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = chunks_meta_.find(key);
  if (it == chunks_meta_.end()) return false;
  out = it->second;
  return true;
}

// `local_id` and `copies` replace the stored values rather than add to them, so the caller passes
// the state after the merge.
void SyncState::chunkMerged(uint64_t key, const SyncVersion& version, bool removed,
                            uint64_t local_id, uint32_t copies) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  ChunkMeta& meta = chunks_meta_[key];
  meta.seq = nextSequenceLocked();
  meta.version = version;
  meta.removed = removed;
  meta.local_id = local_id;
  meta.copies = copies;
  clock_ = std::max(clock_, version.clock);
}

SyncState::Changes SyncState::changesSince(uint64_t since) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(mu_);
  Changes changes;
  // Read under the same lock as the entries, so an edge or chunk change made later has a greater
  // number and falls to the next export.
  changes.to_sequence = sequence_;
  // The whole map, not cut at `since`: the caller has to compare the sequence numbers of objects
  // itself.
  changes.objects = objects_meta_;
  for (const auto& [key, meta] : edges_meta_) {
    if (meta.seq <= since) continue;
    EdgeChange change;
    // Fits, as both sources of names, nameOf and readFile, limit them to kMaxNameBytes.
    std::memcpy(change.edge.relation_name, key.name.data(), key.name.size());
    change.edge.from_id = key.from_id;
    change.edge.to_id = key.to_id;
    change.meta = meta;
    changes.edges.push_back(change);
  }
  for (const auto& [key, meta] : chunks_meta_) {
    if (meta.seq > since) changes.chunks.push_back(ChunkChange{key, meta});
  }
  return changes;
}

bool SyncState::save() const {
  SyncStateContents file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A state that was never loaded has nothing to add, and writing it would replace a good file
    // with an empty one. That counts as success, as does having no path.
    if (!loaded_.load(std::memory_order_acquire) || path_.empty()) return true;
    file.device = device_;
    file.sequence = sequence_;
    file.clock = clock_;
    file.object_horizon = object_horizon_;
    file.objects.reserve(objects_meta_.size());
    for (const auto& [id, meta] : objects_meta_) {
      file.objects.push_back(
          SyncObjectEntry{id, meta.seq, meta.version.clock, meta.version.origin});
    }
    std::unordered_map<std::string, uint32_t> name_index;
    for (const auto& [key, meta] : edges_meta_) {
      // Each name is stored once and edges refer to it by position: edges named a, b, a give the
      // names a, b and the indexes 0, 1, 0.
      const auto named = name_index.emplace(key.name, static_cast<uint32_t>(file.names.size()));
      if (named.second) file.names.push_back(key.name);
      file.edges.push_back(SyncEdgeEntry{key.from_id, key.to_id, named.first->second,
                                         meta.removed ? 1u : 0u, meta.seq, meta.version.clock,
                                         meta.version.origin});
    }
    for (const auto& [key, meta] : chunks_meta_) {
      file.chunks.push_back(SyncChunkEntry{key, meta.seq, meta.version.clock, meta.version.origin,
                                           meta.removed ? 1u : 0u});
    }
  }
  // Has to match the bytes written below: the horizon, a count of 8 bytes per entry list, 4 for
  // the names, and a length byte before each name. A name of 3 characters adds 4.
  uint64_t payload = 8 + 8 + file.objects.size() * sizeof(SyncObjectEntry) + 4 + 8 +
                     file.edges.size() * sizeof(SyncEdgeEntry) + 8 +
                     file.chunks.size() * sizeof(SyncChunkEntry);
  for (const std::string& name : file.names) payload += 1 + name.size();
  EnvelopeHeader header = makeEnvelopeHeader(kMagic, kVersion, payload, file.device, file.sequence);
  header.fields[2] = file.clock;
  return saveComponentFile(path_, SaveLines{}, [&](FileWriter& out) {
    EnvelopeWriter writer(out, header);
    // An empty vector's data() may be null, which no write may be handed.
    const auto entries = [&writer](const auto& list) {
      writer.writeValue(static_cast<uint64_t>(list.size()));
      if (!list.empty()) writer.write(list.data(), list.size() * sizeof(list[0]));
    };
    // The order of these writes is the order readFile reads in; a change to one needs the same
    // change in the other.
    writer.writeValue(file.object_horizon);
    entries(file.objects);
    writer.writeValue(static_cast<uint32_t>(file.names.size()));
    for (const std::string& name : file.names) {
      writer.writeValue(static_cast<uint8_t>(name.size()));
      writer.write(name.data(), name.size());
    }
    entries(file.edges);
    entries(file.chunks);
    writer.finish();
  });
}

}  // namespace tessark
