#ifndef TESSARK_KG_CLASSIC_KG_FILE_H_
#define TESSARK_KG_CLASSIC_KG_FILE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/file_fault.h"

namespace tessark {

// "kg.bin", the knowledge graph of the classic directory format, read entity
// by entity (little-endian; a text is a u32 length and that many bytes):
//
//   magic "TSRKKG\0\0" | u32 version 1 | u32 E |
//   E x (text | u32 n | n x u64 chunk id) | u32 R |
//   R x (text | u32 n | n x text)           the entity's neighbours
//
// The one reader of the file, for KnowledgeGraph::open and for verify. Every
// length is checked against the bytes left before anything is allocated,
// so a damaged file can neither read past its end nor make us allocate more
// than its own size. Holds no state.
class ClassicKgFile {
 public:
  struct Visitor {
    // Each entity record in file order; the callee may take what it is given.
    std::function<void(std::string& text, std::vector<uint64_t>& chunks)> entity;
    std::function<void(std::string& text, std::vector<std::string>& neighbours)> relation;
  };
  // What the file claims, as far as it was read.
  struct Summary {
    bool missing = false;  // no file could be opened: not a fault
    uint32_t version = 0;  // 0 until read
    uint32_t entities = 0;
    uint32_t relations = 0;
  };

  // The first fault: kBadMagic, kShortHeader (no whole version), kBadVersion,
  // kCutShort (`what` names the part, `record` the entity or relation), or
  // kTrailingBytes after the last relation, which leaves everything read
  // sound (the open has always accepted it). The visitor has seen every
  // whole record before the fault.
  static FileFault read(const std::string& path, const Visitor& visit, Summary& summary);
};

}  // namespace tessark

#endif  // TESSARK_KG_CLASSIC_KG_FILE_H_
