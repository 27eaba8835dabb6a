// sync.bin through the handle and the directory tools: written by a save
// once sync state was used, read again at the next sync call, reported by
// verify, set aside by a save and a repair when damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every test here starts with no database open. The handle, its directory and the close at the end
// of a step come from the base fixture.
class SyncFileTest : public ApiTest {
 protected:
  // Reads through the handle, so it needs an open database whose sync state exists. A value to be
  // compared across a reopen has to be copied out before closeDb.
  uint64_t device() { return db_->sync_state->device(); }
};

TEST_F(SyncFileTest, TheDeviceNumberAndSequenceSurviveAReopen) {
  CaptureStderr();
  ASSERT_NE(open(), nullptr);
  GetCapturedStderr();
  // Establishes that a new database has no sync.bin. No tsrk_save is called below, so the file
  // found after the reopen came from closing and opening alone.
  EXPECT_FALSE(fileExists(path("sync.bin")));
  uint64_t id = 0;
  ASSERT_EQ(tsrk_object_put(db_, "note", "{}", &id), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(db_, "r", id, id), TSRK_OK);
  const uint64_t number = device();
  const uint64_t sequence = db_->sync_state->sequence();
  CaptureStderr();
  closeDb();
  ASSERT_NE(open(), nullptr);
  GetCapturedStderr();
  EXPECT_TRUE(fileExists(path("sync.bin")));
  EXPECT_EQ(device(), number);
  EXPECT_EQ(db_->sync_state->sequence(), sequence);
  uint64_t next = 0;
  ASSERT_EQ(tsrk_object_put(db_, "note", "{}", &next), TSRK_OK);
  EXPECT_EQ(next, id + 1) << "the device's range goes on where it was";
  int32_t problems = 0;
  CaptureStderr();
  closeDb();
  GetCapturedStderr();
  EXPECT_EQ(verify(problems), "");
  EXPECT_EQ(problems, 0);
}

TEST_F(SyncFileTest, ADamagedFileIsReportedKeptAsideAndRebuilt) {
  CaptureStderr();
  ASSERT_NE(open(), nullptr);
  GetCapturedStderr();
  uint64_t note = 0;
  ASSERT_EQ(tsrk_object_put(db_, "note", "{}", &note), TSRK_OK);
  ASSERT_EQ(tsrk_relation_add(db_, "r", note, note), TSRK_OK);
  CaptureStderr();
  closeDb();
  GetCapturedStderr();
  // The damaged copy stays in bytes until the end of the test. Both files set aside are compared
  // with it, and it is written back before the repair.
  std::string bytes = readFile(path("sync.bin"));
  bytes[bytes.size() - 10] ^= 0x01;  // in the payload: its CRC fails
  writeFile(path("sync.bin"), bytes);

  int32_t problems = 0;
  CaptureStderr();
  EXPECT_THAT(verify(problems), HasSubstr("sync.bin: "));
  GetCapturedStderr();
  EXPECT_EQ(problems, 1);

  // One capture spans the open, the export and the save, because the log must hold both the
  // rebuild message and the message about moving the refused file.
  CaptureStderr();
  ASSERT_NE(open(), nullptr);
  tsrk_sync* sync = tsrk_sync_create(db_, "A");
  std::vector<char> delta(1 << 16);
  ASSERT_EQ(tsrk_sync_export_delta(sync, 0, delta.data(), static_cast<int32_t>(delta.size())),
            TSRK_OK);
  tsrk_sync_destroy(sync);
  // The export succeeds despite the damage, and the save then puts a good file in place. The
  // verify after the close therefore no longer mentions sync.bin.
  EXPECT_EQ(tsrk_save(db_), TSRK_OK);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("sync state rebuilt from the stores"));
  EXPECT_THAT(log, HasSubstr("Moved refused file " + path("sync.bin")));
  // What the stores hold still travels.
  EXPECT_THAT(std::string(delta.data()), HasSubstr(R"("relation_name":"r")"));
  EXPECT_EQ(readFile(path("sync.bin.damaged")), bytes);
  CaptureStderr();
  closeDb();
  GetCapturedStderr();
  EXPECT_THAT(verify(problems), Not(HasSubstr("sync.bin")));

  // A repair keeps the damaged file aside and removes it.
  writeFile(path("sync.bin"), bytes);
  std::vector<char> report(1 << 16);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir().c_str();
  CaptureStderr();
  ASSERT_EQ(tsrk_dir_repair(&config, report.data(), static_cast<int32_t>(report.size()), &problems),
            TSRK_OK);
  GetCapturedStderr();
  EXPECT_THAT(std::string(report.data()), HasSubstr("sync.bin: removed"));
  EXPECT_EQ(problems, 0);
  EXPECT_FALSE(fileExists(path("sync.bin")));
  // The repair uses another suffix than the save, which wrote sync.bin.damaged above.
  EXPECT_EQ(readFile(path("sync.bin.before-repair")), bytes);
}

}  // namespace
}  // namespace tessark::testing
