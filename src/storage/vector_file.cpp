/*
 * Writes and maps files of embedding rows, their 8-bit codes and one scale per row, stored as
 * three contiguous blocks. Writing streams the blocks through an envelope, and opening checks the
 * sizes and scales before pointing into the mapping. For 2 rows the payload is 3848 bytes, with
 * codes at offset 3072 and scales at 3840.
 */
#include "storage/vector_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "util/log.h"

namespace tessark {

bool VectorFile::write(FileWriter& out, uint32_t first, uint32_t rows, uint64_t stamp,
                       uint64_t base_stamp, const std::function<const float*(uint32_t)>& row,
                       const std::function<float(uint32_t, int8_t*)>& code) {
  EnvelopeHeader header =
      first == 0
          ? makeEnvelopeHeader(kMagic, kVersion, uint64_t{rows} * kBytesPerRow, rows, kEmbeddingDim)
          : makeEnvelopeHeader(kTailMagic, kVersion, uint64_t{rows} * kBytesPerRow, rows, first);
  // For a tail, fields[1] already holds the first row in place of the dimension, and fields[2]
  // ties it to its base.
  if (first != 0) header.fields[2] = base_stamp;
  header.fields[kEnvelopeStampField] = stamp;
  EnvelopeWriter w(out, header);
  for (uint32_t i = 0; i < rows; ++i) w.write(row(first + i), kRowBytes);
  // Codes and scales go in two passes so that each lands contiguous; a
  // chunk of rows at a time keeps the scales' memory small.
  constexpr uint32_t kBatch = 4096;
  // The buffer is reused for each batch, about 1.5 MB however many rows there are. The scales are
  // collected until the end because they follow the last code in the file.
  std::vector<int8_t> codes(std::size_t{kBatch} * kEmbeddingDim);
  std::vector<float> scales;
  scales.reserve(rows);
  for (uint32_t start = 0; start < rows; start += kBatch) {
    const uint32_t n = std::min(kBatch, rows - start);
    for (uint32_t j = 0; j < n; ++j) {
      scales.push_back(code(first + start + j, codes.data() + std::size_t{j} * kEmbeddingDim));
    }
    w.write(codes.data(), std::size_t{n} * kEmbeddingDim);
  }
  w.write(scales.data(), scales.size() * sizeof(float));
  return w.finish() && out.ok();
}

EnvelopeResult VectorFile::open(const std::string& path, const char* component, bool full,
                                bool tail) {
  Envelope e;
  const EnvelopeResult result =
      openEnvelope(path, component, tail ? kTailMagic : kMagic, kVersion, full, e);
  if (result != EnvelopeResult::kOk) return result;
  const uint64_t rows = e.header.fields[0];
  const uint64_t first = tail ? e.header.fields[1] : 0;
  constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();
  // The row limit is tested first, so the product cannot overflow 64 bits and kMaxRows - rows
  // cannot wrap. Ten rows need exactly 19240 payload bytes. A tail cannot start at row 0, which
  // write reserves for a base.
  if (rows > kMaxRows || e.payload_bytes != rows * kBytesPerRow ||
      (tail ? first == 0 || first > kMaxRows - rows : e.header.fields[1] != kEmbeddingDim)) {
    logError(component, "Inconsistent sizes in %s", path.c_str());
    return EnvelopeResult::kRefused;
  }
  const auto* rows_data = reinterpret_cast<const float*>(e.payload);
  const auto* codes = reinterpret_cast<const int8_t*>(e.payload + rows * kRowBytes);
  const auto* scales =
      reinterpret_cast<const float*>(e.payload + rows * (kRowBytes + kEmbeddingDim));
  // Just the scales are prefaulted, since the loop below reads every one of them while rows and
  // codes are not touched here.
  e.file->prefault(kEnvelopeHeaderBytes + rows * (kRowBytes + kEmbeddingDim), rows * sizeof(float));
  // A scale that is not a finite, non-negative number would make coded
  // distances NaN, which no ordering of the search can hold.
  for (uint64_t i = 0; i < rows; ++i) {
    // The negated comparison catches NaN as well as negative values; isfinite then rejects
    // infinity.
    if (!(scales[i] >= 0.0f) || !std::isfinite(scales[i])) {
      logError(component, "Invalid code scale of row %llu in %s",
               static_cast<unsigned long long>(i), path.c_str());
      return EnvelopeResult::kRefused;
    }
  }
  // Members change only after the last check, so a refused file leaves the earlier mapping usable.
  // The three pointers refer to the mapping held by envelope_ and must be replaced together with
  // it.
  envelope_ = std::move(e);
  rows_ = static_cast<uint32_t>(rows);
  first_ = static_cast<uint32_t>(first);
  rows_data_ = rows_data;
  codes_ = codes;
  scales_ = scales;
  return EnvelopeResult::kOk;
}

}  // namespace tessark
