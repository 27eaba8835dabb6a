#ifndef TESSARK_INDEX_HNSW_FILE_READER_H_
#define TESSARK_INDEX_HNSW_FILE_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "util/file_fault.h"
#include "util/file_reader.h"

namespace tessark {

// The one reader of "hnsw.bin" (the layout is in index/hnsw_index.h), for
// HNSWIndex::open and for verify: it streams the file node by node into
// the caller's memory and checks everything a loader must trust before it
// is used: magic, version, parameters, a node count the file can hold, each
// level, each list against its layer's budget and the bytes left, each
// neighbour index against the node count, no bytes after the last node and
// the entry node's level. It stops at the first fault, which it keeps; it
// logs nothing. One reader per file, one thread.
class HnswFileReader {
 public:
  explicit HnswFileReader(const std::string& path);

  // False when the file could not be opened (missing, a directory).
  bool isOpen() const { return in_.isOpen(); }
  uint64_t bytes() const { return in_.size(); }

  // Magic, version and parameters; false with the fault kept. The
  // parameters are set once the header could be read, even out of range.
  bool readHeader();
  uint32_t version() const { return version_; }
  const HNSWIndex::FileParameters& parameters() const { return params_; }

  struct Node {
    uint64_t id = 0;
    int32_t level = 0;
    bool deleted = false;
  };
  // Node i into `row` (384 floats) and `list0` (room for max_m0 + 1 words:
  // the count, then the indices); its upper lists go to `upper`, back to
  // back in the same form, and each one's count to `rooms` (both cleared
  // first). Call for i = 0, 1, ... in turn. False with the fault kept.
  bool readNode(uint32_t i, Node& node, float* row, uint32_t* list0, std::vector<uint32_t>& upper,
                std::vector<uint32_t>& rooms);

  // After the last node, given the entry node's level; false with the fault.
  bool finish(int32_t entry_level);

  const FileFault& fault() const { return fault_; }

 private:
  bool fail(FileFault::Kind kind, const char* what, uint64_t record = 0);
  // One list of node i on `layer` into `list`; false with the fault kept.
  bool readList(uint32_t i, int32_t layer, uint32_t* list);

  FileReader in_;
  uint32_t version_ = 0;
  HNSWIndex::FileParameters params_{};
  FileFault fault_;
};

}  // namespace tessark

#endif  // TESSARK_INDEX_HNSW_FILE_READER_H_
