// Internal to the JSON encoder: the writing of integers and reals.
#pragma once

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

// Writes `n` (below 10^8) as exactly eight digits.
inline void write8Digits(std::uint32_t n, char* out) {
  const std::uint32_t high = n / 10000, low = n % 10000;
  std::memcpy(out, kDigitPairs.v + 2 * (high / 100), 2);
  std::memcpy(out + 2, kDigitPairs.v + 2 * (high % 100), 2);
  std::memcpy(out + 4, kDigitPairs.v + 2 * (low / 100), 2);
  std::memcpy(out + 6, kDigitPairs.v + 2 * (low % 100), 2);
}

// Writes `n` (below 10^8) in decimal without leading zeros; returns the end.
inline char* writeBelow1e8(std::uint32_t n, char* out) {
  if (n < 100) {
    if (n < 10) {
      *out = static_cast<char>('0' + n);
      return out + 1;
    }
    std::memcpy(out, kDigitPairs.v + 2 * n, 2);
    return out + 2;
  }
  if (n >= 10000) {
    out = writeBelow1e8(n / 10000, out);
    const std::uint32_t low = n % 10000;
    std::memcpy(out, kDigitPairs.v + 2 * (low / 100), 2);
    std::memcpy(out + 2, kDigitPairs.v + 2 * (low % 100), 2);
    return out + 4;
  }
  const std::uint32_t high = n / 100;
  if (high < 10) {
    *out++ = static_cast<char>('0' + high);
  } else {
    std::memcpy(out, kDigitPairs.v + 2 * high, 2);
    out += 2;
  }
  std::memcpy(out, kDigitPairs.v + 2 * (n % 100), 2);
  return out + 2;
}

// Integers in decimal (what std::to_chars writes), two digits at a time
// and in 32-bit pieces of eight: at most 20 digits and a sign. Returns the
// end of the text.
inline char* writeUInt64(std::uint64_t n, char* out) {
  if (n < 100000000) return writeBelow1e8(static_cast<std::uint32_t>(n), out);
  const std::uint64_t high = n / 100000000;
  const auto low = static_cast<std::uint32_t>(n - high * 100000000);
  if (high < 100000000) {
    out = writeBelow1e8(static_cast<std::uint32_t>(high), out);
  } else {
    const std::uint64_t top = high / 100000000;  // at most 1844
    out = writeBelow1e8(static_cast<std::uint32_t>(top), out);
    write8Digits(static_cast<std::uint32_t>(high - top * 100000000), out);
    out += 8;
  }
  write8Digits(low, out);
  return out + 8;
}

inline char* writeInt64(std::int64_t n, char* out) {
  if (n >= 0) return writeUInt64(static_cast<std::uint64_t>(n), out);
  *out = '-';
  return writeUInt64(std::uint64_t{0} - static_cast<std::uint64_t>(n), out + 1);
}

// A real as 17 significant digits in printf's "%.17g" form, for magnitudes
// from 1e-3 up to 2^53 (always fixed notation there): the digits are the
// exact value scaled by a power of ten and rounded half to even. Returns
// the end of the text, or null when the real is outside that range (the
// caller then uses the general conversion). `out` has room for 40 bytes.
char* formatReal17(double d, char* out);

}  // namespace codecs::jt_encode
