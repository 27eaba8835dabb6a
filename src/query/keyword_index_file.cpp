// keywords.bin: KeywordIndex::save and KeywordIndex::load (layout in
// keyword_index.h).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "query/keyword_index.h"
#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/file_reader.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "KeywordIndex";

struct FileHeader {
  char magic[8];
  uint32_t version;
  uint32_t terms;
  uint32_t slots;
  uint32_t pages;
  uint64_t term_text;
  uint64_t packed;
  uint64_t total_length;
  uint32_t payload_crc;
  uint32_t header_crc;
};
static_assert(sizeof(FileHeader) == KeywordIndex::kFileHeaderBytes, "the header is 56 bytes");
static_assert(offsetof(FileHeader, magic) == 0, "the magic leads the header");
static_assert(offsetof(FileHeader, version) == 8, "the version follows the magic");
static_assert(offsetof(FileHeader, terms) == 12, "the term count follows the version");
static_assert(offsetof(FileHeader, slots) == 16, "the slot count follows the term count");
static_assert(offsetof(FileHeader, pages) == 20, "the page count follows the slot count");
static_assert(offsetof(FileHeader, term_text) == 24, "the text bytes follow the counts");
static_assert(offsetof(FileHeader, packed) == 32, "the packed bytes follow the text bytes");
static_assert(offsetof(FileHeader, total_length) == 40, "the total length follows");
static_assert(offsetof(FileHeader, payload_crc) == 48, "the payload CRC follows");
static_assert(offsetof(FileHeader, header_crc) == 52, "the header CRC closes the header");
static_assert(std::is_trivially_copyable_v<FileHeader> && std::is_standard_layout_v<FileHeader>,
              "the header moves as raw bytes");

template <typename T>
std::size_t bytesOf(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

// A varint of at most `most` bytes that ends before `end`; false, with `p`
// somewhere up to `end`, for one that does not.
inline bool readVarint(const uint8_t*& p, const uint8_t* end, int most, uint32_t& value) {
  uint32_t v = 0;
  for (int i = 0; i < most && p != end; ++i) {
    const uint32_t b = *p++;
    v |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool KeywordIndex::writeFile(const std::string& path, const State& s) {
  std::vector<uint32_t> by_id(s.by_id.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = s.by_id[i].second;

  FileHeader h{};
  std::memcpy(h.magic, kFileMagic, sizeof h.magic);
  h.version = kFileVersion;
  h.terms = static_cast<uint32_t>(s.terms.size());
  h.slots = static_cast<uint32_t>(s.slots.size());
  h.pages = static_cast<uint32_t>(s.pages.size());
  h.term_text = s.term_text.size();
  h.packed = s.packed.size();
  h.total_length = s.total_length;
  // The payload's CRC goes in the header, which its own CRC then covers, so
  // a pass over the arrays comes first; it runs at memory speed.
  uint32_t crc = crc32Update(0, s.terms.data(), bytesOf(s.terms));
  crc = crc32Update(crc, s.slots.data(), bytesOf(s.slots));
  crc = crc32Update(crc, s.pages.data(), bytesOf(s.pages));
  crc = crc32Update(crc, s.shapes.data(), bytesOf(s.shapes));
  crc = crc32Update(crc, by_id.data(), bytesOf(by_id));
  crc = crc32Update(crc, s.term_text.data(), s.term_text.size());
  crc = crc32Update(crc, s.packed.data(), s.packed.size());
  h.payload_crc = crc;
  h.header_crc = crc32(&h, offsetof(FileHeader, header_crc));

  const SaveLines lines{kComponent, formatMessage("Saved %zu chunks and %zu terms to %s",
                                                  s.slots.size(), s.terms.size(), path.c_str())};
  return saveComponentFile(path, lines, [&](FileWriter& out) {
    out.writeValue(h);
    out.write(s.terms.data(), bytesOf(s.terms));
    out.write(s.slots.data(), bytesOf(s.slots));
    out.write(s.pages.data(), bytesOf(s.pages));
    out.write(s.shapes.data(), bytesOf(s.shapes));
    out.write(by_id.data(), bytesOf(by_id));
    out.write(s.term_text.data(), s.term_text.size());
    out.write(s.packed.data(), s.packed.size());
  });
}

bool KeywordIndex::save(const std::string& path) const {
  std::shared_lock lock(mu_);
  if (state_.tail.empty() && state_.dead_slots == 0) return writeFile(path, state_);
  // Compacting the live index would need the exclusive lock and stall every
  // search for the pass; a copy costs memory only for the save's duration.
  State copy = state_;
  lock.unlock();
  compact(copy);
  return writeFile(path, copy);
}

KeywordIndex::LoadResult KeywordIndex::load(const std::string& path) {
  FileReader in(path);
  if (!in.isOpen()) return LoadResult::kMissing;
  const char* const where = path.c_str();
  auto refuse = [&](const char* reason) {
    logError(kComponent, "%s in %s", reason, where);
    return LoadResult::kRefused;
  };

  // As much of the header as there is, so that a short file with another
  // magic or version is named for that rather than for its length.
  FileHeader h{};
  const auto got = static_cast<std::size_t>(std::min<uint64_t>(in.size(), sizeof h));
  if (!in.read(&h, got)) return refuse("Read error");
  if (got >= sizeof h.magic && std::memcmp(h.magic, kFileMagic, sizeof h.magic) != 0) {
    return refuse("Invalid magic");
  }
  if (got >= offsetof(FileHeader, version) + sizeof h.version && h.version != kFileVersion) {
    logUnsupportedVersion(kComponent, path, h.version, kFileVersion);
    return LoadResult::kRefused;
  }
  if (got < sizeof h) return refuse("Truncated header");
  if (crc32(&h, offsetof(FileHeader, header_crc)) != h.header_crc) {
    return refuse("Header CRC-32 mismatch");
  }
  // Each bound keeps the sum below from overflowing and the arrays within
  // what the in-memory form can address; the sum must then be the file's
  // size exactly, before anything is allocated.
  if (h.terms >= kNone - 1 || h.slots > kMaxSlots || h.pages > kMaxSlots ||
      h.term_text > UINT32_MAX || h.packed > UINT32_MAX) {
    return refuse("Counts out of range");
  }
  const uint64_t expected = sizeof h + uint64_t{h.terms} * sizeof(Term) +
                            uint64_t{h.slots} * (sizeof(Slot) + 2 * sizeof(uint32_t)) +
                            uint64_t{h.pages} * sizeof(Page) + h.term_text + h.packed;
  if (expected != in.size()) {
    logError(kComponent, "Size mismatch in %s: the header describes %llu bytes, the file has %llu",
             where, static_cast<unsigned long long>(expected),
             static_cast<unsigned long long>(in.size()));
    return LoadResult::kRefused;
  }

  State fresh;
  fresh.terms.resize(h.terms);
  fresh.slots.resize(h.slots);
  fresh.pages.resize(h.pages);
  fresh.shapes.resize(h.slots);
  std::vector<uint32_t> by_id(h.slots);
  fresh.term_text.resize(h.term_text);
  fresh.packed.resize(h.packed);
  uint32_t crc = 0;
  auto take = [&](void* data, std::size_t n) {
    if (!in.read(data, n)) return false;
    crc = crc32Update(crc, data, n);
    return true;
  };
  if (!take(fresh.terms.data(), bytesOf(fresh.terms)) ||
      !take(fresh.slots.data(), bytesOf(fresh.slots)) ||
      !take(fresh.pages.data(), bytesOf(fresh.pages)) ||
      !take(fresh.shapes.data(), bytesOf(fresh.shapes)) || !take(by_id.data(), bytesOf(by_id)) ||
      !take(fresh.term_text.data(), fresh.term_text.size()) ||
      !take(fresh.packed.data(), fresh.packed.size())) {
    return refuse("Read error");
  }
  if (crc != h.payload_crc) return refuse("CRC-32 mismatch");

  // by_id holds slots in chunk id order; strictly rising ids, each read
  // through its slot, make it a permutation of the slots.
  fresh.by_id.resize(h.slots);
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    const uint32_t slot = by_id[i];
    if (slot >= h.slots) return refuse("Inconsistent index (slot out of range in the id order)");
    const uint64_t id = fresh.slots[slot].chunk_id;
    if (i > 0 && id <= fresh.by_id[i - 1].first) {
      return refuse("Inconsistent index (chunk ids out of order)");
    }
    fresh.by_id[i] = {id, slot};
  }
  std::vector<uint32_t>().swap(by_id);
  if (const char* reason = completeLoaded(fresh, h.total_length)) {
    logError(kComponent, "Inconsistent index (%s) in %s", reason, where);
    return LoadResult::kRefused;
  }

  const std::size_t chunks = fresh.slots.size();
  const std::size_t terms = fresh.terms.size();
  {
    std::unique_lock lock(mu_);
    std::swap(state_, fresh);
  }
  logInfo(kComponent, "Loaded %zu chunks and %zu terms from %s", chunks, terms, where);
  return LoadResult::kLoaded;
}

const char* KeywordIndex::completeLoaded(State& s, uint64_t total_length) {
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  const std::size_t slot_count = s.slots.size();
  const std::size_t page_count = s.pages.size();

  // Term texts and posting runs lie back to back from offset 0, in term id
  // order, none empty; the runs end where the slack byte begins.
  if (!s.packed.empty() && s.packed.back() != 0) return "no slack byte after the postings";
  if (term_count == 0 && (!s.term_text.empty() || s.packed.size() > kPackedSlack)) {
    return "bytes without terms";
  }
  if (term_count > 0 && (s.terms[0].text != 0 || s.terms[0].packed != 0 || s.packed.empty())) {
    return "first term";
  }
  const std::size_t packed_end = packedEnd(s);
  for (uint32_t t = 0; t < term_count; ++t) {
    const Term& term = s.terms[t];
    const bool last = t + 1 == term_count;
    const std::size_t text_end = last ? s.term_text.size() : s.terms[t + 1].text;
    const std::size_t run_end = last ? packed_end : s.terms[t + 1].packed;
    if (term.text >= text_end || text_end > s.term_text.size()) return "term text offsets";
    if (term.packed >= run_end || run_end > packed_end) return "posting offsets";
    if (term.df == 0 || term.tail != kNone) return "term record";
  }
  // Only what the tokeniser makes: a query could never reach another term.
  for (const char c : s.term_text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "term text bytes";
  }

  s.table.assign(std::size_t{term_count} * 5 / 3 + 64, Bucket{});
  std::vector<uint64_t> hashes(term_count);
  for (uint32_t t = 0; t < term_count; ++t) {
    const std::string_view text = termText(s, t);
    const TermKey key = keyOf(text);
    if (findTerm(s, text, key) != kNone) return "duplicate term";
    placeTerm(s.table, key.hash, t);
    hashes[t] = key.hash;
  }

  // Each slot's page and length against the pages' sums.
  std::vector<Page> page_sums(page_count);
  uint64_t total = 0;
  for (const uint32_t shape : s.shapes) {
    const uint32_t page = pageOf(shape);
    if (page >= page_count || shape == kDead) return "page of a chunk";
    page_sums[page].length += lengthOf(shape);
    page_sums[page].chunks += 1;
    total += lengthOf(shape);
  }
  if (total != total_length) return "total length";
  s.total_length = total;
  std::size_t live_pages = 0;
  for (std::size_t g = 0; g < page_count; ++g) {
    const Page& page = s.pages[g];
    if (page.length != page_sums[g].length || page.chunks != page_sums[g].chunks) {
      return "page sums";
    }
    live_pages += page.chunks > 0 ? 1 : 0;
  }
  s.page_ids.reserve(live_pages);
  for (std::size_t g = 0; g < page_count; ++g) {
    const auto index = static_cast<uint32_t>(g);
    if (s.pages[g].chunks == 0) {
      s.free_pages.push_back(index);
    } else if (!s.page_ids.emplace(s.pages[g].key, index).second) {
      return "duplicate page";
    }
  }

  // Every run is walked here once, as nothing short of that proves it sound:
  // the search's decoder stops only on a run's exact end and reads the byte
  // after a posting unchecked, so a run whose last posting is cut short or
  // runs on would send it past the buffer; a compaction counts each term's
  // postings against its df and packs each slot and frequency into 32 bits.
  // Since the pass has to decode every posting anyway, the slots are checked
  // here too rather than where the search decodes them, which keeps a
  // compare per posting out of every query. The pass is most of the load's
  // time (about 2.7 ns a posting: a varint's length decides where the next
  // one starts, so the loads cannot overlap).
  //
  // Slot fingerprints and lengths are checked against the postings in sum
  // only: per slot, every posting would add into an array the size of the
  // slots, a cache miss each, which nearly doubled the pass. A file forged
  // to balance the sums still loads, and a removal whose text matches a
  // slot's fingerprint but not its postings would leave df values that the
  // next compaction refuses with std::logic_error; a file damaged by
  // anything but intent fails its CRCs first.
  const uint8_t* const base = s.packed.data();
  uint64_t postings = 0;
  uint64_t length_sum = 0;
  uint64_t fingerprint_sum = 0;
  for (uint32_t t = 0; t < term_count; ++t) {
    const uint8_t* p = base + s.terms[t].packed;
    const uint8_t* const end = base + (t + 1 < term_count ? s.terms[t + 1].packed : packed_end);
    const uint64_t hash = hashes[t];
    uint64_t slot = 0;
    uint32_t count = 0;
    uint32_t singles = 0;  // postings of frequency 1
    while (p != end) {
      // A gap below 2^23 with its flag takes at most 4 bytes; a frequency
      // up to kTfMask, less 2, at most 2.
      uint32_t v = 0;
      if (!readVarint(p, end, 4, v)) return "posting bytes";
      const uint32_t gap = v >> 1;
      if (gap == 0 && count > 0) return "repeated posting";
      slot += gap;
      if (slot >= slot_count) return "posting slot";
      if ((v & 1) != 0) {
        uint32_t more = 0;
        if (!readVarint(p, end, 2, more)) return "posting bytes";
        if (more > kTfMask - 2) return "posting frequency";
        length_sum += more + 2;
        fingerprint_sum += fingerprintOf(hash, more + 2);
      } else {
        ++singles;
      }
      ++count;
    }
    if (count != s.terms[t].df) return "document frequency";
    postings += count;
    length_sum += singles;
    fingerprint_sum += fingerprintOf(hash, 1) * singles;
  }
  uint64_t slot_fingerprints = 0;
  for (const Slot& slot : s.slots) slot_fingerprints += slot.fingerprint;
  if (length_sum != total || fingerprint_sum != slot_fingerprints) {
    return "postings against chunk lengths or fingerprints";
  }
  s.packed_postings = postings;
  return nullptr;
}

}  // namespace tessark
