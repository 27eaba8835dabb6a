/*
 * Opens a regular file, maps the whole of it read-only and hands the mapping out in a shared
 * pointer whose last release unmaps it. The descriptor is needed only during map. The two hint
 * methods clip the byte range to the file, then widen its start down to a page boundary for
 * madvise.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessark {

namespace {

// Closes the descriptor on every path: the mapping outlives it.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

MappedFile::Result MappedFile::map(const std::string& path,
                                   std::shared_ptr<const MappedFile>& out) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno == ENOENT ? Result::kMissing : Result::kFailed;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    return Result::kFailed;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets a null mapping, which the destructor and
  // both hints skip.
  if (size == 0) {
    out.reset(new MappedFile(nullptr, 0));
    return Result::kOk;
  }
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
  if (base == MAP_FAILED) return Result::kFailed;
  out.reset(new MappedFile(static_cast<const uint8_t*>(base), size));
  return Result::kOk;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

void MappedFile::prefault(std::size_t offset, std::size_t length) const {
#ifdef MADV_POPULATE_READ
  if (data_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t start = offset / page * page;
  const std::size_t end = offset + std::min(length, size_ - offset);
  ::madvise(const_cast<uint8_t*>(data_) + start, end - start, MADV_POPULATE_READ);
#else
  (void)offset;
  (void)length;
#endif
}

void MappedFile::willNeed(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // madvise wants a page-aligned start: with 4096-byte pages, offset 5000 and length 100 give 4096
  // to 5100.
  const std::size_t start = offset / page * page;
  // Comparing with what is left after offset keeps a huge length from overflowing the sum.
  const std::size_t end = offset + std::min(length, size_ - offset);
  ::madvise(const_cast<uint8_t*>(data_) + start, end - start, MADV_WILLNEED);
}

}  // namespace tessark
