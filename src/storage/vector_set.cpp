/*
 * Opens a base vector file and, when its stamp differs from the one asked for, the tail that must
 * complete it. Both are opened into locals, so a failure leaves the current set unchanged.
 */
#include "storage/vector_set.h"

#include "util/log.h"

namespace tessark {

EnvelopeResult VectorSet::open(const std::string& base_path, const std::string& owner_path,
                               uint64_t stamp, const char* component, bool full) {
  VectorFile base;
  EnvelopeResult result = base.open(base_path, component, full);
  if (result != EnvelopeResult::kOk) return result;
  const auto stale = [&] {
    logError(component, "Corrupt file %s: not saved with the vector file beside it",
             owner_path.c_str());
    return EnvelopeResult::kRefused;
  };
  VectorFile tail;
  if (base.stamp() != stamp) {
    result = tail.open(tailPathOf(base_path), component, full, true);
    if (result == EnvelopeResult::kMissing) return stale();
    if (result != EnvelopeResult::kOk) return result;
    // With stamp 9 wanted and a base of stamp 7 with 100 rows, the tail must carry stamp 9, base
    // stamp 7 and first row 100.
    if (tail.stamp() != stamp || tail.baseStamp() != base.stamp() || tail.first() != base.rows()) {
      return stale();
    }
  }
  base_ = std::move(base);
  // Without a tail this stores an empty one, dropping any tail from an earlier open.
  tail_ = std::move(tail);
  stamp_ = stamp;
  return EnvelopeResult::kOk;
}

}  // namespace tessark
