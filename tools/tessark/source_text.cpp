/*
 * Loads a source file into memory within kMaxSourceBytes and offers the steps that bring its text
 * to plain UTF-8. readSourceBytes chooses by file name between inflating and a direct read;
 * dropByteOrderMark and latin1ToUtf8 are separate steps left to the caller.
 */
#include "source_text.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessark::cli {
namespace {

bool endsWith(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// zlib hands a file without a gzip header through unchanged, so a plain text named .gz still
// reads. After a failure `out` may hold the part inflated so far.
bool inflateFile(const std::string& path, std::string& out, std::string& error) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  out.clear();
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const int n = gzread(in, buffer, sizeof buffer);
    if (n < 0) {
      int code = 0;
      // The message belongs to the open stream, so it is copied before gzclose.
      error = std::string("cannot inflate: ") + gzerror(in, &code);
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so `out` never grows past the limit.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSourceBytes) {
      error = "inflates to more than 256 MB";
      ok = false;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  gzclose(in);
  return ok;
}

}  // namespace

bool readSourceBytes(const std::string& path, std::string& out, std::string& error) {
  if (endsWith(path, ".gz")) return inflateFile(path, out, error);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The sign is tested first: a failed tellg gives -1, which the cast would turn into a huge size.
  if (size < 0 || static_cast<std::size_t>(size) > kMaxSourceBytes) {
    error = size < 0 ? "cannot tell its size" : "larger than 256 MB";
    return false;
  }
  in.seekg(0);
  out.assign(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !in.read(&out[0], size)) {
    error = "cannot read it whole";
    return false;
  }
  return true;
}

bool dropByteOrderMark(std::string& text) {
  // A text shorter than three bytes, even an empty one, simply compares unequal.
  if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) return false;
  text.erase(0, 3);
  return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Values from 0x80 up take two bytes: 0xE9 gives 0xC3 (0xC0 with the top two bits, 3) and
      // 0xA9 (0x80 with the low six, 0x29).
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace tessark::cli
