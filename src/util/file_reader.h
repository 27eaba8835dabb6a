#ifndef TESSARK_UTIL_FILE_READER_H_
#define TESSARK_UTIL_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tessark {

// Buffered sequential reader over one file, for the loaders. It knows the
// file's size up front, so a loader can check every count and length against
// `remaining()` before it allocates anything. A read that asks for more bytes
// than remain fails without consuming anything; nothing is read past the end.
class FileReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // False when the file could not be opened (missing, a directory, no access).
  bool isOpen() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return size_ - consumed_; }

  // Copies exactly n bytes into dst; false (dst unspecified) when fewer remain
  // or the operating system reports an error.
  bool read(void* dst, std::size_t n);

  template <typename T>
  bool readValue(T& out) {
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    return read(&out, sizeof out);
  }

  // Reads n bytes into a string; n must have been checked against remaining().
  bool readString(std::string& out, std::size_t n);

 private:
  bool fill();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t consumed_ = 0;
  std::vector<char> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  bool failed_ = false;
};

}  // namespace tessark

#endif  // TESSARK_UTIL_FILE_READER_H_
