// JSON token scanner: reads UTF-8 JSON text one token at a time for the
// decoder. It skips white space, line breaks and (by option) comments, and
// delivers each token with its text, kind, decoded value bytes and a hash of
// the value that the decoder's leaf cache uses. It also holds the UTF-8
// sequence validator shared with the encoder, and the error slot of a parse:
// the first recorded error wins, later ones are dropped.
//
// Guarantees:
//  1. The scanner never reads outside [input, input + length).
//  2. Strings without escapes and with valid UTF-8 are not copied: their value
//     bytes point into the input. Other strings are decoded into a buffer the
//     state owns; the value bytes stay valid until the next token.
//  3. Numbers keep their kind: signed 64-bit for negative integers, unsigned
//     64-bit for other integers, double for fractions, exponents and "-0".
//     Conversions never depend on the user's locale.
//
// Thread safety: one JTParseState is used by one thread at a time.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace codecs {

// Parse option flags.
inline constexpr std::uint64_t JTParseFlagNone = 0;
inline constexpr std::uint64_t JTParseFlagComments = 1;
inline constexpr std::uint64_t JTParseFlagUnicodeLineBreaks = 2;
inline constexpr std::uint64_t JTParseFlagLenientUnicode = 4;
inline constexpr std::uint64_t JTParseFlagTrailingText = 8;
// An integer beyond the 64-bit range fails the parse; without this flag it
// reads as the nearest double, as other JSON readers do.
inline constexpr std::uint64_t JTParseFlagIntegerOverflowFails = 32;
inline constexpr std::uint64_t JTParseFlagValidFlags = 0x2F;

inline constexpr const char* kJTErrorDomain = "JTErrorDomain";
inline constexpr const char* kJTAtIndexKey = "JTAtIndexKey";
inline constexpr const char* kJTLineNumberKey = "JTLineNumberKey";
// Code of every syntax, encoding and number error of the codec.
inline constexpr std::int64_t kJTErrorCodeInvalid = -1;
// Code of the nesting-depth limit (input from the network must not be able to
// exhaust the stack).
inline constexpr std::int64_t kJTErrorCodeNestingTooDeep = -2;
inline constexpr std::size_t kJTMaximumNestingDepth = 512;

enum class JTTokenType : std::uint8_t {
  Invalid,
  Number,
  String,
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Separator,
  Comma,
  True,
  False,
  Null,
};

// Value kinds; the codes enter the value hash and the decoder's cache probe.
enum class JTValueType : std::uint8_t {
  None = 0,
  String = 5,
  LongLong = 7,
  UnsignedLongLong = 11,
  Double = 13,
};

struct JTTokenValue {
  const std::uint8_t* ptr = nullptr;  // value bytes (string bytes or the number's 8 bytes)
  std::size_t length = 0;
  JTValueType type = JTValueType::None;
  // A string's value hash of its bytes (jtHashBytes), left 0 for a string
  // longer than kJTHashedStringLength bytes; a number's jtHashNumber.
  std::uint64_t hash = 0;
  union {
    std::int64_t longLongValue;
    std::uint64_t unsignedLongLongValue;
    double doubleValue;
  } number{};
  int cacheSlot = -1;  // set by the decoder: the cache slot that produced the object
};

struct JTToken {
  const std::uint8_t* ptr = nullptr;  // the token's text in the input
  std::size_t length = 0;
  JTTokenType type = JTTokenType::Invalid;
  JTTokenValue value;
};

// Strings up to this length carry their hash in the token; longer ones
// (certificates, keys) rarely need it.
inline constexpr std::size_t kJTHashedStringLength = 256;

// The seed of the number hash and of the decoder's leaf cache (a bounded
// cache: keys that collide in it only push each other out).
inline constexpr std::uint64_t kJTHashSeed = 1402737925ULL;
// SipHash-1-3 of the `length` bytes at `bytes` under the 128-bit key
// (k0, k1). Reads whole words where it can, but never a byte outside the
// range.
[[gnu::always_inline]] inline std::uint64_t jtSipHash13(std::uint64_t k0, std::uint64_t k1,
                                                        const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // Little-endian words, as the hash defines them.
  auto word = [](const std::uint8_t* at, std::size_t n) {
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, at, n);
    } else {
      for (std::size_t i = n; i > 0; --i) w = (w << 8) | at[i - 1];
    }
    return w;
  };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
                v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = length & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = word(p + at, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The 0 to 7 bytes after the whole words: the last word of the range
  // shifted down when there is one, else two overlapping loads.
  const std::size_t rest = length - whole;
  std::uint64_t tail = 0;
  if (rest != 0) {
    if (length >= 8) {
      tail = word(p + length - 8, 8) >> (64 - 8 * rest);
    } else if (rest >= 4) {
      tail = word(p, 4) | (word(p + rest - 4, 4) << (8 * (rest - 4)));
    } else {
      tail = std::uint64_t{p[0]} | (std::uint64_t{p[rest / 2]} << (8 * (rest / 2))) |
             (std::uint64_t{p[rest - 1]} << (8 * (rest - 1)));
    }
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(length) << 56) | tail;
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The key of jtHashBytes, drawn from the kernel's random source on first use.
struct JTHashKey {
  std::uint64_t k0, k1;
};
JTHashKey jtDrawHashKey();
inline const JTHashKey& jtHashKey() {
  static const JTHashKey key = jtDrawHashKey();
  return key;
}

// The hash dictionary keys are stored under: keyed with a secret of the
// process, as every other index of outside keys is, so that a reply cannot
// bring keys chosen to collide and make building its dictionaries walk all
// of them. Differs from process to process.
inline std::uint64_t jtHashBytes(const void* bytes, std::size_t length) {
  const JTHashKey& key = jtHashKey();
  return jtSipHash13(key.k0, key.k1, bytes, length);
}
// A number's hash: one multiply-and-fold mix of its value bits and kind.
// Numbers are never dictionary keys, so it only has to spread them over the
// decoder's cache; every input bit reaches the low bits (the cache's slot).
// Reads the number at `p` (its '-' or first digit) into `v`'s type and
// number when it is well formed, followed by a byte that ends it, and of a
// common kind (an integer of at most 19 digits, or a real that converts
// without range trouble), and moves `p` past it; otherwise leaves `p` and
// returns false (the scanner's full path then reads it, or names its fault).
// Touches nothing else of `v`.
// The same without the inline shortcut below.
bool jtScanNumberInFull(const std::uint8_t*& p, const std::uint8_t* end, JTTokenValue& v);
// w * 10^q exactly rounded to the nearest double (ties to even), for a
// significand below 2^64 of at most 19 digits; false where the result is
// subnormal or out of range, or where it cannot be settled cheaply (the
// exact reader then converts the text).
bool jtScaledDecimal(std::uint64_t w, std::int64_t q, double& out);
// The same without the shortcut of an exact power of ten, for a caller that
// has tried it.
bool jtScaledDecimalByPowers(std::uint64_t w, std::int64_t q, double& out);

// The high bit of each byte of x (read little-endian) that is not a digit.
// Subtracting '0' sets it in a byte below '0' or from 0xB0 up, adding 0x46
// in one from ':' to 0xB9; a digit ends in 0..9 and 0x76..0x7F. Digits
// never borrow or carry, so the lowest marked byte is exact (the ones above
// it may not be).
inline std::uint64_t jtNonDigitBytes(std::uint64_t x) {
  return ((x - 0x3030303030303030ULL) | (x + 0x4646464646464646ULL)) & 0x8080808080808080ULL;
}

// The value of eight digit values (0..9 in each byte, the first digit in
// the lowest byte).
inline std::uint64_t jtEightDigitValueOf(std::uint64_t x) {
  x = (x * 10) + (x >> 8);  // pairs of digits
  return (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

// The value of the eight digits in x (read little-endian: the first digit
// in the lowest byte).
inline std::uint64_t jtEightDigitValue(std::uint64_t x) {
  return jtEightDigitValueOf(x - 0x3030303030303030ULL);
}

// The digits that open the eight bytes x (1 to 8 of them, `k`) as a number.
// The subtraction borrows only out of the bytes after the digits (those
// below '0'), which the shift drops; the digits move to the top, with zero
// digits under them.
inline std::uint64_t jtLeadingDigitsValue(std::uint64_t x, int k) {
  return jtEightDigitValueOf((x - 0x3030303030303030ULL) << (64 - 8 * k));
}

// The shortcut of jtScanNumber for the most common numbers, inline: an
// integer of up to 19 digits, or one with a point, at most 19 digits in
// all and an exponent of at most 3 digits, with 16 bytes to read after each
// part's start (24 for an integer part of more than 15 digits). Everything else goes to
// jtScanNumberInFull.
[[gnu::always_inline]] inline bool jtScanNumber(const std::uint8_t*& at, const std::uint8_t* end,
                                                JTTokenValue& v) {
  if constexpr (std::endian::native == std::endian::little) {
    static constexpr std::uint64_t kShifts[8] = {1,     10,     100,     1000,
                                                 10000, 100000, 1000000, 10000000};
    const std::uint8_t* p = at;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    if (end - p < 16) return jtScanNumberInFull(at, end, v);
    // The integer part: up to 19 digits, in one to three words.
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t notDigit = jtNonDigitBytes(x);
    int k;
    std::uint64_t n;
    if (notDigit != 0) {
      k = std::countr_zero(notDigit) >> 3;
      // A leading zero stands alone ("01" is an error); "-0" is a real (the
      // integer branch below sends it to the full path, "-0.5" stays here).
      if (k == 0 || (p[0] == '0' && k > 1)) return jtScanNumberInFull(at, end, v);
      n = jtLeadingDigitsValue(x, k);
    } else {
      if (p[0] == '0') return jtScanNumberInFull(at, end, v);
      std::uint64_t x2;
      std::memcpy(&x2, p + 8, 8);
      const std::uint64_t notDigit2 = jtNonDigitBytes(x2);
      const int k2 = notDigit2 != 0 ? std::countr_zero(notDigit2) >> 3 : 8;
      if (k2 < 8) {
        n = jtEightDigitValue(x);
        if (k2 > 0) n = n * kShifts[k2] + jtLeadingDigitsValue(x2, k2);
        k = 8 + k2;
      } else {
        // 16 to 19 digits: below 10^19, so within 64 bits.
        if (end - p < 24) return jtScanNumberInFull(at, end, v);
        std::uint64_t x3;
        std::memcpy(&x3, p + 16, 8);
        const std::uint64_t notDigit3 = jtNonDigitBytes(x3);
        const int k3 = notDigit3 != 0 ? std::countr_zero(notDigit3) >> 3 : 8;
        if (k3 > 3) return jtScanNumberInFull(at, end, v);
        n = jtEightDigitValue(x) * 100000000U + jtEightDigitValue(x2);
        if (k3 > 0) n = n * kShifts[k3] + jtLeadingDigitsValue(x3, k3);
        k = 16 + k3;
      }
    }
    const std::uint8_t stop = p[k];
    if (stop != '.') {
      if ((stop | 0x20) == 'e') return jtScanNumberInFull(at, end, v);
      if (negative) {
        // Beyond INT64_MIN: the full path says what becomes of it; so does
        // "-0" (n - 1 wraps), a real.
        if (n - 1 >= std::uint64_t{1} << 63) return jtScanNumberInFull(at, end, v);
        v.type = JTValueType::LongLong;
        v.number.longLongValue = static_cast<std::int64_t>(0 - n);
      } else {
        v.type = JTValueType::UnsignedLongLong;
        v.number.unsignedLongLongValue = n;
      }
      at = p + k;
      return true;
    }
    // The fraction: up to 15 digits, in one or two words, 19 digits in all.
    const std::uint8_t* q = p + k + 1;
    if (end - q < 16) return jtScanNumberInFull(at, end, v);
    std::uint64_t y;
    std::memcpy(&y, q, 8);
    const std::uint64_t fractionNotDigit = jtNonDigitBytes(y);
    int f;
    std::uint64_t significand;
    if (fractionNotDigit != 0) {
      f = std::countr_zero(fractionNotDigit) >> 3;
      if (f == 0 || k + f > 19) return jtScanNumberInFull(at, end, v);
      significand = n * kShifts[f] + jtLeadingDigitsValue(y, f);
    } else {
      std::uint64_t y2;
      std::memcpy(&y2, q + 8, 8);
      const std::uint64_t fractionNotDigit2 = jtNonDigitBytes(y2);
      const int f2 = fractionNotDigit2 != 0 ? std::countr_zero(fractionNotDigit2) >> 3 : 8;
      if (f2 == 8 || k + 8 + f2 > 19) return jtScanNumberInFull(at, end, v);
      significand = n * 100000000U + jtEightDigitValue(y);
      if (f2 > 0) significand = significand * kShifts[f2] + jtLeadingDigitsValue(y2, f2);
      f = 8 + f2;
    }
    const std::uint8_t* after = q + f;
    double d;
    if ((*after | 0x20) != 'e') {
      // Exact as a double (at most 2^53), and so is the power of ten (at
      // most 10^15): one rounding, by the division.
      static constexpr double kScales[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      if (significand <= std::uint64_t{1} << 53) {
        d = static_cast<double>(significand) / kScales[f];
      } else if (!jtScaledDecimalByPowers(significand, -f, d)) {
        return jtScanNumberInFull(at, end, v);
      }
    } else {
      // An exponent of one to three digits, read from one word with its
      // sign and the byte that ends it (one load, where reading the sign
      // first would put two in a row before the number's end is known).
      if (end - after < 10) return jtScanNumberInFull(at, end, v);
      std::uint64_t z;
      std::memcpy(&z, after + 1, 8);
      const auto sign = static_cast<std::uint8_t>(z);
      const int signLength = (sign == '+') | (sign == '-');
      z >>= 8 * signLength;
      const int digits = std::countr_zero(jtNonDigitBytes(z)) >> 3;
      if (static_cast<unsigned>(digits - 1) > 2U) return jtScanNumberInFull(at, end, v);
      const auto exponent = static_cast<int>(jtLeadingDigitsValue(z, digits));
      // Always by the powers of five, even where an exact power of ten
      // would do: written exponents spread the scale widely, and the
      // branches choosing between the exact product, the exact quotient
      // and the powers would mispredict on about half of such numbers.
      if (!jtScaledDecimalByPowers(significand, (sign == '-' ? -exponent : exponent) - f, d)) {
        return jtScanNumberInFull(at, end, v);
      }
      after += 1 + signLength + digits;
    }
    // The sign goes into the bits: a branch on it would mispredict on
    // every other number of a mixed series.
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    bits ^= static_cast<std::uint64_t>(negative) << 63;
    std::memcpy(&d, &bits, sizeof d);
    v.type = JTValueType::Double;
    v.number.doubleValue = d;
    at = after;
    return true;
  } else {
    return jtScanNumberInFull(at, end, v);
  }
}

inline std::uint64_t jtHashNumber(const JTTokenValue& v) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof v.number);
  std::memcpy(&bits, &v.number, sizeof bits);
  std::uint64_t hash = bits ^ (kJTHashSeed + static_cast<std::uint64_t>(v.type));
  hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDULL;
  hash = (hash ^ (hash >> 33)) * 0xC4CEB9FE1A85EC53ULL;
  return hash ^ (hash >> 33);
}

#if defined(__SSE2__)
// Byte i all ones when byte i of the 16 at p cannot stand in a string as
// it is: '"', '\\', a control byte or a byte of 0x80 or more; else zero.
inline __m128i jtSpecialBytes16(const std::uint8_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Flipping bit 1 swaps '"' (0x22) with ' ' (0x20) and keeps the controls
  // among themselves; then one signed compare with 0x21 flags the quote,
  // the controls and every byte of 0x80 or more at once.
  return _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x21)),
                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
}

// The same as a mask: bit i for byte i.
inline unsigned jtSpecialMask16(const std::uint8_t* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(jtSpecialBytes16(p)));
}
#endif

// The length of the string whose opening quote is at `p` when it is short
// and plain: closed within the 32 bytes after the quote (16 when fewer lie
// before `end`), with no control byte, backslash or byte of 0x80 or more
// before the closing quote. -1 for any other string (which the scanner
// reads in full).
inline int jtShortPlainStringLength(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  unsigned found;
  if (end - p >= 33) {
    found = jtSpecialMask16(p + 1) | (jtSpecialMask16(p + 17) << 16);
  } else if (end - p >= 17) {
    found = jtSpecialMask16(p + 1);
  } else {
    return -1;
  }
  if (found == 0) return -1;
  const int n = std::countr_zero(found);
  return p[1 + n] == '"' ? n : -1;
#else
  (void)p;
  (void)end;
  return -1;
#endif
}

// 2 for the lead byte of a two-byte UTF-8 sequence, 3 for that of a
// three-byte sequence whose second byte may be any continuation byte (E1-EC,
// EE, EF); 0 for every other byte.
struct JTUTF8LeadTable {
  std::uint8_t v[256];
  constexpr JTUTF8LeadTable() : v() {
    for (int i = 0xC2; i <= 0xDF; ++i) v[i] = 2;
    for (int i = 0xE1; i <= 0xEF; ++i) v[i] = i == 0xED ? 0 : 3;
  }
};
inline constexpr JTUTF8LeadTable kJTUTF8Lead;

// The length (2 or 3) of the well-formed sequence at p when it is of one of
// the two common kinds above, most text in other scripts; 0 for any other
// bytes (which need the full check). A byte b is a continuation byte when
// (b ^ 0x80) < 0x40.
inline int jtCommonUTF8Sequence(const std::uint8_t* p, const std::uint8_t* end) {
  const unsigned lead = kJTUTF8Lead.v[*p];
  if (lead == 2) return end - p >= 2 && (p[1] ^ 0x80U) < 0x40 ? 2 : 0;
  if (lead == 3) return end - p >= 3 && ((p[1] ^ 0x80U) | (p[2] ^ 0x80U)) < 0x40 ? 3 : 0;
  return 0;
}

// Whether [p, end) is well-formed UTF-8 as the string scanner reads it
// (noncharacters included, surrogates not), sixteen bytes at a time in
// fixed steps, each independent of the one before: by table lookups where
// the processor has SSSE3, by comparisons where it has SSE2.
bool jtWellFormedUTF8(const std::uint8_t* p, const std::uint8_t* end);

// One UTF-8 sequence starting at a byte of 0x80 or more.
enum class JTUTF8Result { OK, SourceExhausted, SourceIllegal };
struct JTUTF8Conversion {
  JTUTF8Result result;
  const std::uint8_t* next;  // position after the sequence (or where to resume)
  std::uint32_t codePoint;   // U+FFFD when illegal
};
JTUTF8Conversion ConvertSingleCodePointInUTF8(const std::uint8_t* start, const std::uint8_t* end);
// True for what no string can hold: surrogates and values beyond U+10FFFF.
// Noncharacters (U+FDD0..U+FDEF, code points ending in FFFE/FFFF) and
// U+0000 are characters like any other: the encoder writes them, so the
// decoder reads them back.
bool jtIsIllegalCodePoint(std::uint32_t cp);
// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`; returns the byte count.
int jtAppendUTF8(std::string& out, std::uint32_t cp);

// Input text as an error message quotes it: whole up to kJTExcerptLength
// bytes; a longer text (a number of megabytes) as its first
// kJTExcerptHead bytes, cut back to a whole UTF-8 sequence, and "...".
inline constexpr std::size_t kJTExcerptLength = 64;
inline constexpr std::size_t kJTExcerptHead = 32;
std::string jtExcerpt(std::string_view text);

class JTParseState {
 public:
  JTParseState();

  // Starts a parse of `length` bytes at `input` (not owned, must outlive the parse).
  void begin(const std::uint8_t* input, std::size_t length, std::uint64_t options);
  // Ends a parse: forgets the input, frees a large token buffer.
  void end();

  // Reads the next token. 0 on success (token set, atIndex past it);
  // non-zero on failure with an error recorded.
  int nextToken();
  // The same for a token known to be a string (atIndex at its '"') or a
  // number (at its '-' or first digit), with no white space before it: the
  // decoder's fast path has looked at the first byte already. A string or
  // number read this way carries no hash (0): the decoder hashes what it
  // needs itself.
  int nextStringToken() {
    const std::uint8_t* start = input_ + atIndex_;
    token_.ptr = start;
    token_.value.cacheSlot = -1;
    const int n = jtShortPlainStringLength(start, input_ + length_);
    if (n < 0) return parseString(false);
    // What parseString(false) makes of it, without the call.
    token_.type = JTTokenType::String;
    token_.length = static_cast<std::size_t>(n) + 2;
    token_.value.ptr = start + 1;
    token_.value.length = static_cast<std::size_t>(n);
    token_.value.type = JTValueType::String;
    token_.value.hash = 0;
    atIndex_ += static_cast<std::size_t>(n) + 2;
    return 0;
  }
  // The same for a string jtShortPlainStringLength has turned down.
  int nextLongStringToken() {
    token_.ptr = input_ + atIndex_;
    token_.value.cacheSlot = -1;
    return parseString(false);
  }
  int nextNumberToken() {
    token_.ptr = input_ + atIndex_;
    token_.value = JTTokenValue();
    return parseNumber(false);
  }
  // Makes the number jtScanNumber read into `v` from `start` to `end` the
  // token, as nextNumberToken would have read it (atIndex after it).
  void takeScannedNumber(const std::uint8_t* start, const std::uint8_t* end,
                         const JTTokenValue& v) {
    // As finishNumber leaves a token without its hash, field by field.
    JTTokenValue& value = token_.value;
    value.ptr = reinterpret_cast<const std::uint8_t*>(&value.number);
    value.length = 8;
    value.type = v.type;
    value.hash = 0;
    value.number = v.number;
    value.cacheSlot = -1;
    token_.type = JTTokenType::Number;
    token_.ptr = start;
    token_.length = static_cast<std::size_t>(end - start);
    atIndex_ = static_cast<std::size_t>(end - input_);
  }
  // Skips white space, line breaks and (by option) comments from atIndex.
  void skipWhitespace();

  // Records an error unless one is recorded already.
  void error(std::string_view message, std::int64_t code = kJTErrorCodeInvalid);
  bool hasError() const { return !error_.isNone(); }
  const platform::Error& recordedError() const { return error_; }

  std::uint64_t options() const { return options_; }
  std::size_t atIndex() const { return atIndex_; }
  // Moves the read position (the decoder's fast path scans structure itself).
  void setAtIndex(std::size_t index) { atIndex_ = index; }
  std::size_t length() const { return length_; }
  std::size_t lineNumber() const { return lineNumber_; }
  const std::uint8_t* input() const { return input_; }
  JTToken& token() { return token_; }

  // The text of the "Unexpected token" message.
  static constexpr std::string_view kUnexpectedToken =
      "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', "
      "'\"STRING\"', 'NUMBER'.";

 private:
  int parseString(bool hash = true);
  // The rest of parseString from p (before the first stop, or at it when
  // `scanned`, with well-formed text before it), out of the way of the
  // strings that the block scan settles.
  int parseStringFrom(const std::uint8_t* p, bool hash, bool scanned);
  // Makes the string without escapes whose closing quote is at `close`
  // the token.
  int finishPlainString(const std::uint8_t* close, bool hash);
  int parseStringSlow(const std::uint8_t* p, bool hash);
  // Makes the string decoded into tokenBuffer_ (`length` bytes), whose
  // quotes are at `start` and `close`, the token.
  void finishDecodedString(const std::uint8_t* start, const std::uint8_t* close, std::size_t length,
                           bool hash);
  // Records the error of a bad digit in a \u escape.
  void badHexDigit(std::uint8_t c);
  // Makes room for `n` more bytes behind `out` in tokenBuffer_ and returns
  // where `out` is now (taken and given by value, so that a caller's cursor
  // can stay in a register); the buffer's end moves too.
  char* growTokenBuffer(char* out, std::size_t n);
  char* tokenBufferEnd() { return tokenBuffer_.data() + tokenBuffer_.size(); }
  int parseNumber(bool hash = true);
  // The full number reader, for whatever the fast one leaves: it names the fault.
  int parseNumberSlow(bool hash);
  // Converts the well-formed number text from `start` to `p` into the
  // token's value, or records what it cannot be converted to.
  int convertNumberText(const std::uint8_t* start, const std::uint8_t* p, bool negative,
                        bool floating, bool hash);
  void finishNumber(const std::uint8_t* start, std::size_t length, bool hash);
  bool isNewline(const std::uint8_t* p, std::size_t* width) const;

  const std::uint8_t* input_ = nullptr;
  std::size_t length_ = 0;
  std::size_t atIndex_ = 0;
  std::size_t lineNumber_ = 1;
  std::size_t lineStart_ = 0;
  std::uint64_t options_ = 0;
  JTToken token_;
  // Decoded strings that needed unescaping. Its size is only capacity: the
  // token says how many bytes are in use.
  std::string tokenBuffer_;
  platform::Error error_;
};

}  // namespace codecs
