// Compiled with -march=native (bench/CMakeLists.txt). Every system header that
// hnswlib includes comes first, so that the include below, inside a namespace
// of its own, brings in hnswlib's code alone.
#include "hnswlib_native.h"

#include <assert.h>
#include <cpuid.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessark::bench::native {
#include <hnswlib/hnswlib.h>
}  // namespace tessark::bench::native

namespace tessark::bench {

// `alg` keeps a pointer into `space` for its distance parameter, so `space` must be declared
// first: it is then built before `alg` and destroyed after it.
struct NativeHnswlib::Impl {
  Impl(std::size_t dim, std::size_t max_elements, int m, int ef_construction, uint32_t seed)
      : space(dim),
        alg(&space, max_elements, static_cast<std::size_t>(m),
            static_cast<std::size_t>(ef_construction), seed) {}
  native::hnswlib::InnerProductSpace space;
  native::hnswlib::HierarchicalNSW<float> alg;
};

NativeHnswlib::NativeHnswlib(std::size_t dim, std::size_t max_elements, int m, int ef_construction,
                             uint32_t seed)
    : impl_(std::make_unique<Impl>(dim, max_elements, m, ef_construction, seed)) {}

// Defined here, where Impl is complete; the header only forward-declares it, and unique_ptr cannot
// delete an incomplete type.
NativeHnswlib::~NativeHnswlib() = default;

// A label already in the index has its vector updated instead of taking another slot.
void NativeHnswlib::add(uint32_t label, const float* v) { impl_->alg.addPoint(v, label); }

void NativeHnswlib::setEf(int ef) { impl_->alg.setEf(static_cast<std::size_t>(ef)); }

void NativeHnswlib::search(const float* q, int k, std::vector<uint32_t>& out) const {
  auto pq = impl_->alg.searchKnn(q, static_cast<std::size_t>(k));
  out.resize(pq.size());
  // searchKnn returns a heap with the farthest match on top, so filling from the back puts the
  // nearest first: distances 0.1, 0.2, 0.5 pop as 0.5 into out[2], then 0.2, then 0.1. An empty
  // result skips the loop.
  for (std::size_t j = out.size(); j-- > 0;) {
    // Narrowing loses nothing, since add() takes 32-bit labels.
    out[j] = static_cast<uint32_t>(pq.top().second);
    pq.pop();
  }
}

// Only flags the element: searches still pass through it but leave it out of results.
void NativeHnswlib::remove(uint32_t label) { impl_->alg.markDelete(label); }

void NativeHnswlib::save(const std::string& file) const { impl_->alg.saveIndex(file); }

}  // namespace tessark::bench
