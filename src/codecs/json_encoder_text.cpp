#include "codecs/json_encoder_text.h"

namespace codecs::jt_encode {

int utf8Sequence(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* cp) {
  const std::uint8_t lead = *p;
  int length;
  std::uint32_t c;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  for (int i = 1; i < length; ++i) {
    const std::uint8_t b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return length;
}

#if defined(VARNEL_JT_UTF8_SSSE3)
// Each byte is judged with the one, two and three before it. Three table
// lookups (by the high and low half of the byte before, and the high half
// of the byte itself) give the faults a pair of bytes can show, one bit
// each; the pair shows a fault when all three lookups name it. A
// continuation byte after a continuation byte (kTwoConts) is a fault unless
// it is the third or fourth byte of a sequence, which the bytes two and
// three back tell. A block whose last bytes start a sequence that the
// block after does not finish is refused by that block, or at the end.
[[gnu::target("ssse3")]] bool wellFormedUTF8Ssse3(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr char kTooShort = 1 << 0;      // a lead, then no continuation
  constexpr char kTooLong = 1 << 1;       // ASCII, then a continuation
  constexpr char kOverlong3 = 1 << 2;     // E0 80-9F
  constexpr char kTooLarge = 1 << 3;      // F4 90-BF, F5-FF 90-BF
  constexpr char kSurrogate = 1 << 4;     // ED A0-BF
  constexpr char kOverlong2 = 1 << 5;     // C0-C1, then a continuation
  constexpr char kTooLarge1000 = 1 << 6;  // F5-FF 80-8F
  constexpr char kOverlong4 = 1 << 6;     // F0 80-8F
  constexpr char kTwoConts = static_cast<char>(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  // By the high half of the byte before.
  const __m128i byte1High = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  // By the low half of the byte before.
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte1Low =
      _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                    kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                    kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
  // By the high half of the byte itself.
  constexpr char kCont8 =
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr char kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr char kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m128i byte2High = _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                          kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
                                          kContAB, kTooShort, kTooShort, kTooShort, kTooShort);
  const __m128i lowHalf = _mm_set1_epi8(0x0F);
  // Bytes from which a sequence runs past the block: F0 and above three
  // from its end, E0 and above two from it, C0 and above last.
  const __m128i lastLeads =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                    static_cast<char>(0xDF), static_cast<char>(0xBF));
  __m128i faults = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i unfinished = _mm_setzero_si128();  // of the block before
  alignas(16) std::uint8_t last[16] = {};
  for (;;) {
    __m128i v;
    if (end - p >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      p += 16;
    } else if (p < end) {
      // The last bytes, padded with NULs (a sequence cut short by the end
      // meets a NUL where it asks for a continuation byte).
      copyLastBytes(last, p, end);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
      p = end;
    } else {
      break;
    }
    if (_mm_movemask_epi8(v) == 0) {
      faults = _mm_or_si128(faults, unfinished);
      unfinished = _mm_setzero_si128();
    } else {
      const __m128i before1 = _mm_alignr_epi8(v, previous, 15);
      const __m128i high1 = _mm_and_si128(_mm_srli_epi16(before1, 4), lowHalf);
      const __m128i special =
          _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(byte1High, high1),
                                      _mm_shuffle_epi8(byte1Low, _mm_and_si128(before1, lowHalf))),
                        _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(v, 4), lowHalf)));
      // 0x80 where the byte is the third or fourth of a sequence.
      const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(v, previous, 14), _mm_set1_epi8(0x60));
      const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(v, previous, 13), _mm_set1_epi8(0x70));
      const __m128i later =
          _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
      faults = _mm_or_si128(faults, _mm_xor_si128(later, special));
      unfinished = _mm_subs_epu8(v, lastLeads);
    }
    previous = v;
  }
  faults = _mm_or_si128(faults, unfinished);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace codecs::jt_encode
