/*
 * Writes the knowledge graph as one block of arrays and reads it back in place through pointers
 * into the opened payload. write() derives the text starts, the hash table and the recording
 * buckets from the caller's contents, then streams the arrays in one fixed order. open() walks the
 * same order to set its pointers, so that order, the size formula and the version belong together.
 * The lookups then work directly on those arrays, and problem() uses the same lookups to verify a
 * file in full.
 */
#include "kg/kg_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/component_file.h"
#include "util/log.h"

namespace tessark {

namespace {

uint32_t checkedU32(std::size_t n) {
  // The largest 32-bit value is refused too, so the highest count accepted is 4294967294.
  if (n >= std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("KnowledgeGraph: too large for a 32-bit field of entities.bin");
  }
  return static_cast<uint32_t>(n);
}

// Bytes of the arrays after the parameters, in file order.
uint64_t payloadBytes(uint64_t e, uint64_t s, uint64_t r, uint64_t n, uint64_t b, uint64_t x) {
  // The eight-byte arrays come first, then the four-byte ones, then single bytes, so no padding is
  // needed. With e=2, s=1, r=2, n=2, b=16 and x=5, eights is 269 and fours is 23, giving 64 + 2152
  // + 92 + 2 + 5 = 2315 bytes.
  const uint64_t eights = 3 * (e + 1) + s + (s + 1) + (KgFile::kBuckets + 1);
  const uint64_t fours = 2 * r + n + s + b;
  return 64 + 8 * eights + 4 * fours + e + x;
}

// Counts a file may claim: each below 2^32, so that the sums above cannot
// wrap.
constexpr uint64_t kMaxCount = uint64_t{1} << 32;

}  // namespace

uint64_t KgFile::hashOf(std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // change the hash. Table positions in saved files depend on this result.
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

bool KgFile::write(const std::string& path, const Contents& c, uint64_t stamp) {
  const std::size_t e = c.texts.size();
  const std::size_t s = c.slot_ids.size();
  checkedU32(e);
  checkedU32(s);
  const uint64_t records = c.chunks.size();
  // The sizes are tested before back() is called, so no starts array can be empty by then. Both
  // chunk lists must hold the same number of records, as each recording appears once by entity and
  // once by slot.
  if (c.listed.size() != e || c.chunk_starts.size() != e + 1 ||
      c.neighbour_starts.size() != e + 1 || c.slot_starts.size() != s + 1 ||
      c.chunk_starts.back() != records || c.neighbour_starts.back() != c.neighbours.size() ||
      c.slot_starts.back() != c.slot_entities.size() || c.slot_entities.size() != records) {
    throw std::logic_error("KnowledgeGraph: entities.bin contents miscounted");
  }
  uint64_t text_bytes = 0;
  std::vector<uint64_t> text_starts;
  text_starts.reserve(e + 1);
  text_starts.push_back(0);
  // Running totals: texts of 2 and 3 bytes give the starts 0, 2, 5.
  for (const std::string_view text : c.texts) text_starts.push_back(text_bytes += text.size());
  // At least 16 and at least twice the entities, so half the table or more stays empty and probing
  // soon ends. 8 entities keep 16, 10 need 32.
  uint64_t table = 16;
  while (table < 2 * e) table *= 2;

  std::vector<uint32_t> entity_table(table, 0);
  for (std::size_t i = 0; i < e; ++i) {
    uint64_t at = hashOf(c.texts[i]) & (table - 1);
    while (entity_table[at] != 0) at = (at + 1) & (table - 1);
    // Stored one higher, because 0 marks an empty place.
    entity_table[at] = static_cast<uint32_t>(i + 1);
  }
  // Slots by their number of recordings, ascending slots within a bucket:
  // a counting sort.
  std::vector<uint64_t> bucket_starts(kBuckets + 1, 0);
  const auto recordings = [&](std::size_t i) { return c.slot_starts[i + 1] - c.slot_starts[i]; };
  // Counts go one place to the right, so that the running sum below turns them into starts. Slots
  // with 2, 1 and 2 recordings give bucket 1 the range [0, 1) and bucket 2 the range [1, 3), and
  // the slot order 1, 0, 2.
  for (std::size_t i = 0; i < s; ++i) ++bucket_starts[bucketOf(recordings(i)) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) bucket_starts[b + 1] += bucket_starts[b];
  std::vector<uint32_t> by_recordings(s);
  {
    // The write positions advance in a copy, since the starts themselves go into the file.
    std::vector<uint64_t> next(bucket_starts.begin(), bucket_starts.end() - 1);
    for (std::size_t i = 0; i < s; ++i) {
      by_recordings[next[bucketOf(recordings(i))]++] = static_cast<uint32_t>(i);
    }
  }

  const uint64_t neighbours = c.neighbours.size();
  const uint64_t payload = payloadBytes(e, s, records, neighbours, table, text_bytes);
  return saveComponentFile(path, SaveLines{}, [&](FileWriter& out) {
    EnvelopeHeader header = makeEnvelopeHeader(kMagic, kVersion, payload, e, s);
    header.fields[2] = records;
    header.fields[kEnvelopeStampField] = stamp;
    EnvelopeWriter w(out, header);
    // Value-initialised so that the reserved words are written as zeros.
    Params p{};
    p.entities = static_cast<uint32_t>(e);
    p.slots = static_cast<uint32_t>(s);
    p.records = records;
    p.neighbours = neighbours;
    p.table = table;
    p.text_bytes = text_bytes;
    w.writeValue(p);
    const auto array = [&w](const auto& v) { w.write(v.data(), v.size() * sizeof(v[0])); };
    // From here to the texts, the order must match the take() calls in open() and the groups in
    // payloadBytes().
    array(text_starts);
    array(c.chunk_starts);
    array(c.neighbour_starts);
    array(c.slot_ids);
    array(c.slot_starts);
    array(bucket_starts);
    array(c.chunks);
    array(c.slot_entities);
    array(c.neighbours);
    array(by_recordings);
    array(entity_table);
    array(c.listed);
    for (const std::string_view text : c.texts) w.write(text.data(), text.size());
    if (!w.finish()) throw std::logic_error("KnowledgeGraph: entities.bin size miscounted");
  });
}

// Everything is set up in a separate object and moved over only at the end, so a missing or
// refused file leaves this one as it was.
EnvelopeResult KgFile::open(const std::string& path, const char* component, bool full) {
  Envelope env;
  const EnvelopeResult result = openEnvelope(path, component, kMagic, kVersion, full, env);
  if (result != EnvelopeResult::kOk) return result;
  const auto corrupt = [&](const char* why) {
    logError(component, "Corrupt file %s: %s", path.c_str(), why);
    return EnvelopeResult::kRefused;
  };
  if (env.payload_bytes < sizeof(Params)) return corrupt("truncated parameters");
  Params p;
  std::memcpy(&p, env.payload, sizeof p);
  // Must precede payloadBytes(), whose sums could otherwise wrap to a matching size. Entities and
  // slots need no test, being 32-bit already.
  if (p.records >= kMaxCount || p.neighbours >= kMaxCount || p.table >= kMaxCount ||
      p.text_bytes >= kMaxCount * 64) {
    return corrupt("counts out of range");
  }
  if (p.entities != env.header.fields[0] || p.slots != env.header.fields[1] ||
      p.records != env.header.fields[2]) {
    return corrupt("counts disagree with the header");
  }
  // Probing masks with table - 1, which works only for a power of two.
  if (p.table < 16 || (p.table & (p.table - 1)) != 0 || p.table < p.entities) {
    return corrupt("entity table size");
  }
  if (payloadBytes(p.entities, p.slots, p.records, p.neighbours, p.table, p.text_bytes) !=
      env.payload_bytes) {
    return corrupt("sizes disagree with the file size");
  }
  KgFile next;
  next.path_ = path;
  next.entities_ = p.entities;
  next.slots_ = p.slots;
  next.records_ = p.records;
  next.neighbour_count_ = p.neighbours;
  next.table_size_ = p.table;
  next.text_bytes_ = p.text_bytes;
  const uint8_t* at = env.payload + sizeof(Params);
  // Sets one pointer and steps over its n values; the element type comes from the member passed
  // in.
  const auto take = [&at](auto*& to, uint64_t n) {
    to = reinterpret_cast<std::remove_reference_t<decltype(to)>>(at);
    at += n * sizeof(*to);
  };
  take(next.text_start_, p.entities + 1);
  take(next.chunk_start_, p.entities + 1);
  take(next.neighbour_start_, p.entities + 1);
  take(next.slot_ids_, p.slots);
  take(next.slot_start_, p.slots + 1);
  take(next.bucket_start_, kBuckets + 1);
  take(next.entity_chunks_, p.records);
  take(next.slot_entities_, p.records);
  take(next.neighbours_, p.neighbours);
  take(next.by_recordings_, p.slots);
  take(next.table_, p.table);
  take(next.listed_, p.entities);
  take(next.texts_, p.text_bytes);
  // The pointers just set refer to this envelope's payload, so it must stay with them for as long
  // as they are used.
  next.envelope_ = std::move(env);
  if (full) {
    if (const char* why = next.problem()) return corrupt(why);
  }
  *this = std::move(next);
  return EnvelopeResult::kOk;
}

std::string_view KgFile::text(uint32_t e) const {
  const KgSpan<char> t = run(text_start_, e, texts_, text_bytes_);
  return {t.first, t.size()};
}

// Relies on ascending neighbours. In a file opened without the full check a disordered list may
// give a wrong answer, but the search stays within the list.
bool KgFile::isNeighbour(uint32_t e, uint32_t other) const {
  const KgSpan<uint32_t> list = neighbours(e);
  return std::binary_search(list.begin(), list.end(), other);
}

int64_t KgFile::findEntity(std::string_view text) const {
  const uint64_t mask = table_size_ - 1;
  uint64_t at = hashOf(text) & mask;
  // The probe count is bounded because an unverified table may have no empty place. Before any
  // open the table size is 0 and the loop does not run.
  for (uint64_t probes = 0; probes < table_size_; ++probes, at = (at + 1) & mask) {
    const uint32_t entry = table_[at];
    if (entry == 0) return -1;
    // The range test comes first, as text() reads the starts at the number it is given.
    if (entry <= entities_ && this->text(entry - 1) == text) return entry - 1;
  }
  return -1;
}

int64_t KgFile::findSlot(uint64_t id) const {
  const uint64_t* end = slot_ids_ + slots_;
  const uint64_t* found = std::lower_bound(slot_ids_, end, id);
  return found != end && *found == id ? found - slot_ids_ : -1;
}

// The starts are checked first, since the later checks walk the runs they define.
const char* KgFile::problem() const {
  const auto startsOk = [](const uint64_t* starts, std::size_t n, uint64_t total) {
    if (starts[0] != 0 || starts[n] != total) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (starts[i] > starts[i + 1]) return false;
    }
    return true;
  };
  if (!startsOk(text_start_, entities_, text_bytes_)) return "text starts";
  if (!startsOk(chunk_start_, entities_, records_)) return "chunk starts";
  if (!startsOk(neighbour_start_, entities_, neighbour_count_)) return "neighbour starts";
  if (!startsOk(slot_start_, slots_, records_)) return "recording starts";
  if (!startsOk(bucket_start_, kBuckets, slots_)) return "bucket starts";
  // Strictly ascending, which also rules out a repeated chunk id and lets findSlot() search by
  // halves.
  for (uint32_t s = 1; s < slots_; ++s) {
    if (slot_ids_[s - 1] >= slot_ids_[s]) return "chunk ids not ascending";
  }
  for (uint64_t i = 0; i < records_; ++i) {
    if (entity_chunks_[i] >= slots_) return "a chunk slot out of range";
    if (slot_entities_[i] >= entities_) return "an entity out of range";
  }
  for (uint32_t e = 0; e < entities_; ++e) {
    const KgSpan<uint32_t> list = neighbours(e);
    for (const uint32_t* n = list.begin(); n != list.end(); ++n) {
      if (*n >= entities_) return "a neighbour out of range";
      if (n != list.begin() && n[-1] >= *n) return "neighbours not ascending";
    }
    if (listed_[e] > 1) return "listed flags";
    // Looking up each text must lead back to its own number. This also catches two entities with
    // the same text, since both lookups return one number.
    if (findEntity(text(e)) != e) return "entity table";
  }
  // The bucket starts are known to cover exactly slots_ entries, so with none out of range or
  // repeated, each slot appears exactly once.
  std::vector<uint8_t> seen(slots_, 0);
  for (std::size_t b = 0; b < kBuckets; ++b) {
    for (const uint32_t s : bucket(b)) {
      if (s >= slots_ || seen[s]++ != 0) return "slots by recordings";
      if (bucketOf(slotEntities(s).size()) != b) return "a slot in the wrong bucket";
    }
  }
  return nullptr;
}

}  // namespace tessark
