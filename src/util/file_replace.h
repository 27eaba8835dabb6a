#ifndef TESSARK_UTIL_FILE_REPLACE_H_
#define TESSARK_UTIL_FILE_REPLACE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace tessark {

// Buffered writer handed to the fill callback of replaceFile. Writes never
// throw for I/O reasons; the first failure sticks and `ok()` turns false.
class FileWriter {
 public:
  void write(const void* data, std::size_t n);

  template <typename T>
  void writeValue(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    write(&v, sizeof v);
  }

  bool ok() const { return !failed_; }
  uint64_t bytesWritten() const { return written_; }

 private:
  friend class FileReplacer;
  explicit FileWriter(int fd);
  bool flush();

  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  uint64_t written_ = 0;
  bool failed_ = false;
};

enum class ReplaceResult {
  kOk,
  kCannotCreate,  // the temporary file could not be created
  kWriteFailed,   // a write, flush, fsync or the rename failed
};

// The one way every store rewrites its file. The bytes go to a new temporary
// file in the same directory, which is flushed and fsynced and then renamed
// over `path`; the directory is fsynced last. On any failure the temporary
// file is removed and the previous file at `path` is left exactly as it was,
// so a crash or a full disk never costs the last good save.
//
// While a CommitBatch is installed on the calling thread, the complete and
// synced temporary file is handed to the batch instead of renamed, and kOk
// means only that: the batch puts it in place with the rest of its save.
class FileReplacer {
 public:
  static ReplaceResult replace(const std::string& path,
                               const std::function<void(FileWriter&)>& fill);
};

// The temporary files replace() leaves behind only when its process dies
// mid-save: true when `file_name` is one made for `target_name`
// ("<target>.tmp.<pid>.<n>"), with the pid of the process that made it.
bool isTempFileOf(const std::string& file_name, const std::string& target_name, long& pid);

// False only when no process with this id exists; a process of another user
// counts as running.
bool processMayBeRunning(long pid);

// fsync of the directory holding `path`, which makes a rename in it durable.
bool syncDirectoryOf(const std::string& path);

}  // namespace tessark

#endif  // TESSARK_UTIL_FILE_REPLACE_H_
