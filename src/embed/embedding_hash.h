#ifndef TESSARK_EMBED_EMBEDDING_HASH_H_
#define TESSARK_EMBED_EMBEDDING_HASH_H_

#include <cstdint>

#include "util/common.h"

namespace tessark {

// 2^-15: turns a hash value in -32768..32767 into [-1, 1) exactly.
constexpr float kHashValueScale = 1.0f / 32768.0f;

// The pseudo-random component k (-32768..32767) of a token id's vector. Only
// the id matters, never the vocabulary, so these values can be cached per id.
inline int tokenHashValue(uint64_t seed, uint64_t k) {
  uint64_t x = seed + k * 40503u;
  x ^= x >> 16;
  x *= 0x045D9F3Bu;
  x ^= x >> 16;
  return static_cast<int>(x & 0xFFFFu) - 32768;
}

inline uint64_t tokenHashSeed(int64_t id) { return static_cast<uint64_t>(id) * 0x9E3779B1u; }

inline void tokenHashValues(int64_t id, int16_t* out) {
  const uint64_t seed = tokenHashSeed(id);
  for (int k = 0; k < kEmbeddingDim; ++k) {
    out[k] = static_cast<int16_t>(tokenHashValue(seed, static_cast<uint64_t>(k)));
  }
}

}  // namespace tessark

#endif  // TESSARK_EMBED_EMBEDDING_HASH_H_
