#ifndef TESSARK_EMBED_TOKEN_VECTOR_CACHE_H_
#define TESSARK_EMBED_TOKEN_VECTOR_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tessark {

// The 384 hash values of each token id below a capacity, computed the first
// time an id is asked for. The storage comes zeroed from the allocator
// untouched, so memory is only committed for the ids actually used.
//
// Thread-safe: any number of threads may call values() at once. Each id's
// slot is filled by the one thread that claims it and published with a
// release store; a thread that finds a slot being filled computes into its
// own scratch instead of waiting.
class TokenVectorCache {
 public:
  // Largest capacity worth reserving: covers the common vocabularies; ids
  // above it are computed on every use.
  static constexpr std::size_t kMaxIds = std::size_t{1} << 16;

  explicit TokenVectorCache(std::size_t ids);

  std::size_t capacity() const { return ids_; }

  // Points at the id's 384 values: in the cache, or in `scratch` (room for
  // 384) when the id is outside it or still being filled by another thread.
  const int16_t* values(int64_t id, int16_t* scratch) const;

 private:
  struct FreeDeleter {
    void operator()(int16_t* p) const { std::free(p); }
  };
  enum : uint8_t { kEmpty = 0, kFilling = 1, kReady = 2 };

  std::size_t ids_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  std::unique_ptr<int16_t, FreeDeleter> values_;
};

}  // namespace tessark

#endif  // TESSARK_EMBED_TOKEN_VECTOR_CACHE_H_
