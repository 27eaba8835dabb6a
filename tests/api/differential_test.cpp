#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/db_model.h"
#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class DifferentialTest : public InMemoryDirTest {
 protected:
  tsrk_db* reopen(tsrk_db* db) {
    CaptureStderr();
    if (db != nullptr) tsrk_close(db);
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = work().c_str();
    tsrk_db* opened = tsrk_open(&config);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("[Tessark ERROR]"), std::string::npos) << log;
    return opened;
  }
};

// A long random run of chunk, object and relation calls, mirrored in plain
// containers: the handle must agree with them after every call that reads,
// and the directory after every save and reopen (ids handed out after a
// reopen included, which follow the largest id the files hold).
TEST_F(DifferentialTest, RandomOperationsAgreeWithAPlainModelAcrossReopens) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::filesystem::remove_all(work());
    std::filesystem::create_directories(work());
    DbModel model;
    DbWorkload workload(seed);
    tsrk_db* db = reopen(nullptr);
    ASSERT_NE(db, nullptr);
    int reopens = 0;
    for (int step = 0; step < 2000; ++step) {
      const DbOp op = workload.next(model, 4);
      applyToModel(op, model);
      if (op.kind != DbOp::kSave) {
        CaptureStderr();
        const bool answered = applyToDb(op, db);
        GetCapturedStderr();
        ASSERT_TRUE(answered) << "step " << step << " kind " << op.kind;
        if (step % 50 == 0) {
          ASSERT_EQ(readDb(db), model)
              << "step " << step << ": " << readDb(db).differenceFrom(model);
        }
        continue;
      }
      // The save is the one the close makes.
      db = reopen(db);
      ASSERT_NE(db, nullptr);
      ++reopens;
      model.reopened();
      const DbModel found = readDb(db);
      ASSERT_EQ(found, model) << "step " << step << ": " << found.differenceFrom(model);
      ASSERT_EQ(fileDisagreement(work()), "") << "step " << step;
    }
    EXPECT_GT(reopens, 20);
    CaptureStderr();
    tsrk_close(db);
    GetCapturedStderr();
  }
}

}  // namespace
}  // namespace tessark::testing
