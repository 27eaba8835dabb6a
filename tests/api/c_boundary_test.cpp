#include "api/c_boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace tessark {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every exception becomes the call's status, and running out of memory says
// so whatever the call's own failure code is.
TEST(CBoundaryTest, ExceptionsBecomeStatuses) {
  struct Case {
    const char* name;
    void (*raise)();
    tsrk_status want;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, TSRK_ERR_NO_MEMORY},
      {"an array too long", [] { throw std::bad_array_new_length(); }, TSRK_ERR_NO_MEMORY},
      {"any other exception", [] { throw std::runtime_error("disk gone"); }, TSRK_ERR_SYNC},
      {"not an exception at all", [] { throw 42; }, TSRK_ERR_SYNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    const tsrk_status status = guardStatus(
        TSRK_ERR_SYNC,
        [&]() -> tsrk_status {
          c.raise();
          return TSRK_OK;
        },
        FailureLine{"insert_chunk", "failed: "});
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(status, c.want);
    EXPECT_THAT(log, ::testing::HasSubstr("[Tessark ERROR] insert_chunk: failed: "));
  }
  EXPECT_EQ(guardStatus(TSRK_ERR_IO, [] { return TSRK_ERR_NOT_FOUND; }), TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(guardCall<int>(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_STREQ(tsrk_error_string(TSRK_ERR_NO_MEMORY), "Out of memory");
}

}  // namespace
}  // namespace tessark
