#ifndef TESSARK_KG_KG_FILE_H_
#define TESSARK_KG_KG_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/envelope_file.h"

namespace tessark {

// A run of values read in place from a mapping (or from memory).
template <typename T>
struct KgSpan {
  const T* first = nullptr;
  const T* last = nullptr;
  const T* begin() const { return first; }
  const T* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  bool empty() const { return first == last; }
};

// "entities.bin" of the mapped directory format: the knowledge graph laid
// out to be read in place, so that an open parses nothing and a question
// touches only the entities it names. Entities and chunks are numbered as
// in memory (entity numbers, chunk slots); lists are runs of one array
// each, found through an array of starts (run i is [start[i], start[i+1])).
// In the frame of util/envelope_file.h (magic "TSRKENT\0", version 1,
// fields[0] the entities E, fields[1] the chunks S, fields[2] the
// recordings R, fields[3] the save stamp), all integers little-endian:
//
//   64 bytes            u32 E | u32 S | u64 R | u64 N neighbour entries |
//                       u64 B table buckets (a power of two) | u64 X text
//                       bytes | 24 zero bytes
//   (E + 1) x u64       text starts: entity e's text is texts[start..next)
//   (E + 1) x u64       chunk starts, into the entity chunks
//   (E + 1) x u64       neighbour starts, into the neighbours
//   S x u64             chunk ids, ascending: slot s holds chunk ids[s]
//   (S + 1) x u64       recording starts, into the slot entities
//   257 x u64           bucket starts, into the slots by recordings
//   R x u32             entity chunks: each entity's slots, in recording order
//   R x u32             slot entities: each slot's entities, duplicates kept
//   N x u32             neighbours: each entity's, ascending
//   S x u32             slots by recordings: bucket b holds the slots with b
//                       recordings (the last bucket, 256 or more)
//   B x u32             entity table: entity number + 1 (0 empty), placed
//                       by the FNV-1a hash of its text, linear probing
//   E x u8              1 when the entity has a chunk list of its own
//   X bytes             every entity's text, in entity order
//
// An open checks the frame and that the sizes add up: O(1). Every run and
// value is checked where it is read (a run whose starts fall outside their
// array reads as empty, a number past its count is skipped), so a forged
// file can give wrong answers but never read outside the mapping. A full
// open (verify) checks every start, value, order and the table first.
class KgFile {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'E', 'N', 'T', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kBuckets = 256;

  // What write() takes, as the file lays it out: entity e's text, listed
  // flag, chunk slots chunks[chunk_starts[e] .. chunk_starts[e + 1]) and
  // ascending neighbours likewise; slot s's chunk id (ascending through the
  // slots) and recorded entities likewise. Each starts array begins with 0.
  struct Contents {
    std::vector<std::string_view> texts;
    std::vector<uint8_t> listed;
    std::vector<uint64_t> chunk_starts{0};
    std::vector<uint32_t> chunks;
    std::vector<uint64_t> neighbour_starts{0};
    std::vector<uint32_t> neighbours;
    std::vector<uint64_t> slot_ids;
    std::vector<uint64_t> slot_starts{0};
    std::vector<uint32_t> slot_entities;
  };

  static std::size_t bucketOf(std::size_t recordings) {
    return recordings < kBuckets - 1 ? recordings : kBuckets - 1;
  }

  // Through saveComponentFile, silent like the classic file's save. Throws
  // std::length_error for counts past the file's 32-bit fields.
  static bool write(const std::string& path, const Contents& c, uint64_t stamp);

  EnvelopeResult open(const std::string& path, const char* component, bool full);

  uint32_t entities() const { return entities_; }
  uint32_t slots() const { return slots_; }
  std::string_view text(uint32_t e) const;
  bool listed(uint32_t e) const { return listed_[e] != 0; }
  KgSpan<uint32_t> chunks(uint32_t e) const {
    return run(chunk_start_, e, entity_chunks_, records_);
  }
  KgSpan<uint32_t> neighbours(uint32_t e) const {
    return run(neighbour_start_, e, neighbours_, neighbour_count_);
  }
  bool isNeighbour(uint32_t e, uint32_t other) const;
  uint64_t slotId(uint32_t s) const { return slot_ids_[s]; }
  KgSpan<uint32_t> slotEntities(uint32_t s) const {
    return run(slot_start_, s, slot_entities_, records_);
  }
  KgSpan<uint32_t> bucket(std::size_t b) const {
    return run(bucket_start_, b, by_recordings_, slots_);
  }
  // The entity of the text, or -1.
  int64_t findEntity(std::string_view text) const;
  // The slot of the chunk, or -1.
  int64_t findSlot(uint64_t id) const;
  const std::string& path() const { return path_; }

 private:
  struct Params {
    uint32_t entities;
    uint32_t slots;
    uint64_t records;
    uint64_t neighbours;
    uint64_t table;
    uint64_t text_bytes;
    uint64_t zero[3];
  };
  static_assert(sizeof(Params) == 64, "the parameters fill one cache line");
  static_assert(std::is_trivially_copyable_v<Params>, "parameters move as raw bytes");

  static uint64_t hashOf(std::string_view text);
  template <typename T>
  static KgSpan<T> run(const uint64_t* starts, std::size_t i, const T* values, uint64_t count) {
    const uint64_t a = starts[i];
    const uint64_t b = starts[i + 1];
    if (a > b || b > count) return {};
    return {values + a, values + b};
  }
  // The full check's findings: a reason, or null.
  const char* problem() const;

  Envelope envelope_;
  std::string path_;
  uint32_t entities_ = 0;
  uint32_t slots_ = 0;
  uint64_t records_ = 0;
  uint64_t neighbour_count_ = 0;
  uint64_t table_size_ = 0;
  uint64_t text_bytes_ = 0;
  const uint64_t* text_start_ = nullptr;
  const uint64_t* chunk_start_ = nullptr;
  const uint64_t* neighbour_start_ = nullptr;
  const uint64_t* slot_ids_ = nullptr;
  const uint64_t* slot_start_ = nullptr;
  const uint64_t* bucket_start_ = nullptr;
  const uint32_t* entity_chunks_ = nullptr;
  const uint32_t* slot_entities_ = nullptr;
  const uint32_t* neighbours_ = nullptr;
  const uint32_t* by_recordings_ = nullptr;
  const uint32_t* table_ = nullptr;
  const uint8_t* listed_ = nullptr;
  const char* texts_ = nullptr;
};

}  // namespace tessark

#endif  // TESSARK_KG_KG_FILE_H_
