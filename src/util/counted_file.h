#ifndef TESSARK_UTIL_COUNTED_FILE_H_
#define TESSARK_UTIL_COUNTED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/file_fault.h"
#include "util/file_reader.h"

namespace tessark {

// The layout that "chunks.bin", "page.bin", "objects.bin" and
// "relations.bin" share: an 8-byte magic, a u32 version and a record count
// (u64, or u32 for the relations), then the records, each `record_bytes`
// long, and (all but the relations) a CRC-32 of the record bytes.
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
  // And a wrong version before a count cut short (with the magic first).
  bool version_before_length = false;
  std::size_t count_bytes = 8;  // 8 or 4
  bool has_crc = true;
};

enum class HeaderResult {
  kMissing,  // no file to read: the caller keeps what it has
  kRefused,  // short header, wrong magic or version: fault() says which
  kOk,       // count() holds the claimed record count, checked against the size
};

// The one reader of the counted files, used by their loaders and by verify
// alike. It reads the header, then as many whole records as the caller asks
// for (never more than the file holds), then the CRC; it logs nothing.
// A fault found anywhere is kept for the caller: the first header fault,
// the size fault (count against the file's size, known once the header is
// read), and what finish() finds.
class CountedFileReader {
 public:
  // `check_crc`: compute the CRC of the records as they are read, for
  // finish() to compare (a pass over every byte; loaders that never checked
  // it leave it off).
  CountedFileReader(const std::string& path, const CountedFileFormat& format,
                    std::size_t record_bytes, bool check_crc);

  HeaderResult readHeader();
  const FileFault& headerFault() const { return header_fault_; }
  uint32_t version() const { return version_; }  // as found; 0 when not read
  uint64_t count() const { return count_; }      // as the header claims it
  uint64_t bytes() const { return in_.size(); }
  // The records the file holds in full, at most count(): all a loader may
  // allocate for.
  uint64_t present() const { return present_; }
  // kCutShort (record = present()) when the count needs more bytes than the
  // file has, kTrailingBytes when it has more; none when they match.
  FileFault sizeFault() const;

  // Reads up to n whole records into dst; the number read.
  std::size_t read(void* dst, std::size_t n);
  uint64_t recordsRead() const { return read_; }

  // After the records: kCutShort when fewer than count() were read, else
  // (with a CRC) kMissingCrc or, when the CRC was computed, kCrcMismatch.
  FileFault finish();

 private:
  FileFault fault(FileFault::Kind kind) const;

  FileReader in_;
  CountedFileFormat format_;
  std::size_t record_bytes_;
  bool check_crc_;
  FileFault header_fault_;
  uint32_t version_ = 0;
  uint64_t count_ = 0;
  uint64_t present_ = 0;
  uint64_t read_ = 0;
  uint32_t crc_ = 0;
};

// The loaders' lines for a refused header, in the words each has always
// used: "Truncated header in <path>", "Invalid magic[ in <path>]",
// "Unsupported version <v>[ in <path> (reads version <reads>)]".
void logHeaderFault(const CountedFileFormat& format, const std::string& path,
                    const FileFault& fault);

// The line of a loader that refuses a file for its version: each file has
// only ever been written with one, and a version this library did not write
// may lay out its bytes otherwise, so reading it as ours and saving over it
// would lose it. "<component>: Unsupported version <found> in <path> (reads
// version <reads>)".
void logUnsupportedVersion(const char* component, const std::string& path, uint32_t found,
                           uint32_t reads);

}  // namespace tessark

#endif  // TESSARK_UTIL_COUNTED_FILE_H_
