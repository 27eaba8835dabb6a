/*
 * Reads a file made of a magic, a version, a record count, fixed-size records and an optional CRC,
 * and tells precisely why a file is refused. readHeader() comes first, since it sets the claimed
 * count and the number of records present that the other calls rely on. read() then hands out
 * records in order, and finish() judges the end of the file once they are consumed. The two free
 * functions turn header faults into log lines, worded as the format asks.
 */
#include "util/counted_file.h"

#include <cstring>
#include <limits>

#include "util/crc32.h"
#include "util/log.h"

namespace tessark {

// `record_bytes` must not be 0, since the record counts are found by dividing by it. A file that
// did not open shows up only in readHeader(), as kMissing.
CountedFileReader::CountedFileReader(const std::string& path, const CountedFileFormat& format,
                                     std::size_t record_bytes, bool check_crc)
    : in_(path), format_(format), record_bytes_(record_bytes), check_crc_(check_crc) {}

FileFault CountedFileReader::fault(FileFault::Kind kind) const {
  FileFault f;
  f.kind = kind;
  f.bytes = in_.size();
  return f;
}

HeaderResult CountedFileReader::readHeader() {
  if (!in_.isOpen()) return HeaderResult::kMissing;
  // 8 bytes of magic and 4 of version, then the count: 16 bytes in all with a 4-byte count.
  const uint64_t header_bytes = 12 + format_.count_bytes;
  const auto refuse = [&](FileFault::Kind kind) {
    header_fault_ = fault(kind);
    return HeaderResult::kRefused;
  };
  const auto refuseVersion = [&] {
    // Comes first because it replaces the whole fault, which would wipe the two versions set
    // below.
    refuse(FileFault::Kind::kBadVersion);
    header_fault_.found = version_;
    header_fault_.expected = format_.version;
    return HeaderResult::kRefused;
  };
  char magic[8];
  bool version_read = false;
  if (format_.magic_before_length) {
    if (!in_.read(magic, sizeof magic) || std::memcmp(magic, format_.magic, sizeof magic) != 0) {
      return refuse(FileFault::Kind::kBadMagic);
    }
    // A file of another version is reported as such here even if it is too short for this format's
    // header.
    if (format_.version_before_length && in_.remaining() >= sizeof version_) {
      version_read = in_.readValue(version_);
      if (version_ != format_.version) return refuseVersion();
    }
    if (in_.size() < header_bytes) return refuse(FileFault::Kind::kShortHeader);
  } else {
    if (in_.size() < header_bytes) return refuse(FileFault::Kind::kShortHeader);
    in_.read(magic, sizeof magic);
    if (std::memcmp(magic, format_.magic, sizeof magic) != 0) {
      return refuse(FileFault::Kind::kBadMagic);
    }
  }
  // Reading the version twice would take the first bytes of the count for it.
  if (!version_read) in_.readValue(version_);
  if (version_ != format_.version) return refuseVersion();
  if (format_.count_bytes == 4) {
    uint32_t count = 0;
    in_.readValue(count);
    count_ = count;
  } else {
    in_.readValue(count_);
  }
  // Only the records the file actually holds are ever read or allocated,
  // never the count it claims.
  present_ = std::min<uint64_t>(count_, in_.remaining() / record_bytes_);
  return HeaderResult::kOk;
}

FileFault CountedFileReader::sizeFault() const {
  const uint64_t header_bytes = 12 + format_.count_bytes;
  const uint64_t trailer = format_.has_crc ? 4 : 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Dividing first keeps the product from wrapping: a count too large for 64 bits gives the
  // maximum, which then reads as cut short.
  const uint64_t needed = count_ > (kMax - header_bytes - trailer) / record_bytes_
                              ? kMax
                              : header_bytes + count_ * record_bytes_ + trailer;
  FileFault f;
  if (needed > bytes()) {
    f = fault(FileFault::Kind::kCutShort);
    f.record = present_;
  } else if (needed < bytes()) {
    f = fault(FileFault::Kind::kTrailingBytes);
    f.found = bytes() - needed;
  }
  f.needed = needed;
  return f;
}

// Returns fewer records than asked near the end, and 0 when none are left or the read fails; a
// failed read does not advance `read_`, so finish() reports it.
std::size_t CountedFileReader::read(void* dst, std::size_t n) {
  const auto left = static_cast<std::size_t>(present_ - read_);
  if (n > left) n = left;
  if (n == 0 || !in_.read(dst, n * record_bytes_)) return 0;
  if (check_crc_) crc_ = crc32Update(crc_, dst, n * record_bytes_);
  read_ += n;
  return n;
}

FileFault CountedFileReader::finish() {
  // Also true when the caller stopped early; past this point the next bytes are the CRC.
  if (read_ < count_) {
    FileFault f = fault(FileFault::Kind::kCutShort);
    f.record = read_;
    f.needed = sizeFault().needed;
    return f;
  }
  if (!format_.has_crc) return {};
  uint32_t stored = 0;
  // Read even when the CRC is not checked, so a missing trailer is still a fault.
  if (!in_.readValue(stored)) return fault(FileFault::Kind::kMissingCrc);
  if (check_crc_ && stored != crc_) {
    FileFault f = fault(FileFault::Kind::kCrcMismatch);
    f.found = stored;
    f.expected = crc_;
    return f;
  }
  return {};
}

void logHeaderFault(const CountedFileFormat& format, const std::string& path,
                    const FileFault& fault) {
  switch (fault.kind) {
    case FileFault::Kind::kShortHeader:
      logError(format.component, "Truncated header in %s", path.c_str());
      break;
    case FileFault::Kind::kBadMagic:
      if (format.magic_line_names_path) {
        logError(format.component, "Invalid magic in %s", path.c_str());
      } else {
        logError(format.component, "Invalid magic");
      }
      break;
    case FileFault::Kind::kBadVersion:
      if (format.version_line_names_path) {
        logUnsupportedVersion(format.component, path, static_cast<uint32_t>(fault.found),
                              format.version);
      } else {
        logError(format.component, "Unsupported version %u", static_cast<uint32_t>(fault.found));
      }
      break;
    default:
      break;
  }
}

void logUnsupportedVersion(const char* component, const std::string& path, uint32_t found,
                           uint32_t reads) {
  logError(component, "Unsupported version %u in %s (reads version %u)", found, path.c_str(),
           reads);
}

}  // namespace tessark
