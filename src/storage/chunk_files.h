#ifndef TESSARK_STORAGE_CHUNK_FILES_H_
#define TESSARK_STORAGE_CHUNK_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/chunk_store.h"
#include "storage/vector_set.h"
#include "util/envelope_file.h"

namespace tessark {

// One chunk of the mapped format, in "records.bin" (little-endian):
//
//   offset  size  field
//        0     8  id                u64, ascending through the file, never 0
//        8     8  text_offset       u64, where the text starts in "texts.bin"
//       16     4  doc_id            u32
//       20     4  page_number       u32
//       24     8  insert_timestamp  i64
//       32     4  vector_row        u32, the row of "vectors.bin" holding the embedding
//       36     2  text_length       u16, at most 511
//       38     1  flags             ChunkStore::kSealed | kEmbeddedFromText | kUnverified
//       39     1  reserved          zero
//       40     4  text_crc          } the seal, as in ChunkNode: CRC-32 of the text
//       44     4  embedding_crc     } zero-padded to 512 bytes, of the 1536
//       48     4  place_crc         } embedding bytes, of id, doc, page, timestamp
//       52     4  reserved          zero
//       56     8  clock             u64, reserved for the change clock of sync; zero
struct ChunkRecord {
  uint64_t id;
  uint64_t text_offset;
  uint32_t doc_id;
  uint32_t page_number;
  int64_t insert_timestamp;
  uint32_t vector_row;
  uint16_t text_length;
  uint8_t flags;
  uint8_t reserved0;
  uint32_t text_crc;
  uint32_t embedding_crc;
  uint32_t place_crc;
  uint32_t reserved1;
  uint64_t clock;
};

static_assert(sizeof(ChunkRecord) == 64, "ChunkRecord is the on-disk record");
static_assert(offsetof(ChunkRecord, text_offset) == 8, "text offset follows the id");
static_assert(offsetof(ChunkRecord, doc_id) == 16, "doc_id follows the text offset");
static_assert(offsetof(ChunkRecord, insert_timestamp) == 24, "timestamp follows the page");
static_assert(offsetof(ChunkRecord, vector_row) == 32, "vector row follows the timestamp");
static_assert(offsetof(ChunkRecord, text_length) == 36, "text length follows the row");
static_assert(offsetof(ChunkRecord, flags) == 38, "flags follow the text length");
static_assert(offsetof(ChunkRecord, text_crc) == 40, "the seal follows the flags");
static_assert(offsetof(ChunkRecord, clock) == 56, "the clock closes the record");
static_assert(std::is_trivially_copyable_v<ChunkRecord>, "records move as raw bytes");

// The chunk store's files of the mapped format, read in place: "records.bin"
// (magic "TSRKREC\0", version 1, fields[0] the record count; the payload is
// the records) and "texts.bin" (magic "TSRKTXT\0", version 1, fields[0] the
// text bytes; the payload is every text back to back, in record order),
// each in the frame of util/envelope_file.h. The embeddings live in
// "vectors.bin", which the vector index writes.
//
// A save that changed few chunks leaves those two files as they are and
// writes what changed to "records.tail.bin" instead (magic "TSRKRTL\0",
// version 1, fields[0] its record count T, fields[1] the record count B of
// the "records.bin" it follows, fields[2] that file's save stamp):
//
//   ceil(B / 64) x u64   a bit per record of "records.bin" (bit i % 64 of
//                        word i / 64): set when removed or replaced since
//   T x ChunkRecord      the records put or replaced since, ascending ids,
//                        their text offsets into the texts below
//   the texts of those records, back to back
//
// The tail carries the save stamp of the save that wrote it, which is then
// the stamp of the chunk files as a whole; a tail that names another base
// (left from before a save that wrote "records.bin" whole) is ignored.
// Records are numbered through both files: the base's first, then the
// tail's. A record of the base whose id the tail also holds reads as gone.
class ChunkFiles {
 public:
  static constexpr char kRecordMagic[8] = {'T', 'S', 'R', 'K', 'R', 'E', 'C', '\0'};
  static constexpr char kTextMagic[8] = {'T', 'S', 'R', 'K', 'T', 'X', 'T', '\0'};
  static constexpr char kTailMagic[8] = {'T', 'S', 'R', 'K', 'R', 'T', 'L', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr uint8_t kKnownFlags =
      ChunkStore::kSealed | ChunkStore::kEmbeddedFromText | ChunkStore::kUnverified;

  // Maps and checks the files: frames, sizes and save stamps, and the tail
  // beside the records when there is one of theirs. A record is checked
  // where it is read: a text outside its text section or longer than 511
  // bytes reads as empty, a row outside the vector file as zeros, unknown
  // flags as absent, so that the seal of such a record fails and nothing
  // read can point outside a file. Ids out of order only make find() miss.
  // With `full` every record and every checksum is checked at once
  // instead, and any fault refuses the files. kMissing when the record
  // file is missing (the other files are then not read).
  EnvelopeResult open(const std::string& records_path, const std::string& texts_path,
                      const std::string& vectors_path, const char* component, bool full);

  // Records of both files.
  std::size_t size() const { return base_count_ + tail_count_; }
  const ChunkRecord& record(std::size_t i) const {
    return i < base_count_ ? base_records_[i] : tail_records_[i - base_count_];
  }
  std::string_view text(std::size_t i) const;
  const float* embedding(std::size_t i) const;
  // The stamp of the save that wrote the files as they are read: the
  // tail's when there is one.
  uint64_t stamp() const {
    return hasTail() ? tail_file_.header.fields[kEnvelopeStampField] : baseStamp();
  }
  // "records.bin" alone.
  uint64_t baseStamp() const { return records_file_.header.fields[kEnvelopeStampField]; }
  std::size_t baseCount() const { return base_count_; }
  bool hasTail() const { return tail_file_.file != nullptr; }
  std::size_t tailCount() const { return tail_count_; }
  const VectorSet& vectors() const { return vectors_; }
  // The live record of the id, or -1.
  int64_t find(uint64_t id) const;
  // A bit per record, set for those that read as gone: removed or
  // replaced, as the tail says.
  std::vector<uint64_t> goneRecords() const;
  // The record as the chunk store hands it out.
  void assemble(std::size_t i, ChunkNode& out) const;

  // What a save needs of each chunk: its record (text offset and length
  // are set by write) and its text.
  struct Source {
    ChunkRecord record;
    std::string_view text;
  };
  // The record of a chunk held in memory, its row given.
  static Source sourceOf(const ChunkNode& node, uint32_t vector_row);
  // Writes "records.bin" and "texts.bin", the chunks in the given order
  // (ascending ids), with the save stamp. Through saveComponentFile; false
  // when either write failed.
  static bool write(const std::string& records_path, const std::string& texts_path,
                    const std::vector<Source>& chunks, uint64_t stamp, const char* component);
  // Writes "records.tail.bin" after a base of `base_count` records and
  // save stamp `base_stamp`: `gone` holds its bits (ceil(base_count / 64)
  // words), `chunks` the tail's records, ascending ids.
  static bool writeTail(const std::string& tail_path, uint64_t base_count, uint64_t base_stamp,
                        const std::vector<uint64_t>& gone, const std::vector<Source>& chunks,
                        uint64_t stamp, const char* component);

 private:
  // The texts' bytes, back to back.
  static uint64_t textBytes(const std::vector<Source>& chunks);
  // The records, each with the offset its text takes when the texts follow
  // one another in the same order.
  static void writeRecords(EnvelopeWriter& w, const std::vector<Source>& chunks);
  // Maps the tail that follows the base records, if any. kMissing when
  // there is none of theirs.
  EnvelopeResult openTail(const std::string& tail_path, const char* component, bool full);

  Envelope records_file_;
  Envelope texts_file_;
  Envelope tail_file_;
  VectorSet vectors_;
  const ChunkRecord* base_records_ = nullptr;
  const char* base_texts_ = nullptr;
  uint64_t base_text_bytes_ = 0;
  std::size_t base_count_ = 0;
  const uint64_t* tail_gone_ = nullptr;  // ceil(base_count_ / 64) words
  const ChunkRecord* tail_records_ = nullptr;
  const char* tail_texts_ = nullptr;
  uint64_t tail_text_bytes_ = 0;
  std::size_t tail_count_ = 0;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_CHUNK_FILES_H_
