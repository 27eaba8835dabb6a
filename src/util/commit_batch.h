#ifndef TESSARK_UTIL_COMMIT_BATCH_H_
#define TESSARK_UTIL_COMMIT_BATCH_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessark {

// The file replacements of one save of several files, made to land together.
//
// While a batch is installed on a thread (Scope), FileReplacer::replace on
// that thread writes and syncs its temporary file as usual but leaves the
// rename to commit(). commit() first records every pending rename in a
// journal file (itself written atomically), then renames, syncs the
// directory and removes the journal. A crash before the journal is in place
// leaves every previous file untouched and only temporary files behind; a
// crash after it leaves a journal that recover() completes. Either way the
// files always come from one save: never some from the last and some from
// the next.
//
// The journal ("<dir>/save.journal"):
//   magic "TSRKJNL\0" | u32 version 1 | u32 writer pid | u32 N |
//   N x {u32 length, temporary file name, u32 length, target file name} |
//   u32 CRC-32 of every byte before it
// Names are bare file names in the journal's directory.
//
// Not thread-safe: one batch belongs to one save on one thread.
class CommitBatch {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'J', 'N', 'L', '\0'};
  static constexpr uint32_t kVersion = 1;

  // `journal_path` lies in the directory of every file the batch replaces.
  explicit CommitBatch(std::string journal_path);
  // Removes the temporary files of a batch that was not committed.
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Installs the batch on the calling thread for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(CommitBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CommitBatch* previous_;
  };

  // The batch installed on the calling thread, or null.
  static CommitBatch* current();

  // Takes over a complete, synced temporary file that is to replace `target`.
  // Throws only std::bad_alloc (the temporary file is then removed).
  void adopt(const std::string& temp_path, const std::string& target);

  bool empty() const { return pending_.empty(); }
  // Whether a replacement of `target` is pending.
  bool pending(const std::string& target) const;
  // Drops the pending replacement of `target`, removing its temporary file.
  void drop(const std::string& target);

  // Puts every pending file in place. False when the journal could not be
  // written (nothing was replaced, the temporary files are removed) or a
  // rename failed after it was (the journal stays for recover()).
  bool commit();

  enum class Recovery {
    kNone,      // no journal
    kFinished,  // an interrupted commit was completed
    kBusy,      // the journal belongs to a live process: left alone
    kDamaged,   // a journal that cannot be read, or a rename that failed
  };
  // Completes the commit a journal describes (renames whose temporary file
  // is still there; the others were done) and removes the journal. A journal
  // of another process that is still running is left alone. A damaged
  // journal is left in place too.
  static Recovery recover(const std::string& journal_path);

 private:
  bool writeJournal() const;

  std::string journal_path_;
  std::vector<std::pair<std::string, std::string>> pending_;  // (temporary, target) paths
  bool committed_ = false;
};

}  // namespace tessark

#endif  // TESSARK_UTIL_COMMIT_BATCH_H_
