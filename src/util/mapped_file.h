#ifndef TESSARK_UTIL_MAPPED_FILE_H_
#define TESSARK_UTIL_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessark {

// A whole file mapped read-only and shared with the page cache, so that an
// open costs no copy and memory the system can drop under pressure.
//
// A mapping stays good while its file is replaced: a save renames a new file
// over the path and the mapping keeps the old one's bytes. It does not
// survive the file being cut short in place (the pages past the new end
// raise SIGBUS on access). This library never truncates a file in place, and
// the directory lock keeps other handles of it out; a process that shortens
// the files of an open directory by hand is not guarded against.
class MappedFile {
 public:
  enum class Result {
    kOk,
    kMissing,  // no such file
    kFailed,   // not a regular file, unreadable, or the mapping failed
  };

  // Maps the file; an empty file gives an empty mapping (data() is null).
  static Result map(const std::string& path, std::shared_ptr<const MappedFile>& out);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Asks the system to read the range ahead, for a caller about to touch all
  // of it (a full check); a hint only.
  void willNeed(std::size_t offset, std::size_t length) const;

  // Maps the range's pages that the page cache holds in one call, for a
  // caller about to read all of it: one fault per page would cost more than
  // the reading. A hint only; nothing where the system cannot.
  void prefault(std::size_t offset, std::size_t length) const;

 private:
  MappedFile(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const uint8_t* data_;
  std::size_t size_;
};

}  // namespace tessark

#endif  // TESSARK_UTIL_MAPPED_FILE_H_
