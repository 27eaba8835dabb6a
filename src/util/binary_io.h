#ifndef TESSARK_UTIL_BINARY_IO_H_
#define TESSARK_UTIL_BINARY_IO_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace tessark {

// Every file format is little-endian and fixed records go to disk as whole
// memory blocks, which is only right on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "tessark files are written as raw little-endian blocks");

// Reads a trivially copyable value from possibly unaligned bytes.
template <typename T>
inline T loadLE(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>, "plain values only");
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes a trivially copyable value to possibly unaligned bytes.
template <typename T>
inline void storeLE(void* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>, "plain values only");
  std::memcpy(p, &v, sizeof v);
}

// Appends the bytes of a value to a byte string.
template <typename T>
inline void appendLE(std::string& out, T v) {
  static_assert(std::is_trivially_copyable_v<T>, "plain values only");
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace tessark

#endif  // TESSARK_UTIL_BINARY_IO_H_
