// Internal to the JSON encoder: the writing of integers and reals.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace codecs::jt_encode {

// The decimal digits of n (below 10^8), zero-padded to eight, one a byte
// of a word (the first in the lowest byte), as values 0 to 9. The word
// holds the four high digits above the four low ones, then each half is
// split into two pairs and each pair into two digits, all lanes at once:
// a lane's quotient comes from multiplying by a reciprocal (exact in the
// lane's range), and x + q * (lane - divisor) puts the quotient above the
// remainder in one step. A byte swap then puts the first digit first.
inline std::uint64_t digits8(std::uint32_t n) {
  const std::uint64_t high = (std::uint64_t{n} * 109951163) >> 40;  // n / 10000
  std::uint64_t x = n + high * ((std::uint64_t{1} << 32) - 10000);
  x += (((x * 10486) >> 20) & 0x0000007F0000007FULL) * (0x10000 - 100);
  x += (((x * 103) >> 10) & 0x000F000F000F000FULL) * (0x100 - 10);
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
    x = __builtin_bswap64(x);
#else
    x = ((x & 0x00FF00FF00FF00FFULL) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFULL);
    x = ((x & 0x0000FFFF0000FFFFULL) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFULL);
    x = (x << 32) | (x >> 32);
#endif
  }
  return x;
}

inline constexpr std::uint64_t kZeroDigits = 0x3030303030303030ULL;

// Writes `n` (below 10^8) as exactly eight digits.
inline void write8Digits(std::uint32_t n, char* out) {
  const std::uint64_t text = digits8(n) + kZeroDigits;
  std::memcpy(out, &text, 8);
}

// The number of decimal digits of `n` (0 has one): its bit length times
// log10(2) is that number or one less, which a compare with the power of
// ten settles (without a branch; 10^0 is taken as 0, so that 0 counts one).
inline unsigned decimalDigits(std::uint32_t n) {
  static constexpr std::uint32_t kPowers[10] = {0,      10,      100,      1000,      10000,
                                                100000, 1000000, 10000000, 100000000, 1000000000};
  const auto t = static_cast<unsigned>(std::bit_width(n | 1) * 1233) >> 12;
  return t + (n >= kPowers[t] ? 1 : 0);
}

// Writes `n` (below 10^8) in decimal without leading zeros; returns the
// end. The eight digits, zero-padded, less the leading zeros, in one store
// (`out` has room for eight bytes): the mixed lengths of real data make a
// branch by length a poor guess. The leading zeros are the zero bytes at
// the start of the digit word, which its trailing zero bits count (the
// last digit is always kept): fewer steps than the length from n's bit
// width.
inline char* writeBelow1e8(std::uint32_t n, char* out) {
  const std::uint64_t digits = digits8(n);
  if constexpr (std::endian::native == std::endian::little) {
    const unsigned skipped = static_cast<unsigned>(std::countr_zero(digits | (1ULL << 56))) & 56;
    const std::uint64_t text = (digits + kZeroDigits) >> skipped;
    std::memcpy(out, &text, 8);
    return out + 8 - skipped / 8;
  } else {
    const unsigned length = decimalDigits(n);
    const std::uint64_t text = (digits + kZeroDigits) << (8 * (8 - length));
    std::memcpy(out, &text, 8);
    return out + length;
  }
}

// Integers in decimal (what std::to_chars writes), in 32-bit pieces of
// eight digits: at most 20 digits and a sign. Returns the end of the text
// (`out` has room for 24 bytes).
inline char* writeUInt64(std::uint64_t n, char* out) {
  if (n < 100000000) return writeBelow1e8(static_cast<std::uint32_t>(n), out);
  std::uint64_t high = n / 100000000;
  const auto low = static_cast<std::uint32_t>(n - high * 100000000);
  if (high >= 100000000) {
    const std::uint64_t top = high / 100000000;  // at most 1844
    out = writeBelow1e8(static_cast<std::uint32_t>(top), out);
    high -= top * 100000000;
    write8Digits(static_cast<std::uint32_t>(high), out);
    out += 8;
  } else {
    out = writeBelow1e8(static_cast<std::uint32_t>(high), out);
  }
  write8Digits(low, out);
  return out + 8;
}

inline char* writeInt64(std::int64_t n, char* out) {
  if (n >= 0) return writeUInt64(static_cast<std::uint64_t>(n), out);
  *out = '-';
  return writeUInt64(std::uint64_t{0} - static_cast<std::uint64_t>(n), out + 1);
}

// A real as printf's "%.17g" writes it: 17 significant digits, trailing
// zeros of the fraction left out. Integral reals below 10^17 are written
// as the integers they are; other magnitudes from 1e-3 up to 10^17 (always
// fixed notation) from the exact value scaled by a power of ten and
// rounded half to even; the rest from an approximate power of ten. Returns
// the end of the text, or null for the few reals left to the general
// conversion (subnormals, and digits too near a tie to round from the
// approximation). `out` has room for 40 bytes.
char* formatReal17(double d, char* out);

}  // namespace codecs::jt_encode
