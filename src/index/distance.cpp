#include "index/distance.h"

#include "tessark/common.h"

#if defined(__x86_64__) || defined(__i386__)
#define TESSARK_X86 1
#include <immintrin.h>
#endif

namespace tessark {

static_assert(EMBEDDING_DIM % 32 == 0, "the vector kernels step 32 floats at a time");

float dotProductScalar(const float* a, const float* b) {
  float lo[4] = {0, 0, 0, 0};
  float hi[4] = {0, 0, 0, 0};
  for (int j = 0; j < EMBEDDING_DIM; j += 8) {
    for (int l = 0; l < 4; ++l) {
      lo[l] += a[j + l] * b[j + l];
      hi[l] += a[j + 4 + l] * b[j + 4 + l];
    }
  }
  return (lo[0] + hi[0]) + (lo[1] + hi[1]) + (lo[2] + hi[2]) + (lo[3] + hi[3]);
}

#if defined(TESSARK_X86)

namespace {

inline float horizontalSum(__m128 v) {
  __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
  __m128 sums = _mm_add_ps(v, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

}  // namespace

float dotProductSse(const float* a, const float* b) {
  // Four independent chains (two per interleaved lane) hide the add latency.
  __m128 lo0 = _mm_setzero_ps(), hi0 = _mm_setzero_ps();
  __m128 lo1 = _mm_setzero_ps(), hi1 = _mm_setzero_ps();
  for (int j = 0; j < EMBEDDING_DIM; j += 16) {
    lo0 = _mm_add_ps(lo0, _mm_mul_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j)));
    hi0 = _mm_add_ps(hi0, _mm_mul_ps(_mm_loadu_ps(a + j + 4), _mm_loadu_ps(b + j + 4)));
    lo1 = _mm_add_ps(lo1, _mm_mul_ps(_mm_loadu_ps(a + j + 8), _mm_loadu_ps(b + j + 8)));
    hi1 = _mm_add_ps(hi1, _mm_mul_ps(_mm_loadu_ps(a + j + 12), _mm_loadu_ps(b + j + 12)));
  }
  return horizontalSum(_mm_add_ps(_mm_add_ps(lo0, hi0), _mm_add_ps(lo1, hi1)));
}

// One 256-bit register holds both interleaved 4-wide lanes (low half 8j..8j+3,
// high half 8j+4..8j+7); four of them keep the FMA pipes busy.
__attribute__((target("avx2,fma"))) float dotProductAvx2(const float* a, const float* b) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (int j = 0; j < EMBEDDING_DIM; j += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 16), _mm256_loadu_ps(b + j + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 24), _mm256_loadu_ps(b + j + 24), s3);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  const __m128 lanes = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  return horizontalSum(lanes);
}

// Two 512-bit chains: each register holds four of the 4-wide lanes.
__attribute__((target("avx512f"))) float dotProductAvx512(const float* a, const float* b) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  for (int j = 0; j < EMBEDDING_DIM; j += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + j + 16), _mm512_loadu_ps(b + j + 16), s1);
  }
  // Through memory: the register-only folds trip a false uninitialised-use
  // warning in some compilers' headers.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(s0, s1));
  const __m256 half = _mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8));
  return horizontalSum(_mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1)));
}

bool cpuHasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}

bool cpuHasAvx2Fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

DotProductFn dotProductKernel() {
  static const DotProductFn fn = cpuHasAvx512()    ? &dotProductAvx512
                                 : cpuHasAvx2Fma() ? &dotProductAvx2
                                                   : &dotProductSse;
  return fn;
}

const char* dotProductKernelName() {
  return cpuHasAvx512() ? "avx512f" : cpuHasAvx2Fma() ? "avx2+fma" : "sse";
}

#else

// Elsewhere every kernel is the portable one; the dispatch never picks the
// vector names, but they stay callable.
float dotProductSse(const float* a, const float* b) { return dotProductScalar(a, b); }
float dotProductAvx2(const float* a, const float* b) { return dotProductScalar(a, b); }
float dotProductAvx512(const float* a, const float* b) { return dotProductScalar(a, b); }
bool cpuHasAvx512() { return false; }
bool cpuHasAvx2Fma() { return false; }
DotProductFn dotProductKernel() { return &dotProductScalar; }
const char* dotProductKernelName() { return "scalar"; }

#endif

}  // namespace tessark
