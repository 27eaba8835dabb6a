#ifndef TESSARK_STORAGE_CHUNK_FILES_H_
#define TESSARK_STORAGE_CHUNK_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/vector_set.h"
#include "tessark/chunk_store.h"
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
class ChunkFiles {
 public:
  static constexpr char kRecordMagic[8] = {'T', 'S', 'R', 'K', 'R', 'E', 'C', '\0'};
  static constexpr char kTextMagic[8] = {'T', 'S', 'R', 'K', 'T', 'X', 'T', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr uint8_t kKnownFlags =
      ChunkStore::kSealed | ChunkStore::kEmbeddedFromText | ChunkStore::kUnverified;

  // Maps and checks the three files: frames, sizes and save stamps. A
  // record is checked where it is read: a text outside the text file or
  // longer than 511 bytes reads as empty, a row outside the vector file as
  // zeros, unknown flags as absent, so that the seal of such a record fails
  // and nothing read can point outside a file. Ids out of order only make
  // find() miss. With `full` every record and every checksum is checked
  // at once instead, and any fault refuses the files. kMissing when the
  // record file is missing (the text and vector files are then not read).
  EnvelopeResult open(const std::string& records_path, const std::string& texts_path,
                      const std::string& vectors_path, const char* component, bool full);

  std::size_t size() const { return count_; }
  const ChunkRecord& record(std::size_t i) const { return records_[i]; }
  std::string_view text(std::size_t i) const;
  const float* embedding(std::size_t i) const;
  uint64_t stamp() const { return records_file_.header.fields[kEnvelopeStampField]; }
  const VectorSet& vectors() const { return vectors_; }
  // The record's index, or -1.
  int64_t find(uint64_t id) const;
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
  // Writes both files, the chunks in the given order (ascending ids), with
  // the save stamp. Through saveComponentFile; false when either write failed.
  static bool write(const std::string& records_path, const std::string& texts_path,
                    const std::vector<Source>& chunks, uint64_t stamp, const char* component);

 private:
  static bool textInRange(const ChunkRecord& r, uint64_t text_bytes);

  Envelope records_file_;
  Envelope texts_file_;
  VectorSet vectors_;
  const ChunkRecord* records_ = nullptr;
  const char* texts_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_CHUNK_FILES_H_
