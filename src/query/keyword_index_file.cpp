// keywords.bin: KeywordIndex::save and KeywordIndex::load (layout in
// keyword_index.h).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "query/keyword_index.h"
#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/envelope_file.h"
#include "util/log.h"
#include "util/mapped_file.h"

namespace tessark {

// The block of counts that opens the payload.
struct KeywordFileParams {
  uint32_t terms;
  uint32_t slots;
  uint32_t pages;
  uint32_t live_pages;
  uint64_t buckets;
  uint64_t term_text;
  uint64_t packed;
  uint64_t total_length;
  uint64_t packed_postings;
  uint64_t zero;
};
static_assert(sizeof(KeywordFileParams) == 64, "the parameters fill one cache line");
static_assert(offsetof(KeywordFileParams, terms) == 0, "the term count leads the parameters");
static_assert(offsetof(KeywordFileParams, slots) == 4, "the slot count follows the term count");
static_assert(offsetof(KeywordFileParams, pages) == 8, "the page count follows the slot count");
static_assert(offsetof(KeywordFileParams, live_pages) == 12, "the live pages follow the pages");
static_assert(offsetof(KeywordFileParams, buckets) == 16, "the table's size follows the counts");
static_assert(offsetof(KeywordFileParams, term_text) == 24, "the text bytes follow the buckets");
static_assert(offsetof(KeywordFileParams, packed) == 32, "the packed bytes follow the text bytes");
static_assert(offsetof(KeywordFileParams, total_length) == 40, "the total length follows");
static_assert(offsetof(KeywordFileParams, packed_postings) == 48, "the packed postings follow");
static_assert(offsetof(KeywordFileParams, zero) == 56, "a zero word closes the parameters");
static_assert(std::is_trivially_copyable_v<KeywordFileParams> &&
                  std::is_standard_layout_v<KeywordFileParams>,
              "the parameters move as raw bytes");

// Where each array starts in the payload, and where the payload ends.
struct KeywordFileLayout {
  uint64_t terms, slots, pages, table, shapes, by_id, term_text, packed, end;
};

namespace {

constexpr const char* kComponent = "KeywordIndex";

uint64_t alignUp(uint64_t at, uint64_t alignment) {
  return (at + alignment - 1) / alignment * alignment;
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

// The arrays in file order, each at a multiple of its record's alignment
// (the writer pads to the same). The counts must be bounded first (see
// load), so that nothing here overflows.
template <typename Term, typename Slot, typename Page, typename Bucket>
KeywordFileLayout layoutOf(const KeywordFileParams& p) {
  KeywordFileLayout l{};
  uint64_t at = sizeof(KeywordFileParams);
  auto place = [&at](uint64_t alignment, uint64_t bytes) {
    const uint64_t begin = alignUp(at, alignment);
    at = begin + bytes;
    return begin;
  };
  l.terms = place(alignof(Term), uint64_t{p.terms} * sizeof(Term));
  l.slots = place(alignof(Slot), uint64_t{p.slots} * sizeof(Slot));
  l.pages = place(alignof(Page), uint64_t{p.pages} * sizeof(Page));
  l.table = place(alignof(Bucket), p.buckets * sizeof(Bucket));
  l.shapes = place(alignof(uint32_t), uint64_t{p.slots} * sizeof(uint32_t));
  l.by_id = place(alignof(uint32_t), uint64_t{p.slots} * sizeof(uint32_t));
  l.term_text = place(1, p.term_text);
  l.packed = place(1, p.packed);
  l.end = at;
  return l;
}

KeywordIndex::LoadResult inconsistent(const char* reason, const char* where) {
  logError(kComponent, "Inconsistent index (%s) in %s", reason, where);
  return KeywordIndex::LoadResult::kRefused;
}

// The first version had a header of its own, with the magic and version
// where the frame has them: it is named for its version, not for a header
// checksum that cannot match. Nothing for a file that is not of it.
std::optional<KeywordIndex::LoadResult> refuseOtherVersion(const std::string& path) {
  std::shared_ptr<const MappedFile> file;
  if (MappedFile::map(path, file) == MappedFile::Result::kMissing) {
    return KeywordIndex::LoadResult::kMissing;
  }
  constexpr std::size_t kHead = sizeof KeywordIndex::kFileMagic + sizeof(uint32_t);
  if (file != nullptr && file->size() >= kHead &&
      std::memcmp(file->data(), KeywordIndex::kFileMagic, sizeof KeywordIndex::kFileMagic) == 0) {
    const auto version = loadLE<uint32_t>(file->data() + sizeof KeywordIndex::kFileMagic);
    if (version != KeywordIndex::kFileVersion) {
      logUnsupportedVersion(kComponent, path, version, KeywordIndex::kFileVersion);
      return KeywordIndex::LoadResult::kRefused;
    }
  }
  return std::nullopt;
}

}  // namespace

// The bytes of term t's tail postings in `tails`, for each term in turn.
struct KeywordIndex::TailCursor {
  const TailRuns* tails;
  std::size_t next = 0;
  bool take(uint32_t t, std::size_t& begin, std::size_t& end) {
    if (next == tails->terms.size() || tails->terms[next] != t) return false;
    begin = next == 0 ? 0 : tails->ends[next - 1];
    end = tails->ends[next++];
    return true;
  }
};

std::size_t KeywordIndex::mergedRunBytes(const State& s, const TailRuns& tails) {
  std::size_t merged_bytes = 0;
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  for (uint32_t t = 0; t < term_count; ++t) {
    std::size_t begin = 0;
    std::size_t end = 0;
    packedRun(s, t, begin, end);
    merged_bytes += end - begin;
  }
  merged_bytes += tails.bytes.size();
  if (merged_bytes > UINT32_MAX - kPackedSlack) {
    throw std::length_error("KeywordIndex: index too large");
  }
  return merged_bytes;
}

bool KeywordIndex::writeFile(const std::string& path, const State& s, uint64_t stamp,
                             const TailRuns* tails) {
  // A state that never held a posting has no slack yet; the file always
  // carries it, so that a load need not tell the two apart.
  const bool slack_missing = tails == nullptr && s.packed.size() < kPackedSlack;
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  // With tail postings each term's run is its packed run's bytes, then its
  // tail's, back to back in term id order as a compaction packs them.
  std::size_t merged_bytes = 0;
  std::vector<Bucket> table;
  if (tails != nullptr) {
    merged_bytes = mergedRunBytes(s, *tails);
    // A table is always its terms placed in id order into empty buckets
    // (a file's, a rebuild's and one grown by inserts alike), so it is the
    // compaction's unless its size differs, as terms added since it was
    // made, or a rebuild's doubling, leave it.
    if (s.table.size() != compactedTableSize(term_count)) {
      table.resize(compactedTableSize(term_count));
      placeTerms(s, table);
    }
  }
  KeywordFileParams params{};
  params.terms = term_count;
  params.slots = static_cast<uint32_t>(s.slots.size());
  params.pages = static_cast<uint32_t>(s.pages.size());
  params.live_pages = s.live_pages;
  params.buckets = table.empty() ? s.table.size() : table.size();
  params.term_text = s.term_text.size();
  if (tails != nullptr) {
    params.packed = merged_bytes + kPackedSlack;
  } else {
    params.packed = slack_missing ? kPackedSlack : s.packed.size();
  }
  params.total_length = s.total_length;
  params.packed_postings = s.packed_postings + (tails != nullptr ? s.tail.size() : 0);
  const KeywordFileLayout layout = layoutOf<Term, Slot, Page, Bucket>(params);
  EnvelopeHeader header =
      makeEnvelopeHeader(kFileMagic, kFileVersion, layout.end, params.slots, params.terms);
  header.fields[kEnvelopeStampField] = stamp;

  const SaveLines lines{kComponent, formatMessage("Saved %zu chunks and %zu terms to %s",
                                                  s.slots.size(), s.terms.size(), path.c_str())};
  return saveComponentFile(path, lines, [&](FileWriter& out) {
    EnvelopeWriter w(out, header);
    w.writeValue(params);
    writeArrays(w, s, table, slack_missing, tails);
    if (!w.finish()) throw std::logic_error("KeywordIndex: file size miscounted");
  });
}

void KeywordIndex::writeArrays(EnvelopeWriter& w, const State& s, const std::vector<Bucket>& table,
                               bool slack_missing, const TailRuns* tails) {
  auto array = [&w](const auto& a) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*a.data())>>;
    w.pad(alignof(T));
    w.write(a.data(), a.size() * sizeof(T));
  };
  if (tails != nullptr) {
    w.pad(alignof(Term));
    writeMergedTerms(w, s, *tails);
  } else {
    array(s.terms);
  }
  array(s.slots);
  array(s.pages);
  if (table.empty()) {
    array(s.table);
  } else {
    array(table);
  }
  array(s.shapes);
  array(s.by_id);
  array(s.term_text);
  if (tails != nullptr) {
    writeMergedRuns(w, s, *tails);
  } else if (slack_missing) {
    w.write(kSlackZeros, sizeof kSlackZeros);
  } else {
    array(s.packed);
  }
}

void KeywordIndex::writeMergedTerms(EnvelopeWriter& w, const State& s, const TailRuns& tails) {
  constexpr std::size_t kBatch = 1024;
  Term batch[kBatch];
  std::size_t held = 0;
  std::size_t offset = 0;
  TailCursor cursor{&tails};
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  for (uint32_t t = 0; t < term_count; ++t) {
    Term& term = batch[held++];
    term = s.terms[t];
    term.packed = static_cast<uint32_t>(offset);
    term.tail = kNone;
    if (held == kBatch) {
      w.write(batch, sizeof batch);
      held = 0;
    }
    std::size_t begin = 0;
    std::size_t end = 0;
    packedRun(s, t, begin, end);
    offset += end - begin;
    if (cursor.take(t, begin, end)) offset += end - begin;
  }
  w.write(batch, held * sizeof(Term));
}

void KeywordIndex::writeMergedRuns(EnvelopeWriter& w, const State& s, const TailRuns& tails) {
  const uint8_t* const packed = s.packed.data();
  std::size_t from = 0;
  std::size_t to = 0;  // packed bytes not yet written
  auto flush = [&] {
    w.write(packed + from, to - from);
    from = to;
  };
  TailCursor cursor{&tails};
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  for (uint32_t t = 0; t < term_count; ++t) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (packedRun(s, t, begin, end)) {
      if (begin != to) {
        flush();
        from = begin;
      }
      to = end;
    }
    if (cursor.take(t, begin, end)) {
      flush();
      w.write(tails.bytes.data() + begin, end - begin);
    }
  }
  flush();
  w.write(kSlackZeros, sizeof kSlackZeros);
}

bool KeywordIndex::save(const std::string& path, uint64_t stamp) const {
  return saveWith(path, stamp, false);
}

bool KeywordIndex::saveWith(const std::string& path, uint64_t stamp, bool force_compaction) const {
  std::shared_lock lock(mu_);
  if (!force_compaction) {
    if (state_.tail.empty() && state_.dead_slots == 0) return writeFile(path, state_, stamp);
    // With inserts only since the last compaction, the file is written from
    // the live index as the compaction would pack it: no copy, and only the
    // runs that tail postings continue are decoded, for their last slots.
    TailRuns tails;
    if (encodeTails(state_, tails)) return writeFile(path, state_, stamp, &tails);
  }
  // Compacting the live index would need the exclusive lock and stall every
  // search for the pass; a copy costs memory only for the save's duration.
  State copy = state_;
  lock.unlock();
  compact(copy);
  return writeFile(path, copy, stamp);
}

KeywordIndex::LoadResult KeywordIndex::load(const std::string& path, bool full) {
  const char* const where = path.c_str();
  if (const std::optional<LoadResult> refused = refuseOtherVersion(path)) return *refused;
  Envelope env;
  switch (openEnvelope(path, kComponent, kFileMagic, kFileVersion, full, env)) {
    case EnvelopeResult::kMissing:
      return LoadResult::kMissing;
    case EnvelopeResult::kRefused:
      return LoadResult::kRefused;
    case EnvelopeResult::kOk:
      break;
  }
  KeywordFileParams params{};
  KeywordFileLayout layout{};
  if (!readParams(env, where, params, layout)) return LoadResult::kRefused;
  State fresh;
  viewArrays(env, params, layout, fresh);
  if (full) {
    if (const char* reason = checkLoaded(fresh)) return inconsistent(reason, where);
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

bool KeywordIndex::readParams(const Envelope& env, const char* where, KeywordFileParams& params,
                              KeywordFileLayout& layout) {
  const auto refuse = [&](const char* reason) {
    logError(kComponent, "%s in %s", reason, where);
    return false;
  };
  const auto inconsistentParams = [&](const char* reason) {
    inconsistent(reason, where);
    return false;
  };
  if (env.payload_bytes < sizeof(KeywordFileParams)) return refuse("Truncated parameters");
  params = loadLE<KeywordFileParams>(env.payload);
  // Each bound keeps the layout's sums from overflowing and the arrays within
  // what the in-memory form can address; the sum must then be the payload's
  // size exactly.
  if (params.terms >= kNone - 1 || params.slots > kMaxSlots || params.pages > kMaxSlots ||
      params.buckets > UINT32_MAX || params.term_text > UINT32_MAX || params.packed > UINT32_MAX) {
    return refuse("Counts out of range");
  }
  if (env.header.fields[0] != params.slots || env.header.fields[1] != params.terms) {
    return refuse("Counts differ from the header's");
  }
  layout = layoutOf<Term, Slot, Page, Bucket>(params);
  if (layout.end != env.payload_bytes) {
    logError(kComponent,
             "Size mismatch in %s: the parameters describe %llu bytes, the payload has %llu", where,
             static_cast<unsigned long long>(layout.end),
             static_cast<unsigned long long>(env.payload_bytes));
    return false;
  }
  // What the readers rely on without looking (see State), all of it cheap:
  // zero slack after the postings, which ends every varint begun before it;
  // a table with room to spare; counts no larger than what they count.
  const uint8_t* const payload = env.payload;
  if (params.packed < kPackedSlack) return inconsistentParams("no slack after the postings");
  for (std::size_t i = 1; i <= kPackedSlack; ++i) {
    if (payload[layout.packed + params.packed - i] != 0) {
      return inconsistentParams("no slack after the postings");
    }
  }
  if (params.terms > 0 && params.buckets <= params.terms) {
    return inconsistentParams("term table size");
  }
  if (params.live_pages > params.pages || params.packed_postings > params.packed ||
      params.zero != 0) {
    return inconsistentParams("counts");
  }
  return true;
}

void KeywordIndex::viewArrays(const Envelope& env, const KeywordFileParams& params,
                              const KeywordFileLayout& layout, State& fresh) {
  const uint8_t* const payload = env.payload;
  auto view = [payload](auto& array, uint64_t offset, std::size_t count) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*array.data())>>;
    array = FileArray<T>(reinterpret_cast<const T*>(payload + offset), count);
  };
  view(fresh.terms, layout.terms, params.terms);
  view(fresh.slots, layout.slots, params.slots);
  view(fresh.pages, layout.pages, params.pages);
  view(fresh.table, layout.table, params.buckets);
  view(fresh.shapes, layout.shapes, params.slots);
  view(fresh.by_id, layout.by_id, params.slots);
  view(fresh.term_text, layout.term_text, params.term_text);
  view(fresh.packed, layout.packed, params.packed);
  fresh.packed_postings = params.packed_postings;
  fresh.packed_slots = params.slots;
  fresh.live_pages = params.live_pages;
  fresh.pages_indexed = false;
  fresh.total_length = params.total_length;
  fresh.file = env.file;
  fresh.stamp = env.header.fields[kEnvelopeStampField];
}

const char* KeywordIndex::checkLoaded(const State& s) {
  if (const char* reason = checkTermRecords(s)) return reason;
  std::vector<uint64_t> hashes;
  if (const char* reason = checkTermTable(s, hashes)) return reason;
  uint64_t total = 0;
  if (const char* reason = checkPages(s, total)) return reason;
  if (const char* reason = checkIdOrder(s)) return reason;
  return checkPostings(s, hashes, total);
}

const char* KeywordIndex::checkTermRecords(const State& s) {
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  // Term texts and posting runs lie back to back from offset 0, in term id
  // order, none empty; the runs end where the slack begins.
  if (term_count == 0 && (!s.term_text.empty() || s.packed.size() > kPackedSlack)) {
    return "bytes without terms";
  }
  if (term_count > 0 && (s.terms[0].text != 0 || s.terms[0].packed != 0)) return "first term";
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
  return nullptr;
}

const char* KeywordIndex::checkTermTable(const State& s, std::vector<uint64_t>& hashes) {
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  // The table must be the one placing the terms in id order makes, which
  // also finds every term where the search will look for it.
  State placed;
  placed.terms = s.terms;
  placed.term_text = s.term_text;
  std::vector<Bucket>& table = placed.table.own();
  table.resize(s.table.size());
  hashes.assign(term_count, 0);
  for (uint32_t t = 0; t < term_count; ++t) {
    const std::string_view text = termText(s, t);
    const TermKey key = keyOf(text);
    if (findTerm(placed, text, key) != kNone) return "duplicate term";
    placeTerm(table, key.hash, t);
    hashes[t] = key.hash;
  }
  if (!std::equal(
          table.begin(), table.end(), s.table.begin(),
          [](const Bucket& a, const Bucket& b) { return a.tag == b.tag && a.id == b.id; })) {
    return "term table";
  }
  return nullptr;
}

const char* KeywordIndex::checkPages(const State& s, uint64_t& total) {
  const std::size_t page_count = s.pages.size();
  // Each slot's page and length against the pages' sums.
  std::vector<Page> page_sums(page_count);
  total = 0;
  for (const uint32_t shape : s.shapes) {
    const uint32_t page = pageOf(shape);
    if (page >= page_count || shape == kDead) return "page of a chunk";
    page_sums[page].length += lengthOf(shape);
    page_sums[page].chunks += 1;
    total += lengthOf(shape);
  }
  if (total != s.total_length) return "total length";
  std::unordered_set<uint64_t> live_keys;
  for (std::size_t g = 0; g < page_count; ++g) {
    const Page& page = s.pages[g];
    if (page.length != page_sums[g].length || page.chunks != page_sums[g].chunks) {
      return "page sums";
    }
    if (page.chunks > 0 && !live_keys.insert(page.key).second) return "duplicate page";
  }
  if (live_keys.size() != s.live_pages) return "live page count";
  return nullptr;
}

const char* KeywordIndex::checkIdOrder(const State& s) {
  // by_id holds slots in chunk id order; strictly rising ids, each read
  // through its slot, make it a permutation of the slots.
  for (std::size_t i = 0; i < s.by_id.size(); ++i) {
    const uint32_t slot = s.by_id[i];
    if (slot >= s.slots.size()) return "slot out of range in the id order";
    if (i > 0 && s.slots[slot].chunk_id <= s.slots[s.by_id[i - 1]].chunk_id) {
      return "chunk ids out of order";
    }
  }
  return nullptr;
}

const char* KeywordIndex::checkPostings(const State& s, const std::vector<uint64_t>& hashes,
                                        uint64_t total) {
  // Every run is walked, each varint held to its run and each slot to the
  // slots, as the readers' own checks only keep them from faults: a run cut
  // short or running on, slots out of order or out of range, counts against
  // the dfs, frequencies in range.
  //
  // Slot fingerprints and lengths are checked against the postings in sum
  // only: per slot, every posting would add into an array the size of the
  // slots, a cache miss each, which nearly doubled the pass. A file forged
  // to balance the sums still passes, and a removal whose text matches a
  // slot's fingerprint but not its postings would leave df values that the
  // next compaction refuses with std::logic_error; a file damaged by
  // anything but intent fails its CRCs first.
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  const std::size_t slot_count = s.slots.size();
  const std::size_t packed_end = packedEnd(s);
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
  if (postings != s.packed_postings) return "packed posting count";
  uint64_t slot_fingerprints = 0;
  for (const Slot& slot : s.slots) slot_fingerprints += slot.fingerprint;
  if (length_sum != total || fingerprint_sum != slot_fingerprints) {
    return "postings against chunk lengths or fingerprints";
  }
  return nullptr;
}

}  // namespace tessark
