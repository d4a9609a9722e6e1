#include "codecs/json_encoder_number.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace codecs::jt_encode {

namespace {

// 128-bit unsigned arithmetic, as much as formatReal17 needs.
struct Wide {
  std::uint64_t hi, lo;
};

Wide multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLo = a & 0xFFFFFFFFU, aHi = a >> 32, bLo = b & 0xFFFFFFFFU, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  const std::uint64_t middle = (ll >> 32) + (lh & 0xFFFFFFFFU) + (hl & 0xFFFFFFFFU);
  return {hh + (lh >> 32) + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & 0xFFFFFFFFU)};
}

// x / 2^right rounded half to even, for 0 <= right <= 127; `fits` is false
// when the quotient needs more than 64 bits.
std::uint64_t shiftRounded(Wide x, int right, bool* fits) {
  if (right == 0) {
    *fits = x.hi == 0;
    return x.lo;
  }
  Wide q, rest, half;
  if (right < 64) {
    q = {x.hi >> right, (x.lo >> right) | (x.hi << (64 - right))};
    rest = {0, x.lo & ((std::uint64_t{1} << right) - 1)};
    half = {0, std::uint64_t{1} << (right - 1)};
  } else {
    q = {0, x.hi >> (right - 64)};
    rest = {right == 64 ? 0 : x.hi & ((std::uint64_t{1} << (right - 64)) - 1), x.lo};
    half =
        right == 64 ? Wide{0, std::uint64_t{1} << 63} : Wide{std::uint64_t{1} << (right - 65), 0};
  }
  const bool above = rest.hi != half.hi ? rest.hi > half.hi : rest.lo > half.lo;
  const bool equal = rest.hi == half.hi && rest.lo == half.lo;
  if (above || (equal && (q.lo & 1) != 0)) {
    if (++q.lo == 0) ++q.hi;
  }
  *fits = q.hi == 0;
  return q.lo;
}

// Writes `n` (below 10^17, at least 10^16) as exactly 17 digits.
void write17Digits(std::uint64_t n, char* out) {
  // 10^16 <= n < 10^17: one leading digit, then eight pairs.
  const std::uint64_t high = n / 100000000;                                      // 9 digits
  auto low = static_cast<std::uint32_t>(n - high * 100000000);                   // 8 digits
  auto top = static_cast<std::uint32_t>(high / 100000000);                       // 1 digit
  auto mid = static_cast<std::uint32_t>(high - std::uint64_t{top} * 100000000);  // 8 digits
  out[0] = static_cast<char>('0' + top);
  for (int i = 7; i >= 1; i -= 2) {
    const std::uint32_t pair = mid % 100;
    mid /= 100;
    std::memcpy(out + i, kDigitPairs.v + 2 * pair, 2);
  }
  for (int i = 15; i >= 9; i -= 2) {
    const std::uint32_t pair = low % 100;
    low /= 100;
    std::memcpy(out + i, kDigitPairs.v + 2 * pair, 2);
  }
}
}  // namespace

char* formatReal17(double d, char* out) {
  const double magnitude = std::fabs(d);
  if (!(magnitude >= 1e-3 && magnitude < 9007199254740992.0)) return nullptr;
  int binaryExponent = 0;
  // magnitude = significand / 2^53 * 2^binaryExponent with the significand
  // of 53 bits (as frexp and ldexp would split it; every real in the range
  // is normal), read from the real's bits.
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  binaryExponent = static_cast<int>(bits >> 52) - 1022;
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1}
                                                                                  << 52;
  const int right = 53 - binaryExponent;  // magnitude = significand / 2^right, right >= 0
  static constexpr std::uint64_t kPowers[] = {1ULL,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL,
                                              1000000000000000000ULL,
                                              10000000000000000000ULL};
  // The decimal exponent: a guess, corrected by the digit count it gives.
  // magnitude is in [2^(e-1), 2^e): its decimal exponent is floor((e-1) *
  // log10(2)) or one more.
  int exponent10 = ((binaryExponent - 1) * 78913) >> 18;
  std::uint64_t digits = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int scale = 16 - exponent10;
    if (scale < 0 || scale > 19 || right > 127) return nullptr;
    bool fits = false;
    const std::uint64_t n = shiftRounded(multiply(significand, kPowers[scale]), right, &fits);
    if (!fits || n >= kPowers[17]) {
      // One digit too many. A rounding up to the next power of ten gives
      // 10^17 exactly, and then only the exponent grows.
      if (fits && n == kPowers[17]) {
        digits = kPowers[16];
        ++exponent10;
        break;
      }
      ++exponent10;
      continue;
    }
    if (n < kPowers[16]) {
      --exponent10;
      continue;
    }
    digits = n;
    break;
  }
  if (digits == 0 || exponent10 < -4 || exponent10 >= 17) return nullptr;
  // The digits, and room for the fixed-size copies below to read past them.
  char text[17 + 16] = {};
  write17Digits(digits, text);
  int last = 16;  // the last digit kept: trailing zeros of the fraction go
  const int integerDigits = exponent10 + 1;
  while (last >= integerDigits && last > 0 && text[last] == '0') --last;
  char* p = out;
  if (d < 0) *p++ = '-';
  // Fixed-size copies that may write past the text's end (within the 40
  // bytes `out` has): a few moves rather than a loop or a library call.
  if (exponent10 >= 0) {
    std::memcpy(p, text, 17);
    p += integerDigits;
    if (last >= integerDigits) {
      *p++ = '.';
      std::memcpy(p, text + integerDigits, 16);
      p += last - integerDigits + 1;
    }
  } else {
    std::memcpy(p, "0.000", 5);
    p += 1 - exponent10;  // "0." and -exponent10 - 1 zeros
    std::memcpy(p, text, 17);
    p += last + 1;
  }
  return p;
}

}  // namespace codecs::jt_encode
