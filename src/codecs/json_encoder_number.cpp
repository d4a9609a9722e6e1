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
#if defined(__SIZEOF_INT128__)
  __extension__ const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(r >> 64), static_cast<std::uint64_t>(r)};
#else
  const std::uint64_t aLo = a & 0xFFFFFFFFU, aHi = a >> 32, bLo = b & 0xFFFFFFFFU, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  const std::uint64_t middle = (ll >> 32) + (lh & 0xFFFFFFFFU) + (hl & 0xFFFFFFFFU);
  return {hh + (lh >> 32) + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & 0xFFFFFFFFU)};
#endif
}

// The number of trailing zero digits of a digits8 word that is not zero.
int trailingZeroDigits(std::uint64_t digits) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countl_zero(digits) >> 3;
  } else {
    return std::countr_zero(digits) >> 3;
  }
}

// Writes 17 significant digits (10^16 <= digits < 10^17) of a real whose
// decimal exponent is `exponent10` as "%.17g" lays them out: fixed notation
// for exponents from -4 to 16, else one digit, the fraction and "e" with a
// sign and at least two digits; trailing zeros of the fraction (and a bare
// point) left out. `out` has room for 40 bytes.
[[gnu::always_inline]] inline char* layout17(std::uint64_t digits, int exponent10, bool negative,
                                             char* out) {
  // The digits (one, then two words of eight), and room for the
  // fixed-size copies below to read past them.
  char text[17 + 16];
  const std::uint64_t upper = digits / 100000000;  // nine digits
  const auto low = static_cast<std::uint32_t>(digits - upper * 100000000);
  const auto first = static_cast<std::uint32_t>(upper) / 100000000;
  const auto high = static_cast<std::uint32_t>(upper) - first * 100000000;
  const std::uint64_t highDigits = digits8(high), lowDigits = digits8(low);
  text[0] = static_cast<char>('0' + first);
  const std::uint64_t highText = highDigits + kZeroDigits, lowText = lowDigits + kZeroDigits;
  std::memcpy(text + 1, &highText, 8);
  std::memcpy(text + 9, &lowText, 8);
  std::memset(text + 17, 0, 16);
  // The last digit that is not 0.
  int lastNonZero = 0;
  if (lowDigits != 0) {
    lastNonZero = 16 - trailingZeroDigits(lowDigits);
  } else if (highDigits != 0) {
    lastNonZero = 8 - trailingZeroDigits(highDigits);
  }
  const bool fixed = exponent10 >= -4 && exponent10 < 17;
  const int integerDigits = fixed && exponent10 >= 0 ? exponent10 + 1 : 1;
  // The last digit kept: trailing zeros of the fraction go.
  const int last = lastNonZero > integerDigits - 1 ? lastNonZero : integerDigits - 1;
  char* p = out;
  if (negative) *p++ = '-';
  // Fixed-size copies that may write past the text's end (within the 40
  // bytes `out` has): a few moves rather than a loop or a library call.
  if (!fixed || exponent10 >= 0) {
    std::memcpy(p, text, 17);
    p += integerDigits;
    if (last >= integerDigits) {
      *p++ = '.';
      std::memcpy(p, text + integerDigits, 16);
      p += last - integerDigits + 1;
    }
    if (!fixed) {
      unsigned e = static_cast<unsigned>(exponent10 < 0 ? -exponent10 : exponent10);
      std::memcpy(p, exponent10 < 0 ? "e-" : "e+", 2);
      p += 2;
      if (e >= 100) {
        *p++ = static_cast<char>('0' + e / 100);
        e %= 100;
      }
      p[0] = static_cast<char>('0' + e / 10);
      p[1] = static_cast<char>('0' + e % 10);
      p += 2;
    }
  } else {
    std::memcpy(p, "0.000", 5);
    p += 1 - exponent10;  // "0." and -exponent10 - 1 zeros
    std::memcpy(p, text, 17);
    p += last + 1;
  }
  return p;
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 UInt128;

// Powers of ten from 10^kLowestPower to 10^kHighestPower, each as a 128-bit
// significand c (2^127 <= c < 2^128) and a binary exponent k with
// 10^s = c * 2^k, c truncated. Worked out from 10^0 = 2^127 * 2^-127 by
// multiplying or dividing by ten, truncating each time: every step loses
// less than 2^-127 of the value, so a significand is below the exact one by
// less than 340 * 2^-127 < 2^-118 of it.
constexpr int kLowestPower = -300;
constexpr int kHighestPower = 330;
struct PowersOfTen {
  std::uint64_t hi[kHighestPower - kLowestPower + 1];
  std::uint64_t lo[kHighestPower - kLowestPower + 1];
  std::int16_t k[kHighestPower - kLowestPower + 1];
  constexpr PowersOfTen() : hi(), lo(), k() {
    const int zero = -kLowestPower;
    hi[zero] = std::uint64_t{1} << 63;
    lo[zero] = 0;
    k[zero] = -127;
    for (int i = zero + 1; i <= kHighestPower - kLowestPower; ++i) {
      // times ten: 131 or 132 bits, shifted back to 128
      const UInt128 low = static_cast<UInt128>(lo[i - 1]) * 10;
      const UInt128 high = static_cast<UInt128>(hi[i - 1]) * 10 + (low >> 64);
      const int r = (high >> 67) != 0 ? 4 : 3;
      hi[i] = static_cast<std::uint64_t>(high >> r);
      lo[i] =
          (static_cast<std::uint64_t>(low) >> r) | (static_cast<std::uint64_t>(high) << (64 - r));
      k[i] = static_cast<std::int16_t>(k[i - 1] + r);
    }
    for (int i = zero - 1; i >= 0; --i) {
      // a tenth: the significand times 2^r / 10, with r = 4 unless that
      // reaches 2^128
      for (int r = 4; r >= 3; --r) {
        const std::uint64_t limbs[3] = {hi[i + 1] >> (64 - r),
                                        (hi[i + 1] << r) | (lo[i + 1] >> (64 - r)), lo[i + 1] << r};
        std::uint64_t q[3] = {};
        UInt128 rest = 0;
        for (int j = 0; j < 3; ++j) {
          const UInt128 cur = (rest << 64) | limbs[j];
          q[j] = static_cast<std::uint64_t>(cur / 10);
          rest = cur % 10;
        }
        if (q[0] != 0) continue;
        hi[i] = q[1];
        lo[i] = q[2];
        k[i] = static_cast<std::int16_t>(k[i + 1] - r);
        break;
      }
    }
  }
};
constexpr PowersOfTen kPowersOfTen;

// The 17 digits of a normal real outside formatReal17's exact range, from
// its significand times an approximate power of ten: the product is below
// the exact one by less than two units of its last bit (see PowersOfTen),
// so unless the part below the integer lies within that of one half, it
// rounds as the exact value does. Those few (and subnormals) return null,
// for the general conversion.
[[gnu::noinline]] char* formatRealWide(double d, char* out) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0x7FF) return nullptr;
  if (biased == 0) {
    if ((bits << 1) != 0) return nullptr;  // subnormal
    if ((bits >> 63) != 0) *out++ = '-';   // zero, as "%.17g" writes it
    *out = '0';
    return out + 1;
  }
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1}
                                                                                  << 52;
  const int q = biased - 1075;                // |d| = significand * 2^q, in [2^(q+52), 2^(q+53))
  int exponent10 = ((q + 52) * 78913) >> 18;  // floor((q+52) log10 2): the exponent or one below
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int s = 16 - exponent10;
    if (s < kLowestPower || s > kHighestPower) return nullptr;
    const int i = s - kLowestPower;
    // The top 128 of the 181 bits of significand * c.
    const UInt128 low = static_cast<UInt128>(significand) * kPowersOfTen.lo[i];
    const UInt128 top = static_cast<UInt128>(significand) * kPowersOfTen.hi[i] + (low >> 64);
    const int shift = -(q + kPowersOfTen.k[i]) - 64;  // digits = top / 2^shift
    if (shift < 2 || shift > 127) return nullptr;
    const UInt128 one = static_cast<UInt128>(1) << shift;
    const UInt128 below = top & (one - 1);
    const UInt128 half = one >> 1;
    if (below + 2 >= half && below <= half + 2) return nullptr;  // too near a tie
    std::uint64_t digits = static_cast<std::uint64_t>(top >> shift) + (below > half ? 1 : 0);
    if ((top >> shift) >> 64 != 0 || digits >= 100000000000000000ULL) {
      // One digit too many; a rounding up to 10^17 only raises the exponent.
      if (digits == 100000000000000000ULL && (top >> shift) >> 64 == 0) {
        return layout17(10000000000000000ULL, exponent10 + 1, d < 0, out);
      }
      ++exponent10;
      continue;
    }
    if (digits < 10000000000000000ULL) {
      --exponent10;
      continue;
    }
    return layout17(digits, exponent10, d < 0, out);
  }
  return nullptr;
}
#else
char* formatRealWide(double, char*) { return nullptr; }
#endif
}  // namespace

char* formatReal17(double d, char* out) {
  const double magnitude = std::fabs(d);
  if (!(magnitude >= 1e-3 && magnitude < 1e17)) return formatRealWide(d, out);
  // magnitude = significand / 2^right with the significand of 53 bits
  // (every real in the range is normal), read from the real's bits; it is
  // in [2^(binaryExponent - 1), 2^binaryExponent).
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const int binaryExponent = static_cast<int>(bits >> 52) - 1022;
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1}
                                                                                  << 52;
  const int right = 53 - binaryExponent;  // from -4 to 62
  if (d < 0) *out++ = '-';
  // An integer below 10^17 is all its digits, with no point.
  if (right <= 0) return writeUInt64(significand << -right, out);
  if ((significand & ((std::uint64_t{1} << right) - 1)) == 0) {
    return writeUInt64(significand >> right, out);
  }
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
  // 10^-3 to 10^17 as reals: exact from 10^0 on, and above the exact value
  // below it, with no real between (each is the nearest real to its power).
  static constexpr double kRealPowers[] = {1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,
                                           1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                           1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  // The decimal exponent: floor((binaryExponent - 1) * log10(2)) or one
  // more, as the magnitude reaches the next power of ten.
  int exponent10 = ((binaryExponent - 1) * 78913) >> 18;
  if (magnitude >= kRealPowers[exponent10 + 4]) ++exponent10;
  // The digits: the exact value times 10^(16 - exponent10), in [10^16,
  // 10^17), rounded half to even (the scale is from 1 to 19).
  const Wide product = multiply(significand, kPowers[16 - exponent10]);
  const std::uint64_t quotient = (product.hi << (64 - right)) | (product.lo >> right);
  const std::uint64_t below = product.lo & ((std::uint64_t{1} << right) - 1);
  const std::uint64_t half = std::uint64_t{1} << (right - 1);
  std::uint64_t digits = quotient + (below > half || (below == half && (quotient & 1) != 0));
  if (digits == kPowers[17]) {
    // Rounded up to the next power of ten: only the exponent grows.
    digits = kPowers[16];
    ++exponent10;
  }
  return layout17(digits, exponent10, false, out);
}

}  // namespace codecs::jt_encode
