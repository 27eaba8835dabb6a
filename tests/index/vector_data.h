#ifndef TESSARK_TESTS_INDEX_VECTOR_DATA_H_
#define TESSARK_TESTS_INDEX_VECTOR_DATA_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/common.h"

namespace tessark::testing {

// Row-major unit vectors, kEmbeddingDim floats each.
struct VectorSet {
  std::vector<float> data;
  std::size_t size() const { return data.size() / kEmbeddingDim; }
  const float* row(std::size_t i) const { return data.data() + i * kEmbeddingDim; }
};

inline void normalize(float* v) {
  double norm = 0;
  for (int d = 0; d < kEmbeddingDim; ++d) norm += double{v[d]} * v[d];
  const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
  for (int d = 0; d < kEmbeddingDim; ++d) v[d] *= inv;
}

// A seeded mixture of anisotropic Gaussian clusters on the unit sphere: each
// cluster has a random centre and its own per-axis spread, so a cluster is a
// flattened blob far (about distance 1) from the others. Base vectors and
// queries drawn with the same seed share the clusters.
class ClusteredGenerator {
 public:
  ClusteredGenerator(uint32_t seed, int clusters, float spread)
      : rng_(seed), centers_(clusters), scales_(clusters) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int c = 0; c < clusters; ++c) {
      centers_[c].resize(kEmbeddingDim);
      scales_[c].resize(kEmbeddingDim);
      for (int d = 0; d < kEmbeddingDim; ++d) {
        centers_[c][d] = normal(rng_);
        const float u = uniform(rng_);
        scales_[c][d] = spread * (0.1f + 1.9f * u * u * u) / std::sqrt(float{kEmbeddingDim});
      }
      normalize(centers_[c].data());
    }
  }

  VectorSet draw(std::size_t n) {
    VectorSet out;
    out.data.resize(n * kEmbeddingDim);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(centers_.size()) - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const int c = pick(rng_);
      float* v = out.data.data() + i * kEmbeddingDim;
      for (int d = 0; d < kEmbeddingDim; ++d) v[d] = centers_[c][d] + scales_[c][d] * normal(rng_);
      normalize(v);
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::vector<float>> centers_;
  std::vector<std::vector<float>> scales_;
};

inline float exactDistance(const float* a, const float* b) {
  double dot = 0;
  for (int d = 0; d < kEmbeddingDim; ++d) dot += double{a[d]} * b[d];
  return static_cast<float>(1.0 - dot);
}

// The k nearest of the rows whose `alive` flag is set (all when empty), as row
// numbers, by brute force.
inline std::vector<std::size_t> exactKnn(const VectorSet& base, const float* query, std::size_t k,
                                         const std::vector<bool>& alive = {}) {
  std::vector<std::pair<float, std::size_t>> all;
  all.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (alive.empty() || alive[i]) all.emplace_back(exactDistance(base.row(i), query), i);
  }
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < k; ++j) out.push_back(all[j].second);
  return out;
}

// Share of the true neighbours found, where `found` holds ids and the row of
// id x is x - id_base.
template <typename Result>
double recallOf(const Result& found, const std::vector<std::size_t>& truth, uint64_t id_base) {
  std::unordered_set<uint64_t> ids;
  for (const auto& hit : found) ids.insert(hit.first);
  std::size_t hits = 0;
  for (std::size_t row : truth) hits += ids.count(row + id_base);
  return truth.empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(truth.size());
}

}  // namespace tessark::testing

#endif  // TESSARK_TESTS_INDEX_VECTOR_DATA_H_
