#ifndef TESSARK_UTIL_ENVELOPE_FILE_H_
#define TESSARK_UTIL_ENVELOPE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "util/file_replace.h"
#include "util/mapped_file.h"

namespace tessark {

// The frame every file of the mapped directory format shares, so that each
// is checked the same way before its payload is trusted (little-endian):
//
//   offset  size  field
//        0     8  magic           the component's, e.g. "TSRKVEC\0"
//        8     4  version         u32
//       12     4  flags           u32, the component's own
//       16     8  payload_bytes   u64
//       24    24  fields[0..2]    u64 each, the component's own (counts)
//       48     8  fields[3]       u64 save stamp: one random value shared by
//                                 every file a save writes, so that an open
//                                 tells files saved together from files
//                                 that were not without reading them
//       56     4  reserved        u32, zero
//       60     4  header_crc      u32 CRC-32 of bytes 0..59
//       64     -  payload         payload_bytes bytes, starting 64-aligned in
//                                 the mapping
//        -     4  payload_crc     u32 CRC-32 of the payload
//
// A file is exactly 68 + payload_bytes long. An open checks the header, its
// CRC and the length (cheap, whatever the size); the payload's CRC costs a
// pass over every byte and is left to a full check (verify) for large files.
struct EnvelopeHeader {
  char magic[8];
  uint32_t version;
  uint32_t flags;
  uint64_t payload_bytes;
  uint64_t fields[4];
  uint32_t reserved;
  uint32_t header_crc;
};

static_assert(sizeof(EnvelopeHeader) == 64, "the header is one cache line");
static_assert(offsetof(EnvelopeHeader, version) == 8, "version follows the magic");
static_assert(offsetof(EnvelopeHeader, payload_bytes) == 16, "payload size follows the flags");
static_assert(offsetof(EnvelopeHeader, fields) == 24, "fields follow the payload size");
static_assert(offsetof(EnvelopeHeader, header_crc) == 60, "the header CRC closes the header");
static_assert(std::is_trivially_copyable_v<EnvelopeHeader>, "headers move as raw bytes");

constexpr std::size_t kEnvelopeHeaderBytes = sizeof(EnvelopeHeader);
constexpr std::size_t kEnvelopeTrailerBytes = 4;

constexpr std::size_t kEnvelopeStampField = 3;

// A header with the magic (8 bytes), version, payload size and the first
// two fields set, the rest zero (a file without a save stamp).
EnvelopeHeader makeEnvelopeHeader(const char* magic, uint32_t version, uint64_t payload_bytes,
                                  uint64_t field0, uint64_t field1 = 0);

// A fresh save stamp: random, never 0 (which marks a file written without one).
uint64_t newSaveStamp();

// Where the saves that leave a file as it was append what changed since:
// "vectors.tail.bin" beside "vectors.bin".
std::string tailPathOf(const std::string& base_path);

// Streams one file's payload, keeping its CRC. The header is written first,
// from what the caller declares; finish() appends the CRC and reports
// whether exactly the declared payload was written.
class EnvelopeWriter {
 public:
  // Writes the header; `header.header_crc` is computed here.
  EnvelopeWriter(FileWriter& out, EnvelopeHeader header);
  void write(const void* data, std::size_t n);
  template <typename T>
  void writeValue(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    write(&v, sizeof v);
  }
  // Zero bytes up to the next multiple of `alignment` of the payload offset.
  void pad(std::size_t alignment);
  uint64_t written() const { return written_; }
  // Writes the trailer; false (and the writer failed) when the payload
  // written differs from the declared size.
  bool finish();

 private:
  FileWriter& out_;
  uint64_t declared_;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
};

// A mapped file whose frame has been checked.
struct Envelope {
  std::shared_ptr<const MappedFile> file;
  EnvelopeHeader header{};
  const uint8_t* payload = nullptr;
  uint64_t payload_bytes = 0;

  // Whether the payload matches its CRC (a pass over every byte).
  bool payloadIntact() const;
};

enum class EnvelopeResult {
  kMissing,  // no file: the caller decides whether that is an empty component
  kRefused,  // unreadable, wrong magic, version, header CRC or length: logged
  kOk,
};

// Maps `path` and checks its frame. `component` prefixes the one line logged
// for a refusal, which names the path and the reason. With
// `check_payload` the payload CRC is checked too.
EnvelopeResult openEnvelope(const std::string& path, const char* component, const char* magic,
                            uint32_t version, bool check_payload, Envelope& out);

}  // namespace tessark

#endif  // TESSARK_UTIL_ENVELOPE_FILE_H_
