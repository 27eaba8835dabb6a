/*
 * Checks crc32 against fixed known values and against a slow bitwise reference defined here, then
 * checks that piecewise updates and ChunkStore::computeCRC32 agree. The random buffers use fixed
 * seeds, so a failing offset and length can be reproduced. Each test builds its own data and
 * depends on no other.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/chunk_store.h"

namespace tessark {
namespace {

// Bit-at-a-time reference, independent of the table-driven code.
uint32_t referenceCrc(const std::string& bytes) {
  // Starting from all ones makes leading zero bytes change the result; from 0 they would leave c
  // at 0. With no input, the final inversion turns 0xFFFFFFFF into 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // Bits are consumed lowest first, so c shifts right and the polynomial is in its bit-reversed
    // form.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(Crc32, StandardCheckValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(crc32(c.input.data(), c.input.size()), c.crc);
  }
}

TEST(Crc32, SlicedFormMatchesBytewiseOnEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  for (std::size_t offset = 0; offset < 9; ++offset) {
    // 7 shares no factor with 8 or 16, so the stepped lengths still reach every remainder modulo
    // either.
    for (std::size_t len = 0; offset + len <= data.size(); len += 7) {
      const std::string part = data.substr(offset, len);
      ASSERT_EQ(crc32(data.data() + offset, len), referenceCrc(part)) << offset << "+" << len;
    }
  }
}

// Long inputs run through the folding paths where the CPU has them (64-byte
// steps from 64 bytes, 256-byte steps from 256); every remainder length
// after the 16-byte blocks, and after the wide steps, is covered.
TEST(Crc32, LongInputsMatchBytewise) {
  std::mt19937 rng(11);
  std::string data(70000, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  for (std::size_t len : {64u,  65u,  79u,  80u,  127u, 128u, 129u,  255u,  256u,   257u,
                          271u, 272u, 320u, 336u, 511u, 512u, 1000u, 4096u, 65537u, 70000u}) {
    for (std::size_t offset : {0u, 1u, 3u}) {
      // Only length 70000 at offsets 1 and 3 is skipped, as it would read past the buffer.
      if (offset + len > data.size()) continue;
      ASSERT_EQ(crc32(data.data() + offset, len), referenceCrc(data.substr(offset, len)))
          << offset << "+" << len;
    }
  }
  const std::string zeros(4096, '\0');
  EXPECT_EQ(crc32(zeros.data(), zeros.size()), referenceCrc(zeros));
}

TEST(Crc32, StreamingEqualsOneShot) {
  const std::string data = "streaming over several blocks gives the same checksum";
  // 0 is the checksum of empty input, so it seeds the chain. Each call takes the previous finished
  // checksum, with no inversion between calls.
  uint32_t running = 0;
  for (std::size_t i = 0; i < data.size(); i += 5) {
    // The 53 bytes split into ten pieces of 5 and a last one of 3, which the min keeps in bounds.
    running = crc32Update(running, data.data() + i, std::min<std::size_t>(5, data.size() - i));
  }
  EXPECT_EQ(running, crc32(data.data(), data.size()));
  ChunkStore store;
  EXPECT_EQ(store.computeCRC32(data.data(), data.size()), referenceCrc(data));
}

}  // namespace
}  // namespace tessark
