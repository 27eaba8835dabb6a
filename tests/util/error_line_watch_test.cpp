#include "util/error_line_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "util/log.h"
#include "util/log_level.h"

namespace tessark {
namespace {

// Each live watch keeps the first error line logged on its thread after it
// was made, whatever the level or a capture does with the line; info lines
// and lines of other threads are not its.
TEST(ErrorLineWatchTest, KeepsTheFirstErrorLineOfItsThread) {
  ::testing::internal::CaptureStderr();
  ErrorLineWatch outer;
  EXPECT_FALSE(outer.seen());
  logInfo("Test", "an info line");
  EXPECT_FALSE(outer.seen());
  {
    ErrorLineWatch inner;
    const int level = globalLogLevel();
    globalLogLevel() = 0;  // nothing is written, the message is still kept
    logError("Test", "cannot open %s", "a.bin");
    globalLogLevel() = level;
    logError("Test", "a later line");
    EXPECT_TRUE(inner.seen());
    EXPECT_EQ(inner.message(), "cannot open a.bin");
  }
  // The outer watch saw the inner call's line too.
  EXPECT_EQ(outer.message(), "cannot open a.bin");

  ErrorLineWatch late;
  {
    LogCapture capture;
    logError("Test", "refused %d", 3);
    EXPECT_EQ(capture.errors.size(), 1u);
  }
  EXPECT_EQ(late.message(), "refused 3");
  EXPECT_EQ(outer.message(), "cannot open a.bin");
  std::thread([] { logError("Test", "on another thread"); }).join();
  EXPECT_EQ(late.message(), "refused 3");
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tessark
