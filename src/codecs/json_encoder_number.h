// Internal to the JSON encoder: the writing of integers and reals.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace codecs::jt_encode {

// "00" to "99", for writing two digits at a time.
struct DigitPairs {
  char v[200];
  constexpr DigitPairs() : v() {
    for (int i = 0; i < 100; ++i) {
      v[2 * i] = static_cast<char>('0' + i / 10);
      v[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
inline constexpr DigitPairs kDigitPairs;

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

// Writes `n` (below 10^4) in decimal without leading zeros, two digits at
// a time; returns the end.
inline char* writeBelow1e4(std::uint32_t n, char* out) {
  if (n < 100) {
    if (n < 10) {
      *out = static_cast<char>('0' + n);
      return out + 1;
    }
    std::memcpy(out, kDigitPairs.v + 2 * n, 2);
    return out + 2;
  }
  const std::uint32_t high = n / 100;
  if (high < 10) {
    *out++ = static_cast<char>('0' + high);
  } else {
    std::memcpy(out, kDigitPairs.v + 2 * high, 2);
    out += 2;
  }
  std::memcpy(out, kDigitPairs.v + 2 * (n - high * 100), 2);
  return out + 2;
}

// Writes `n` (below 10^8) in decimal without leading zeros; returns the end.
inline char* writeBelow1e8(std::uint32_t n, char* out) {
  if (n < 10000) return writeBelow1e4(n, out);
  const std::uint32_t high = n / 10000, low = n - high * 10000;
  out = writeBelow1e4(high, out);
  const std::uint32_t pair = low / 100;
  std::memcpy(out, kDigitPairs.v + 2 * pair, 2);
  std::memcpy(out + 2, kDigitPairs.v + 2 * (low - pair * 100), 2);
  return out + 4;
}

// Integers in decimal (what std::to_chars writes), in 32-bit pieces of
// eight digits: at most 20 digits and a sign. Returns the end of the text.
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
