/*
 * Checks the fixed header at the front of a counted file, reading magic, version and count in file
 * order. Each refusal logs one line and yields kRefused; success leaves the reader on the first
 * record.
 */
#include "util/counted_file.h"

#include <cstring>

#include "util/log.h"

namespace tessark {

HeaderResult readCountedHeader(FileReader& in, const std::string& path,
                               const CountedFileFormat& format, const char* missing_line,
                               uint64_t& count) {
  if (!in.isOpen()) {
    if (missing_line != nullptr) logInfo(format.component, missing_line, path.c_str());
    return HeaderResult::kMissing;
  }
  const auto truncated = [&] {
    logError(format.component, "Truncated header in %s", path.c_str());
    return HeaderResult::kRefused;
  };
  const auto wrong_magic = [&] {
    if (format.magic_line_names_path) {
      logError(format.component, "Invalid magic in %s", path.c_str());
    } else {
      logError(format.component, "Invalid magic");
    }
    return HeaderResult::kRefused;
  };
  char magic[8];
  if (format.magic_before_length) {
    // A read past the end fails, so a 5-byte file is a wrong magic, while 12 bytes starting with
    // the right magic reach the size test below and count as truncated.
    if (!in.read(magic, sizeof magic)) return wrong_magic();
    if (std::memcmp(magic, format.magic, sizeof magic) != 0) return wrong_magic();
    if (in.size() < kCountedHeaderBytes) return truncated();
  } else {
    // In this order a 12-byte file is truncated whatever its magic.
    if (in.size() < kCountedHeaderBytes) return truncated();
    in.read(magic, sizeof magic);
    if (std::memcmp(magic, format.magic, sizeof magic) != 0) return wrong_magic();
  }
  uint32_t version = 0;
  in.readValue(version);
  if (version != format.version) {
    if (format.version_line_names_path) {
      logUnsupportedVersion(format.component, path, version, format.version);
    } else {
      logError(format.component, "Unsupported version %u", version);
    }
    return HeaderResult::kRefused;
  }
  // Completes the 20 bytes (8 + 4 + 8). `count` is written only here, so a refusal leaves the
  // caller's value alone.
  in.readValue(count);
  return HeaderResult::kOk;
}

void logUnsupportedVersion(const char* component, const std::string& path, uint32_t found,
                           uint32_t reads) {
  logError(component, "Unsupported version %u in %s (reads version %u)", found, path.c_str(),
           reads);
}

}  // namespace tessark
