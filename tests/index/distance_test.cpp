#include "index/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tessark/common.h"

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
  std::vector<float> a(EMBEDDING_DIM + 1), b(EMBEDDING_DIM + 1);
  for (int trial = 0; trial < 300; ++trial) {
    const int offset = trial % 2;
    float* pa = a.data() + offset;
    float* pb = b.data() + offset;
    for (int d = 0; d < EMBEDDING_DIM; ++d) {
      const float scale = trial < 100 ? 1.0f : std::pow(10.0f, exponent(rng));
      pa[d] = normal(rng) * scale;
      pb[d] =
          trial >= 200 && d % 2 == 1 ? pb[d - 1] * pa[d - 1] / pa[d] * -1.0f : normal(rng) * scale;
    }
    double exact = 0, magnitude = 0;
    for (int d = 0; d < EMBEDDING_DIM; ++d) {
      exact += double{pa[d]} * pb[d];
      magnitude += std::fabs(double{pa[d]} * pb[d]);
    }
    // Recursive float summation of 384 terms: error below n * eps * sum|x_i y_i|.
    const double bound = EMBEDDING_DIM * 1.2e-7 * magnitude + 1e-30;
    for (const Kernel& k : kernelsOnThisCpu()) {
      SCOPED_TRACE(std::string(k.name) + " trial " + std::to_string(trial));
      EXPECT_NEAR(k.fn(pa, pb), exact, bound);
    }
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
