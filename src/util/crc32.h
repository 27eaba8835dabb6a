#ifndef TESSARK_UTIL_CRC32_H_
#define TESSARK_UTIL_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace tessark {

// Standard reflected CRC-32 (ISO-HDLC, polynomial 0xEDB88320). `crc32Update`
// continues a running value so a file can be checked while it streams;
// start from 0 and the result after the last block is the CRC of all bytes.
uint32_t crc32Update(uint32_t crc, const void* data, std::size_t length);

inline uint32_t crc32(const void* data, std::size_t length) { return crc32Update(0, data, length); }

}  // namespace tessark

#endif  // TESSARK_UTIL_CRC32_H_
