#ifndef TESSARK_INDEX_DISTANCE_H_
#define TESSARK_INDEX_DISTANCE_H_

namespace tessark {

// Dot products over EMBEDDING_DIM floats. Every kernel sums in two interleaved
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
bool cpuHasAvx512();

// The fastest kernel this CPU runs, chosen once per process.
DotProductFn dotProductKernel();
// "avx512f", "avx2+fma", "sse" or "scalar", matching dotProductKernel().
const char* dotProductKernelName();

}  // namespace tessark

#endif  // TESSARK_INDEX_DISTANCE_H_
