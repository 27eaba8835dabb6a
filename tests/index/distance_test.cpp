#include "index/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/common.h"

namespace tessark {
namespace {

struct Kernel {
  const char* name;
  DotProductFn fn;
};

std::vector<Kernel> kernelsOnThisCpu() {
  std::vector<Kernel> kernels = {{"scalar", &dotProductScalar}, {"sse", &dotProductSse}};
  if (cpuHasAvx2Fma()) kernels.push_back({"avx2+fma", &dotProductAvx2});
  if (cpuHasAvx512()) kernels.push_back({"avx512f", &dotProductAvx512});
  kernels.push_back({"dispatched", dotProductKernel()});
  return kernels;
}

// Every kernel against a double-precision sum, for unit vectors, raw vectors
// of mixed magnitude, exact cancellation and unaligned rows.
TEST(DistanceKernels, AgreeWithDoubleReferenceWithinFloatRounding) {
  std::mt19937 rng(12345);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-4.0f, 4.0f);
  // One float of slack in front so rows can start off the 16/32-byte grid.
  std::vector<float> a(kEmbeddingDim + 1), b(kEmbeddingDim + 1);
  for (int trial = 0; trial < 300; ++trial) {
    const int offset = trial % 2;
    float* pa = a.data() + offset;
    float* pb = b.data() + offset;
    for (int d = 0; d < kEmbeddingDim; ++d) {
      const float scale = trial < 100 ? 1.0f : std::pow(10.0f, exponent(rng));
      pa[d] = normal(rng) * scale;
      pb[d] =
          trial >= 200 && d % 2 == 1 ? pb[d - 1] * pa[d - 1] / pa[d] * -1.0f : normal(rng) * scale;
    }
    double exact = 0, magnitude = 0;
    for (int d = 0; d < kEmbeddingDim; ++d) {
      exact += double{pa[d]} * pb[d];
      magnitude += std::fabs(double{pa[d]} * pb[d]);
    }
    // Recursive float summation of 384 terms: error below n * eps * sum|x_i y_i|.
    const double bound = kEmbeddingDim * 1.2e-7 * magnitude + 1e-30;
    for (const Kernel& k : kernelsOnThisCpu()) {
      SCOPED_TRACE(std::string(k.name) + " trial " + std::to_string(trial));
      EXPECT_NEAR(k.fn(pa, pb), exact, bound);
    }
  }
}

// The code kernels are exact: every one gives the integer dot product of the
// signed codes, at the extremes (+-127 everywhere) as on random codes, from
// rows on and off the 64-byte grid.
TEST(DistanceKernels, CodeKernelsGiveTheExactIntegerDotProduct) {
  std::vector<std::pair<const char*, DotCodesFn>> kernels = {{"scalar", &dotCodesScalar}};
  if (cpuHasAvx512Vnni()) kernels.emplace_back("avx512 vnni", &dotCodesAvx512Vnni);
  EXPECT_EQ(fastDotCodesKernel() != nullptr, cpuHasAvx512Vnni());
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<uint8_t> query(kEmbeddingDim + 1);
  std::vector<int8_t> row(kEmbeddingDim + 1);
  for (int trial = 0; trial < 200; ++trial) {
    const int offset = trial % 2;
    int64_t exact = 0;
    for (int d = 0; d < kEmbeddingDim; ++d) {
      const int q = trial == 0 ? 127 : trial == 1 ? -127 : code(rng);
      const int r = trial < 2 ? -127 : code(rng);
      query[static_cast<std::size_t>(d + offset)] = static_cast<uint8_t>(q + 128);
      row[static_cast<std::size_t>(d + offset)] = static_cast<int8_t>(r);
      exact += int64_t{q} * r;
    }
    for (const auto& [name, fn] : kernels) {
      SCOPED_TRACE(std::string(name) + " trial " + std::to_string(trial));
      EXPECT_EQ(fn(query.data() + offset, row.data() + offset), exact);
    }
  }
}

// Codes are the row over its largest magnitude, times 127, rounded: the
// kernels agree up to the rounding of halfway cases, the largest component
// maps to +-127, and a zero or non-finite row gives scale 0 and zero codes.
TEST(DistanceKernels, QuantizedRowsReadBackWithinHalfAStep) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> row(kEmbeddingDim);
  std::vector<int8_t> scalar(kEmbeddingDim), vector(kEmbeddingDim);
  for (int trial = 0; trial < 100; ++trial) {
    for (float& x : row) x = normal(rng) * (trial % 2 ? 1e-3f : 10.0f);
    const float scale = quantizeScalar(row.data(), scalar.data());
    ASSERT_GT(scale, 0.0f);
    int peak = 0;
    for (int d = 0; d < kEmbeddingDim; ++d) {
      const float back = scale * scalar[static_cast<std::size_t>(d)];
      EXPECT_NEAR(back, row[static_cast<std::size_t>(d)], scale * 0.5f + 1e-9f);
      peak = std::max(peak, std::abs(int{scalar[static_cast<std::size_t>(d)]}));
    }
    EXPECT_EQ(peak, 127);
    if (cpuHasAvx512Vnni()) {
      EXPECT_EQ(quantizeAvx512(row.data(), vector.data()), scale);
      for (int d = 0; d < kEmbeddingDim; ++d) {
        EXPECT_LE(
            std::abs(scalar[static_cast<std::size_t>(d)] - vector[static_cast<std::size_t>(d)]), 1);
      }
    }
  }
  for (const float bad :
       {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::fill(row.begin(), row.end(), 0.0f);
    row[5] = bad;
    std::fill(scalar.begin(), scalar.end(), int8_t{9});
    EXPECT_EQ(quantize(row.data(), scalar.data()), 0.0f);
    EXPECT_EQ(scalar, std::vector<int8_t>(kEmbeddingDim, 0));
  }
}

TEST(DistanceKernels, DispatchPicksTheNamedKernel) {
  const std::string name = dotProductKernelName();
  if (name == "avx512f") {
    EXPECT_TRUE(cpuHasAvx512());
    EXPECT_EQ(dotProductKernel(), &dotProductAvx512);
  } else if (name == "avx2+fma") {
    EXPECT_TRUE(cpuHasAvx2Fma());
    EXPECT_EQ(dotProductKernel(), &dotProductAvx2);
  } else if (name == "sse") {
    EXPECT_EQ(dotProductKernel(), &dotProductSse);
  } else {
    EXPECT_EQ(name, "scalar");
    EXPECT_EQ(dotProductKernel(), &dotProductScalar);
  }
}

}  // namespace
}  // namespace tessark
