#ifndef TESSARK_STORAGE_VECTOR_FILE_H_
#define TESSARK_STORAGE_VECTOR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "util/common.h"
#include "util/envelope_file.h"

namespace tessark {

// "vectors.bin" of the mapped format: every embedding once, in the vector
// index's slot order, read in place by the index and by the chunk store.
// Inside the frame (util/envelope_file.h; magic "TSRKVEC\0", version 1,
// fields[0] the row count R, fields[1] the dimension, 384):
//
//   R x 384 f32      the rows, 1536 bytes each, 64-aligned in the mapping
//   R x 384 i8       the 8-bit traversal codes of each row
//   R x f32          each row's code scale (finite, >= 0)
//
// Slots of removed chunks keep their rows: the graph still walks through
// them. "vectors.tail.bin" (magic "TSRKVTL\0", version 1) has the same
// payload for the rows that saves appended after a "vectors.bin" they did
// not rewrite: fields[0] its row count, fields[1] its first row (the base's
// row count), fields[2] the save stamp of the base it follows.
class VectorFile {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'V', 'E', 'C', '\0'};
  static constexpr char kTailMagic[8] = {'T', 'S', 'R', 'K', 'V', 'T', 'L', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kRowBytes = sizeof(float) * kEmbeddingDim;
  static constexpr std::size_t kBytesPerRow = kRowBytes + kEmbeddingDim + sizeof(float);

  // Streams rows first .. first + rows - 1: `row(i)` gives row i's floats,
  // `code(i, codes)` writes its 384 codes and returns its scale. A base file
  // for `first` 0, else a tail after the base of stamp `base_stamp`. False
  // when a write failed.
  static bool write(FileWriter& out, uint32_t first, uint32_t rows, uint64_t stamp,
                    uint64_t base_stamp, const std::function<const float*(uint32_t)>& row,
                    const std::function<float(uint32_t, int8_t*)>& code);

  // Maps and checks a base file (`tail` false) or a tail: its frame, that
  // the sizes agree and that every scale is finite and not negative. With
  // `full` the payload CRC is checked as well. On anything but kOk the
  // previous mapping is kept.
  EnvelopeResult open(const std::string& path, const char* component, bool full, bool tail = false);

  uint32_t rows() const { return rows_; }
  const float* row(uint32_t i) const { return rows_data_ + std::size_t{i} * kEmbeddingDim; }
  const int8_t* codes() const { return codes_; }
  const float* scales() const { return scales_; }
  const float* rowsData() const { return rows_data_; }
  const Envelope& envelope() const { return envelope_; }
  uint64_t stamp() const { return envelope_.header.fields[kEnvelopeStampField]; }
  // A tail's first row and its base's stamp.
  uint32_t first() const { return first_; }
  uint64_t baseStamp() const { return envelope_.header.fields[2]; }

 private:
  Envelope envelope_;
  uint32_t rows_ = 0;
  uint32_t first_ = 0;
  const float* rows_data_ = nullptr;
  const int8_t* codes_ = nullptr;
  const float* scales_ = nullptr;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_VECTOR_FILE_H_
