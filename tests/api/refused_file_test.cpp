#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "support/db_model.h"
#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The classic format's files; the mapped format's have their own tests.
class RefusedFileTest : public ApiTest {
 protected:
  // A directory with every file written: chunks with entities, an object and
  // a relation.
  void populate() {
    ASSERT_NE(open(1, TSRK_FORMAT_CLASSIC), nullptr);
    for (int i = 0; i < 5; ++i) {
      const std::string text = "Report " + std::to_string(i) + " by Alice Carter in Paris";
      uint64_t id = 0;
      ASSERT_EQ(tsrk_insert_chunk(db_, text.c_str(), unitVector(i + 1).data(), 1, i, &id), TSRK_OK);
    }
    uint64_t object = 0;
    ASSERT_EQ(tsrk_object_put(db_, "note", R"({"title":"harbour"})", &object), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "about", object, 1), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "about", object, 2), TSRK_OK);
    closeDb();
  }

  std::string movedLine(const std::string& from, const std::string& to) {
    return "[Tessark ERROR] Tessark: Moved refused file " + from + " aside to " + to + "\n";
  }

  static int countLines(const std::string& log, const std::string& needle) {
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
};

void setVersion(const std::string& path, uint32_t version) {
  std::string bytes = readFile(path);
  std::memcpy(&bytes[8], &version, sizeof version);
  writeFile(path, bytes);
}

void cutBy(const std::string& path, uint64_t bytes) {
  truncateTo(path, readFile(path).size() - bytes);
}

// Each file, damaged the way its loader refuses or reads only in part, is
// kept byte for byte beside the new file that the close writes, with one
// error line naming both; later saves leave it alone.
TEST_F(RefusedFileTest, EveryRefusedFileIsMovedAsideBeforeItIsReplaced) {
  struct Case {
    const char* file;
    const char* damage;
    std::function<void(const std::string&)> apply;
    // For a version this library does not write: the one error line of the
    // open names it.
    std::string version_found;
  };
  const auto newer = [](uint32_t version) {
    return [version](const std::string& p) { setVersion(p, version); };
  };
  const std::vector<Case> cases = {
      {"chunks.bin", "a newer version", newer(2), "2"},
      {"hnsw.bin", "cut inside a node", [](const std::string& p) { cutBy(p, 100); }, ""},
      {"hnsw.bin", "a newer version", newer(2), "2"},
      {"page.bin", "a newer version", newer(2), "2"},
      {"kg.bin", "a damaged magic", [](const std::string& p) { corruptByte(p, 0); }, ""},
      {"kg.bin", "a newer version", newer(2), "2"},
      {"objects.bin", "cut inside a record", [](const std::string& p) { cutBy(p, 1000); }, ""},
      {"objects.bin", "a newer version", newer(2), "2"},
      {"objects.bin", "the largest version", newer(0xFFFFFFFFu), "4294967295"},
      {"relations.bin", "cut inside an edge", [](const std::string& p) { cutBy(p, 10); }, ""},
      {"relations.bin", "a newer version", newer(2), "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.damage);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    populate();
    const std::string file = path(c.file);
    c.apply(file);
    const std::string damaged = readFile(file);

    CaptureStderr();
    ASSERT_NE(open(), nullptr);
    const std::string open_log = GetCapturedStderr();
    EXPECT_FALSE(fileExists(file + ".damaged")) << "moved before any save";
    if (!c.version_found.empty()) {
      EXPECT_EQ(countLines(open_log, "[Tessark ERROR]"), 1) << open_log;
      EXPECT_THAT(open_log, HasSubstr("Unsupported version " + c.version_found)) << open_log;
    }
    // Indexes follow the chunk store, whichever file was refused; a refused
    // index is rebuilt from it.
    EXPECT_EQ(db_->hnsw_index->size(), db_->chunk_store->size());
    const std::size_t expected_chunks = std::string(c.file) == "chunks.bin" ? 0 : 5;
    EXPECT_EQ(db_->chunk_store->size(), expected_chunks);
    if (std::string(c.file) == "kg.bin") {
      EXPECT_EQ(db_->knowledge_graph->getChunksForEntity("alice carter").size(), 5u);
    }
    CaptureStderr();
    EXPECT_EQ(tsrk_save(db_), TSRK_OK);
    EXPECT_EQ(tsrk_save(db_), TSRK_OK);
    closeDb();
    const std::string save_log = GetCapturedStderr();

    EXPECT_EQ(countLines(save_log, "Tessark: Moved refused file"), 1) << save_log;
    EXPECT_THAT(save_log, HasSubstr(movedLine(file, file + ".damaged")));
    EXPECT_EQ(readFile(file + ".damaged"), damaged);
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ(fileDisagreement(dir()), "");

    // The replacement is a file its loader accepts.
    CaptureStderr();
    ASSERT_NE(open(), nullptr);
    const std::string reopen_log = GetCapturedStderr();
    EXPECT_THAT(reopen_log, Not(HasSubstr("[Tessark ERROR]")));
    closeDb();
    EXPECT_EQ(listDir(dir()).size(), 8u);
  }
}

// A file of a newer version is one that verify reports. Once an open and a
// save have replaced it, verify checks the new file only, so the newer one
// must still be there to be found: beside it, unchanged.
TEST_F(RefusedFileTest, ANewerFileStaysForVerifyAfterTheSaveReplacesIt) {
  const auto verify = [&](int32_t& problems) {
    std::vector<char> buffer(1 << 16);
    problems = -1;
    EXPECT_EQ(tsrk_dir_verify(dir().c_str(), buffer.data(), static_cast<int32_t>(buffer.size()),
                              &problems),
              TSRK_OK);
    return std::string(buffer.data());
  };
  for (const char* name :
       {"chunks.bin", "hnsw.bin", "page.bin", "kg.bin", "objects.bin", "relations.bin"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    populate();
    const std::string file = path(name);
    setVersion(file, 2);
    const std::string newer = readFile(file);
    int32_t problems = 0;
    EXPECT_THAT(verify(problems), HasSubstr(std::string(name) + ": version 2, expected 1\n"));
    EXPECT_GE(problems, 1);

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(tsrk_save(db_), TSRK_OK);
    closeDb();

    const std::string after = verify(problems);
    if (std::string(name) == "chunks.bin") {
      // The refused store took with it the chunks a relation points at,
      // which verify may report across files; the new file itself is sound.
      EXPECT_THAT(after, Not(HasSubstr("chunks.bin: ")));
    } else if (std::string(name) == "objects.bin") {
      // The refused store took the note with it, so its relations now end
      // nowhere; the new file itself is sound.
      EXPECT_THAT(after, HasSubstr("relations.bin/objects.bin: ids at the ends of relations that "
                                   "are neither an object nor a chunk: 1 ("));
      EXPECT_EQ(problems, 1);
    } else {
      EXPECT_EQ(after, "");
      EXPECT_EQ(problems, 0);
    }
    EXPECT_EQ(readFile(file + ".damaged"), newer);
    EXPECT_EQ(readFile(file).substr(0, 12), newer.substr(0, 8) + std::string("\1\0\0\0", 4));
  }
}

TEST_F(RefusedFileTest, TakenNamesGetTheNextNumber) {
  populate();
  writeFile(path("chunks.bin.damaged"), "first");
  writeFile(path("chunks.bin.damaged.1"), "second");
  setVersion(path("chunks.bin"), 7);
  const std::string damaged = readFile(path("chunks.bin"));
  ASSERT_NE(open(), nullptr);
  CaptureStderr();
  closeDb();
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(movedLine(path("chunks.bin"), path("chunks.bin.damaged.2"))));
  EXPECT_EQ(readFile(path("chunks.bin.damaged")), "first");
  EXPECT_EQ(readFile(path("chunks.bin.damaged.1")), "second");
  EXPECT_EQ(readFile(path("chunks.bin.damaged.2")), damaged);
}

// A file that is merely missing, or one that loads, is nobody's concern.
TEST_F(RefusedFileTest, AcceptedAndMissingFilesAreReplacedInPlace) {
  populate();
  std::remove(path("kg.bin").c_str());
  ASSERT_NE(open(), nullptr);
  CaptureStderr();
  closeDb();
  EXPECT_THAT(GetCapturedStderr(), Not(HasSubstr("Moved refused file")));
  for (const std::string& name : listDir(dir())) {
    EXPECT_EQ(name.find(".damaged"), std::string::npos) << name;
  }
}

// Index files that load but come from another moment than the chunk file
// (a save beside inserts and removals writes each file at its own moment) are
// rebuilt from the chunks: no place of a removed chunk is kept, none of a new
// one is missing.
TEST_F(RefusedFileTest, IndexFilesOfAnotherMomentAreRebuiltFromTheChunks) {
  populate();
  const std::string old_pages = readFile(path("page.bin"));
  const std::string old_vectors = readFile(path("hnsw.bin"));
  ASSERT_NE(open(), nullptr);
  for (uint32_t page : {7u, 8u}) {
    uint64_t id = 0;
    ASSERT_EQ(
        tsrk_insert_chunk(db_, "Appendix by Bob Stone", unitVector(page).data(), 2, page, &id),
        TSRK_OK);
  }
  ASSERT_EQ(tsrk_remove_chunk(db_, 3), TSRK_OK);
  closeDb();
  writeFile(path("page.bin"), old_pages);
  writeFile(path("hnsw.bin"), old_vectors);

  CaptureStderr();
  ASSERT_NE(open(), nullptr);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Rebuilt the page index from the chunk store (6 chunks)"));
  EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
  EXPECT_EQ(db_->hnsw_index->size(), 6u);
  for (uint64_t id : db_->chunk_store->getAllIds()) {
    SCOPED_TRACE(id);
    ChunkNode chunk;
    ASSERT_TRUE(db_->chunk_store->get(id, chunk));
    uint32_t doc = 0, page = 0;
    ASSERT_TRUE(db_->page_index->getPage(id, doc, page));
    EXPECT_EQ(doc, chunk.doc_id);
    EXPECT_EQ(page, chunk.page_number);
  }
  uint32_t doc = 0, page = 0;
  EXPECT_FALSE(db_->page_index->getPage(3, doc, page));
  closeDb();
  EXPECT_EQ(fileDisagreement(dir()), "");
}

}  // namespace
}  // namespace tessark::testing
