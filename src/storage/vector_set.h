#ifndef TESSARK_STORAGE_VECTOR_SET_H_
#define TESSARK_STORAGE_VECTOR_SET_H_

#include <cstdint>
#include <string>

#include "storage/vector_file.h"

namespace tessark {

// Every row of a mapped directory: "vectors.bin", and after it the rows of
// "vectors.tail.bin" when the saves since the last full one appended rows
// instead of writing "vectors.bin" again. Which files belong together is
// told by save stamps: the file that names rows (the graph, the records)
// carries the stamp of the save that wrote it, which is the base's when that
// save wrote the base, else the tail's; a tail names its base's stamp. A
// tail left from an earlier save is ignored.
class VectorSet {
 public:
  // Maps the rows that a file of save stamp `stamp` names. kRefused, with a
  // line naming `owner_path` logged, when no base (and tail) carries the
  // stamp; kMissing when there is no base file.
  EnvelopeResult open(const std::string& base_path, const std::string& owner_path, uint64_t stamp,
                      const char* component, bool full);

  // The save stamp the rows were opened for (0 before an open).
  uint64_t stamp() const { return stamp_; }
  uint32_t rows() const { return base_.rows() + tail_.rows(); }
  const float* row(uint32_t i) const {
    return i < base_.rows() ? base_.row(i) : tail_.row(i - base_.rows());
  }
  const VectorFile& base() const { return base_; }
  // Empty (no rows) without a tail.
  const VectorFile& tail() const { return tail_; }

 private:
  VectorFile base_;
  VectorFile tail_;
  uint64_t stamp_ = 0;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_VECTOR_SET_H_
