#include "api/c_boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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

// The guard is where a failure gets its reason: an exception's what(), the
// first error line logged beneath a quiet failure, else the status's text,
// and never over a reason the work recorded itself.
TEST(CBoundaryTest, GuardRecordsWhyTheCallFailed) {
  struct Case {
    const char* name;
    std::function<tsrk_status()> work;
    FailureLine line;
    tsrk_status want;
    const char* message;
  };
  const Case cases[] = {
      {"an exception", []() -> tsrk_status { throw std::runtime_error("disk gone"); },
       FailureLine{"Tessark", "Save failed: "}, TSRK_ERR_IO, "Save failed: disk gone"},
      {"out of memory", []() -> tsrk_status { throw std::bad_alloc(); }, FailureLine{},
       TSRK_ERR_NO_MEMORY, "out of memory"},
      {"not an exception", []() -> tsrk_status { throw 42; }, FailureLine{}, TSRK_ERR_IO,
       "unknown error"},
      {"a quiet failure after log lines",
       [] {
         logError("ChunkStore", "Cannot open %s for writing", "/d/chunks.bin");
         logError("Tessark", "Save failed, the previous files are kept");
         return TSRK_ERR_IO;
       },
       FailureLine{"Tessark", "Save failed: "}, TSRK_ERR_IO,
       "Cannot open /d/chunks.bin for writing"},
      {"a quiet failure without a line", [] { return TSRK_ERR_NOT_FOUND; },
       FailureLine{"Tessark", "Save failed: "}, TSRK_ERR_NOT_FOUND, "Save failed: Not found"},
      {"a reason of its own",
       [] {
         logError("Tessark", "a line beneath");
         return failed(TSRK_ERR_INVALID_ARGUMENT, "length %d is below 1", 0);
       },
       FailureLine{}, TSRK_ERR_INVALID_ARGUMENT, "length 0 is below 1"},
      {"a nested call that failed",
       [] {
         return guardStatus(TSRK_ERR_SYNC,
                            []() -> tsrk_status { throw std::logic_error("inner"); });
       },
       FailureLine{"Tessark", "outer: "}, TSRK_ERR_SYNC, "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLastError(nullptr, "before");
    CaptureStderr();
    EXPECT_EQ(guardStatus(TSRK_ERR_IO, c.work, c.line), c.want);
    GetCapturedStderr();
    EXPECT_STREQ(lastErrorMessage(), c.message);
  }

  // A success, and a failure of a call that reports nothing, keep what was there.
  setLastError(nullptr, "before", 12);
  EXPECT_EQ(guardStatus(TSRK_ERR_IO, [] { return TSRK_OK; }), TSRK_OK);
  EXPECT_EQ(guardCall<bool>(
                false, [] { return false; }, FailureLine{nullptr, "", false}),
            false);
  EXPECT_STREQ(lastErrorMessage(), "before");
  EXPECT_EQ(lastErrorSize(), 12);
  // A pointer call fails by its NULL.
  EXPECT_EQ(guardCall<int*>(nullptr, []() -> int* { return nullptr; }), nullptr);
  EXPECT_STREQ(lastErrorMessage(), "the call failed");
  EXPECT_EQ(lastErrorSize(), 0);
}

}  // namespace
}  // namespace tessark
