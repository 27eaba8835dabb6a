#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/db_model.h"
#include "support/test_util.h"
#include "tessark.h"
#include "util/crc32.h"

namespace tessark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

int countTempFiles(const std::string& dir) {
  int n = 0;
  for (const std::string& name : listDir(dir)) n += name.find(".tmp.") != std::string::npos;
  return n;
}

// The format a new directory of these tests gets; a directory keeps its own.
int32_t g_format = TSRK_FORMAT_CLASSIC;

tsrk_db* openAt(const std::string& dir) {
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  const tsrk_open_options options{sizeof(tsrk_open_options), g_format};
  return tsrk_open_ex(&config, &options);
}

// The child: opens the directory, then runs the workload from `start` until
// it is killed, writing 'o' to `done_fd` once it has opened the directory and
// 's' after every save that returned.
[[noreturn]] void runWriter(const std::string& dir, uint64_t seed, DbModel model, int done_fd) {
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  (void)quiet;
  tsrk_db* db = openAt(dir);
  if (db == nullptr) _exit(3);
  const char opened = 'o';
  if (write(done_fd, &opened, 1) != 1) _exit(5);
  DbWorkload workload(seed);
  for (int i = 0; i < 5000; ++i) {
    const DbOp op = workload.next(model);
    applyToModel(op, model);
    if (!applyToDb(op, db)) _exit(4);
    if (op.kind == DbOp::kSave) {
      const char done = 's';
      if (write(done_fd, &done, 1) != 1) _exit(5);
    }
  }
  _exit(0);
}

// The model after the child's first `saves` saves, and after the one it may
// have been writing when it died.
void replay(uint64_t seed, DbModel model, int saves, DbModel& committed, DbModel& in_flight) {
  DbWorkload workload(seed);
  int seen = 0;
  committed = model;
  for (;;) {
    const DbOp op = workload.next(model);
    applyToModel(op, model);
    if (op.kind != DbOp::kSave) continue;
    if (seen++ == saves) {
      in_flight = model;
      return;
    }
    committed = model;
  }
}

struct KillFigures {
  int kills = 0;
  int disagreeing = 0;  // files naming different chunk sets
  int neither = 0;      // content is neither the last save nor the one being written
  int error_opens = 0;  // the open logged an error line
  int with_temps = 0;   // temporary files found after the kill
  int max_temps = 0;
  int temps_after_open = 0;  // temporary files still there after a reopen and close
  int completed_saves = 0;
  int finished_at_open = 0;  // kills between the journal and the last rename
};

class CrashConsistencyTest : public InMemoryDirTest {
 protected:
  void TearDown() override {
    g_format = TSRK_FORMAT_CLASSIC;
    InMemoryDirTest::TearDown();
  }
  void killWriterAtRandom();
};

// A writer killed at random moments, hundreds of times: every time, the
// directory must open cleanly, its files must agree, and it must hold either
// the last save that returned or the one that was under way.
TEST_F(CrashConsistencyTest, KilledWriterLeavesOneConsistentSave) { killWriterAtRandom(); }

TEST_F(CrashConsistencyTest, KilledWriterLeavesOneConsistentSaveOfTheMappedFormat) {
  g_format = TSRK_FORMAT_MAPPED;
  killWriterAtRandom();
}

void CrashConsistencyTest::killWriterAtRandom() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized builds run the same rounds several times slower; the release
  // build's run is the one that makes the full count.
  const int kills = envInt("TESSARK_CRASH_KILLS", 60);
#else
  const int kills = envInt("TESSARK_CRASH_KILLS", 200);
#endif
  std::mt19937_64 rng(20261214);
  // Kill moments follow the writer's own pace, whatever the machine's load:
  // after a random number of its saves, plus a random part of the time one
  // save cycle takes (measured as the run goes).
  double cycle_us = 10000;
  KillFigures figures;
  DbModel state;  // what the directory holds, as verified after the last kill

  for (int round = 0; round < kills; ++round) {
    const uint64_t seed = rng();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      runWriter(work(), seed, state, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    int saves = 0;
    char byte = 0;
    // One round in eight kills the writer wherever it is, open included.
    if (rng() % 8 != 0) {
      int wait_for = static_cast<int>(rng() % 3);
      auto last = std::chrono::steady_clock::now();
      for (bool opened = false; (!opened || wait_for > 0) && read(pipe_fds[0], &byte, 1) == 1;) {
        if (byte == 'o') {
          opened = true;
        } else {
          ++saves;
          --wait_for;
        }
        const auto now = std::chrono::steady_clock::now();
        if (byte == 's') {
          const double took = std::chrono::duration<double, std::micro>(now - last).count();
          cycle_us = 0.8 * cycle_us + 0.2 * took;
        }
        last = now;
      }
    }
    const auto delay = std::uniform_real_distribution<double>(0, 1.5 * cycle_us)(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(delay)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed with exit status " << WEXITSTATUS(status);
    for (ssize_t n; (n = read(pipe_fds[0], &byte, 1)) > 0;) saves += byte == 's';
    close(pipe_fds[0]);
    ++figures.kills;
    figures.completed_saves += saves;

    const int temps = countTempFiles(work());
    figures.with_temps += temps > 0;
    figures.max_temps = std::max(figures.max_temps, temps);
    DbModel committed, in_flight;
    replay(seed, state, saves, committed, in_flight);
    CaptureStderr();
    tsrk_db* db = openAt(work());
    const std::string open_log = GetCapturedStderr();
    ASSERT_NE(db, nullptr);
    if (open_log.find("[Tessark ERROR]") != std::string::npos) {
      ++figures.error_opens;
      ADD_FAILURE() << "round " << round << ": open logged\n" << open_log;
    }
    // Open may finish an interrupted save, but writes nothing of its own: the
    // files as they are now are what the next open will load.
    const std::string disagreement = fileDisagreement(work());
    if (!disagreement.empty()) {
      ++figures.disagreeing;
      ADD_FAILURE() << "round " << round << ": files disagree: " << disagreement;
    }
    figures.finished_at_open +=
        open_log.find("Completed the interrupted save") != std::string::npos;
    const DbModel found = readDb(db);
    bool known = true;
    if (found == committed) {
      state = committed;
    } else if (found == in_flight) {
      state = in_flight;
    } else {
      known = false;
      ++figures.neither;
      ADD_FAILURE() << "round " << round << " (" << saves << " saves): neither the last save ("
                    << found.differenceFrom(committed) << ") nor the next ("
                    << found.differenceFrom(in_flight) << ")";
    }
    CaptureStderr();
    tsrk_close(db);
    GetCapturedStderr();
    figures.temps_after_open += countTempFiles(work()) > 0;
    if (!known || !disagreement.empty()) {
      // Start again from nothing so that later rounds still test something.
      std::filesystem::remove_all(work());
      std::filesystem::create_directories(work());
      state = DbModel();
    }
    state.reopened();
  }

  std::printf(
      "[ figures  ] %d kills, %d completed saves: %d disagreeing, %d neither save, %d error "
      "opens, %d with temporary files (at most %d at once), %d with temporary files after "
      "reopening, %d saves completed at open\n",
      figures.kills, figures.completed_saves, figures.disagreeing, figures.neither,
      figures.error_opens, figures.with_temps, figures.max_temps, figures.temps_after_open,
      figures.finished_at_open);
  EXPECT_EQ(figures.temps_after_open, 0);
  // The kills must have landed in the middle of the work, not all before it.
  EXPECT_GT(figures.completed_saves, kills / 2);
}

// Makes a directory refuse new entries for as long as it lives: by
// permissions for an ordinary user, by the immutable flag for root (whom
// permissions do not stop). `active()` is false when neither works here.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const std::string& dir) : dir_(dir) {
    if (geteuid() != 0) {
      active_ = chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    active_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ReadOnlyDirectory() {
    if (geteuid() != 0) {
      chmod(dir_.c_str(), 0755);
    } else if (fd_ >= 0) {
      int flags = 0;
      if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      close(fd_);
    }
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;
  bool active() const { return active_; }

 private:
  std::string dir_;
  int fd_ = -1;
  bool active_ = false;
};

std::map<std::string, std::string> snapshotFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : listDir(dir)) files[name] = readFile(dir + "/" + name);
  return files;
}

// A save that cannot write every file, because the disk is full or the
// directory turned read-only, fails as a whole: it says so, and the files of
// the last good save stay exactly as they were, none newer than the others.
TEST_F(CrashConsistencyTest, SavesThatCannotFinishKeepTheLastGoodFiles) {
  struct Case {
    const char* name;
    bool some_files_written;
    // Runs the save under the restriction; false when it cannot be set up.
    std::function<bool(const std::function<void()>&, std::string&)> restricted;
  };
  const std::vector<Case> cases = {
      // Room for the chunk store and the indexes but not for the objects,
      // which are saved later: the early files must not land alone.
      {"full disk", true,
       [](const std::function<void()>& save, std::string& log) {
         log = stderrUnderFileSizeLimit(96 * 1024, save);
         return true;
       }},
      {"read-only directory", false,
       [this](const std::function<void()>& save, std::string& log) {
         ReadOnlyDirectory read_only(dir());
         if (!read_only.active()) return false;
         CaptureStderr();
         save();
         log = GetCapturedStderr();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    DbModel model;
    DbWorkload workload(99);
    CaptureStderr();
    tsrk_db* db = openAt(dir());
    ASSERT_NE(db, nullptr);
    // 30 chunks (63 KB in the chunk store) and 30 objects (126 KB).
    while (model.chunks.size() < 30 || model.objects.size() < DbWorkload::kObjectIds) {
      DbOp op = workload.next(model, 0);
      if (op.kind == DbOp::kRemoveChunk || op.kind == DbOp::kRemoveObject) continue;
      applyToModel(op, model);
      ASSERT_TRUE(applyToDb(op, db));
    }
    ASSERT_EQ(tsrk_save(db), TSRK_OK);
    GetCapturedStderr();
    const DbModel saved = model;
    const auto files = snapshotFiles(dir());
    for (int i = 0; i < 40; ++i) {
      const DbOp op = workload.next(model, 0);
      applyToModel(op, model);
      ASSERT_TRUE(applyToDb(op, db));
    }

    tsrk_status status = TSRK_OK;
    std::string log;
    if (!c.restricted([&] { status = tsrk_save(db); }, log)) {
      std::printf("[ skipped  ] %s: cannot be set up here\n", c.name);
      tsrk_close(db);
      continue;
    }
    EXPECT_EQ(status, TSRK_ERR_IO);
    EXPECT_THAT(log, HasSubstr("[Tessark ERROR]"));
    if (c.some_files_written) {
      EXPECT_THAT(log, HasSubstr("[Tessark INFO]  ChunkStore: Saved "));
      EXPECT_THAT(log, HasSubstr("[Tessark ERROR] Tessark: Save failed, the previous files in " +
                                 dir() + " are kept\n"));
    }
    EXPECT_EQ(snapshotFiles(dir()), files) << log;

    // Another handle sees the last good save; the first one, once the disk
    // has room again, saves everything it holds.
    CaptureStderr();
    tsrk_db* other = openAt(dir());
    const std::string open_log = GetCapturedStderr();
    ASSERT_NE(other, nullptr);
    EXPECT_THAT(open_log, Not(HasSubstr("[Tessark ERROR]")));
    EXPECT_EQ(readDb(other), saved) << readDb(other).differenceFrom(saved);
    CaptureStderr();
    tsrk_close(other);
    EXPECT_EQ(tsrk_save(db), TSRK_OK);
    tsrk_close(db);
    GetCapturedStderr();
    CaptureStderr();
    db = openAt(dir());
    GetCapturedStderr();
    EXPECT_EQ(readDb(db), model) << readDb(db).differenceFrom(model);
    CaptureStderr();
    tsrk_close(db);
    GetCapturedStderr();
  }
}

}  // namespace
}  // namespace tessark::testing

namespace tessark::testing {
namespace {

// The id of a process that has ended.
long deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string journalBytes(long pid,
                         const std::vector<std::pair<std::string, std::string>>& renames) {
  std::string bytes("TSRKJNL\0", 8);
  const auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  u32(1);
  u32(static_cast<uint32_t>(pid));
  u32(static_cast<uint32_t>(renames.size()));
  for (const auto& [temp, target] : renames) {
    u32(static_cast<uint32_t>(temp.size()));
    bytes += temp;
    u32(static_cast<uint32_t>(target.size()));
    bytes += target;
  }
  u32(crc32(bytes.data(), bytes.size()));
  return bytes;
}

class InterruptedSaveTest : public TempDirTest {
 protected:
  // Saves a random state into the directory and returns it.
  DbModel saveState(uint64_t seed, int ops) {
    DbModel model;
    DbWorkload workload(seed);
    CaptureStderr();
    tsrk_db* db = openAt(dir());
    for (int i = 0; i < ops; ++i) {
      const DbOp op = workload.next(model, 0);
      applyToModel(op, model);
      EXPECT_TRUE(applyToDb(op, db));
    }
    tsrk_close(db);
    GetCapturedStderr();
    return model;
  }

  DbModel reopenAndRead(std::string& log) {
    CaptureStderr();
    tsrk_db* db = openAt(dir());
    log = GetCapturedStderr();
    DbModel found = readDb(db);
    CaptureStderr();
    tsrk_close(db);
    GetCapturedStderr();
    return found;
  }
};

const char* const kFiles[] = {"chunks.bin", "hnsw.bin",    "page.bin",
                              "kg.bin",     "objects.bin", "relations.bin"};

// Open clears away what dead writers left of the library's own temporary
// files, and nothing else: not a running process's, not other names.
TEST_F(InterruptedSaveTest, OpenRemovesOnlyTheTemporaryFilesOfDeadWriters) {
  saveState(1, 30);
  const std::string dead = std::to_string(deadPid());
  const std::string alive = std::to_string(getpid());
  const std::vector<std::string> removed = {"chunks.bin.tmp." + dead + ".3",
                                            "relations.bin.tmp." + dead + ".0",
                                            "save.journal.tmp." + dead + ".12"};
  const std::vector<std::string> kept = {
      "chunks.bin.tmp." + alive + ".9", "kg.bin.tmp.1.2",  // running processes
      "notes.txt.tmp." + dead + ".1",   "chunks.bin.tmp." + dead + ".x",
      "chunks.bin.tmp." + dead,         "chunks.bin.tmp." + dead + ".1.old",
      "xchunks.bin.tmp." + dead + ".1", "chunks.bin.damaged"};
  for (const auto& name : removed) writeFile(path(name), "left over");
  for (const auto& name : kept) writeFile(path(name), "someone's");
  std::string log;
  reopenAndRead(log);
  for (const auto& name : removed) {
    EXPECT_FALSE(fileExists(path(name))) << name;
    EXPECT_THAT(log, HasSubstr("[Tessark INFO]  Tessark: Removed " + path(name) +
                               ", left by an interrupted save\n"));
  }
  for (const auto& name : kept) EXPECT_EQ(readFile(path(name)), "someone's") << name;
  EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
}

// A save killed after its journal was written, with some files renamed and
// some not, is finished by the next open: all files come from that save.
TEST_F(InterruptedSaveTest, OpenFinishesASaveWhoseJournalWasWritten) {
  // The newer save, taken aside as the temporary files a writer would
  // have left; then the older one in place.
  const DbModel newer = saveState(2, 60);
  const long pid = deadPid();
  std::vector<std::pair<std::string, std::string>> renames;
  std::map<std::string, std::string> newer_files;
  for (const char* name : kFiles) newer_files[name] = readFile(path(name));
  std::filesystem::remove_all(dir());
  std::filesystem::create_directories(dir());
  const DbModel older = saveState(3, 25);
  ASSERT_FALSE(older == newer);
  int n = 0;
  for (const char* name : kFiles) {
    const std::string temp =
        std::string(name) + ".tmp." + std::to_string(pid) + "." + std::to_string(n++);
    renames.emplace_back(temp, name);
    // The first half were renamed before the writer died.
    writeFile(path(n <= 3 ? name : temp), newer_files[name]);
  }
  writeFile(path("save.journal"), journalBytes(pid, renames));

  std::string log;
  const DbModel found = reopenAndRead(log);
  EXPECT_EQ(found, newer) << found.differenceFrom(newer);
  EXPECT_THAT(log,
              HasSubstr("[Tessark INFO]  Tessark: Completed the interrupted save recorded in " +
                        path("save.journal") + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
  EXPECT_EQ(listDir(dir()).size(), 7u);
}

// A repair finishes an interrupted save before it looks at the files; left
// in place, the journal would put that save's files back over the repaired
// ones at the next open.
TEST_F(InterruptedSaveTest, RepairFinishesAnInterruptedSaveFirst) {
  const DbModel newer = saveState(5, 40);
  std::map<std::string, std::string> newer_files;
  for (const char* name : kFiles) newer_files[name] = readFile(path(name));
  std::filesystem::remove_all(dir());
  std::filesystem::create_directories(dir());
  saveState(6, 20);
  const long pid = deadPid();
  std::vector<std::pair<std::string, std::string>> renames;
  int n = 0;
  for (const char* name : kFiles) {
    const std::string temp =
        std::string(name) + ".tmp." + std::to_string(pid) + "." + std::to_string(n++);
    renames.emplace_back(temp, name);
    writeFile(path(temp), newer_files[name]);
  }
  writeFile(path("save.journal"), journalBytes(pid, renames));

  tsrk_config config;
  tsrk_default_config(&config);
  const std::string data_dir = dir();
  config.data_dir = data_dir.c_str();
  std::string report(1 << 16, '\0');
  int32_t problems = -1;
  CaptureStderr();
  EXPECT_EQ(tsrk_dir_repair(&config, report.data(), static_cast<int32_t>(report.size()), &problems),
            TSRK_OK);
  const std::string repair_log = GetCapturedStderr();
  // The workload relates ids it never stored, which verify reports; nothing
  // else may remain.
  const std::string text = report.c_str();
  const int32_t unstored_ends =
      text.find("\nrelations.bin/objects.bin: ids at the ends of relations") == std::string::npos
          ? 0
          : 1;
  EXPECT_EQ(problems, unstored_ends) << text;
  EXPECT_FALSE(fileExists(path("save.journal")));
  EXPECT_THAT(repair_log, HasSubstr("Tessark: Completed the interrupted save recorded in " +
                                    path("save.journal") + "\n"));

  std::string log;
  const DbModel found = reopenAndRead(log);
  EXPECT_EQ(found, newer) << found.differenceFrom(newer);
  EXPECT_THAT(log, Not(HasSubstr("interrupted save")));
  EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
}

// A journal that does not check out, or that belongs to a process still
// running, is not acted on.
TEST_F(InterruptedSaveTest, DamagedOrLiveJournalsAreLeftAlone) {
  const DbModel saved = saveState(4, 30);
  const std::string chunks = readFile(path("chunks.bin"));
  struct Case {
    const char* name;
    long pid;
    bool damage;
    const char* line;
  };
  const Case cases[] = {
      {"damaged", deadPid(), true, "[Tessark ERROR] Tessark: Cannot complete the interrupted save"},
      {"running writer", 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string temp = "chunks.bin.tmp." + std::to_string(c.pid) + ".0";
    writeFile(path(temp), "not a chunk file");
    std::string journal = journalBytes(c.pid, {{temp, "chunks.bin"}, {temp, "chunks.bin"}});
    if (c.damage) journal[journal.size() - 1] ^= 1;
    writeFile(path("save.journal"), journal);
    CaptureStderr();
    tsrk_db* db = openAt(dir());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(readDb(db), saved);
    EXPECT_EQ(readFile(path("chunks.bin")), chunks);
    EXPECT_TRUE(fileExists(path("save.journal")));
    if (c.line != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.line));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
      EXPECT_TRUE(fileExists(path(temp)));
    }
    // A save of our own goes ahead regardless and leaves no journal.
    CaptureStderr();
    EXPECT_EQ(tsrk_save(db), TSRK_OK);
    tsrk_close(db);
    GetCapturedStderr();
    EXPECT_FALSE(fileExists(path("save.journal")));
    std::remove(path(temp).c_str());
  }
}

}  // namespace
}  // namespace tessark::testing

namespace tessark::testing {
namespace {

class SaveConcurrency : public InMemoryDirTest {};

// Saves from two threads beside a writer: each save is whole, none tramples
// another's journal or temporary files, and the directory reopens holding
// everything, its indexes agreeing with the chunk store.
TEST_F(SaveConcurrency, SavesFromSeveralThreadsBesideInserts) {
  CaptureStderr();
  tsrk_db* db = openAt(work());
  ASSERT_NE(db, nullptr);
  DbModel model;
  DbWorkload workload(77);
  std::vector<DbOp> ops;
  while (ops.size() < 150) {
    DbOp op = workload.next(model, 0);
    if (op.kind != DbOp::kInsert && op.kind != DbOp::kPutObject) continue;
    applyToModel(op, model);
    ops.push_back(op);
  }
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (const DbOp& op : ops) failures += applyToDb(op, db) ? 0 : 1;
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) failures += tsrk_save(db) == TSRK_OK ? 0 : 1;
    });
  }
  writer.join();
  for (auto& saver : savers) saver.join();
  tsrk_close(db);
  GetCapturedStderr();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countTempFiles(work()), 0);
  EXPECT_FALSE(fileExists(work() + "/save.journal"));

  CaptureStderr();
  db = openAt(work());
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, Not(HasSubstr("[Tessark ERROR]")));
  const DbModel found = readDb(db);
  EXPECT_EQ(found, model) << found.differenceFrom(model);
  EXPECT_EQ(fileDisagreement(work()), "");
  CaptureStderr();
  tsrk_close(db);
  GetCapturedStderr();
}

}  // namespace
}  // namespace tessark::testing
