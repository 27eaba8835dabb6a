#include "util/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessark {

namespace {
constexpr std::size_t kBufferBytes = 1 << 20;
}

FileReader::FileReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::fill() {
  // No bigger than the file: most component files are a few kilobytes, and
  // a megabyte buffer per open would cost more than reading them.
  if (buffer_.empty()) {
    buffer_.resize(static_cast<std::size_t>(std::clamp<uint64_t>(size_, 1, kBufferBytes)));
  }
  buffer_pos_ = 0;
  buffer_len_ = 0;
  while (true) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_len_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool FileReader::read(void* dst, std::size_t n) {
  if (fd_ < 0 || failed_ || n > remaining()) return false;
  char* out = static_cast<char*>(dst);
  std::size_t left = n;
  while (left > 0) {
    if (buffer_pos_ == buffer_len_) {
      // Large reads go straight into the destination instead of through the
      // buffer: a chunk file is hundreds of megabytes of whole records.
      if (left >= kBufferBytes) {
        const ssize_t got = ::read(fd_, out, left);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failed_ = true;
          return false;
        }
        out += got;
        left -= static_cast<std::size_t>(got);
        consumed_ += static_cast<uint64_t>(got);
        continue;
      }
      if (!fill()) {
        failed_ = true;
        return false;
      }
    }
    const std::size_t take = std::min(left, buffer_len_ - buffer_pos_);
    std::memcpy(out, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    out += take;
    left -= take;
    consumed_ += take;
  }
  return true;
}

bool FileReader::readString(std::string& out, std::size_t n) {
  if (n > remaining()) return false;
  out.resize(n);
  return n == 0 || read(&out[0], n);
}

}  // namespace tessark
