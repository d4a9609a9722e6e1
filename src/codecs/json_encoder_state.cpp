/*
 * Writes values as JSON text into the OutputBuffer `out`, with errors recorded once in `error`.
 * encode dispatches on the value's kind: strings go through encodeString, which copies runs of
 * plain bytes in blocks, writes each escape in writeSpecial and checks UTF-8 once at the end;
 * numbers go through encodeNumber; arrays and dictionaries recurse, with encodeElement as a
 * shortcut for their elements. Two caches keyed by node address remember the offset and length of
 * text already written, so a value or key met again is copied from `out`. A slot counts only while
 * its tag equals cacheRun, which startRun advances, and its offset only means something while
 * `out` still holds that text. Values of other kinds go to `formatter`, and its replacement is
 * encoded in their place.
 */
#include "codecs/json_encoder_state.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/json_collections.h"
#include "codecs/json_encoder.h"
#include "codecs/json_encoder_number.h"
#include "codecs/json_encoder_output.h"
#include "codecs/json_encoder_text.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value_collections.h"

namespace codecs {

namespace jt_encode {

// Names a value's kind for error messages; Bool is reported as "number", and a kind outside the
// switch falls through to "value".
const char* className(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None:
      return "none";
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
      return "number";
    case ValueKind::String:
      return "string";
    case ValueKind::Data:
      return "data";
    case ValueKind::Date:
      return "date";
    case ValueKind::Array:
      return "array";
    case ValueKind::Dictionary:
      return "dictionary";
  }
  return "value";
}

}  // namespace jt_encode

// Compares the 8-byte big-endian prefixes first, which order like the first eight bytes of the
// keys (shorter keys are zero-padded), and compares whole keys only when the prefixes tie; e.g.
// "a" and "a\0" share a prefix and are settled by the key compare.
bool operator<(const JTSerializer::State::SortedEntry& x,
               const JTSerializer::State::SortedEntry& y) {
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  return x.key < y.key;
}

// Hashes the first key's address with the key count into one of 16 slots; the low four bits are
// dropped as mostly alignment. E.g. address 0x1000, count 3: 0x100 ^ 0x1 ^ 3 = 0x102, and & 15
// gives slot 2.
inline std::size_t JTSerializer::State::keyOrderSlot(const platform::ValueNode* firstKey,
                                                     std::size_t count) {
  const auto a = reinterpret_cast<std::uintptr_t>(firstKey);
  return ((a >> 4) ^ (a >> 12) ^ count) & 15;
}

// Keeps only the first failure: later calls, made as the failure unwinds through callers, leave
// `error` as it was.
void JTSerializer::State::fail(std::string_view message, std::int64_t code) {
  if (!error.isNone()) return;
  error = Error(kJTErrorDomain, code,
                Value::dictionary({{platform::kLocalizedDescriptionKey, Value(message)}}));
}

// `run` tags the remembered key orders and `cacheRun` tags cache slots, so raising them voids
// every old entry without a clear. When cacheRun wraps to 0, both tables are wiped so that a slot
// from long ago can't carry a matching tag again. The adaptive string-cache counters start afresh
// for each run.
void JTSerializer::State::startRun() {
  ++run;
  stringLooks = 0;
  stringFinds = 0;
  if (++cacheRun == 0) {
    std::fill(std::begin(keyCache), std::end(keyCache), CacheSlot{});
    std::fill(std::begin(stringCache), std::end(stringCache), CacheSlot{});
    cacheRun = 1;
  }
}

// Records a slot only when the offset fits in 32 bits and the length in 16; otherwise the slot is
// left as it was, and the value is written in full again next time.
inline void JTSerializer::State::remember(CacheSlot& slot, const platform::ValueNode* node,
                                          std::size_t offset, std::size_t length) {
  if (offset <= UINT32_MAX && length <= UINT16_MAX) {
    slot = CacheSlot{node, static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(length),
                     cacheRun};
  }
}

// Multiplicative hashing: the address times 2^64 over the golden ratio, keeping the top `bits`
// bits, so aligned addresses with equal low bits still spread across the table.
template <unsigned bits>
inline std::size_t JTSerializer::State::slotFor(const platform::ValueNode* node) {
  const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

inline JTSerializer::State::CacheSlot& JTSerializer::State::keySlot(
    const platform::ValueNode* node) {
  return keyCache[slotFor<kKeyCacheBits>(node)];
}

inline JTSerializer::State::CacheSlot& JTSerializer::State::stringSlot(
    const platform::ValueNode* node) {
  return stringCache[slotFor<kStringCacheBits>(node)];
}

// Writes `before` (unless 0), a newline, two spaces per level of depth, then `after` (unless 0).
// Blanks go in 16-byte blocks that may run past the indent, hence the extra 16 bytes reserved; the
// commit stops at the real end. E.g. depth 3: one 16-byte copy, of which 6 bytes are kept.
inline void JTSerializer::State::lineBreak(char before, char after) {
  static constexpr char kBlanks[17] = "                ";
  const std::size_t n = depth * 2;
  char* at = out.tail(n + 3 + 16);
  if (before != 0) *at++ = before;
  *at++ = '\n';
  for (std::size_t i = 0; i < n; i += 16) std::memcpy(at + i, kBlanks, 16);
  at += n;
  if (after != 0) *at++ = after;
  out.commit(at);
}

// In pretty output the depth is raised before the break, so the first member is indented one level
// deeper than the bracket.
inline void JTSerializer::State::open(char c) {
  if (!pretty) {
    out.push_back(c);
    return;
  }
  ++depth;
  lineBreak(c, 0);
}

// The depth is lowered before the break, so the closing bracket lines up with the line that opened
// it.
inline void JTSerializer::State::close(char c) {
  if (!pretty) {
    out.push_back(c);
    return;
  }
  --depth;
  lineBreak(0, c);
}

inline void JTSerializer::State::comma() {
  if (!pretty) {
    out.push_back(',');
    return;
  }
  lineBreak(',', 0);
}

// Pretty output puts a space after the colon; compact output does not.
inline void JTSerializer::State::colon() {
  if (!pretty) {
    out.push_back(':');
    return;
  }
  char* at = out.tail(2);
  at[0] = ':';
  at[1] = ' ';
  out.commit(at + 2);
}

// Keeps room for the rest of the source, the slack and `extra` bytes past c.at. When short, what
// is written is committed first, because tail may move the block; the cursor is then taken afresh
// from the new tail.
[[gnu::always_inline]] inline void JTSerializer::State::stringRoom(StringCursor& c,
                                                                   std::size_t extra) {
  const std::size_t need = static_cast<std::size_t>(c.end - c.p) + kStringSlack + extra;
  if (static_cast<std::size_t>(c.limit - c.at) < need) {
    out.commit(c.at);
    c.at = out.tail(need + kEscapesRoom);
    c.limit = c.at + need + kEscapesRoom;
  }
}

// For 4 to 15 bytes: two overlapping words cover the string, so one anySpecial16 test settles it.
// `high` gathers the bytes for the closing UTF-8 check. Needs n of at least 4.
[[gnu::always_inline]] inline bool JTSerializer::State::shortStringIsPlain(
    const std::uint8_t* p, std::size_t n, bool escapeSlash, bool highIsPlain, std::uint64_t& high) {
  std::uint64_t first, last;
  if (n >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
  } else {
    // Four bytes each, padded with letters (which need no look).
    constexpr std::uint64_t kLetters = 0x6161616100000000ULL;
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    first = a | kLetters;
    last = b | kLetters;
  }
  if (anySpecial16(first, last, escapeSlash, highIsPlain)) return false;
  high |= first | last;
  return true;
}

// Copies bytes that need no escape from c.p to c.at, returning true when it stops at one that does
// and false at the end of the source. Each block is stored before it is tested, which the slack
// past the reserved text makes room for; only the cursor's advance decides what is kept. Bit 7 of
// `high` is set when any byte of 0x80 or more passed.
[[gnu::always_inline]] inline bool JTSerializer::State::copyPlainBytes(StringCursor& c,
                                                                       bool escapeSlash,
                                                                       bool highIsPlain,
                                                                       std::uint64_t& high) {
#if defined(__SSE2__)
  {
    // Control characters are those below 0x20 as signed bytes, which
    // takes in the bytes from 0x80 too, unless they are plain.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // With no slash to escape, this lane compares against the quote a second time, so it never
    // adds a hit of its own.
    const __m128i slash = escapeSlash ? _mm_set1_epi8('/') : quote;
    const __m128i plainHigh = highIsPlain ? _mm_set1_epi8(-1) : _mm_setzero_si128();
    __m128i seen = _mm_setzero_si128();
    while (c.end - c.p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.at), v);
      seen = _mm_or_si128(seen, v);
      const __m128i controls =
          _mm_andnot_si128(_mm_and_si128(plainHigh, _mm_cmplt_epi8(v, _mm_setzero_si128())),
                           _mm_cmplt_epi8(v, space));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(controls, _mm_cmpeq_epi8(v, quote)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, slash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask == 0) {
        c.p += 16;
        c.at += 16;
        continue;
      }
      const int first = std::countr_zero(mask);
      c.p += first;
      c.at += first;
      // `seen` may include bytes after the stop; that only makes the closing UTF-8 check run, and
      // the bytes are checked again there.
      high |= static_cast<std::uint64_t>(_mm_movemask_epi8(seen)) != 0 ? 0x80 : 0;
      return true;
    }
    high |= static_cast<std::uint64_t>(_mm_movemask_epi8(seen)) != 0 ? 0x80 : 0;
  }
#endif
  // Words of eight bytes for what is left after the 16-byte blocks, or for the whole string
  // without SSE2.
  if constexpr (std::endian::native == std::endian::little) {
    while (c.end - c.p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, c.p, 8);
      std::memcpy(c.at, &x, 8);
      high |= x;
      const std::uint64_t found = specialMask8(x, escapeSlash, highIsPlain);
      if (found != 0) {
        // The lowest flagged byte is the first in the text on a little-endian machine; its bit
        // index divided by eight is the count of plain bytes before it.
        const int n = std::countr_zero(found) >> 3;
        c.p += n;
        c.at += n;
        return true;
      }
      c.p += 8;
      c.at += 8;
    }
    // Only for strings of eight bytes or more, so that reading the word ending at c.end stays
    // within the string.
    if (c.p < c.end && c.end - c.begin >= 8) {
      // The last one to seven bytes: the word that ends with them, less
      // the bytes before, padded with letters (which need no look).
      const auto rest = static_cast<unsigned>(c.end - c.p);
      std::uint64_t x;
      std::memcpy(&x, c.end - 8, 8);
      // E.g. rest 3: the word is shifted right by 40 bits so the last three bytes come first, and
      // letters fill the five bytes above them.
      x = (x >> (8 * (8 - rest))) | (0x6161616161616161ULL << (8 * rest));
      std::memcpy(c.at, &x, 8);
      high |= x;
      const std::uint64_t found = specialMask8(x, escapeSlash, highIsPlain);
      const unsigned n = found != 0 ? static_cast<unsigned>(std::countr_zero(found)) >> 3 : rest;
      c.p += n;
      c.at += n;
      return n < rest;
    }
  }
  // The byte-by-byte fallback for short strings, for what the word loop left and for big-endian
  // machines; a zero table entry means the byte is copied as it is.
  const std::uint8_t* table = highIsPlain ? kEscapeHighPlain.v : kEscape.v;
  while (c.p < c.end && table[*c.p] == 0) {
    high |= *c.p;
    *c.at++ = static_cast<char>(*c.p++);
  }
  return c.p < c.end;
}

// Always copies eight bytes from the table entry and advances by its length only, so the caller
// must have eight bytes of room at `at`.
[[gnu::always_inline]] inline char* JTSerializer::State::writeControlEscape(char* at,
                                                                            std::uint8_t c) {
  const EscapeText& e = kEscapeText.v[c];
  std::memcpy(at, e.text, 8);
  return at + e.length;
}

[[gnu::always_inline]] inline bool JTSerializer::State::writeUTF8Sequence(StringCursor& c,
                                                                          bool escapeNonASCII) {
  std::uint32_t cp = 0;
  const int n = utf8Sequence(c.p, c.end, &cp);
  if (n == 0) {
    fail(escapeNonASCII ? "Error converting UTF8." : kNotUTF8);
    return false;
  }
  if (!escapeNonASCII) {
    std::memcpy(c.at, c.p, static_cast<std::size_t>(n));
    c.at += n;
  } else {
    char buf[16];
    int written;
    if (cp <= 0xFFFF) {
      written = std::snprintf(buf, sizeof buf, "\\u%4.4x", static_cast<unsigned>(cp));
    } else {
      written = std::snprintf(buf, sizeof buf, "\\u%4.4x\\u%4.4x",
                              static_cast<unsigned>((cp >> 10) + 0xD7C0),
                              static_cast<unsigned>((cp & 0x3FF) | 0xDC00));
    }
    std::memcpy(c.at, buf, static_cast<std::size_t>(written));
    c.at += written;
  }
  c.p += n;
  return true;
}

// Writes one special byte or sequence. An unescaped slash is one output byte for one input byte,
// so it needs no room beyond the reservation; any escape first takes 12 more bytes.
[[gnu::always_inline]] inline bool JTSerializer::State::writeSpecial(StringCursor& c,
                                                                     bool escapeSlash,
                                                                     bool escapeNonASCII) {
  const std::uint8_t ch = *c.p;
  const std::uint8_t escape = kEscape.v[ch];
  if (escape == 2 && !escapeSlash) {
    *c.at++ = '/';
    ++c.p;
    return true;
  }
  stringRoom(c, 12);
  switch (escape) {
    case 1:
      c.at = writeControlEscape(c.at, ch);
      ++c.p;
      return true;
    case 2:
      *c.at++ = '\\';
      *c.at++ = '/';
      ++c.p;
      return true;
    default:
      return writeUTF8Sequence(c, escapeNonASCII);
  }
}

// Bytes of 0x80 or more copied plainly are checked as UTF-8 once, over the whole string; with
// non-ASCII escaped they all went through utf8Sequence, so no check is made here.
[[gnu::always_inline]] inline bool JTSerializer::State::finishString(
    StringCursor& c, std::string_view s, std::uint64_t high, bool highIsPlain, bool quotes) {
  if ((high & 0x8080808080808080ULL) != 0 && highIsPlain &&
      !wellFormedUTF8(reinterpret_cast<const std::uint8_t*>(s.data()), c.end)) {
    fail(kNotUTF8);
    return false;
  }
  if (quotes) *c.at++ = '"';
  out.commit(c.at);
  return true;
}

// Short texts that are all printable ASCII with nothing to escape (by slashEscaped); bytes of 0x80
// or more count as special here. Needs at least one byte.
[[gnu::always_inline]] inline bool JTSerializer::State::shortTextIsPlainASCII(
    std::string_view s) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  if (n >= 8) {
    // Two words cover the bytes.
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + n - 8, 8);
    return !anySpecial16(x, y, slashEscaped, false);
  }
  // One word covers them (a flag in it is a byte that needs a look: a
  // borrow starts only at one); the bytes beyond those read are letters,
  // which need no look.
  std::uint64_t x;
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    x = a | (std::uint64_t{b} << 32);
  } else {
    // One to three bytes: the first, middle and last cover them.
    x = p[0] | (std::uint64_t{p[n >> 1]} << 8) | (std::uint64_t{p[n - 1]} << 16) |
        0x6161616161000000ULL;
  }
  return specialMask8(x, slashEscaped, false) == 0;
}

// Plain ASCII of 1 to 15 bytes is quoted and copied through one reservation; anything else takes
// encodeString.
[[gnu::always_inline]] inline bool JTSerializer::State::encodeShortString(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0 || n >= 16 || !shortTextIsPlainASCII(s)) return encodeString(s);
  char* at = out.tail(n + 2);
  at[0] = '"';
  copyBytes(at + 1, s.data(), n);
  at[n + 1] = '"';
  out.commit(at + n + 2);
  return true;
}

// Reserves the source length plus slack up front, which covers text with no escapes; writeSpecial
// asks for more as escapes need it. Strings of 4 to 15 bytes are tested as two words first; the
// others alternate between copying a plain run and writing one special byte or sequence.
[[gnu::noinline]] bool JTSerializer::State::encodeString(std::string_view s) {
  const bool quotes = (encodeOption & JTEncodeOptionStringObjTrimQuotes) == 0;
  const bool escapeSlash = (options & JTSerializeOptionEscapeSlash) != 0;
  const bool escapeNonASCII = (options & JTSerializeOptionEscapeNonASCII) != 0;
  // Unless they are escaped, bytes of 0x80 or more are copied like plain
  // ASCII, and the text is checked to be well-formed UTF-8 once, at the
  // end, when any was met.
  const bool highIsPlain = !escapeNonASCII;
  std::uint64_t high = 0;  // bit 7 of a byte: a byte of 0x80 or more was met
  StringCursor c;
  c.begin = reinterpret_cast<const std::uint8_t*>(s.data());
  c.p = c.begin;
  c.end = c.p + s.size();
  c.at = out.tail(s.size() + kStringSlack);
  c.limit = c.at + s.size() + kStringSlack;
  if (quotes) *c.at++ = '"';
  if (s.size() >= 4 && s.size() < 16 &&
      shortStringIsPlain(c.p, s.size(), escapeSlash, highIsPlain, high)) {
    copyBytes(c.at, s.data(), s.size());
    c.at += s.size();
    return finishString(c, s, high, highIsPlain, quotes);
  }
  while (copyPlainBytes(c, escapeSlash, highIsPlain, high)) {
    if (!writeSpecial(c, escapeSlash, escapeNonASCII)) return false;
  }
  return finishString(c, s, high, highIsPlain, quotes);
}

// A Bool is read through its integer value. The integer writers need kNumberRoom bytes at the tail
// and return the end, which is committed.
[[gnu::always_inline]] inline bool JTSerializer::State::encodeNumber(const Value& v,
                                                                     ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool:
      if (v.knownInt64() != 0) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return true;
    case ValueKind::Int:
      out.commit(writeInt64(v.knownInt64(), out.tail(kNumberRoom)));
      return true;
    case ValueKind::UInt:
      out.commit(writeUInt64(v.knownUInt64(), out.tail(kNumberRoom)));
      return true;
    default:
      return encodeReal(v.knownDouble());
  }
}

// The fast "%.17g" writer handles most reals; when it returns null, the general conversion takes
// over.
[[gnu::always_inline]] inline bool JTSerializer::State::encodeReal(double d) {
  if (char* end = formatReal17(d, out.tail(kNumberRoom))) {
    out.commit(end);
    return true;
  }
  return encodeOtherReal(d);
}

// NaN and the infinities have no JSON form, so they fail the run; other reals are written by
// to_chars with 17 significant digits in general format.
[[gnu::noinline]] bool JTSerializer::State::encodeOtherReal(double d) {
  if (!std::isfinite(d)) {
    fail("Floating point values must be finite.  JSON does not support NaN or Infinity.");
    return false;
  }
  char* at = out.tail(kNumberRoom);
  const std::to_chars_result r =
      std::to_chars(at, at + kNumberRoom, d, std::chars_format::general, 17);
  if (r.ec != std::errc()) {
    fail("Unable to get scalar value from number object.");
    return false;
  }
  out.commit(r.ptr);
  return true;
}

// Counts a level before checking it, so the limit itself is allowed and one past it fails. Each
// collection that enters lowers `nesting` again once it has closed.
inline bool JTSerializer::State::enter() {
  if (++nesting > kJTMaximumNestingDepth) {
    fail(platform::format("Nesting deeper than %lu arrays and objects.", kJTMaximumNestingDepth),
         kJTErrorCodeNestingTooDeep);
    return false;
  }
  return true;
}

// A collection changed during the walk throws, rather than recording an error like the other
// failures.
[[noreturn]] inline void JTSerializer::State::mutated(const char* cls) {
  throw Exception(platform::kGenericException,
                  platform::format("*** Collection <%@> was mutated while being enumerated.", cls));
}

// Appends an entry for each filled slot after `base`, with its key's first eight bytes packed
// big-endian so that integer compares order like byte compares (e.g. "ab" gives
// 0x6162000000000000). A key that is not a string removes what was appended and fails. Up to 16
// entries are sorted by insertion, which skips entries already in order; more go to std::sort.
inline bool JTSerializer::State::sortKeys(std::span<const JTDictionary::Entry> entries,
                                          std::size_t base) {
  for (const JTDictionary::Entry& e : entries) {
    if (e.key.isNone()) continue;
    if (!e.key.isString()) {
      sortedEntries.resize(base);
      fail("Key must be a string object.");
      return false;
    }
    const std::string_view key = e.key.knownStringView();
    std::uint64_t prefix = 0;
    if (key.size() >= 8) {
      std::memcpy(&prefix, key.data(), 8);
      if constexpr (std::endian::native == std::endian::little) prefix = byteSwap(prefix);
    } else {
      for (std::size_t i = 0; i < key.size(); ++i) {
        prefix |= std::uint64_t{static_cast<std::uint8_t>(key[i])} << (56 - 8 * i);
      }
    }
    sortedEntries.push_back({key, &e, prefix});
  }
  if (sortedEntries.size() - base < 2) return true;  // nothing to order
  SortedEntry* from = sortedEntries.data() + base;
  SortedEntry* to = sortedEntries.data() + sortedEntries.size();
  if (to - from <= 16) {
    for (SortedEntry* i = from + 1; i < to; ++i) {
      if (!(*i < i[-1])) continue;
      const SortedEntry moving = *i;
      SortedEntry* j = i;
      do {
        *j = j[-1];
        --j;
      } while (j > from && moving < j[-1]);
      *j = moving;
    }
  } else {
    std::sort(from, to);
  }
  return true;
}

// An exact type match: a subclass of Collection yields null and is walked through the generic
// paths.
template <class Collection>
inline const Collection* JTSerializer::State::decodedAs(const platform::ValueNode* node) {
  return typeid(*node) == typeid(Collection) ? static_cast<const Collection*>(node) : nullptr;
}

// Writes "[]" or "{}" at once in compact output only, since pretty output puts a line break
// inside. It declines at the nesting limit so that the collection's own enter reports the depth
// error.
[[gnu::always_inline]] inline bool JTSerializer::State::writeEmpty(char open, char close) {
  if (pretty || nesting >= kJTMaximumNestingDepth) return false;
  char* at = out.tail(2);
  at[0] = open;
  at[1] = close;
  out.commit(at + 2);
  return true;
}

inline bool JTSerializer::State::encodeArray(const Value& v) {
  const auto* a = static_cast<const platform::ArrayStorage*>(v.node());
  return encodeArray(a, decodedAs<JTArray>(a));
}

// The mutation count is taken before the walk. Arrays with none, of either known kind, are walked
// over their element storage; any other array is walked by index and checked after each element
// for a changed count or mutation count, which throws.
inline bool JTSerializer::State::encodeArray(const platform::ArrayStorage* a, const JTArray* jt) {
  if (!enter()) return false;
  const std::uint64_t mutations = jt != nullptr ? jt->mutations() : a->mutations();
  open('[');
  // Immutable arrays of the known kinds are walked in place.
  std::span<const Value> elements;
  bool inPlace = false;
  if (mutations == 0) {
    if (jt != nullptr) {
      elements = jt->objects();
      inPlace = true;
    } else if (const auto* st = dynamic_cast<const platform::StandardArray*>(a)) {
      elements = st->elements();
      inPlace = true;
    }
  }
  if (inPlace) {
    bool firstElement = true;
    for (const Value& e : elements) {
      if (!firstElement) comma();
      firstElement = false;
      // Only a formatter may keep what it is shown: give it an owning handle.
      if (!encodeElement(e, jt, nullptr)) return false;
    }
  } else {
    const std::size_t n = a->count();
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) comma();
      if (!encode(a->at(i), nullptr)) return false;
      if (a->mutations() != mutations || a->count() != n) mutated("array");
    }
  }
  close(']');
  --nesting;
  return true;
}

inline bool JTSerializer::State::encodeDictionary(const Value& v) {
  const auto* d = static_cast<const platform::DictionaryStorage*>(v.node());
  return encodeDictionary(d, decodedAs<JTDictionary>(d));
}

// Four paths: pretty with a decoded, unmutated dictionary sorts its entries in place; any other
// pretty dictionary copies and sorts its pairs; compact decoded output writes entries in storage
// order with cached keys; any other dictionary goes through forEach. The `pair` lambda records
// failure in `ok` and returns false.
inline bool JTSerializer::State::encodeDictionary(const platform::DictionaryStorage* d,
                                                  const JTDictionary* decoded) {
  if (!enter()) return false;
  open('{');
  bool ok = true;
  bool first = true;
  auto pair = [&](const Value& key, const Value& value) {
    if (!key.isString()) {
      fail("Key must be a string object.");
      ok = false;
      return false;
    }
    if (!first) comma();
    first = false;
    if (!encode(key, nullptr)) {
      ok = false;
      return false;
    }
    colon();
    if (!encode(value, nullptr)) {
      ok = false;
      return false;
    }
    return true;
  };
  // A decoded dictionary that has been mutated goes through the generic paths.
  if (decoded != nullptr && decoded->mutations() != 0) decoded = nullptr;
  if ((options & JTSerializeOptionPretty) != 0 && decoded != nullptr) {
    // Sorted in place: no handles copied, no table of pairs per object.
    // Keys are unique, so any sort gives the one order; the few keys most
    // objects have are sorted by insertion, with no buffer of their own.
    // The objects of one document mostly repeat one set of keys (the
    // same key objects: the decoder shares equal leaves) in one layout,
    // whose order is then looked up rather than worked out again.
    const std::size_t base = sortedEntries.size();
    const auto& entries = decoded->entries();
    const std::size_t count = decoded->count();
    if (count > 0 && count <= kKeyOrderKeys) {
      std::size_t firstFilled = 0;
      while (entries[firstFilled].key.isNone()) ++firstFilled;
      const platform::ValueNode* firstKey = entries[firstFilled].key.node();
      KeyOrder& known = keyOrders[keyOrderSlot(firstKey, count)];
      // A remembered order is used only when run, count and table size all match and each
      // remembered slot still holds the same key node; the size check keeps the remembered slot
      // indices within `entries`.
      bool same = known.run == run && known.count == count && known.capacity == entries.size();
      for (std::size_t k = 0; same && k < count; ++k) {
        same = entries[known.slot[k]].key.node() == known.key[k];
      }
      if (same) {
        for (std::size_t k = 0; k < count; ++k) {
          // Remembered orders need no key text or prefix: nothing is sorted again.
          sortedEntries.push_back({std::string_view(), &entries[known.slot[k]], 0});
        }
      } else {
        if (!sortKeys(entries, base)) return false;
        // Orders are remembered only for tables no larger than kKeyOrderCapacity, since each slot
        // index is stored in one byte.
        if (entries.size() <= kKeyOrderCapacity) {
          known.run = run;
          known.count = static_cast<std::uint32_t>(count);
          known.capacity = entries.size();
          for (std::size_t k = 0; k < count; ++k) {
            const JTDictionary::Entry* e = sortedEntries[base + k].entry;
            known.slot[k] = static_cast<std::uint8_t>(e - entries.data());
            known.key[k] = e->key.node();
          }
        }
      }
    } else if (!sortKeys(entries, base)) {
      return false;
    }
    const std::size_t end = sortedEntries.size();
    for (std::size_t i = base; i < end; ++i) {
      // By index: nested objects grow the vector.
      const JTDictionary::Entry& e = *sortedEntries[i].entry;
      if (i != base) comma();
      // Not encodeDecodedKey: with one caller it stays inlined in the
      // compact loop. The same text (the key's kind is known).
      if (!encode(e.key, nullptr, ValueKind::String)) {
        // Nested objects push onto the same vector: it is cut back to `base` on every exit so that
        // the caller's entries stay where they were.
        sortedEntries.resize(base);
        return false;
      }
      colon();
      if (!encodeElement(e.object, nullptr, decoded)) {
        sortedEntries.resize(base);
        return false;
      }
    }
    sortedEntries.resize(base);
  } else if ((options & JTSerializeOptionPretty) != 0) {
    // Pairs are copied out, all keys checked first (so the sort compares only strings), then
    // sorted stably by key text.
    std::vector<std::pair<Value, Value>> pairs;
    pairs.reserve(d->count());
    d->forEach([&](const Value& k, const Value& val) {
      pairs.emplace_back(k, val);
      return true;
    });
    for (const auto& [k, val] : pairs) {
      if (!k.isString()) {
        fail("Key must be a string object.");
        return false;
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      return x.first.stringView() < y.first.stringView();
    });
    for (const auto& [k, val] : pairs) {
      if (!pair(k, val)) break;
    }
  } else if (decoded != nullptr) {
    for (const JTDictionary::Entry& e : decoded->entries()) {
      if (e.key.isNone()) continue;
      if (!encodeDecodedKey(e.key, first ? 0 : ',')) return false;
      first = false;
      if (!encodeElement(e.object, nullptr, decoded)) return false;
    }
  } else {
    d->forEach(pair);
  }
  // On failure the bracket is left open and `nesting` is not lowered.
  if (!ok) return false;
  close('}');
  --nesting;
  return true;
}

// Takes the kind from the value itself.
bool JTSerializer::State::encode(const Value& v, const Value* replaced) {
  return encode(v, replaced, v.kind());
}

// Shortcut for elements of collections: short strings skip the cache entirely. A Data, Date or
// None element of a decoded collection is handed to encode as an owning handle from that
// collection.
[[gnu::always_inline]] inline bool JTSerializer::State::encodeElement(
    const Value& e, const JTArray* array, const JTDictionary* dictionary) {
  const ValueKind kind = e.kind();
  if (kind == ValueKind::String) {
    // A short string is written in about the time a look in the cache
    // takes (and most values met once are not met again).
    const std::string_view text = e.knownStringView();
    if (text.size() < kCachedStringLength) return encodeShortString(text);
  }
  switch (kind) {
    // Scalars and collections are written here, as encode would write
    // them (they are not cached), without its frame.
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
      return encodeNumber(e, kind);
    case ValueKind::Null:
      out.append("null", 4);
      return true;
    case ValueKind::Array: {
      const auto* a = static_cast<const platform::ArrayStorage*>(e.node());
      const JTArray* jt = decodedAs<JTArray>(a);
      if (jt != nullptr && jt->count() == 0 && writeEmpty('[', ']')) return true;
      return encodeArray(a, jt);
    }
    case ValueKind::Dictionary: {
      const auto* d = static_cast<const platform::DictionaryStorage*>(e.node());
      const JTDictionary* jd = decodedAs<JTDictionary>(d);
      if (jd != nullptr && jd->count() == 0 && writeEmpty('{', '}')) return true;
      return encodeDictionary(d, jd);
    }
    default:
      break;
  }
  if (kind == ValueKind::Data || kind == ValueKind::Date || kind == ValueKind::None) {
    if (array != nullptr) return encode(array->owning(e), nullptr);
    if (dictionary != nullptr) return encode(dictionary->owning(e), nullptr);
  }
  return encode(e, nullptr, kind);
}

// Only strings are cached: on a hit the earlier text is copied, and on a miss the text is written
// and its offset and length remembered. Arrays and dictionaries return directly and are never
// cached. Any other kind goes to the formatter once; `replaced` marks a replacement, so an
// unsupported kind returned by the formatter fails rather than being passed to it again.
inline bool JTSerializer::State::encode(const Value& v, const Value* replaced,
                                        const ValueKind kind) {
  const platform::ValueNode* node = v.node();
  // Only strings cost more to write than to look up (escapes, UTF-8
  // checks); numbers and literals are written again each time (the same
  // bytes).
  const bool cacheable = kind == ValueKind::String && node != nullptr && stringCacheFinds();
  CacheSlot* slot = nullptr;
  if (cacheable) {
    slot = &stringSlot(node);
    ++stringLooks;
    if (appendCached(node, *slot)) {
      ++stringFinds;
      return true;
    }
  }
  const std::size_t start = out.size();
  bool ok;
  switch (kind) {
    case ValueKind::String:
      ok = encodeString(v.knownStringView());
      break;
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
      ok = encodeNumber(v, kind);
      break;
    case ValueKind::Null:
      out.append("null");
      ok = true;
      break;
    case ValueKind::Array:
      return encodeArray(v);
    case ValueKind::Dictionary:
      return encodeDictionary(v);
    default: {
      if (replaced != nullptr) {
        fail(
            platform::format("Unable to serialize object class %@ that was returned by the "
                             "unsupported class formatter.  Original object class was %@.",
                             className(v), className(*replaced)));
        return false;
      }
      Value replacement;
      if (formatter != nullptr && *formatter) replacement = (*formatter)(v);
      if (replacement.isNone()) {
        fail(platform::format("Unable to serialize object class %@.", className(v)));
        return false;
      }
      // Holds the replacement until the run ends, so its node, whose address a cache slot may
      // record, is not freed and its address given to another value while the slot still matches.
      keepAlive.push_back(replacement);
      return encode(replacement, &v);
    }
  }
  if (ok && cacheable) remember(*slot, node, start, out.size() - start);
  return ok;
}

// The cache is tried for the first kStringLooksTried looks, then only while at least one look in
// 16 finds; e.g. 1000 looks need 62 finds. Once off, no more looks are counted, so it stays off
// until startRun resets the counters.
inline bool JTSerializer::State::stringCacheFinds() const {
  return stringLooks < kStringLooksTried || stringFinds >= stringLooks / 16;
}

// A hit needs the same node in the current cache run. The copy's offset replaces the old one, so
// later copies are taken from text written nearer the end.
inline bool JTSerializer::State::appendCached(const platform::ValueNode* node, CacheSlot& c) {
  if (c.object != node || c.run != cacheRun) return false;
  // The copy (in the current block, at hand) is found from now on.
  const std::size_t at = out.appendWritten(c.offset, c.length);
  if (at <= UINT32_MAX) c.offset = static_cast<std::uint32_t>(at);
  return true;
}

// A key slot holds the quoted key without its colon; a hit writes the comma, the copy and the
// colon through one reservation.
[[gnu::always_inline]] inline bool JTSerializer::State::encodeDecodedKey(const Value& key,
                                                                         char comma) {
  const platform::ValueNode* node = key.node();
  CacheSlot& c = keySlot(node);
  if (c.object == node && c.run == cacheRun) {
    const std::size_t at = out.appendWrittenBetween(comma, c.offset, c.length, ':');
    if (at <= UINT32_MAX) c.offset = static_cast<std::uint32_t>(at);
    return true;
  }
  return encodeNewDecodedKey(key, comma, c);
}

// Plain ASCII keys of 1 to 15 bytes are written with comma, quotes and colon through one
// reservation of n + 4 bytes; the slot records only the quoted key, which starts after any comma.
// Other keys go through encodeString, which may fail, and the colon follows what is remembered.
[[gnu::noinline]] bool JTSerializer::State::encodeNewDecodedKey(const Value& key, char comma,
                                                                CacheSlot& slot) {
  const platform::ValueNode* node = key.node();
  if (!key.isString()) {
    fail("Key must be a string object.");
    return false;
  }
  const std::string_view text = key.knownStringView();
  const std::size_t n = text.size();
  if (n != 0 && n < 16 && shortTextIsPlainASCII(text)) {
    // Comma, quoted key and colon through one reservation.
    char* at = out.tail(n + 4);
    if (comma != 0) *at++ = comma;
    const std::size_t start = out.size() + (comma != 0 ? 1 : 0);
    at[0] = '"';
    copyBytes(at + 1, text.data(), n);
    at[n + 1] = '"';
    at[n + 2] = ':';
    out.commit(at + n + 3);
    remember(slot, node, start, n + 2);
    return true;
  }
  if (comma != 0) out.push_back(comma);
  const std::size_t start = out.size();
  if (!encodeString(text)) return false;
  remember(slot, node, start, out.size() - start);
  out.push_back(':');
  return true;
}

}  // namespace codecs
