// Internal to the JSON encoder and decoder: the UTF-8 check by table
// lookups, sixteen bytes at a time, for code built for SSSE3 (under a
// target attribute, where the processor has it).
#pragma once

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#include <tmmintrin.h>
#define VARNEL_JT_UTF8_SSSE3 1
#endif

namespace codecs::jt_utf8 {

#if defined(VARNEL_JT_UTF8_SSSE3)
// What the check carries from block to block: the faults found so far, the
// block before, and the sequences that block began and did not finish.
struct LookupState {
  __m128i faults = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i unfinished = _mm_setzero_si128();
};

// Each byte is judged with the one, two and three before it. Three table
// lookups (by the high and low half of the byte before, and the high half
// of the byte itself) give the faults a pair of bytes can show, one bit
// each; the pair shows a fault when all three lookups name it. A
// continuation byte after a continuation byte (kTwoConts) is a fault unless
// it is the third or fourth byte of a sequence, which the bytes two and
// three back tell. A block whose last bytes start a sequence that the
// block after does not finish is refused by that block, or at the end.
[[gnu::target("ssse3"), gnu::always_inline]] inline void lookupBlock(__m128i v, LookupState& s) {
  if (_mm_movemask_epi8(v) == 0) {
    s.faults = _mm_or_si128(s.faults, s.unfinished);
    s.unfinished = _mm_setzero_si128();
    s.previous = v;
    return;
  }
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
  const __m128i before1 = _mm_alignr_epi8(v, s.previous, 15);
  const __m128i high1 = _mm_and_si128(_mm_srli_epi16(before1, 4), lowHalf);
  const __m128i special =
      _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(byte1High, high1),
                                  _mm_shuffle_epi8(byte1Low, _mm_and_si128(before1, lowHalf))),
                    _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(v, 4), lowHalf)));
  // 0x80 where the byte is the third or fourth of a sequence.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(v, s.previous, 14), _mm_set1_epi8(0x60));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(v, s.previous, 13), _mm_set1_epi8(0x70));
  const __m128i later =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  s.faults = _mm_or_si128(s.faults, _mm_xor_si128(later, special));
  s.unfinished = _mm_subs_epu8(v, lastLeads);
  s.previous = v;
}

// Whether the blocks checked so far are well-formed UTF-8 when the text
// ends after the last of them.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool lookupsClean(const LookupState& s) {
  const __m128i faults = _mm_or_si128(s.faults, s.unfinished);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace codecs::jt_utf8
