#include "util/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/commit_batch.h"

namespace tessark {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
// The buffer grows from here as the file does, so a small file never pays
// for touching (and zeroing) a whole megabyte.
constexpr std::size_t kFirstWriteBuffer = 4096;

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable; without it a power cut can bring back the
// old directory entry.
bool syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a directory (EINVAL); the rename stands.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      path_ = target + ".tmp." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }

  bool syncAndClose() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

  bool renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

  // The file is someone else's to rename or remove from now on.
  const std::string& release() {
    committed_ = true;
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

FileWriter::FileWriter(int fd) : fd_(fd) {}

void FileWriter::write(const void* data, std::size_t n) {
  // An empty container hands over a null pointer, which memcpy must not see.
  if (failed_ || n == 0) return;
  const char* p = static_cast<const char*>(data);
  written_ += n;
  if (used_ + n > buffer_.size() && buffer_.size() < kWriteBuffer) {
    std::size_t size = std::max(buffer_.size(), kFirstWriteBuffer);
    while (size < used_ + n && size < kWriteBuffer) size *= 2;
    buffer_.resize(std::min(size, kWriteBuffer));
  }
  if (used_ + n > buffer_.size()) {
    if (!flush()) return;
    if (n >= buffer_.size()) {
      if (!writeAll(fd_, p, n)) failed_ = true;
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, p, n);
  used_ += n;
}

bool FileWriter::flush() {
  if (failed_) return false;
  if (used_ > 0 && !writeAll(fd_, buffer_.data(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

ReplaceResult FileReplacer::replace(const std::string& path,
                                    const std::function<void(FileWriter&)>& fill) {
  TempFile temp(path);
  if (temp.fd() < 0) return ReplaceResult::kCannotCreate;
  FileWriter writer(temp.fd());
  fill(writer);
  if (!writer.flush()) return ReplaceResult::kWriteFailed;
  if (!temp.syncAndClose()) return ReplaceResult::kWriteFailed;
  if (CommitBatch* batch = CommitBatch::current()) {
    // The batch renames it together with the other files of its save.
    const std::string temp_path = temp.release();
    batch->adopt(temp_path, path);
    return ReplaceResult::kOk;
  }
  if (!temp.renameTo(path)) return ReplaceResult::kWriteFailed;
  if (!syncDirectory(directoryOf(path))) return ReplaceResult::kWriteFailed;
  return ReplaceResult::kOk;
}

bool isTempFileOf(const std::string& file_name, const std::string& target_name, long& pid) {
  const std::string prefix = target_name + ".tmp.";
  if (file_name.compare(0, prefix.size(), prefix) != 0) return false;
  // "<pid>.<n>", both plain decimal numbers.
  const std::size_t dot = file_name.find('.', prefix.size());
  const auto digits = [&](std::size_t from, std::size_t to) {
    if (from >= to || to - from > 18) return false;
    for (std::size_t i = from; i < to; ++i) {
      if (file_name[i] < '0' || file_name[i] > '9') return false;
    }
    return true;
  };
  if (dot == std::string::npos || !digits(prefix.size(), dot) ||
      !digits(dot + 1, file_name.size())) {
    return false;
  }
  pid = std::stol(file_name.substr(prefix.size(), dot - prefix.size()));
  return true;
}

bool processMayBeRunning(long pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool syncDirectoryOf(const std::string& path) { return syncDirectory(directoryOf(path)); }

}  // namespace tessark
