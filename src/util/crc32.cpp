#include "util/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSARK_CRC32_CLMUL 1
#endif

#include "util/binary_io.h"

namespace tessark {

namespace {

// Slicing-by-8: table[0] is the classic byte table; table[k] advances a byte
// that sits k positions earlier, so eight bytes fold in with one lookup each.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const Crc32Tables& tables() {
  static const Crc32Tables instance;
  return instance;
}

// Table form on the raw register (no pre- or post-inversion).
uint32_t crc32Table(uint32_t c, const unsigned char* p, std::size_t length) {
  const auto& t = tables().t;
  while (length >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#ifdef TESSARK_CRC32_CLMUL
// Folding with carry-less multiplication (Intel's "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ"): four 128-bit lanes fold 64 bytes per
// step, then one lane, then a Barrett reduction to 32 bits. The constants are
// x^k mod P for the reflected polynomial 0xEDB88320. `length` must be a
// multiple of 16 and at least 64; the register is not inverted here.
#define TESSARK_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

TESSARK_CLMUL_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Carries a 128-bit lane forward over the distance its constant pair encodes.
TESSARK_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds the rest of the input into four lanes that stand for the 16-byte
// blocks of the last 64 bytes taken, then reduces to the CRC register.
TESSARK_CLMUL_TARGET uint32_t finishClmul(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                          const unsigned char* p, std::size_t length) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  while (length >= 64) {
    x1 = _mm_xor_si128(fold(x1, k1k2), load(p));
    x2 = _mm_xor_si128(fold(x2, k1k2), load(p + 16));
    x3 = _mm_xor_si128(fold(x3, k1k2), load(p + 32));
    x4 = _mm_xor_si128(fold(x4, k1k2), load(p + 48));
    p += 64;
    length -= 64;
  }
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x1 = _mm_xor_si128(fold(x1, k3k4), x2);
  x1 = _mm_xor_si128(fold(x1, k3k4), x3);
  x1 = _mm_xor_si128(fold(x1, k3k4), x4);
  while (length >= 16) {
    x1 = _mm_xor_si128(fold(x1, k3k4), load(p));
    p += 16;
    length -= 16;
  }
  // 128 -> 64 bits, then 64 -> 32, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i hi = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, _mm_set_epi64x(0, 0x163cd6124), 0x00), hi);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  __m128i keep = x1;
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, poly, 0x10);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, poly, 0x00);
  x1 = _mm_xor_si128(x1, keep);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

TESSARK_CLMUL_TARGET uint32_t crc32Clmul(uint32_t c, const unsigned char* p, std::size_t length) {
  const __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  return finishClmul(x1, load(p + 16), load(p + 32), load(p + 48), p + 64, length - 64);
}

// The same folding sixteen lanes at a time: four 512-bit registers take 256
// bytes per step, about four times the 128-bit rate, which matters for the
// chunk file's hundreds of megabytes at open. `length` must be a multiple of
// 16 and at least 256.
#define TESSARK_VCLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

TESSARK_VCLMUL_TARGET inline __m512i fold512(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                          _mm512_clmulepi64_epi128(x, k, 0x11));
}

TESSARK_VCLMUL_TARGET uint32_t crc32Vclmul(uint32_t c, const unsigned char* p, std::size_t length) {
  const __m512i seed =
      _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(c)), 0);
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p), seed);
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  p += 256;
  length -= 256;
  // x^2080 and x^2016 mod P: each lane is carried 256 bytes.
  const __m512i k256 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a,
                                        0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a);
  while (length >= 256) {
    x0 = _mm512_xor_si512(fold512(x0, k256), _mm512_loadu_si512(p));
    x1 = _mm512_xor_si512(fold512(x1, k256), _mm512_loadu_si512(p + 64));
    x2 = _mm512_xor_si512(fold512(x2, k256), _mm512_loadu_si512(p + 128));
    x3 = _mm512_xor_si512(fold512(x3, k256), _mm512_loadu_si512(p + 192));
    p += 256;
    length -= 256;
  }
  // Carry each register 64 bytes onto the next: the last then holds the four
  // lanes of the 128-bit form.
  const __m512i k64 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4,
                                       0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
  x1 = _mm512_xor_si512(fold512(x0, k64), x1);
  x2 = _mm512_xor_si512(fold512(x1, k64), x2);
  x3 = _mm512_xor_si512(fold512(x2, k64), x3);
  // (The zero-masked extracts: GCC 12 warns about the plain ones' undefined
  // pass-through operand.)
  const __m128i lane0 = _mm512_maskz_extracti32x4_epi32(0xF, x3, 0);
  const __m128i lane1 = _mm512_maskz_extracti32x4_epi32(0xF, x3, 1);
  const __m128i lane2 = _mm512_maskz_extracti32x4_epi32(0xF, x3, 2);
  const __m128i lane3 = _mm512_maskz_extracti32x4_epi32(0xF, x3, 3);
  // The compiler does not clear the upper register halves for a function
  // of its own target: left dirty, they slow every later SSE instruction of
  // the process (measured: a later load of the page index took 2.5x).
  _mm256_zeroupper();
  return finishClmul(lane0, lane1, lane2, lane3, p, length);
}

bool haveVclmul() {
  static const bool have =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return have;
}

bool haveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}
#endif

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
#ifdef TESSARK_CRC32_CLMUL
  if (length >= 64 && haveClmul()) {
    const std::size_t bulk = length & ~std::size_t{15};
    c = bulk >= 256 && haveVclmul() ? crc32Vclmul(c, p, bulk) : crc32Clmul(c, p, bulk);
    p += bulk;
    length -= bulk;
  }
#endif
  return ~crc32Table(c, p, length);
}

}  // namespace tessark
