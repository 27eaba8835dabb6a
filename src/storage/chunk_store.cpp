#include "storage/chunk_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "storage/chunk_files.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/log.h"
#include "util/wall_clock.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "ChunkStore";

}  // namespace

ChunkStore::ChunkStore() = default;

ChunkStore::ChunkStore(std::string path) : path_(std::move(path)) {}

// Pairs with the malloc in newSlab; no ChunkNode destructor runs, so records must not own
// resources.
void ChunkStore::SlabDeleter::operator()(ChunkNode* slab) const { std::free(slab); }

// The memory is raw: a record has no defined content until open, put or restore copies a whole
// node into its slot.
ChunkStore::Slab ChunkStore::newSlab() {
  void* memory = std::malloc(kSlabRecords * sizeof(ChunkNode));
  if (memory == nullptr) throw std::bad_alloc();
  return Slab(static_cast<ChunkNode*>(memory));
}

// A freed slot keeps its old bytes, id included, so the id alone proves nothing. The slot is live
// only if the map leads from that id back to it: if id 7 sits in slots 0 and 3 and the map says 3,
// slot 0 is dead.
bool ChunkStore::liveLocked(uint32_t slot) const {
  const auto it = slots_.find(slotLocked(slot).id);
  return it != slots_.end() && it->second == slot;
}

// Reuses the most recently freed slot before growing. The returned slot is neither filled nor
// bound, and a caller that fails before binding must put it back on the free list.
uint32_t ChunkStore::allocateSlotLocked() {
  if (!free_slots_.empty()) {
    const uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  // Slot numbers are 32-bit, so growth stops before the cast below could wrap.
  if (used_slots_ == std::size_t{UINT32_MAX}) throw std::length_error("chunk store is full");
  // Slabs fill strictly in order, so a new one is needed exactly when the used count reaches the
  // capacity. It is added before the counter moves, so a failed allocation leaves the count
  // unchanged.
  if (used_slots_ == slabs_.size() * kSlabRecords) {
    slabs_.push_back(newSlab());
  }
  return static_cast<uint32_t>(used_slots_++);
}

// The latest binding of an id wins and the slot it replaces becomes free. If a loaded file holds
// id 5 in records 0 and 2, slot 0 goes to the free list and 5 maps to slot 2.
void ChunkStore::bindLocked(uint64_t id, uint32_t slot) {
  const auto [it, inserted] = slots_.try_emplace(id, slot);
  if (!inserted) {
    free_slots_.push_back(it->second);
    it->second = slot;
  }
}

// Leaves next_id_ as it was; each caller sets it afterwards to suit the new contents.
void ChunkStore::clearLocked() {
  slabs_.clear();
  used_slots_ = 0;
  free_slots_.clear();
  slots_.clear();
  base_.reset();
  base_gone_.clear();
  base_live_ = 0;
}

// The caller must have checked baseLiveLocked first, because a second drop of the same record
// would lower base_live_ again. Index 70 sets bit 6 of word 1.
void ChunkStore::dropBaseLocked(int64_t index) {
  const auto i = static_cast<std::size_t>(index);
  base_gone_[i / 64] |= uint64_t{1} << (i % 64);
  --base_live_;
}

const CountedFileFormat ChunkStore::kFileFormat{kComponent, kMagic, kVersion, true};

bool ChunkStore::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  if (path_.empty()) return true;

  CountedFileReader in(path_, kFileFormat, sizeof(ChunkNode), true);
  const HeaderResult header = in.readHeader();
  if (header == HeaderResult::kMissing) {
    logInfo(kComponent, "No existing file at %s, starting empty", path_.c_str());
    return true;
  }
  if (header == HeaderResult::kRefused) {
    logHeaderFault(kFileFormat, path_, in.headerFault());
    return false;
  }

  clearLocked();
  const uint64_t present = in.present();
  slots_.reserve(static_cast<std::size_t>(present));
  uint64_t max_id = 0;
  uint64_t loaded = 0;
  bool unsealed = false;  // seen while the records are in the cache
  while (loaded < present) {
    const auto batch = static_cast<std::size_t>(std::min<uint64_t>(present - loaded, kSlabRecords));
    slabs_.push_back(newSlab());
    ChunkNode* records = slabs_.back().get();
    if (in.read(records, batch) != batch) break;
    for (std::size_t i = 0; i < batch; ++i) {
      const auto slot = static_cast<uint32_t>(used_slots_++);
      bindLocked(records[i].id, slot);
      max_id = std::max(max_id, records[i].id);
      unsealed |= !(records[i].flags & kSealed);
    }
    loaded += batch;
  }
  next_id_ = slots_.empty() ? 1 : max_id + 1;
  const FileFault fault = in.finish();
  if (fault.kind == FileFault::Kind::kCutShort) {
    logError(kComponent, "Failed reading chunk %llu", static_cast<unsigned long long>(loaded));
    return false;
  }
  if (fault.kind == FileFault::Kind::kMissingCrc) {
    logError(kComponent, "Missing CRC32 in %s", path_.c_str());
    return false;
  }
  if (fault.kind == FileFault::Kind::kCrcMismatch) {
    logError(kComponent, "CRC32 mismatch (stored=%u, computed=%u)",
             static_cast<uint32_t>(fault.found), static_cast<uint32_t>(fault.expected));
  } else if (unsealed) {
    // Records of a file written before seals existed are sealed while the
    // file's CRC-32 still vouches for them, so that later damage can be
    // told record by record. A damaged file is left for repair to judge.
    for (std::size_t slot = 0; slot < used_slots_; ++slot) {
      ChunkNode& node = slotLocked(static_cast<uint32_t>(slot));
      if (!(node.flags & kSealed)) seal(node);
    }
  }
  logInfo(kComponent, "Loaded %zu chunks from %s", slots_.size(), path_.c_str());
  return true;
}

bool ChunkStore::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) {
    logError(kComponent, "No file path set");
    return false;
  }
  const uint64_t count = slots_.size() + base_live_;
  const SaveLines lines{kComponent, formatMessage("Saved %zu chunks to %s",
                                                  static_cast<std::size_t>(count), path_.c_str())};
  return saveComponentFile(path_, lines, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(count);
    uint32_t crc = 0;
    for (std::size_t slot = 0; slot < used_slots_; ++slot) {
      const auto s = static_cast<uint32_t>(slot);
      if (!liveLocked(s)) continue;
      out.write(&slotLocked(s), sizeof(ChunkNode));
      crc = crc32Update(crc, &slotLocked(s), sizeof(ChunkNode));
    }
    ChunkNode node;
    for (std::size_t i = 0; base_ != nullptr && i < base_->size(); ++i) {
      if (!baseLiveLocked(static_cast<int64_t>(i))) continue;
      base_->assemble(i, node);
      out.write(&node, sizeof node);
      crc = crc32Update(crc, &node, sizeof node);
    }
    out.writeValue(crc);
  });
}

uint64_t ChunkStore::put(const ChunkNode& node) {
  const int64_t now = wallClockMillis();
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  // A damaged file can carry the largest id there is; handing out 0 next
  // would overwrite chunks, so refuse instead.
  if (next_id_ == 0) throw std::overflow_error("chunk ids exhausted");
  const uint64_t id = next_id_;
  // forEach takes every used slot that is not on the free list as live, so
  // a slot whose binding fails must go back there; the room for that is
  // made before anything changes.
  if (free_slots_.size() == free_slots_.capacity()) {
    free_slots_.reserve(free_slots_.size() * 2 + 16);
  }
  const uint32_t slot = allocateSlotLocked();
  ChunkNode& stored = slotLocked(slot);
  stored = node;
  stored.id = id;
  stored.insert_timestamp = now;
  stored.flags &= kEmbeddedFromText;
  seal(stored);
  try {
    bindLocked(id, slot);
  } catch (...) {
    free_slots_.push_back(slot);
    throw;
  }
  ++next_id_;
  return id;
}

bool ChunkStore::restore(const ChunkNode& node) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  const auto it = slots_.find(node.id);
  if (it != slots_.end()) {
    slotLocked(it->second) = node;
    return true;
  }
  const int64_t index = base_ != nullptr ? base_->find(node.id) : -1;
  if (!baseLiveLocked(index)) return false;
  // A mapped record cannot change in place: the new one takes a slot and
  // hides it.
  if (free_slots_.size() == free_slots_.capacity()) {
    free_slots_.reserve(free_slots_.size() * 2 + 16);
  }
  const uint32_t slot = allocateSlotLocked();
  slotLocked(slot) = node;
  try {
    bindLocked(node.id, slot);
  } catch (...) {
    free_slots_.push_back(slot);
    throw;
  }
  dropBaseLocked(index);
  return true;
}

// Copies the record out under the lock; out is left untouched when the id is not live.
bool ChunkStore::get(uint64_t id, ChunkNode& out) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = slots_.find(id);
  if (it != slots_.end()) {
    out = slotLocked(it->second);
    return true;
  }
  const int64_t index = base_ != nullptr ? base_->find(id) : -1;
  if (!baseLiveLocked(index)) return false;
  base_->assemble(static_cast<std::size_t>(index), out);
  return true;
}

// Passes a slot record without copying it. The reference is good only during the call, and fn must
// not call a method that changes this store, because the shared lock is still held.
bool ChunkStore::read(uint64_t id, const std::function<void(const ChunkNode&)>& fn) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = slots_.find(id);
  if (it != slots_.end()) {
    fn(slotLocked(it->second));
    return true;
  }
  const int64_t index = base_ != nullptr ? base_->find(id) : -1;
  if (!baseLiveLocked(index)) return false;
  ChunkNode node;
  base_->assemble(static_cast<std::size_t>(index), node);
  fn(node);
  return true;
}

bool ChunkStore::remove(uint64_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  const auto it = slots_.find(id);
  if (it != slots_.end()) {
    free_slots_.push_back(it->second);
    slots_.erase(it);
    return true;
  }
  const int64_t index = base_ != nullptr ? base_->find(id) : -1;
  if (!baseLiveLocked(index)) return false;
  dropBaseLocked(index);
  return true;
}

std::size_t ChunkStore::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return slots_.size() + base_live_;
}

// Runs fn under the shared lock, so fn must not change the store. Slots come first, then the live
// base records, each assembled into one node that the next overwrites.
void ChunkStore::forEach(const std::function<void(const ChunkNode&)>& fn) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Records in slot order, which is memory order: a pass over a large store
  // then streams through the slabs instead of jumping to a random record for
  // every chunk, as walking the id map would. Live slots are the used ones
  // minus the freed ones.
  std::vector<uint64_t> freed((used_slots_ + 63) / 64, 0);
  // One bit for each used slot makes the test in the loop cheap: 130 used slots take 3 words.
  for (const uint32_t slot : free_slots_) freed[slot / 64] |= uint64_t{1} << (slot % 64);
  for (std::size_t slot = 0; slot < used_slots_; ++slot) {
    if ((freed[slot / 64] >> (slot % 64)) & 1) continue;
    const ChunkNode& node = slotLocked(static_cast<uint32_t>(slot));
    // The text and the fields after the embedding of a record a few ahead,
    // so that they are in the cache when fn reaches them.
    if (slot + 4 < used_slots_) {
      // The slot ahead may be a freed one, which does no harm: its slab is still allocated and
      // nothing is read from it here.
      const ChunkNode& ahead = slotLocked(static_cast<uint32_t>(slot + 4));
      for (std::size_t line = 0; line < sizeof ahead.text; line += 64) {
        __builtin_prefetch(ahead.text + line);
      }
      __builtin_prefetch(&ahead.doc_id);
    }
    fn(node);
  }
  ChunkNode node;
  for (std::size_t i = 0; base_ != nullptr && i < base_->size(); ++i) {
    if (!baseLiveLocked(static_cast<int64_t>(i))) continue;
    base_->assemble(i, node);
    fn(node);
  }
}

// The ids come in map order and then base order, so callers must not expect them sorted. Base ids
// are read from the record alone, without assembling text or embedding.
std::vector<uint64_t> ChunkStore::getAllIds() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<uint64_t> ids;
  ids.reserve(slots_.size() + base_live_);
  for (const auto& entry : slots_) ids.push_back(entry.first);
  for (std::size_t i = 0; base_ != nullptr && i < base_->size(); ++i) {
    if (baseLiveLocked(static_cast<int64_t>(i))) ids.push_back(base_->record(i).id);
  }
  return ids;
}

bool ChunkStore::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  clearLocked();
  next_id_ = 1;
  return true;
}

uint32_t ChunkStore::placeCrc(const ChunkNode& node) {
  unsigned char place[8 + 4 + 4 + 8];
  std::memcpy(place, &node.id, 8);
  // One copy spans three fields, so they must stay adjacent in this order with no padding between
  // them; moving one in ChunkNode breaks existing seals.
  std::memcpy(place + 8, &node.doc_id, 4 + 4 + 8);  // doc_id, page_number, insert_timestamp
  return crc32(place, sizeof place);
}

// Separate checksums let checkSeal tell which part of a record is damaged. The flags are covered
// by none of them. A change to a covered field needs a new seal.
void ChunkStore::seal(ChunkNode& node) {
  node.text_crc = crc32(node.text, sizeof node.text);
  node.embedding_crc = crc32(node.embedding, sizeof node.embedding);
  node.place_crc = placeCrc(node);
  node.flags |= kSealed;
}

ChunkStore::SealCheck ChunkStore::checkSeal(const ChunkNode& node) {
  SealCheck check;
  check.sealed = (node.flags & kSealed) != 0;
  // Without a seal the stored checksums mean nothing, so the three results keep their defaults and
  // callers must look at sealed first.
  if (!check.sealed) return check;
  check.text_ok = crc32(node.text, sizeof node.text) == node.text_crc;
  check.embedding_ok = crc32(node.embedding, sizeof node.embedding) == node.embedding_crc;
  check.place_ok = placeCrc(node) == node.place_crc;
  return check;
}

ChunkStore::MappedOpen ChunkStore::openMapped(const std::string& records_path,
                                              const std::string& texts_path,
                                              const std::string& vectors_path, bool full) {
  auto files = std::make_shared<ChunkFiles>();
  switch (files->open(records_path, texts_path, vectors_path, kComponent, full)) {
    case EnvelopeResult::kMissing:
      return MappedOpen::kMissing;
    case EnvelopeResult::kRefused: {
      // The tail beside refused files may hold chunks a repair wants: it
      // is not ours to drop.
      std::unique_lock<std::shared_mutex> lock(mu_);
      tail_owned_ = false;
      return MappedOpen::kRefused;
    }
    case EnvelopeResult::kOk:
      break;
  }
  std::vector<uint64_t> gone = files->goneRecords();
  std::size_t gone_count = 0;
  for (const uint64_t word : gone) {
    gone_count += static_cast<std::size_t>(__builtin_popcountll(word));
  }
  // Ids go on after the largest live one, as they do after a classic open.
  // Both runs ascend: the last live record of each is all it takes.
  uint64_t max_id = 0;
  const auto gone_at = [&gone](std::size_t i) { return (gone[i / 64] >> (i % 64)) & 1; };
  for (std::size_t i = files->baseCount(); i-- > 0;) {
    if (!gone_at(i)) {
      max_id = files->record(i).id;
      break;
    }
  }
  if (files->tailCount() > 0) max_id = std::max(max_id, files->record(files->size() - 1).id);
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++changes_;
  clearLocked();
  base_live_ = files->size() - gone_count;
  next_id_ = max_id + 1;
  base_gone_ = std::move(gone);
  base_ = std::move(files);
  tail_owned_ = true;
  logInfo(kComponent, "Mapped %zu chunks from %s", base_live_, records_path.c_str());
  return MappedOpen::kOk;
}

bool ChunkStore::tailAppendableLocked(const std::string& records_path,
                                      const std::vector<std::pair<uint64_t, uint32_t>>& rows,
                                      std::size_t tail) const {
  const std::size_t base = base_ != nullptr ? base_->baseCount() : 0;
  if (base == 0 || tail > base / kTailShare) return false;
  std::size_t gone = 0;
  for (std::size_t i = 0; i < base; ++i) gone += baseLiveLocked(static_cast<int64_t>(i)) ? 0 : 1;
  if (gone > base / kGoneShare) return false;
  // Another handle on the directory may have saved since: the file must
  // still be the one this store reads.
  Envelope on_disk;
  if (openEnvelope(records_path, kComponent, ChunkFiles::kRecordMagic, ChunkFiles::kVersion, false,
                   on_disk) != EnvelopeResult::kOk ||
      on_disk.header.fields[kEnvelopeStampField] != base_->baseStamp() ||
      on_disk.header.fields[0] != base) {
    return false;
  }
  // The base's records name their rows: they must still be the rows the
  // vector index saves them in (a rebuilt index renumbers them).
  auto row = rows.begin();
  for (std::size_t i = 0; i < base; ++i) {
    if (!baseLiveLocked(static_cast<int64_t>(i))) continue;
    const ChunkRecord& r = base_->record(i);
    while (row != rows.end() && row->first < r.id) ++row;
    if (row == rows.end() || row->first != r.id || row->second != r.vector_row) return false;
  }
  return true;
}

bool ChunkStore::saveMapped(const std::string& records_path, const std::string& texts_path,
                            const std::vector<std::pair<uint64_t, uint32_t>>& rows,
                            uint64_t stamp) const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  // The chunks the base file does not hold as they are: those held in
  // memory and the live ones of the tail file.
  const std::size_t base = base_ != nullptr ? base_->baseCount() : 0;
  std::size_t tail = slots_.size();
  for (std::size_t i = base; base_ != nullptr && i < base_->size(); ++i) {
    tail += baseLiveLocked(static_cast<int64_t>(i)) ? 1 : 0;
  }
  const bool append = tailAppendableLocked(records_path, rows, tail);
  pending_full_ = !append;
  pending_changes_ = changes_;
  std::vector<ChunkFiles::Source> chunks;
  chunks.reserve(append ? tail : slots_.size() + base_live_);
  for (const auto& [id, slot] : slots_) {
    chunks.push_back(ChunkFiles::sourceOf(slotLocked(slot), 0));
  }
  for (std::size_t i = append ? base : 0; base_ != nullptr && i < base_->size(); ++i) {
    if (!baseLiveLocked(static_cast<int64_t>(i))) continue;
    ChunkFiles::Source s;
    s.record = base_->record(i);
    s.text = base_->text(i);
    chunks.push_back(s);
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const ChunkFiles::Source& a, const ChunkFiles::Source& b) {
              return a.record.id < b.record.id;
            });
  // Both lists ascend by id: one merge finds every chunk's row.
  auto row = rows.begin();
  for (ChunkFiles::Source& c : chunks) {
    while (row != rows.end() && row->first < c.record.id) ++row;
    if (row == rows.end() || row->first != c.record.id) {
      logError(kComponent, "No stored vector for chunk %llu, %s not saved",
               static_cast<unsigned long long>(c.record.id), records_path.c_str());
      return false;
    }
    c.record.vector_row = row->second;
  }
  if (!append) return ChunkFiles::write(records_path, texts_path, chunks, stamp, kComponent);
  // The base's bits alone: those past it would name the tail file's records.
  std::vector<uint64_t> gone(base_gone_.begin(),
                             base_gone_.begin() + static_cast<std::ptrdiff_t>((base + 63) / 64));
  if (base % 64 != 0) gone.back() &= (uint64_t{1} << (base % 64)) - 1;
  return ChunkFiles::writeTail(tailPathOf(records_path), base, base_->baseStamp(), gone, chunks,
                               stamp, kComponent);
}

void ChunkStore::mappedSaveCommitted(const std::string& records_path, const std::string& texts_path,
                                     const std::string& vectors_path, bool committed) {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  if (!committed || !pending_full_) return;
  bool owned = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    owned = tail_owned_;
  }
  // A tail from before a full save names a base that is gone.
  if (owned) ::unlink(tailPathOf(records_path).c_str());
  // The files just written hold every chunk as the save found them: read
  // in place from now on, so that the next save can append to them, unless
  // a change came in meanwhile.
  auto files = std::make_shared<ChunkFiles>();
  if (files->open(records_path, texts_path, vectors_path, kComponent, false) !=
      EnvelopeResult::kOk) {
    return;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (changes_ != pending_changes_ || files->size() != slots_.size() + base_live_) return;
  slabs_.clear();
  used_slots_ = 0;
  free_slots_.clear();
  slots_.clear();
  base_gone_ = files->goneRecords();
  base_live_ = files->size();
  base_ = std::move(files);
  tail_owned_ = true;
}

VectorSet ChunkStore::mappedRows() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return base_ != nullptr ? base_->vectors() : VectorSet();
}

// Returns 0 when no mapped base is in use.
uint64_t ChunkStore::stamp() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return base_ != nullptr ? base_->stamp() : 0;
}

uint32_t ChunkStore::computeCRC32(const void* data, std::size_t length) const {
  return crc32(data, length);
}

}  // namespace tessark
