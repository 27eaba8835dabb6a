#ifndef TESSARK_BENCH_HNSWLIB_NATIVE_H_
#define TESSARK_BENCH_HNSWLIB_NATIVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessark::bench {

// hnswlib compiled with -march=native, as its users build it: it picks its
// distance kernels at compile time, so the copy compiled with the project's
// portable flags runs its SSE code, while this one gets AVX2 or AVX-512 where
// the machine has them. Its code lives in a namespace of its own, so the two
// builds of the same header-only library never share an inline function.
class NativeHnswlib {
 public:
  // Inner-product space of `dim` floats, room for `max_elements`.
  NativeHnswlib(std::size_t dim, std::size_t max_elements, int m, int ef_construction,
                uint32_t seed);
  ~NativeHnswlib();
  NativeHnswlib(const NativeHnswlib&) = delete;
  NativeHnswlib& operator=(const NativeHnswlib&) = delete;

  void add(uint32_t label, const float* v);
  void setEf(int ef);
  // Up to k labels, nearest first.
  void search(const float* q, int k, std::vector<uint32_t>& out) const;
  void remove(uint32_t label);
  void save(const std::string& file) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessark::bench

#endif  // TESSARK_BENCH_HNSWLIB_NATIVE_H_
