#ifndef TESSARK_UTIL_FILE_FAULT_H_
#define TESSARK_UTIL_FILE_FAULT_H_

#include <cstdint>

namespace tessark {

// The first check a component file failed, as its one reader found it. The
// reader neither logs nor judges: a loader turns a fault into its own log
// line and decides whether to refuse the file, verify into its report line,
// so that both always see the same fault in the same bytes.
struct FileFault {
  enum class Kind {
    kNone,
    kShortHeader,    // the file ends inside its header; `bytes` is its size
    kBadMagic,       // not a file of this component (or too short to tell)
    kBadVersion,     // `found` the version, `expected` the one read here
    kCutShort,       // the file ends inside record `record`; `needed` bytes the count needs
    kTrailingBytes,  // `found` bytes past what the count needs (`needed` in all)
    kMissingCrc,     // the records are whole but the CRC after them is not
    kCrcMismatch,    // `found` the stored CRC, `expected` the computed one
    kCorrupt,        // `what` names the check, `record` where it failed
  };
  Kind kind = Kind::kNone;
  uint64_t bytes = 0;   // the file's size
  uint64_t record = 0;  // the record (node, entity, entry) the check failed in
  uint32_t layer = 0;   // the layer of a node's list, where a list failed
  uint64_t needed = 0;
  uint64_t found = 0;
  uint64_t expected = 0;
  const char* what = nullptr;  // static text, for kCorrupt

  explicit operator bool() const { return kind != Kind::kNone; }
};

}  // namespace tessark

#endif  // TESSARK_UTIL_FILE_FAULT_H_
