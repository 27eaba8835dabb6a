/*
 * Builds paths to the files in a data directory, clears up after an interrupted save and renames
 * files that a loader refused. The clean-up first lets the save journal be recovered and
 * afterwards deletes leftover temporary files, so recovery runs while those files are still there.
 * Failures are logged or passed over rather than thrown.
 */
#include "api/data_dir.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "util/commit_batch.h"
#include "util/file_replace.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "Tessark";

// Every file a save of the handle replaces.
constexpr const char* kSavedFiles[] = {
    "chunks.bin",  "hnsw.bin",         "page.bin",         "kg.bin",
    "objects.bin", "relations.bin",    "records.bin",      "texts.bin",
    "vectors.bin", "vectors.tail.bin", "records.tail.bin", "entities.bin",
    "graph.bin",   "keywords.bin",     "sync.bin",         kSaveJournalName};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string joinDataPath(const std::string& data_dir, const char* file_name) {
  if (data_dir.empty()) return file_name;
  const char last = data_dir.back();
  if (last == '/' || last == '\\') return data_dir + file_name;
  return data_dir + "/" + file_name;
}

void tidyDataDir(const std::string& data_dir) {
  const std::string journal = joinDataPath(data_dir, kSaveJournalName);
  switch (CommitBatch::recover(journal)) {
    case CommitBatch::Recovery::kFinished:
      logInfo(kComponent, "Completed the interrupted save recorded in %s", journal.c_str());
      break;
    case CommitBatch::Recovery::kDamaged:
      logError(kComponent, "Cannot complete the interrupted save recorded in %s", journal.c_str());
      break;
    case CommitBatch::Recovery::kNone:
    // Neither outcome is logged, and the sweep below still runs; its process check spares the
    // files of a save that may be alive.
    case CommitBatch::Recovery::kBusy:
      break;
  }

  // A directory that cannot be listed has nothing we could remove either.
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir.empty() ? "." : data_dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // The error-code form of increment reports a listing failure here instead of throwing, and the
    // sweep ends with what it has removed so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    for (const char* target : kSavedFiles) {
      long pid = 0;
      if (!isTempFileOf(name, target, pid) || processMayBeRunning(pid)) continue;
      const std::string path = joinDataPath(data_dir, name.c_str());
      if (::unlink(path.c_str()) == 0) {
        logInfo(kComponent, "Removed %s, left by an interrupted save", path.c_str());
      }
      break;
    }
  }
}

bool moveRefusedFileAside(const std::string& path) {
  if (!exists(path)) return true;
  std::string aside = path + ".damaged";
  // Takes the first free name, because rename would silently replace an existing file. With
  // "kg.bin.damaged" and "kg.bin.damaged.1" present, the file becomes "kg.bin.damaged.2".
  for (int n = 1; exists(aside); ++n) aside = path + ".damaged." + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    logError(kComponent, "Cannot move refused file %s aside to %s; it is not replaced",
             path.c_str(), aside.c_str());
    return false;
  }
  logError(kComponent, "Moved refused file %s aside to %s", path.c_str(), aside.c_str());
  return true;
}

}  // namespace tessark
