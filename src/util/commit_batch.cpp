/*
 * Collects finished temporary files and renames them onto their targets as one group, with a
 * journal that carries an interrupted group through. A Scope puts a batch in a thread-local
 * pointer, where code on that thread finds it through current() and hands files over with adopt().
 * commit() writes the journal if two or more files wait, then renames them and removes it.
 * recover() reads the same byte layout back and does the renames still outstanding, so
 * writeJournal() and recover() must change together.
 */
#include "util/commit_batch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "util/binary_io.h"
#include "util/crc32.h"
#include "util/file_reader.h"
#include "util/file_replace.h"

namespace tessark {

namespace {

thread_local CommitBatch* installed = nullptr;

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string siblingPath(const std::string& path, const std::string& name) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A journal holds a few short names; anything longer is damage.
constexpr uint32_t kMaxEntries = 64;
constexpr uint32_t kMaxName = 4096;

bool readName(FileReader& in, std::string& out) {
  uint32_t length = 0;
  if (!in.readValue(length) || length == 0 || length > kMaxName || length > in.remaining()) {
    return false;
  }
  if (!in.readString(out, length)) return false;
  // Bare names only: a journal never sends a rename out of its directory.
  return out.find('/') == std::string::npos && out != "." && out != "..";
}

}  // namespace

CommitBatch::CommitBatch(std::string journal_path) : journal_path_(std::move(journal_path)) {}

CommitBatch::~CommitBatch() {
  if (committed_) return;
  for (const auto& entry : pending_) ::unlink(entry.first.c_str());
}

// Scopes nest: the earlier batch is kept here and put back by the destructor, so they must end in
// reverse order of their start.
CommitBatch::Scope::Scope(CommitBatch& batch) : previous_(installed) { installed = &batch; }

CommitBatch::Scope::~Scope() { installed = previous_; }

CommitBatch* CommitBatch::current() { return installed; }

void CommitBatch::adopt(const std::string& temp_path, const std::string& target) {
  try {
    // One target keeps one pending file: a second adopt() for it discards the first temporary file
    // and queues the new one last.
    drop(target);
    pending_.emplace_back(temp_path, target);
  } catch (...) {
    ::unlink(temp_path.c_str());
    throw;
  }
}

bool CommitBatch::pending(const std::string& target) const {
  for (const auto& entry : pending_) {
    if (entry.second == target) return true;
  }
  return false;
}

void CommitBatch::drop(const std::string& target) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second != target) continue;
    ::unlink(it->first.c_str());
    pending_.erase(it);
    return;
  }
}

bool CommitBatch::writeJournal() const {
  std::string bytes(kMagic, sizeof kMagic);
  appendLE(bytes, kVersion);
  appendLE(bytes, static_cast<uint32_t>(::getpid()));
  appendLE(bytes, static_cast<uint32_t>(pending_.size()));
  for (const auto& entry : pending_) {
    for (const std::string& name : {baseName(entry.first), baseName(entry.second)}) {
      appendLE(bytes, static_cast<uint32_t>(name.size()));
      bytes += name;
    }
  }
  // Computed before it is appended, so the sum covers all but its own four bytes, as recover()
  // expects.
  appendLE(bytes, crc32(bytes.data(), bytes.size()));
  return FileReplacer::replace(journal_path_, [&](FileWriter& out) {
           out.write(bytes.data(), bytes.size());
         }) == ReplaceResult::kOk;
}

bool CommitBatch::commit() {
  if (pending_.empty()) return true;
  // One file needs no journal: its rename is atomic on its own. Otherwise the
  // temporary files' names must be durable before a journal names them.
  if (pending_.size() > 1 && (!syncDirectoryOf(journal_path_) || !writeJournal())) return false;
  // Set before the first rename: from here the destructor must keep the temporary files, since
  // recover() needs those that a failed rename leaves behind.
  committed_ = true;
  bool ok = true;
  for (const auto& entry : pending_) {
    ok &= ::rename(entry.first.c_str(), entry.second.c_str()) == 0;
  }
  // The renames must be durable before the journal goes, or a crash could lose both a rename and
  // the record of it.
  ok &= syncDirectoryOf(journal_path_);
  // A failed rename leaves the journal, so the next open finishes the job.
  if (ok && pending_.size() > 1) ::unlink(journal_path_.c_str());
  return ok;
}

CommitBatch::Recovery CommitBatch::recover(const std::string& journal_path) {
  FileReader in(journal_path);
  if (!in.isOpen()) return exists(journal_path) ? Recovery::kDamaged : Recovery::kNone;
  std::string bytes;
  // The smallest journal, with no entries, is 24 bytes: 8 of magic, three 4-byte numbers and the
  // 4-byte CRC. The largest accepted is 64 * 2 * 4100 + 24 = 524824, checked before the file is
  // read into memory.
  if (in.size() > kMaxEntries * 2 * (kMaxName + 4) + 24 ||
      !in.readString(bytes, static_cast<std::size_t>(in.size())) || bytes.size() < 24) {
    return Recovery::kDamaged;
  }
  const std::size_t body = bytes.size() - 4;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      loadLE<uint32_t>(bytes.data() + body) != crc32(bytes.data(), body)) {
    return Recovery::kDamaged;
  }
  FileReader fields(journal_path);
  char head[20];
  if (!fields.read(head, sizeof head)) return Recovery::kDamaged;
  const auto pid = loadLE<uint32_t>(head + 12);
  const auto count = loadLE<uint32_t>(head + 16);
  if (count > kMaxEntries) return Recovery::kDamaged;
  // A journal that bears this process's own pid is completed, not reported as busy.
  if (pid != static_cast<uint32_t>(::getpid()) && processMayBeRunning(pid)) {
    return Recovery::kBusy;
  }
  // All names are read and checked before the first rename, so a bad entry leaves every file where
  // it was.
  std::vector<std::pair<std::string, std::string>> renames;
  for (uint32_t i = 0; i < count; ++i) {
    std::string temp, target;
    if (!readName(fields, temp) || !readName(fields, target)) return Recovery::kDamaged;
    renames.emplace_back(siblingPath(journal_path, temp), siblingPath(journal_path, target));
  }
  bool ok = true;
  for (const auto& entry : renames) {
    // A temporary file that is gone was renamed before the interruption.
    if (exists(entry.first)) ok &= ::rename(entry.first.c_str(), entry.second.c_str()) == 0;
  }
  ok &= syncDirectoryOf(journal_path);
  if (!ok) return Recovery::kDamaged;
  ::unlink(journal_path.c_str());
  syncDirectoryOf(journal_path);
  return Recovery::kFinished;
}

}  // namespace tessark
