/*
 * Decodes and checks one UTF-8 sequence for the string writer and, when built for SSSE3, checks
 * whole texts sixteen bytes at a time for wellFormedUTF8's run-time choice.
 */
#include "codecs/json_encoder_text.h"

namespace codecs::jt_encode {

int utf8Sequence(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* cp) {
  const std::uint8_t lead = *p;
  int length;
  std::uint32_t c;
  // Only the second byte gets narrower bounds: after E0 and F0 they refuse overlong forms, after
  // ED surrogates, and after F4 code points past U+10FFFF.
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
  // A sequence the end cuts short is refused; p itself must be before end, since the lead byte is
  // read first.
  if (end - p < length) return 0;
  for (int i = 1; i < length; ++i) {
    const std::uint8_t b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    // For E2 82 AC, c goes 2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return length;
}

#if defined(VARNEL_JT_UTF8_SSSE3)
[[gnu::target("ssse3")]] bool wellFormedUTF8Ssse3(const std::uint8_t* p, const std::uint8_t* end) {
  jt_utf8::LookupState state;
  for (; end - p >= 16; p += 16) {
    jt_utf8::lookupBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), state);
  }
  if (p < end) {
    // The last bytes, padded with NULs (a sequence cut short by the end
    // meets a NUL where it asks for a continuation byte).
    alignas(16) std::uint8_t last[16] = {};
    copyLastBytes(last, p, end);
    jt_utf8::lookupBlock(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), state);
  }
  return jt_utf8::lookupsClean(state);
}
#endif

}  // namespace codecs::jt_encode
