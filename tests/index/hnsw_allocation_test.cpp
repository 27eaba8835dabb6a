#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "support/test_util.h"

// Every plain allocation of this test program goes through here, so a test
// can see the largest single request a call makes.
namespace {
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};
}  // namespace

void* operator new(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replacement new above takes its memory from malloc, so free is the
// match; GCC cannot see that through the replacement and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tessark {
namespace {

class HNSWIndexAllocation : public testing::TempDirTest {
 protected:
  static std::vector<float> axis(int d) {
    std::vector<float> v(kEmbeddingDim, 0.0f);
    v[static_cast<std::size_t>(d)] = 1.0f;
    return v;
  }

  // The largest single allocation of an insert into `index`.
  static std::size_t largestAllocationOfInsert(HNSWIndex& index, uint64_t id) {
    largest = 0;
    tracking = true;
    index.insert(id, axis(static_cast<int>(id)).data());
    tracking = false;
    return largest;
  }
};

// The candidate width of an insert is a parameter, and a file brings its
// own: a damaged "hnsw.bin" with a width of 2^31 - 1 made the next insert
// ask for 16 GiB at once. What an insert allocates follows the nodes there
// are, whatever the width.
TEST_F(HNSWIndexAllocation, HugeConstructionWidthCostsNoMoreThanTheNodes) {
  const std::string file = path("hnsw.bin");
  {
    HNSWIndex wide(file, 16, INT_MAX, 64);
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_LT(largestAllocationOfInsert(wide, id), 64u * 1024u) << "insert " << id;
    }
    ASSERT_TRUE(wide.save());
  }
  HNSWIndex opened(file, 16, 200, 64);
  ASSERT_TRUE(opened.open());
  ASSERT_EQ(opened.efConstruction(), INT_MAX);
  EXPECT_LT(largestAllocationOfInsert(opened, 4), 64u * 1024u);
  EXPECT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened.knnSearch(axis(4).data(), 1, -1).at(0).first, 4u);
}

}  // namespace
}  // namespace tessark
