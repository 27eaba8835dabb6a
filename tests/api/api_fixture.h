#ifndef TESSARK_TESTS_API_API_FIXTURE_H_
#define TESSARK_TESTS_API_API_FIXTURE_H_

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {

// A database handle on a fresh directory, closed after the test.
class ApiTest : public TempDirTest {
 protected:
  void TearDown() override {
    if (db_) tsrk_close(db_);
    TempDirTest::TearDown();
  }

  // `format` applies to a directory without chunk files yet.
  tsrk_db* open(int32_t enable_kg = 1, int32_t format = TSRK_FORMAT_DEFAULT) {
    if (db_) tsrk_close(db_);
    data_dir_ = dir();
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = data_dir_.c_str();
    config.enable_kg = enable_kg;
    const tsrk_open_options options{sizeof(tsrk_open_options), format};
    db_ = tsrk_open_ex(&config, &options);
    return db_;
  }

  // tsrk_dir_verify's report on the fixture's directory; `problems` its count.
  std::string verify(int32_t& problems) {
    std::vector<char> buffer(1 << 16);
    problems = -1;
    EXPECT_EQ(tsrk_dir_verify(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size()),
                              &problems),
              TSRK_OK);
    return buffer.data();
  }

  // Closes without the fixture closing again.
  void closeDb() {
    tsrk_close(db_);
    db_ = nullptr;
  }

  // A seeded random unit vector.
  static std::vector<float> unitVector(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(384);
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

  // The i-th axis: unit vectors that are orthogonal to each other.
  static std::vector<float> axis(int i) {
    std::vector<float> v(384, 0.0f);
    v[static_cast<std::size_t>(i)] = 1.0f;
    return v;
  }

  static std::vector<uint64_t> ids(const tsrk_results* results) {
    std::vector<uint64_t> out;
    for (int32_t i = 0; i < tsrk_result_count(results); ++i) {
      out.push_back(tsrk_result_chunk_id(results, i));
    }
    return out;
  }

  tsrk_db* db_ = nullptr;
  std::string data_dir_;
};

}  // namespace tessark::testing

#endif  // TESSARK_TESTS_API_API_FIXTURE_H_
