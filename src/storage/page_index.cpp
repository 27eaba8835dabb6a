/*
 * Keeps two hash maps under one shared mutex: chunk to document and page, and document to its
 * chunks. Entries come from inserts, from a file, or from a source function that runs when a call
 * first needs them. Calls that depend on the entries run ensureFilled before locking, because the
 * fill takes the same non-recursive mutex exclusively. A save writes only the chunk entries, and
 * loading rebuilds the document lists from them.
 */
#include "storage/page_index.h"

#include <algorithm>
#include <cstring>

#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/log.h"

namespace tessark {

namespace {
constexpr const char* kComponent = "PageIndex";
}

PageIndex::PageIndex() = default;

PageIndex::PageIndex(std::string path) : path_(std::move(path)) {}

// Stores the source without calling it. The flag is raised after source_ is set, so a thread that
// sees it raised finds the source in place.
void PageIndex::fillOnFirstUse(std::function<std::vector<Entry>()> source) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  source_ = std::move(source);
  pending_.store(true, std::memory_order_release);
}

void PageIndex::ensureFilled() const {
  if (!pending_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Several threads may pass the unlocked test above. The first to get the lock fills the maps,
  // and the others find the flag lowered here, so one source is not run twice.
  if (!pending_.load(std::memory_order_relaxed)) return;
  // The entries a const reader asked for: filling them changes nothing a
  // caller could have seen.
  auto* self = const_cast<PageIndex*>(this);
  // The source runs with mu_ held exclusively, so it must not call back into this index. Its order
  // becomes the order of the document lists, as nothing is sorted here.
  for (const Entry& e : source_()) {
    self->entries_[e.chunk_id] = {e.doc_id, e.page_number};
    self->doc_chunks_[e.doc_id].push_back(e.chunk_id);
  }
  self->source_ = nullptr;
  // Lowered last, with release order: a thread that reads false skips the fill, so both maps must
  // be complete by then.
  pending_.store(false, std::memory_order_release);
}

const CountedFileFormat PageIndex::kFileFormat{kComponent, kMagic, kVersion, false};

FileFault PageIndex::readFile(CountedFileReader& in, const std::function<void(const Entry&)>& fn) {
  unsigned char entry[kEntryBytes];
  // The offsets 0, 8 and 12 mirror the layout that save writes. The loop ends at the first read
  // that does not yield a whole entry, and finish() then says whether that was a fault.
  while (in.read(entry, 1) == 1) {
    fn(Entry{loadLE<uint64_t>(entry), loadLE<uint32_t>(entry + 8), loadLE<uint32_t>(entry + 12)});
  }
  return in.finish();
}

bool PageIndex::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;

  // The CRC is written but, as ever, not checked here: verify checks it.
  CountedFileReader in(path_, kFileFormat, kEntryBytes, false);
  const HeaderResult header = in.readHeader();
  if (header == HeaderResult::kMissing) {
    logInfo(kComponent, "No existing file, starting empty");
    return true;
  }
  if (header == HeaderResult::kRefused) {
    logHeaderFault(kFileFormat, path_, in.headerFault());
    return false;
  }

  // Cleared only once the header has been accepted, because the early returns above must leave the
  // maps as they were.
  entries_.clear();
  doc_chunks_.clear();
  entries_.reserve(static_cast<std::size_t>(in.present()));
  const FileFault fault = readFile(in, [this](const Entry& e) {
    entries_[e.chunk_id] = {e.doc_id, e.page_number};
    doc_chunks_[e.doc_id].push_back(e.chunk_id);
  });
  if (fault.kind == FileFault::Kind::kCutShort) {
    logError(kComponent, "Read error at entry %llu", static_cast<unsigned long long>(fault.record));
    return false;
  }
  for (auto& doc : doc_chunks_) {
    // Every listed id was put into entries_ by the same callback, so at() finds it. The sort is
    // not stable: chunks that share a page may come out in any order.
    std::sort(doc.second.begin(), doc.second.end(), [this](uint64_t a, uint64_t b) {
      return entries_.at(a).second < entries_.at(b).second;
    });
  }
  logInfo(kComponent, "Loaded %zu entries", entries_.size());
  return true;
}

bool PageIndex::save() const {
  ensureFilled();
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  // The shared lock stays held until the file is written, so the count in the header matches the
  // entries that follow.
  const uint64_t count = entries_.size();
  const SaveLines lines{kComponent,
                        formatMessage("Saved %zu entries", static_cast<std::size_t>(count))};
  return saveComponentFile(path_, lines, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(count);
    uint32_t crc = 0;
    char entry[kEntryBytes];
    for (const auto& e : entries_) {
      storeLE(entry, e.first);
      storeLE(entry + 8, e.second.first);
      storeLE(entry + 12, e.second.second);
      out.write(entry, sizeof entry);
      // Feeding each result into the next call gives the CRC of all entries as one run of bytes;
      // the header is not part of it.
      crc = crc32Update(crc, entry, sizeof entry);
    }
    out.writeValue(crc);
  });
}

void PageIndex::insert(uint64_t chunk_id, uint32_t doc_id, uint32_t page_number) {
  // A pending fill must run before the insert, or it would later overwrite this chunk's entry and
  // list the chunk again.
  ensureFilled();
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto& list = doc_chunks_[doc_id];
  list.push_back(chunk_id);
  entries_[chunk_id] = {doc_id, page_number};
}

bool PageIndex::getPage(uint64_t chunk_id, uint32_t& doc_id, uint32_t& page_number) const {
  ensureFilled();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = entries_.find(chunk_id);
  if (it == entries_.end()) return false;
  doc_id = it->second.first;
  page_number = it->second.second;
  return true;
}

std::vector<uint64_t> PageIndex::getChunksForDoc(uint32_t doc_id) const {
  ensureFilled();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = doc_chunks_.find(doc_id);
  if (it == doc_chunks_.end()) return {};
  return it->second;
}

float PageIndex::computePageProximity(uint64_t a, uint64_t b) const {
  ensureFilled();
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ia = entries_.find(a);
  const auto ib = entries_.find(b);
  if (ia == entries_.end() || ib == entries_.end()) return 0.0f;
  if (ia->second.first != ib->second.first) return 0.0f;
  // The page difference is taken as a wrapping 32-bit signed value and its
  // magnitude read unsigned, so pages 0 and 0x80000000 are 2^31 apart.
  const auto diff = static_cast<int32_t>(ia->second.second - ib->second.second);
  // Negating in unsigned arithmetic avoids signed overflow when diff is the lowest 32-bit value.
  // Pages 3 and 5 give diff -2, d 2 and a result of 1/3; equal pages give 1. As d is at most 2^31,
  // d + 1 cannot wrap.
  const uint32_t d = diff < 0 ? 0u - static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff);
  return 1.0f / static_cast<float>(d + 1u);
}

bool PageIndex::remove(uint64_t chunk_id) {
  ensureFilled();
  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto it = entries_.find(chunk_id);
  if (it == entries_.end()) return false;
  // Copied before the erase, which invalidates the iterator.
  const uint32_t doc_id = it->second.first;
  entries_.erase(it);
  const auto doc = doc_chunks_.find(doc_id);
  if (doc != doc_chunks_.end()) {
    auto& list = doc->second;
    // Drops every occurrence of the id, so a chunk listed twice leaves no copy behind in this
    // list.
    list.erase(std::remove(list.begin(), list.end(), chunk_id), list.end());
    if (list.empty()) doc_chunks_.erase(doc);
  }
  return true;
}

void PageIndex::clear() {
  // Filling just to clear looks wasteful, but a fill left pending would bring its entries back on
  // the next call.
  ensureFilled();
  std::unique_lock<std::shared_mutex> lock(mu_);
  entries_.clear();
  doc_chunks_.clear();
}

uint32_t PageIndex::computeCRC32(const void* data, std::size_t length) const {
  return crc32(data, length);
}

}  // namespace tessark
