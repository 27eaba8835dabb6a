#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/db_model.h"
#include "support/test_util.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Passages of a small made-up manual: distinct enough to rank, sharing
// enough words for keyword and page evidence to matter.
std::string passage(int i) {
  static const char* const kSubjects[] = {"The tide gauge", "A harbour pilot", "The ferry",
                                          "Each buoy",      "The lighthouse",  "A dredger",
                                          "The lock keeper"};
  static const char* const kVerbs[] = {"records", "reports", "checks", "measures", "signals"};
  static const char* const kObjects[] = {"the water level at dawn",    "storm warnings to boats",
                                         "the depth of the channel",   "currents near the pier",
                                         "ships entering the harbour", "fog over the estuary"};
  std::ostringstream text;
  text << kSubjects[i % 7] << ' ' << kVerbs[(i / 7) % 5] << ' ' << kObjects[(i * 3 + 1) % 6]
       << " in section " << i << '.';
  return text.str();
}

struct Step {
  enum Kind { kInsert, kCopies, kRemove, kQuery, kSave, kReopen } kind;
  int n = 0;  // passages to insert, copies to make, or which inserted chunk to remove
};

using History = std::vector<Step>;

// Runs a history on a fresh directory of one format and writes down every
// answer: ids handed out, removals, and each query's rows with their scores.
class HistoryRun {
 public:
  HistoryRun(const std::string& dir, int32_t format) : dir_(dir), format_(format) {
    embedder_ = tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
  }
  ~HistoryRun() {
    if (db_ != nullptr) tsrk_close(db_);
    tsrk_embedder_destroy(embedder_);
  }

  // Scores go apart from the rest, to be compared within rounding.
  std::vector<std::string> lines;
  std::vector<float> scores;

  void run(const History& history) {
    reopen();
    for (const Step& step : history) apply(step);
  }

 private:
  void reopen() {
    if (db_ != nullptr) tsrk_close(db_);
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dir_.c_str();
    tsrk_open_options options{sizeof(tsrk_open_options), format_};
    db_ = tsrk_open_ex(&config, &options);
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(tsrk_db_format(db_), format_);
  }

  void insert(const std::string& text) {
    uint64_t id = 0;
    const int32_t doc = static_cast<int32_t>(inserted_.size() / 7);
    const int32_t page = static_cast<int32_t>(inserted_.size() % 3);
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, text.c_str(), doc, page, &id), TSRK_OK);
    inserted_.push_back(id);
    lines.push_back("inserted " + std::to_string(id));
  }

  void apply(const Step& step) {
    switch (step.kind) {
      case Step::kInsert:
        for (int i = 0; i < step.n; ++i) insert(passage(next_++));
        break;
      case Step::kCopies:
        for (int i = 0; i < step.n; ++i) insert(passage(0));
        break;
      case Step::kRemove: {
        const uint64_t id = inserted_.at(static_cast<std::size_t>(step.n));
        lines.push_back("removed " + std::to_string(id) + ": " +
                        std::to_string(tsrk_remove_chunk(db_, id)));
        break;
      }
      case Step::kQuery:
        for (const char* q : {"water level", "storm warnings for the ferry", "section 4",
                              "lighthouse fog channel depth"}) {
          tsrk_results* r = tsrk_query_text(db_, embedder_, q, 6, 1);
          ASSERT_NE(r, nullptr);
          for (int32_t i = 0; i < tsrk_result_count(r); ++i) {
            lines.push_back(std::string(q) + " -> " + std::to_string(tsrk_result_chunk_id(r, i)) +
                            " p" + std::to_string(tsrk_result_page(r, i)) + " " +
                            tsrk_result_text(r, i));
            scores.push_back(tsrk_result_score(r, i));
          }
          lines.push_back(std::string("context ") + tsrk_result_context_string(r));
          tsrk_query_free(r);
        }
        break;
      case Step::kSave:
        lines.push_back("saved " + std::to_string(tsrk_save(db_)));
        break;
      case Step::kReopen:
        reopen();
        break;
    }
  }

  std::string dir_;
  int32_t format_;
  tsrk_embedder* embedder_ = nullptr;
  tsrk_db* db_ = nullptr;
  std::vector<uint64_t> inserted_;
  int next_ = 0;
};

class MappedFormatTest : public TempDirTest {
 protected:
  std::string freshDir(const std::string& name) {
    const std::string d = path(name);
    std::filesystem::create_directories(d);
    return d;
  }
};

void expectSameRun(const HistoryRun& classic, const HistoryRun& mapped) {
  EXPECT_EQ(classic.lines, mapped.lines);
  ASSERT_EQ(classic.scores.size(), mapped.scores.size());
  for (std::size_t i = 0; i < classic.scores.size(); ++i) {
    EXPECT_NEAR(classic.scores[i], mapped.scores[i], 1e-5f) << "score " << i;
  }
}

TEST_F(MappedFormatTest, BothFormatsAnswerEveryHistoryAlike) {
  using S = Step;
  const std::vector<History> histories = {
      // Reopened after the first save.
      {{S::kInsert, 20}, {S::kQuery}, {S::kReopen}, {S::kQuery}},
      // Removals before and after a reopen: mapped chunks removed, new ones
      // beside them, saved twice.
      {{S::kInsert, 20},
       {S::kRemove, 3},
       {S::kRemove, 7},
       {S::kSave},
       {S::kReopen},
       {S::kQuery},
       {S::kInsert, 5},
       {S::kRemove, 0},
       {S::kRemove, 21},
       {S::kQuery},
       {S::kReopen},
       {S::kQuery},
       {S::kInsert, 2},
       {S::kReopen},
       {S::kQuery}},
      // Copies of one passage share a graph position; removing some of them,
      // the first included, leaves the others.
      {{S::kInsert, 6},
       {S::kCopies, 4},
       {S::kReopen},
       {S::kRemove, 0},
       {S::kRemove, 7},
       {S::kQuery},
       {S::kReopen},
       {S::kCopies, 2},
       {S::kQuery},
       {S::kReopen},
       {S::kQuery}},
      // The last chunk removed: the next id is the same in both.
      {{S::kInsert, 4}, {S::kRemove, 3}, {S::kReopen}, {S::kInsert, 1}, {S::kQuery}},
      // Nothing stored, then everything removed.
      {{S::kReopen},
       {S::kQuery},
       {S::kInsert, 2},
       {S::kReopen},
       {S::kRemove, 0},
       {S::kRemove, 1},
       {S::kReopen},
       {S::kQuery},
       {S::kInsert, 1},
       {S::kReopen},
       {S::kQuery}},
  };
  for (std::size_t h = 0; h < histories.size(); ++h) {
    SCOPED_TRACE("history " + std::to_string(h));
    HistoryRun classic(freshDir("classic" + std::to_string(h)), TSRK_FORMAT_CLASSIC);
    classic.run(histories[h]);
    HistoryRun mapped(freshDir("mapped" + std::to_string(h)), TSRK_FORMAT_MAPPED);
    mapped.run(histories[h]);
    expectSameRun(classic, mapped);
  }
}

tsrk_config configFor(const std::string& dir) {
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  return config;
}

const char* const kClassicFiles[] = {"chunks.bin", "hnsw.bin", "page.bin", "kg.bin"};
const char* const kMappedFiles[] = {"records.bin", "texts.bin",    "vectors.bin",
                                    "graph.bin",   "keywords.bin", "entities.bin"};

TEST_F(MappedFormatTest, UpgradedDirectoryAnswersLikeTheOriginal) {
  using S = Step;
  const History before = {{S::kInsert, 15}, {S::kCopies, 3}, {S::kRemove, 4}, {S::kQuery}};
  const History after = {{S::kQuery}, {S::kInsert, 3}, {S::kRemove, 2}, {S::kQuery}};
  // Two classic directories with the same history; one is upgraded, then
  // both go on alike.
  const std::string reference = freshDir("reference");
  const std::string dir = freshDir("upgraded");
  for (const std::string& d : {reference, dir}) {
    HistoryRun run(d, TSRK_FORMAT_CLASSIC);
    run.run(before);
  }
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  ASSERT_EQ(tsrk_upgrade(&config), TSRK_OK);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Upgraded"));
  for (const char* name : kClassicFiles) EXPECT_FALSE(fileExists(dir + "/" + name)) << name;
  for (const char* name : kMappedFiles) EXPECT_TRUE(fileExists(dir + "/" + name)) << name;
  // A second upgrade has nothing to do.
  EXPECT_EQ(tsrk_upgrade(&config), TSRK_OK);

  HistoryRun classic(reference, TSRK_FORMAT_CLASSIC);
  classic.run(after);
  HistoryRun mapped(dir, TSRK_FORMAT_MAPPED);
  mapped.run(after);
  expectSameRun(classic, mapped);
}

std::string verify(const std::string& dir, int32_t& problems);

// A mapped directory saved before entities.bin existed keeps its graph in
// kg.bin: it answers from it, and the first save after a change writes
// entities.bin in its place. An upgrade run again on it leaves it alone.
TEST_F(MappedFormatTest, AKgBinOfAnOlderSaveIsReadAndReplaced) {
  using S = Step;
  const History before = {{S::kInsert, 15}, {S::kRemove, 4}, {S::kQuery}};
  const History after = {{S::kQuery}, {S::kInsert, 3}, {S::kRemove, 2}, {S::kQuery}};
  const std::string reference = freshDir("kg-reference");
  const std::string dir = freshDir("kg-older");
  {
    HistoryRun classic(reference, TSRK_FORMAT_CLASSIC);
    classic.run(before);
    HistoryRun mapped(dir, TSRK_FORMAT_MAPPED);
    mapped.run(before);
  }
  // The graph as the library of that time saved it.
  std::filesystem::remove(dir + "/entities.bin");
  std::filesystem::copy_file(reference + "/kg.bin", dir + "/kg.bin");
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  EXPECT_EQ(tsrk_upgrade(&config), TSRK_OK);
  GetCapturedStderr();
  EXPECT_TRUE(fileExists(dir + "/kg.bin"));
  int32_t problems = -1;
  EXPECT_EQ(verify(dir, problems), "");
  EXPECT_EQ(problems, 0);

  HistoryRun classic(reference, TSRK_FORMAT_CLASSIC);
  classic.run(after);
  HistoryRun mapped(dir, TSRK_FORMAT_MAPPED);
  mapped.run(after);
  expectSameRun(classic, mapped);
  mapped.run({});  // the close of the run before saved
  EXPECT_TRUE(fileExists(dir + "/entities.bin"));
  EXPECT_FALSE(fileExists(dir + "/kg.bin"));
  EXPECT_EQ(verify(dir, problems), "");
  EXPECT_EQ(problems, 0);
}

TEST_F(MappedFormatTest, UpgradeRefusesWhatItCannotCarryOver) {
  const std::string nowhere = path("nowhere");  // the config holds a pointer into it
  const tsrk_config missing = configFor(nowhere);
  EXPECT_EQ(tsrk_upgrade(&missing), TSRK_ERR_NOT_FOUND);
  EXPECT_EQ(tsrk_upgrade(nullptr), TSRK_ERR_INVALID_ARGUMENT);

  // A damaged chunk store is for repair: the upgrade leaves it all as it was.
  const std::string dir = freshDir("damaged");
  {
    HistoryRun run(dir, TSRK_FORMAT_CLASSIC);
    run.run({{Step::kInsert, 5}});
  }
  truncateTo(dir + "/chunks.bin", 10);
  const std::string chunks = readFile(dir + "/chunks.bin");
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  EXPECT_EQ(tsrk_upgrade(&config), TSRK_ERR_IO);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("repair it first"));
  EXPECT_EQ(readFile(dir + "/chunks.bin"), chunks);
  for (const char* name : kMappedFiles) EXPECT_FALSE(fileExists(dir + "/" + name)) << name;

  // An empty directory simply becomes a mapped one.
  const std::string empty = freshDir("empty");
  const tsrk_config empty_config = configFor(empty);
  EXPECT_EQ(tsrk_upgrade(&empty_config), TSRK_OK);
  tsrk_db* db = tsrk_open(&empty_config);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tsrk_db_format(db), TSRK_FORMAT_MAPPED);
  tsrk_close(db);
}

TEST_F(MappedFormatTest, OpenOptionsAreChecked) {
  const std::string dir = freshDir("options");
  const tsrk_config config = configFor(dir);
  tsrk_open_options wrong_size{sizeof(tsrk_open_options) + 4, TSRK_FORMAT_MAPPED};
  EXPECT_EQ(tsrk_open_ex(&config, &wrong_size), nullptr);
  tsrk_open_options unknown{sizeof(tsrk_open_options), 3};
  EXPECT_EQ(tsrk_open_ex(&config, &unknown), nullptr);
  EXPECT_EQ(tsrk_db_format(nullptr), 0);
  // Without options, a new directory is mapped; an existing one keeps its
  // format whatever is asked.
  tsrk_db* db = tsrk_open_ex(&config, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tsrk_db_format(db), TSRK_FORMAT_MAPPED);
  tsrk_close(db);
  const std::string classic_dir = freshDir("classic-options");
  const tsrk_config classic_config = configFor(classic_dir);
  tsrk_open_options classic{sizeof(tsrk_open_options), TSRK_FORMAT_CLASSIC};
  db = tsrk_open_ex(&classic_config, &classic);
  ASSERT_NE(db, nullptr);
  tsrk_close(db);
  tsrk_open_options mapped{sizeof(tsrk_open_options), TSRK_FORMAT_MAPPED};
  db = tsrk_open_ex(&classic_config, &mapped);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tsrk_db_format(db), TSRK_FORMAT_CLASSIC);
  tsrk_close(db);
}

// A small mapped directory with every kind of graph node: live, removed,
// copies (followers) and nodes above layer 0.
std::string buildSmallMappedDir(const std::string& dir) {
  std::filesystem::create_directories(dir);
  HistoryRun run(dir, TSRK_FORMAT_MAPPED);
  run.run({{Step::kInsert, 12}, {Step::kCopies, 3}, {Step::kRemove, 2}, {Step::kRemove, 13}});
  return dir;
}

// Opens the directory and asks it something; what the open said is returned.
std::string openAndQuery(const std::string& dir) {
  static tsrk_embedder* embedder =
      tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  tsrk_db* db = tsrk_open(&config);
  std::string log = GetCapturedStderr();
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return log;
  tsrk_results* r = tsrk_query_text(db, embedder, "water level storm section", 5, 1);
  EXPECT_NE(r, nullptr);
  tsrk_query_free(r);
  float v[384] = {1.0f};
  uint64_t id = 0;
  CaptureStderr();
  EXPECT_EQ(tsrk_insert_chunk(db, "after the damage", v, 1, 1, &id), TSRK_OK);
  tsrk_remove_chunk(db, 1);
  tsrk_close_unsaved(db);
  GetCapturedStderr();
  return log;
}

// Every mapped file, cut at every length and with every byte after its
// header changed (what the header CRC cannot catch and an open does not
// checksum): no open, query, insert or removal may crash or read outside a
// file. Cut files must be refused.
TEST_F(MappedFormatTest, DamagedFilesNeverCrashAnOpenOrAQuery) {
  const std::string original = buildSmallMappedDir(path("original"));
  {
    // A second save of one more chunk appends the tails.
    const tsrk_config config = configFor(original);
    float v[384] = {0.5f, 0.25f};
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(tsrk_insert_chunk(db, "The Harbour Board met at the Lindqvist Observatory.", v, 2, 1,
                                nullptr),
              TSRK_OK);
    tsrk_close(db);
    GetCapturedStderr();
    for (const char* name : {"records.tail.bin", "vectors.tail.bin", "entities.bin"}) {
      ASSERT_TRUE(fileExists(original + "/" + name)) << name;
    }
  }
  const std::string work = path("work");
  int cases = 0;
  const auto restore = [&] {
    std::filesystem::remove_all(work);
    std::filesystem::copy(original, work);
  };
  // Every cut of the headers and the first records; further in, a sample.
  // Every byte of the structures that hold offsets, counts and neighbour
  // indices; of the texts and rows (plain bytes and floats) only a sample,
  // and the code scales.
  struct Plan {
    const char* name;
    std::size_t cut_step;
    std::size_t change_step;
  };
  for (const Plan& plan :
       {Plan{"records.bin", 5, 1}, Plan{"graph.bin", 5, 1}, Plan{"keywords.bin", 5, 1},
        Plan{"records.tail.bin", 5, 1}, Plan{"entities.bin", 5, 1}, Plan{"texts.bin", 29, 13},
        Plan{"vectors.bin", 97, 211}, Plan{"vectors.tail.bin", 97, 211}}) {
    SCOPED_TRACE(plan.name);
    const std::string bytes = readFile(original + "/" + plan.name);
    for (std::size_t length = 0; length < bytes.size();
         length += length < 160 ? 1 : plan.cut_step) {
      restore();
      writeFile(work + "/" + plan.name, bytes.substr(0, length));
      EXPECT_THAT(openAndQuery(work), HasSubstr(plan.name)) << "cut at " << length;
      ++cases;
    }
    const std::size_t scales = bytes.size() - 4 - 15 * 4;
    for (std::size_t at = 64; at < bytes.size(); at += at >= scales ? 1 : plan.change_step) {
      // Large values and zeros, alternately: a count or index turned huge,
      // a length or offset turned zero.
      const char value = at % 2 == 0 ? '\xff' : '\0';
      restore();
      std::string damaged = bytes;
      damaged[at] = damaged[at] == value ? '\x7f' : value;
      writeFile(work + "/" + plan.name, damaged);
      openAndQuery(work);
      ++cases;
    }
  }
  std::printf("[ figures  ] %d damaged directories opened and queried\n", cases);
}

// A refused file is moved aside before a save replaces it, with the vector
// file that holds its chunks' embeddings.
TEST_F(MappedFormatTest, RefusedFilesAreKeptAside) {
  const std::string dir = buildSmallMappedDir(path("aside"));
  corruptByte(dir + "/records.bin", 3);
  const std::string records = readFile(dir + "/records.bin");
  const std::string vectors = readFile(dir + "/vectors.bin");
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  tsrk_db* db = tsrk_open(&config);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tsrk_save(db), TSRK_OK);
  tsrk_close(db);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Invalid magic"));
  EXPECT_EQ(readFile(dir + "/records.bin.damaged"), records);
  EXPECT_EQ(readFile(dir + "/vectors.bin.damaged"), vectors);
}

std::string verify(const std::string& dir, int32_t& problems) {
  std::string text(1 << 16, '\0');
  EXPECT_EQ(tsrk_dir_verify(dir.c_str(), text.data(), static_cast<int32_t>(text.size()), &problems),
            TSRK_OK);
  return text.c_str();
}

// Every save stamps its files alike, so that an open tells a file put back
// from an earlier save, or a file missing, from the others without reading
// them: what the stale file derives from is kept, the rest is refused or
// rebuilt (and verify says why) instead of being read against files it does
// not match. The second save here writes only the rows and the chunk it
// added, to vectors.tail.bin and records.tail.bin, unless it also removes
// enough chunks to write the chunk files whole.
TEST_F(MappedFormatTest, AFileOfAnotherSaveIsRefused) {
  struct Case {
    const char* file;
    bool remove;      // rather than put back as it was
    bool whole_save;  // the second save writes records.bin and texts.bin
    const char* reason;
    int32_t found_after;  // chunks a query still reaches
  };
  for (const Case& c :
       {Case{"graph.bin", false, false, "not saved with the chunk files", 14},
        Case{"keywords.bin", false, false, "not saved with the chunk files", 14},
        Case{"texts.bin", false, true, "not saved with the text file", 0},
        Case{"records.tail.bin", true, false, "not saved with the chunk files", 13},
        Case{"vectors.tail.bin", true, false, "not saved with the vector file", 0}}) {
    SCOPED_TRACE(c.file);
    const std::string dir = buildSmallMappedDir(path(std::string("stamp-") + c.file));
    const std::string earlier = readFile(dir + "/" + c.file);
    const tsrk_config config = configFor(dir);
    float v[384] = {0.5f, 0.25f};
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    ASSERT_NE(db, nullptr);
    uint64_t id = 0;
    EXPECT_EQ(tsrk_insert_chunk(db, "one more passage", v, 1, 1, &id), TSRK_OK);
    // Over a quarter of the chunks removed: past what a tail may leave behind.
    int removed = 0;
    for (uint64_t gone = 3; c.whole_save && removed < 5 && gone < 20; ++gone) {
      removed += tsrk_remove_chunk(db, gone) == TSRK_OK ? 1 : 0;
    }
    tsrk_close(db);
    GetCapturedStderr();
    ASSERT_TRUE(fileExists(dir + "/vectors.tail.bin"));
    ASSERT_EQ(fileExists(dir + "/records.tail.bin"), !c.whole_save);
    if (c.remove) {
      std::filesystem::remove(dir + "/" + c.file);
    } else {
      writeFile(dir + "/" + c.file, earlier);
    }

    int32_t problems = 0;
    EXPECT_THAT(verify(dir, problems), HasSubstr(c.reason));
    EXPECT_GT(problems, 0);
    CaptureStderr();
    db = tsrk_open(&config);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.reason));
    ASSERT_NE(db, nullptr);
    tsrk_results* r = tsrk_query_vector(db, v, nullptr, 20);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tsrk_result_count(r), c.found_after);
    tsrk_query_free(r);
    tsrk_close_unsaved(db);
  }
}

// A save writes only the rows inserted since the base vector file was
// written, to vectors.tail.bin, for as long as they stay a small share of
// it; then one save writes the base again and the tail goes. Every state in
// between reopens with every chunk, and verifies clean.
TEST_F(MappedFormatTest, SavesAppendNewRowsUntilTheTailOutgrowsItsShare) {
  const std::string dir = path("tail");
  std::filesystem::create_directories(dir);
  const tsrk_config config = configFor(dir);
  const auto vectorOf = [](int i) {
    std::vector<float> v(384, 0.0f);
    v[static_cast<std::size_t>(i % 384)] = 1.0f;
    v[static_cast<std::size_t>((i * 7 + 3) % 384)] += 0.5f;
    return v;
  };
  int inserted = 0;
  const auto insert = [&](tsrk_db* db, int n) {
    for (int k = 0; k < n; ++k, ++inserted) {
      const std::string text = passage(inserted);
      ASSERT_EQ(tsrk_insert_chunk(db, text.c_str(), vectorOf(inserted).data(), 1, 1, nullptr),
                TSRK_OK);
    }
  };
  const auto everyChunkFound = [&] {
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    GetCapturedStderr();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < inserted; ++i) {
      tsrk_results* r = tsrk_query_vector(db, vectorOf(i).data(), nullptr, 1);
      ASSERT_EQ(tsrk_result_count(r), 1);
      EXPECT_EQ(tsrk_result_chunk_id(r, 0), static_cast<uint64_t>(i + 1)) << "chunk " << i;
      tsrk_query_free(r);
    }
    tsrk_close_unsaved(db);
    int32_t problems = -1;
    EXPECT_EQ(verify(dir, problems), "");
    EXPECT_EQ(problems, 0);
  };
  const std::string base = dir + "/vectors.bin";
  const std::string tail = dir + "/vectors.tail.bin";

  CaptureStderr();
  tsrk_db* db = tsrk_open(&config);
  insert(db, 64);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  const std::string first_base = readFile(base);
  EXPECT_FALSE(fileExists(tail));
  insert(db, 3);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);  // one handle, two saves on one base
  insert(db, 2);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  tsrk_close(db);
  GetCapturedStderr();
  EXPECT_EQ(readFile(base), first_base);
  EXPECT_TRUE(fileExists(tail));
  everyChunkFound();

  // A reopened handle goes on appending to the same base.
  CaptureStderr();
  db = tsrk_open(&config);
  insert(db, 2);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_EQ(readFile(base), first_base);
  // Past an eighth of the base: the base is written whole, the tail goes,
  // and the next save appends to the new base.
  insert(db, 10);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_NE(readFile(base), first_base);
  EXPECT_FALSE(fileExists(tail));
  insert(db, 1);
  tsrk_close(db);
  GetCapturedStderr();
  EXPECT_TRUE(fileExists(tail));
  everyChunkFound();
}

// The chunk files follow the vector file: a save that changed few chunks
// leaves records.bin and texts.bin as they are and writes the chunks put
// since, and which of the base's are gone, to records.tail.bin; removing
// more than a quarter of the base writes both whole again and drops the
// tail. Every state reopens with exactly the chunks the handle held, ids
// going on after the largest live one, and verifies clean.
TEST_F(MappedFormatTest, ChunkSavesAppendChangesUntilTheyOutgrowTheirShare) {
  const std::string dir = path("chunk-tail");
  std::filesystem::create_directories(dir);
  const tsrk_config config = configFor(dir);
  DbModel model;
  const auto insert = [&](tsrk_db* db, int n) {
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<int>(model.next_chunk);
      DbModel::Chunk chunk{passage(i), static_cast<uint32_t>(i % 3), 1,
                           std::vector<float>(384, 0.0f)};
      chunk.embedding[static_cast<std::size_t>(i % 384)] = 1.0f;
      uint64_t id = 0;
      ASSERT_EQ(
          tsrk_insert_chunk(db, chunk.text.c_str(), chunk.embedding.data(), chunk.doc, 1, &id),
          TSRK_OK);
      ASSERT_EQ(id, model.next_chunk++);
      model.chunks[id] = chunk;
    }
  };
  const auto remove = [&](tsrk_db* db, uint64_t id) {
    ASSERT_EQ(tsrk_remove_chunk(db, id), TSRK_OK);
    model.chunks.erase(id);
  };
  const auto reopenAndCompare = [&] {
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    const std::string log = GetCapturedStderr();
    ASSERT_NE(db, nullptr);
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    model.reopened();
    const DbModel found = readDb(db);
    EXPECT_EQ(found.chunks, model.chunks) << found.differenceFrom(model);
    EXPECT_EQ(found.next_chunk, model.next_chunk);
    tsrk_results* r =
        tsrk_query_vector(db, model.chunks.rbegin()->second.embedding.data(), nullptr, 1);
    ASSERT_EQ(tsrk_result_count(r), 1);
    EXPECT_EQ(tsrk_result_chunk_id(r, 0), model.chunks.rbegin()->first);
    tsrk_query_free(r);
    tsrk_close_unsaved(db);
    int32_t problems = -1;
    EXPECT_EQ(verify(dir, problems), "");
    EXPECT_EQ(problems, 0);
  };
  const std::string records = dir + "/records.bin";
  const std::string texts = dir + "/texts.bin";
  const std::string tail = dir + "/records.tail.bin";

  CaptureStderr();
  tsrk_db* db = tsrk_open(&config);
  insert(db, 64);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  const std::string first_records = readFile(records);
  const std::string first_texts = readFile(texts);
  EXPECT_FALSE(fileExists(tail));
  // Inserted, and removed from the base: both go to the tail.
  insert(db, 3);
  remove(db, 5);
  remove(db, 9);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_TRUE(fileExists(tail));
  // The same handle again: a chunk of the tail removed, and the largest
  // id, so that the next ids follow the largest live one.
  insert(db, 2);
  remove(db, 66);
  remove(db, 69);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  tsrk_close(db);
  GetCapturedStderr();
  EXPECT_TRUE(readFile(records) == first_records);
  EXPECT_TRUE(readFile(texts) == first_texts);
  reopenAndCompare();

  // A reopened handle goes on appending; a quarter of the base removed
  // then writes the base whole, and the tail goes.
  CaptureStderr();
  db = tsrk_open(&config);
  insert(db, 1);
  remove(db, 1);
  ASSERT_EQ(tsrk_save(db), TSRK_OK);
  EXPECT_TRUE(readFile(records) == first_records);
  for (uint64_t id = 20; id < 36; ++id) remove(db, id);
  tsrk_close(db);
  GetCapturedStderr();
  EXPECT_FALSE(readFile(records) == first_records);
  EXPECT_FALSE(fileExists(tail));
  reopenAndCompare();
}

// The chunk store and the vector index read the embeddings from one mapping
// of vectors.bin, not one each: a process watching its RSS would otherwise
// see the file twice.
TEST_F(MappedFormatTest, OneMappingOfTheVectorFileServesBothReaders) {
  const std::string dir = buildSmallMappedDir(path("one-mapping"));
  const auto mappings = [&] {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
      n += line.find(dir + "/vectors.bin") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const tsrk_config config = configFor(dir);
  CaptureStderr();
  tsrk_db* db = tsrk_open(&config);
  GetCapturedStderr();
  ASSERT_NE(db, nullptr);
  float v[384] = {0.5f, 0.25f};
  tsrk_results* r = tsrk_query_vector(db, v, nullptr, 5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tsrk_result_count(r), 5);
  tsrk_query_free(r);
  EXPECT_EQ(mappings(), 1);
  tsrk_close_unsaved(db);
  EXPECT_EQ(mappings(), 0);
}

// A merge with no embedder set stores arriving chunks only; the mapped
// files keep every index beside the chunks, so a save indexes them from the
// store first (as a classic open does), rather than failing.
TEST_F(MappedFormatTest, ChunksMergedWithoutAnEmbedderAreSavedAndFound) {
  tsrk_embedder* embedder =
      tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
  const std::string from_dir = path("from");
  const std::string to_dir = path("to");
  std::filesystem::create_directories(from_dir);
  std::filesystem::create_directories(to_dir);
  const tsrk_config from_config = configFor(from_dir);
  const tsrk_config to_config = configFor(to_dir);
  CaptureStderr();
  tsrk_db* from = tsrk_open(&from_config);
  ASSERT_EQ(
      tsrk_insert_text(from, embedder, "The lock keeper floods the basin at noon.", 1, 1, nullptr),
      TSRK_OK);
  tsrk_sync* sending = tsrk_sync_create(from, "from");
  std::vector<char> delta(1 << 16);
  ASSERT_EQ(tsrk_sync_export_delta(sending, 0, delta.data(), static_cast<int32_t>(delta.size())),
            TSRK_OK);
  tsrk_db* to = tsrk_open(&to_config);
  tsrk_sync* receiving = tsrk_sync_create(to, "to");
  ASSERT_EQ(tsrk_sync_apply_delta(receiving, delta.data(), nullptr, nullptr), TSRK_OK);
  EXPECT_EQ(tsrk_save(to), TSRK_OK);
  tsrk_sync_destroy(receiving);
  tsrk_sync_destroy(sending);
  tsrk_close(to);
  tsrk_close_unsaved(from);

  to = tsrk_open(&to_config);
  GetCapturedStderr();
  ASSERT_NE(to, nullptr);
  tsrk_results* r = tsrk_query_text(to, embedder, "lock keeper basin", 1, 0);
  ASSERT_EQ(tsrk_result_count(r), 1);
  EXPECT_STREQ(tsrk_result_text(r, 0), "The lock keeper floods the basin at noon.");
  tsrk_query_free(r);
  tsrk_close_unsaved(to);
  tsrk_embedder_destroy(embedder);
  int32_t problems = -1;
  EXPECT_EQ(verify(to_dir, problems), "");
}

// Verify reads the mapped files through the same readers as the open, with
// every checksum; repair rebuilds what derives from the chunk files and
// leaves damaged chunk files alone.
TEST_F(MappedFormatTest, VerifyAndRepairKnowTheMappedFiles) {
  const std::string dir = buildSmallMappedDir(path("checked"));
  int32_t problems = -1;
  EXPECT_EQ(verify(dir, problems), "");
  EXPECT_EQ(problems, 0);
  std::string stats(1 << 16, '\0');
  ASSERT_EQ(tsrk_dir_stats(dir.c_str(), stats.data(), static_cast<int32_t>(stats.size())), TSRK_OK);
  EXPECT_THAT(stats.c_str(), HasSubstr("\"records.bin\""));
  EXPECT_THAT(stats.c_str(), HasSubstr("\"live\":13"));

  // A derived file cut short: reported, then rebuilt.
  truncateTo(dir + "/graph.bin", 100);
  EXPECT_THAT(verify(dir, problems), HasSubstr("graph.bin: Truncated file"));
  tsrk_config config = configFor(dir);
  std::string text(1 << 16, '\0');
  CaptureStderr();
  ASSERT_EQ(tsrk_dir_repair(&config, text.data(), static_cast<int32_t>(text.size()), &problems),
            TSRK_OK);
  GetCapturedStderr();
  EXPECT_THAT(text.c_str(), HasSubstr("rebuilt"));
  EXPECT_EQ(problems, 0) << text.c_str();
  EXPECT_EQ(verify(dir, problems), "");

  // The knowledge graph's file damaged: reported, rebuilt from the texts,
  // the damaged one kept aside, and the graph answers as before.
  static tsrk_embedder* embedder =
      tsrk_embedder_create("model", (sourceDir() + "/data/vocab.txt").c_str(), 0);
  const auto kgRows = [&] {
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    GetCapturedStderr();
    EXPECT_NE(db, nullptr);
    tsrk_results* r = tsrk_query_text(db, embedder, "Who met at the Lindqvist Observatory?", 1, 1);
    std::vector<uint64_t> ids;
    for (int32_t i = 0; r != nullptr && i < tsrk_result_count(r); ++i) {
      ids.push_back(tsrk_result_chunk_id(r, i));
    }
    tsrk_query_free(r);
    tsrk_close_unsaved(db);
    return ids;
  };
  {
    // Two passages that name the same entities, so that the graph has rows to add.
    CaptureStderr();
    tsrk_db* db = tsrk_open(&config);
    ASSERT_NE(db, nullptr);
    for (const char* t : {"The Harbour Board met at the Lindqvist Observatory in Port Malden.",
                          "Tomas Ferreira kept the Lindqvist Observatory in Port Malden."}) {
      ASSERT_EQ(tsrk_insert_text(db, embedder, t, 7, 1, nullptr), TSRK_OK);
    }
    tsrk_close(db);
    GetCapturedStderr();
  }
  const std::vector<uint64_t> rows_before = kgRows();
  ASSERT_GT(rows_before.size(), 1u) << "a passage and the graph's rows after it";
  corruptByte(dir + "/entities.bin", 3);
  const std::string damaged = readFile(dir + "/entities.bin");
  EXPECT_THAT(verify(dir, problems), HasSubstr("entities.bin"));
  EXPECT_GT(problems, 0);
  CaptureStderr();
  ASSERT_EQ(tsrk_dir_repair(&config, text.data(), static_cast<int32_t>(text.size()), &problems),
            TSRK_OK);
  GetCapturedStderr();
  EXPECT_THAT(text.c_str(), HasSubstr("entities.bin: rebuilt"));
  EXPECT_EQ(problems, 0) << text.c_str();
  EXPECT_EQ(verify(dir, problems), "");
  EXPECT_TRUE(readFile(dir + "/entities.bin.damaged") == damaged);
  EXPECT_EQ(kgRows(), rows_before);

  // A text changed on disk: its file's checksum fails; repair keeps it.
  const std::string texts = readFile(dir + "/texts.bin");
  corruptByte(dir + "/texts.bin", 70);
  EXPECT_THAT(verify(dir, problems), HasSubstr("Checksum mismatch"));
  CaptureStderr();
  tsrk_dir_repair(&config, text.data(), static_cast<int32_t>(text.size()), &problems);
  GetCapturedStderr();
  EXPECT_THAT(text.c_str(), HasSubstr("could not restore"));
  EXPECT_GT(problems, 0);
  EXPECT_NE(readFile(dir + "/texts.bin"), texts);
  EXPECT_EQ(readFile(dir + "/texts.bin").size(), texts.size());
}

}  // namespace
}  // namespace tessark::testing
