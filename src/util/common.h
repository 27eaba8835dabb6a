#ifndef TESSARK_UTIL_COMMON_H_
#define TESSARK_UTIL_COMMON_H_

#include <cstddef>

namespace tessark {

// Width of every embedding the library stores, searches or produces.
constexpr int kEmbeddingDim = 384;
constexpr std::size_t kEmbeddingBytes = kEmbeddingDim * sizeof(float);

}  // namespace tessark

#endif  // TESSARK_UTIL_COMMON_H_
