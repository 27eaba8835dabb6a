#ifndef TESSARK_UTIL_COUNTED_FILE_H_
#define TESSARK_UTIL_COUNTED_FILE_H_

#include <cstdint>
#include <string>

#include "util/file_reader.h"

namespace tessark {

// The header that "chunks.bin", "page.bin" and "objects.bin" share: an 8-byte
// magic, a u32 version and a u64 record count (20 bytes), followed by the
// records and a CRC-32 of them.
struct CountedFileFormat {
  const char* component;  // log line prefix, e.g. "ChunkStore"
  const char* magic;      // 8 bytes
  uint32_t version;
  bool magic_line_names_path;  // "Invalid magic in <path>" rather than "Invalid magic"
  // A version other than `version` is always refused; this says whether the
  // line is logUnsupportedVersion's rather than "Unsupported version <v>".
  bool version_line_names_path = false;
  // Judge a file too short for the header by its magic first: one shorter
  // than the magic, or with another magic, is a wrong magic, and only the
  // right magic followed by too few bytes is a truncated header.
  bool magic_before_length = false;
};

enum class HeaderResult {
  kMissing,  // no file to read: the caller keeps what it has
  kRefused,  // short header, wrong magic or version: one line logged
  kOk,       // `count` holds the claimed record count, not yet checked
};

constexpr uint64_t kCountedHeaderBytes = 20;

// Opens nothing itself: `in` is the caller's reader on `path`. Logs the
// missing-file line only when `missing_line` is set (its text may use the
// path as its one %s).
HeaderResult readCountedHeader(FileReader& in, const std::string& path,
                               const CountedFileFormat& format, const char* missing_line,
                               uint64_t& count);

// The line of a loader that refuses a file for its version: each file has
// only ever been written with one, and a version this library did not write
// may lay out its bytes otherwise, so reading it as ours and saving over it
// would lose it. "<component>: Unsupported version <found> in <path> (reads
// version <reads>)".
void logUnsupportedVersion(const char* component, const std::string& path, uint32_t found,
                           uint32_t reads);

}  // namespace tessark

#endif  // TESSARK_UTIL_COUNTED_FILE_H_
