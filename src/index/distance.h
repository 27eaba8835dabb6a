#ifndef TESSARK_INDEX_DISTANCE_H_
#define TESSARK_INDEX_DISTANCE_H_

#include <cstdint>

namespace tessark {

// Dot products over kEmbeddingDim floats. Every kernel sums in two interleaved
// 4-wide accumulator lanes (components 8j..8j+3 and 8j+4..8j+7) or a regrouping
// of them, so the kernels agree within float rounding, not bit for bit.
using DotProductFn = float (*)(const float* a, const float* b);

float dotProductScalar(const float* a, const float* b);
// Baseline x86-64 (SSE2). Falls back to the scalar kernel elsewhere.
float dotProductSse(const float* a, const float* b);
// AVX2 + FMA. Call only when cpuHasAvx2Fma() is true.
float dotProductAvx2(const float* a, const float* b);

// AVX-512F (which includes FMA). Call only when cpuHasAvx512() is true.
float dotProductAvx512(const float* a, const float* b);

bool cpuHasAvx2Fma();

// Dot products over kEmbeddingDim 8-bit codes (-127..127): the query's codes
// plus 128, so unsigned, against a row's signed codes; the result is the dot
// product of the signed codes, exact in 32 bits, whichever kernel computes it.
using DotCodesFn = int32_t (*)(const uint8_t* query, const int8_t* row);
int32_t dotCodesScalar(const uint8_t* query, const int8_t* row);
// AVX-512 VNNI and BW. Call only when cpuHasAvx512Vnni() is true.
int32_t dotCodesAvx512Vnni(const uint8_t* query, const int8_t* row);
bool cpuHasAvx512Vnni();
// A kernel fast enough that walking the graph on codes beats walking it on
// floats, or null when this CPU has none (then the floats are walked).
DotCodesFn fastDotCodesKernel();

// Writes the codes of a row: round(x / scale) with scale = max |x| / 127, so
// every code lies in -127..127, and returns the scale (0, all codes 0, for a
// zero or non-finite row). The kernels round halfway cases differently (to
// even, or away from zero); nothing depends on which.
float quantizeScalar(const float* row, int8_t* codes);
// AVX-512F and BW. Call only when cpuHasAvx512Vnni() is true.
float quantizeAvx512(const float* row, int8_t* codes);
float quantize(const float* row, int8_t* codes);
bool cpuHasAvx512();

// The fastest kernel this CPU runs, chosen once per process.
DotProductFn dotProductKernel();
// "avx512f", "avx2+fma", "sse" or "scalar", matching dotProductKernel().
const char* dotProductKernelName();

}  // namespace tessark

#endif  // TESSARK_INDEX_DISTANCE_H_
