// Each classic file is read by one reader, for the component's open and for
// verify alike: the same damaged bytes must get the same verdict from both,
// a refusal by the open always a problem for verify.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/data_dir_inspector.h"
#include "index/hnsw_index.h"
#include "kg/knowledge_graph.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

// Opens the file as its component's open does; false when it is refused.
using Loader = std::function<bool(const std::string& path)>;

struct Format {
  const char* name;
  Loader open;
  uint64_t count_offset;  // where the record count lies
  std::size_t count_bytes;
  bool has_crc;
  bool open_checks_crc;  // the open refuses nothing for a CRC, but logs it
};

const std::vector<Format>& formats() {
  static const std::vector<Format> kFormats = {
      {"chunks.bin", [](const std::string& p) { return ChunkStore(p).open(); }, 12, 8, true, true},
      {"page.bin", [](const std::string& p) { return PageIndex(p).open(); }, 12, 8, true, false},
      {"hnsw.bin", [](const std::string& p) { return HNSWIndex(p, 16, 200, 64).open(); }, 24, 4,
       false, false},
      {"kg.bin", [](const std::string& p) { return KnowledgeGraph(p).open(); }, 12, 4, false,
       false},
      {"objects.bin", [](const std::string& p) { return ObjectStore(p).open(); }, 12, 8, true,
       false},
      {"relations.bin", [](const std::string& p) { return RelationIndex().load(p); }, 12, 4, false,
       false},
  };
  return kFormats;
}

struct Damage {
  const char* name;
  std::function<void(const std::string& path, const Format& format)> apply;
  bool opens;  // whether the open still takes the file
};

void setCount(const std::string& path, const Format& format, uint64_t count) {
  std::string bytes = readFile(path);
  std::memcpy(&bytes[format.count_offset], &count, format.count_bytes);
  writeFile(path, bytes);
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kDamages = {
      {"truncated inside its records",
       [](const std::string& p, const Format&) { truncateTo(p, readFile(p).size() - 9); }, false},
      {"cut inside its header", [](const std::string& p, const Format&) { truncateTo(p, 10); },
       false},
      {"bad magic", [](const std::string& p, const Format&) { corruptByte(p, 1); }, false},
      {"bad version",
       [](const std::string& p, const Format&) {
         std::string bytes = readFile(p);
         bytes[8] = 2;
         writeFile(p, bytes);
       },
       false},
      {"count past the file's end",
       [](const std::string& p, const Format& f) {
         setCount(p, f, f.count_bytes == 4 ? 0xFFFFFFu : 1u << 30);
       },
       false},
  };
  return kDamages;
}

class FileReaderAgreementTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(1, TSRK_FORMAT_CLASSIC), nullptr);
    for (int i = 0; i < 5; ++i) {
      const std::string text = "Report " + std::to_string(i) + " by Alice Carter in Paris";
      ASSERT_EQ(tsrk_insert_chunk(db_, text.c_str(), unitVector(i + 1).data(), 1, i, nullptr),
                TSRK_OK);
    }
    uint64_t object = 0;
    ASSERT_EQ(tsrk_object_put(db_, "note", R"({"title":"harbour"})", &object), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "about", object, 1), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "about", object, 2), TSRK_OK);
    closeDb();
    for (const Format& f : formats()) originals_.push_back(readFile(path(f.name)));
  }

  std::string path(const char* name) const { return dir() + "/" + name; }

  // The open's verdict and verify's on the file as it now is; the file is
  // put back afterwards.
  void expectVerdicts(std::size_t format, bool opens, bool intact) {
    const Format& f = formats()[format];
    ::testing::internal::CaptureStderr();
    const bool opened = f.open(path(f.name));
    const DataDirReport report = DataDirInspector::inspect(dir());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, opens) << "the open";
    const DataDirReport::File* file = report.file(f.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->intact, intact) << "verify";
    if (!opened) {
      EXPECT_FALSE(file->intact) << "verify passed what the open refused";
    }
    writeFile(path(f.name), originals_[format]);
  }

  std::vector<std::string> originals_;
};

TEST_F(FileReaderAgreementTest, SoundFilesPassBoth) {
  for (std::size_t i = 0; i < formats().size(); ++i) {
    SCOPED_TRACE(formats()[i].name);
    expectVerdicts(i, true, true);
  }
  EXPECT_TRUE(DataDirInspector::inspect(dir()).clean());
}

TEST_F(FileReaderAgreementTest, DamagedFilesAreRefusedByBoth) {
  for (std::size_t i = 0; i < formats().size(); ++i) {
    for (const Damage& d : damages()) {
      SCOPED_TRACE(std::string(formats()[i].name) + ", " + d.name);
      d.apply(path(formats()[i].name), formats()[i]);
      expectVerdicts(i, d.opens, false);
    }
  }
}

// The last four bytes are the CRC where the file has one: the open either
// logs the mismatch and loads (the chunk store, for repair to judge record
// by record) or never checked it; verify always reports it.
TEST_F(FileReaderAgreementTest, ABadCrcIsReportedByVerifyWhateverTheOpenDoes) {
  for (std::size_t i = 0; i < formats().size(); ++i) {
    const Format& f = formats()[i];
    if (!f.has_crc) continue;
    SCOPED_TRACE(f.name);
    corruptByte(path(f.name), readFile(path(f.name)).size() - 1);
    ::testing::internal::CaptureStderr();
    const bool opened = f.open(path(f.name));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened);
    EXPECT_EQ(log.find("CRC32 mismatch") != std::string::npos, f.open_checks_crc);
    const DataDirReport report = DataDirInspector::inspect(dir());
    EXPECT_TRUE(report.file(f.name)->crc_failed);
    writeFile(path(f.name), originals_[i]);
  }
}

}  // namespace
}  // namespace tessark::testing
