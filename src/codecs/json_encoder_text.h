// Internal to the JSON encoder: the byte tables and helpers its string
// writer and output buffer use.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/json_utf8_lookup.h"

namespace codecs::jt_encode {

inline constexpr const char* kNotUTF8 =
    "An error occurred converting the contents of a string to UTF8.";

// 0: copy the byte; otherwise the byte needs an escape.
struct EscapeTable {
  std::uint8_t v[256];
  constexpr EscapeTable() : v() {
    for (int i = 0; i < 0x20; ++i) v[i] = 1;
    v[std::uint8_t{'"'}] = 1;
    v[std::uint8_t{'\\'}] = 1;
    v[std::uint8_t{'/'}] = 2;  // only with JTSerializeOptionEscapeSlash
    for (int i = 0x80; i < 256; ++i) v[i] = 3;
  }
};
inline constexpr EscapeTable kEscape;

// The escape of each byte below 0x20, '"' and '\\' ("\\n", "\\u001f"), in
// eight bytes to store at once, and how many of them it is.
struct EscapeText {
  char text[7] = {};
  std::uint8_t length = 0;
};
struct EscapeTextTable {
  EscapeText v[256];
  constexpr EscapeTextTable() : v() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 0x20; ++i) {
      v[i] = EscapeText{{'\\', 'u', '0', '0', kHex[i >> 4], kHex[i & 15], 0}, 6};
    }
    const char shortForms[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                  {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
    for (const auto& [c, letter] : shortForms) {
      v[static_cast<std::uint8_t>(c)] = EscapeText{{'\\', letter, 0, 0, 0, 0, 0}, 2};
    }
  }
};
inline constexpr EscapeTextTable kEscapeText;

// The same with the bytes of 0x80 or more as plain bytes.
struct EscapeHighPlainTable {
  std::uint8_t v[256];
  constexpr EscapeHighPlainTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = i < 0x80 ? EscapeTable().v[i] : 0;
  }
};
inline constexpr EscapeHighPlainTable kEscapeHighPlain;

#if defined(__SSE2__) && defined(__x86_64__)
// Byte compares in a vector register, exact for every byte: 0xFF in each
// byte of v that needs a look ('"', '\\', a control byte, '/' when
// `slash`, and a byte of 0x80 or more unless `highIsPlain`), 0 elsewhere.
[[gnu::always_inline]] inline __m128i specialBytes(__m128i v, bool slash, bool highIsPlain) {
  __m128i hit =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Below 0x20 as signed bytes: the bytes from 0x80 too, unless plain.
  __m128i controls = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if (highIsPlain) controls = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), controls);
  hit = _mm_or_si128(hit, controls);
  if (slash) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
  return hit;
}
#endif

// Bit 7 of each byte of x (eight bytes of a string, loaded in little-endian
// order) that needs a look: '"', '\\', a control byte, '/' when `slash`,
// and a byte of 0x80 or more unless `highIsPlain`. The lowest flagged byte
// is exact (the word arithmetic without SSE2 may flag bytes above it:
// borrows run upwards).
[[gnu::always_inline]] inline std::uint64_t specialMask8(std::uint64_t x, bool slash,
                                                         bool highIsPlain) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i hit =
      specialBytes(_mm_cvtsi64_si128(static_cast<long long>(x)), slash, highIsPlain);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(hit)) & kHigh;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  auto equal = [&](char c) {
    const std::uint64_t y = x ^ (kOnes * static_cast<std::uint8_t>(c));
    return (y - kOnes) & ~y;
  };
  // Below 0x20: borrows from a byte that is not itself 0x80 or more.
  std::uint64_t found = equal('"') | equal('\\') | ((x - kOnes * 0x20) & ~x);
  if (!highIsPlain) found |= x;
  if (slash) found |= equal('/');
  return found & kHigh;
#endif
}

// Whether any byte of the two words x and y (loaded as specialMask8 takes
// them) needs a look, in one sixteen-byte compare where there is SSE2.
[[gnu::always_inline]] inline bool anySpecial16(std::uint64_t x, std::uint64_t y, bool slash,
                                                bool highIsPlain) {
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i v = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(x)),
                                       _mm_cvtsi64_si128(static_cast<long long>(y)));
  return _mm_movemask_epi8(specialBytes(v, slash, highIsPlain)) != 0;
#else
  return (specialMask8(x, slash, highIsPlain) | specialMask8(y, slash, highIsPlain)) != 0;
#endif
}

// Well-formed UTF-8 (noncharacters allowed, surrogates not). Returns the
// sequence length, or 0 when the bytes at p are not a sequence.
int utf8Sequence(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* cp);

// Whether [p, end) is well-formed UTF-8, as utf8Sequence reads it (and
// the decoder: noncharacters allowed, surrogates and overlong forms not).
// Runs of ASCII go eight bytes at a time; each sequence is checked in
// place, whatever its length.
inline bool wellFormedUTF8Bytewise(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint8_t* const begin = p;
  for (;;) {
    // On to the next byte of 0x80 or more.
    if constexpr (std::endian::native == std::endian::little) {
      for (;;) {
        std::uint64_t x;
        if (end - p >= 8) {
          std::memcpy(&x, p, 8);
        } else if (p >= end) {
          return true;
        } else if (end - begin >= 8) {
          // The last bytes: the word that ends with them, less the bytes
          // before p.
          std::memcpy(&x, end - 8, 8);
          x >>= 8 * (8 - (end - p));
        } else {
          break;
        }
        if ((x & kHigh) != 0) {
          p += std::countr_zero(x & kHigh) >> 3;
          break;
        }
        if (end - p <= 8) return true;
        p += 8;
      }
    }
    while (p < end && *p < 0x80) ++p;
    if (p >= end) return true;
    // Sequences, while they follow one another.
    do {
      const std::uint8_t lead = *p;
      if (lead < 0xE0) {
        if (lead < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
        p += 2;
      } else if (lead < 0xF0) {
        if (end - p < 3) return false;
        const std::uint8_t lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const std::uint8_t hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return false;
        p += 3;
      } else {
        if (lead > 0xF4 || end - p < 4) return false;
        const std::uint8_t lo = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const std::uint8_t hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        if (p[1] < lo || p[1] > hi || (((p[2] ^ 0x80) | (p[3] ^ 0x80)) & 0xC0) != 0) {
          return false;
        }
        p += 4;
      }
    } while (p < end && *p >= 0x80);
  }
}

#if defined(__SSE2__)
// Checks sixteen bytes of UTF-8 text, any kind of sequence. `carry` holds
// the continuation bytes the sequences of the blocks before still ask of
// this one (bit i: byte i), and becomes what this block asks of the next;
// `before` is the block before (zero for the first). Every continuation
// byte must be one a lead asks for and the other way round; then the
// leads no sequence has (C0, C1, F5 to FF) and the second bytes that
// make an overlong form, a surrogate or a code point past U+10FFFF (after
// E0, ED, F0 and F4) are refused.
inline bool utf8Block(__m128i v, __m128i& before, unsigned& carry) {
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
  const __m128i previous = before;
  before = v;
  if (high == 0) return carry == 0;
  // As signed bytes: continuation bytes 80-BF are below -64; leads from C0
  // (two bytes or more), E0 (three or more) and F0 (four) are above -65,
  // -33 and -17.
  const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
  const auto lead2 =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)))) & high;
  const auto lead3 =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(-33)))) & high;
  const auto lead4 =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)))) & high;
  const unsigned required = carry | (lead2 << 1) | (lead3 << 2) | (lead4 << 3);
  if ((required & 0xFFFFU) != cont) return false;
  carry = required >> 16;
  // Byte i of `lead`: the byte before byte i.
  const __m128i lead = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(previous, 15));
  auto is = [](__m128i x, int byte) {
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(byte)));
  };
  const __m128i upTo8F = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0x8F))), v);
  const __m128i upTo9F = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0x9F))), v);
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(is(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))), 0xC0),
                   _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xF5))), v)),
      _mm_or_si128(_mm_or_si128(_mm_and_si128(is(lead, 0xE0), upTo9F),
                                _mm_andnot_si128(upTo9F, is(lead, 0xED))),
                   _mm_or_si128(_mm_and_si128(is(lead, 0xF0), upTo8F),
                                _mm_andnot_si128(upTo8F, is(lead, 0xF4)))));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

#if defined(VARNEL_JT_UTF8_SSSE3)
// wellFormedUTF8 with SSSE3, which the processor must have.
bool wellFormedUTF8Ssse3(const std::uint8_t* p, const std::uint8_t* end);
#endif

// Copies the one to fifteen bytes [p, end) to the start of `last`, in two
// overlapping words (or three bytes), not by a library call.
inline void copyLastBytes(std::uint8_t* last, const std::uint8_t* p, const std::uint8_t* end) {
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, end - 8, 8);
    std::memcpy(last, &a, 8);
    std::memcpy(last + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, end - 4, 4);
    std::memcpy(last, &a, 4);
    std::memcpy(last + n - 4, &b, 4);
  } else {
    last[0] = p[0];
    last[n >> 1] = p[n >> 1];
    last[n - 1] = p[n - 1];
  }
}

#if defined(__SSE2__)
// Whether [p, end) is well-formed UTF-8 (as wellFormedUTF8Bytewise judges
// it), sixteen bytes at a time.
inline bool wellFormedUTF8Sse2(const std::uint8_t* p, const std::uint8_t* end) {
  __m128i before = _mm_setzero_si128();
  unsigned carry = 0;
  for (; end - p >= 16; p += 16) {
    if (!utf8Block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), before, carry)) {
      return false;
    }
  }
  if (p < end) {
    // The last bytes, padded with NULs: a sequence cut short by the end
    // meets a NUL where it asks for a continuation byte.
    alignas(16) std::uint8_t last[16] = {};
    copyLastBytes(last, p, end);
    if (!utf8Block(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), before, carry)) {
      return false;
    }
  }
  return carry == 0;
}
#endif

// Whether [p, end) is well-formed UTF-8 (as wellFormedUTF8Bytewise judges
// it): by table lookups where the processor has SSSE3, sixteen bytes at a
// time where SSE2 is at hand.
inline bool wellFormedUTF8(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(VARNEL_JT_UTF8_SSSE3)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return wellFormedUTF8Ssse3(p, end);
#endif
#if defined(__SSE2__)
  return wellFormedUTF8Sse2(p, end);
#else
  return wellFormedUTF8Bytewise(p, end);
#endif
}

inline std::uint64_t byteSwap(std::uint64_t x) {
  x = ((x & 0x00FF00FF00FF00FFULL) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFULL);
  x = ((x & 0x0000FFFF0000FFFFULL) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFULL);
  return (x << 32) | (x >> 32);
}

// Copies n bytes with a few fixed-size moves for the short pieces the
// encoder writes most (numbers, keys, punctuation), not a library call.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    if (n > 0) to[0] = from[0];
    if (n > 1) to[1] = from[1];
    if (n > 2) to[2] = from[2];
  } else {
    std::memcpy(to, from, n);
  }
}
}  // namespace codecs::jt_encode
