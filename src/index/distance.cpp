#include "index/distance.h"

#include <cmath>
#include <cstring>

#include "util/common.h"

#if defined(__x86_64__) || defined(__i386__)
#define TESSARK_X86 1
#include <immintrin.h>
#endif

namespace tessark {

static_assert(kEmbeddingDim % 32 == 0, "the vector kernels step 32 floats at a time");

int32_t dotCodesScalar(const uint8_t* query, const int8_t* row) {
  int32_t dot = 0;
  for (int j = 0; j < kEmbeddingDim; ++j) dot += (int32_t{query[j]} - 128) * int32_t{row[j]};
  return dot;
}

float quantizeScalar(const float* row, int8_t* codes) {
  float top = 0;
  for (int j = 0; j < kEmbeddingDim; ++j) {
    const float a = std::fabs(row[j]);
    top = a > top ? a : top;
  }
  if (!(top > 0) || !std::isfinite(top)) {
    std::memset(codes, 0, kEmbeddingDim);
    return 0;
  }
  // |row[j] * inv| <= 127 up to rounding, which the truncation absorbs.
  const float inv = 127.0f / top;
  for (int j = 0; j < kEmbeddingDim; ++j) {
    const float x = row[j] * inv;
    codes[j] = static_cast<int8_t>(static_cast<int32_t>(x + (x < 0 ? -0.5f : 0.5f)));
  }
  return top / 127.0f;
}

float dotProductScalar(const float* a, const float* b) {
  float lo[4] = {0, 0, 0, 0};
  float hi[4] = {0, 0, 0, 0};
  for (int j = 0; j < kEmbeddingDim; j += 8) {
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
  for (int j = 0; j < kEmbeddingDim; j += 16) {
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
  for (int j = 0; j < kEmbeddingDim; j += 32) {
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
  for (int j = 0; j < kEmbeddingDim; j += 32) {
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

// The unsigned side is the query's codes + 128, so the sum of the row's codes
// times 128 comes off the end; both sums run in one pass.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t dotCodesAvx512Vnni(
    const uint8_t* query, const int8_t* row) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i dot = _mm512_setzero_si512(), sum = _mm512_setzero_si512();
  for (int j = 0; j < kEmbeddingDim; j += 64) {
    const __m512i r = _mm512_loadu_si512(row + j);
    dot = _mm512_dpbusd_epi32(dot, _mm512_loadu_si512(query + j), r);
    sum = _mm512_dpbusd_epi32(sum, ones, r);
  }
  // Through memory, as in the float kernel: the register folds trip a false
  // uninitialised-use warning in GCC's headers.
  alignas(64) int32_t dots[16];
  alignas(64) int32_t sums[16];
  _mm512_store_si512(dots, dot);
  _mm512_store_si512(sums, sum);
  int32_t total = 0;
  for (int i = 0; i < 16; ++i) total += dots[i] - 128 * sums[i];
  return total;
}

__attribute__((target("avx512f,avx512bw"))) float quantizeAvx512(const float* row, int8_t* codes) {
  // The masked forms, all lanes on: the plain ones start from an undefined
  // register, which GCC's headers warn about.
  constexpr __mmask16 kAll = 0xFFFF;
  __m512 top = _mm512_setzero_ps();
  for (int j = 0; j < kEmbeddingDim; j += 16) {
    top = _mm512_mask_max_ps(top, kAll, top, _mm512_abs_ps(_mm512_loadu_ps(row + j)));
  }
  alignas(64) float tops[16];
  _mm512_store_ps(tops, top);
  float most = 0;
  for (const float t : tops) most = t > most ? t : most;
  if (!(most > 0) || !std::isfinite(most)) {
    std::memset(codes, 0, kEmbeddingDim);
    return 0;
  }
  const __m512 inv = _mm512_set1_ps(127.0f / most);
  for (int j = 0; j < kEmbeddingDim; j += 16) {
    // Rounded to nearest even, then narrowed with saturation (a no-op here).
    const __m512i q = _mm512_mask_cvtps_epi32(_mm512_setzero_si512(), kAll,
                                              _mm512_mul_ps(_mm512_loadu_ps(row + j), inv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + j),
                     _mm512_mask_cvtsepi32_epi8(_mm_setzero_si128(), kAll, q));
  }
  return most / 127.0f;
}

bool cpuHasAvx512Vnni() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vnni") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}

DotCodesFn fastDotCodesKernel() {
  static const DotCodesFn fn = cpuHasAvx512Vnni() ? &dotCodesAvx512Vnni : nullptr;
  return fn;
}

float quantize(const float* row, int8_t* codes) {
  static const auto fn = cpuHasAvx512Vnni() ? &quantizeAvx512 : &quantizeScalar;
  return fn(row, codes);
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
int32_t dotCodesAvx512Vnni(const uint8_t* query, const int8_t* row) {
  return dotCodesScalar(query, row);
}
bool cpuHasAvx512Vnni() { return false; }
DotCodesFn fastDotCodesKernel() { return nullptr; }
float quantizeAvx512(const float* row, int8_t* codes) { return quantizeScalar(row, codes); }
float quantize(const float* row, int8_t* codes) { return quantizeScalar(row, codes); }
DotProductFn dotProductKernel() { return &dotProductScalar; }
const char* dotProductKernelName() { return "scalar"; }

#endif

}  // namespace tessark
