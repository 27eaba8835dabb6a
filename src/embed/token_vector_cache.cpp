#include "embed/token_vector_cache.h"

#include <algorithm>
#include <new>

#include "embed/embedding_hash.h"
#include "util/common.h"

namespace tessark {

TokenVectorCache::TokenVectorCache(std::size_t ids)
    : ids_(std::min(ids, kMaxIds)),
      state_(std::make_unique<std::atomic<uint8_t>[]>(ids_)),
      // calloc, not a zero-filled vector: large blocks come straight from the
      // system already zero, and pages no id touches are never committed.
      values_(static_cast<int16_t*>(std::calloc(ids_ * kEmbeddingDim, sizeof(int16_t)))) {
  if (ids_ > 0 && !values_) throw std::bad_alloc();
}

const int16_t* TokenVectorCache::values(int64_t id, int16_t* scratch) const {
  if (id < 0 || static_cast<uint64_t>(id) >= ids_) {
    tokenHashValues(id, scratch);
    return scratch;
  }
  const std::size_t index = static_cast<std::size_t>(id);
  int16_t* slot = values_.get() + index * kEmbeddingDim;
  std::atomic<uint8_t>& state = state_[index];
  uint8_t seen = state.load(std::memory_order_acquire);
  if (seen == kReady) return slot;
  if (seen == kEmpty && state.compare_exchange_strong(seen, kFilling, std::memory_order_acquire)) {
    tokenHashValues(id, slot);
    state.store(kReady, std::memory_order_release);
    return slot;
  }
  if (seen == kReady) return slot;
  tokenHashValues(id, scratch);
  return scratch;
}

}  // namespace tessark
