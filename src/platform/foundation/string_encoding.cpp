/*
 * Converts byte strings between UTF-8 and other encodings, validates UTF-8, and escapes text for
 * display and for XML. UTF-8, ASCII and Latin-1 decoding are done by hand; UTF-16 and any other
 * charset iconv knows go through convert, which calls iconv until the input is consumed and then
 * flushes the shift state. encodingForIANAName maps a name to the enum, and the name-based
 * decodeString uses that result to choose between the enum path and a raw iconv conversion.
 * isValidUTF8 and utf8CharacterAt apply the same rules: no overlong forms, no surrogates and
 * nothing past U+10FFFF. The first checks a whole string; the second decodes one character so
 * printableText can escape stray bytes one at a time.
 */
#include "platform/foundation/string_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform {

namespace {

// Lowers ASCII letters only and leaves every other byte as it is, including bytes above 0x7F, so
// alias comparisons and iconv see a name in one case.
std::string lowerName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Converts with iconv from `from` to `to`; nullopt when the bytes are not
// valid in `from`, a character has no form in `to`, or iconv does not know
// one of the names.
std::optional<std::string> convert(std::string_view bytes, const char* from, const char* to) {
  // iconv_open takes the target first, then the source; an unknown name yields (iconv_t)-1.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // This is a first guess at the output size: ASCII turned into UTF-16 needs twice the bytes, and
  // the E2BIG branch doubles the buffer whenever it still falls short.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t used = 0;
  bool ok = true;
  bool flushing = false;
  while (true) {
    // dst and outLeft are recomputed from used on every pass because a resize may move the buffer.
    char* dst = out.data() + used;
    std::size_t outLeft = out.size() - used;
    // Once all input is consumed, a call with null input writes whatever bytes the converter needs
    // to return to its initial shift state.
    const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &outLeft)
                                    : iconv(cd, &in, &inLeft, &dst, &outLeft);
    // Bytes written so far; this is taken before any resize so the doubled buffer keeps them.
    used = out.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      // glibc counts characters it replaced with a substitute as irreversible
      // conversions; a faithful conversion has none.
      if (rc > 0) {
        ok = false;
        break;
      }
      flushing = true;
      continue;
    }
    // The output filled up, but in and inLeft already point past what was converted, so the loop
    // resumes from there with the larger buffer.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL (an incomplete sequence at the end)
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  // Trims the unused tail; empty input gives an empty string.
  out.resize(used);
  return out;
}

// Gives the names handed to iconv. Other has none, and every caller deals with Other before it
// would call convert.
const char* iconvName(StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::UTF8:
      return "UTF-8";
    case StringEncoding::ASCII:
      return "ASCII";
    case StringEncoding::ISOLatin1:
      return "ISO-8859-1";
    case StringEncoding::UTF16BE:
      return "UTF-16BE";
    case StringEncoding::UTF16LE:
      return "UTF-16LE";
    case StringEncoding::Other:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// Known aliases are compared after lowering, so "UTF-8" and "utf8" both give UTF8; any other name,
// plain "utf-16" included, is put to iconv.
std::optional<StringEncoding> encodingForIANAName(std::string_view name) {
  const std::string n = lowerName(name);
  if (n == "utf-8" || n == "utf8") return StringEncoding::UTF8;
  if (n == "us-ascii" || n == "ascii" || n == "iso646-us" || n == "ansi_x3.4-1968" || n == "us" ||
      n == "csascii")
    return StringEncoding::ASCII;
  if (n == "iso-8859-1" || n == "iso_8859-1" || n == "iso8859-1" || n == "latin1" || n == "l1" ||
      n == "iso-ir-100" || n == "cp819" || n == "ibm819" || n == "csisolatin1" ||
      n == "iso_8859-1:1987")
    return StringEncoding::ISOLatin1;
  if (n == "utf-16be") return StringEncoding::UTF16BE;
  if (n == "utf-16le") return StringEncoding::UTF16LE;
  if (n.empty()) return std::nullopt;
  // This only tests that iconv can convert from this name to UTF-8. The descriptor is closed at
  // once and the name is not kept, so callers must pass it again.
  iconv_t cd = iconv_open("UTF-8", n.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv_close(cd);
  return StringEncoding::Other;
}

// Walks one character at a time: the lead byte fixes how many continuation bytes follow and which
// payload bits it adds. C0, C1 and F5 to FF never begin a character, which already rules out
// two-byte overlong forms and most values past U+10FFFF.
bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The character's last byte sits at i + extra, so that index must be below n. A two-byte lead
    // at the last position gives i + 1 == n and is rejected.
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

namespace {

// The length of the valid UTF-8 character at `at` (its code point in
// `*cp`), or 0 when the bytes there are not one.
std::size_t utf8CharacterAt(std::string_view bytes, std::size_t at, std::uint32_t* cp) {
  // The caller must keep at below bytes.size(). The rules match isValidUTF8, so no byte of a
  // string that passes that check is escaped by printableText as a stray byte.
  const auto c = static_cast<unsigned char>(bytes[at]);
  std::size_t extra;
  std::uint32_t value;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (at + extra >= bytes.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(bytes[at + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    value = (value << 6) | (cc & 0x3F);
  }
  if ((extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *cp = value;
  return extra + 1;
}

// Writes prefix, then `digits` lowercase hex digits with the high nibble first. Value 0x85 with 4
// digits uses shifts 12, 8, 4 and 0 and writes 0085; bits above the digits are dropped.
void appendHexEscape(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

// Example: the bytes 'a', 0x01, 0xC3 give a, then \x01, then \xc3, because the final 0xC3 has no
// continuation byte.
std::string printableText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = utf8CharacterAt(bytes, i, &cp);
    // A stray byte is escaped alone and the scan moves one byte on, so the next byte gets its own
    // chance to start a character.
    if (length == 0) {
      appendHexEscape(out, "\\x", static_cast<unsigned char>(bytes[i]), 2);
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      appendHexEscape(out, "\\x", cp, 2);
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      appendHexEscape(out, "\\u", cp, 4);
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::optional<std::string> decodeString(std::string_view bytes, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::UTF8:
      if (!isValidUTF8(bytes)) return std::nullopt;
      return std::string(bytes);
    // Bytes pass through unchanged when all are below 0x80, control bytes included.
    case StringEncoding::ASCII:
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return std::string(bytes);
    // Each Latin-1 byte is the code point of the same value, so this case never fails. Bytes below
    // 0x80 are copied and higher ones become two bytes: 0xE9 gives 0xC3 0xA9.
    case StringEncoding::ISOLatin1: {
      std::string out;
      out.reserve(bytes.size());
      for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          out += ch;
        } else {
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return out;
    }
    case StringEncoding::UTF16BE:
    case StringEncoding::UTF16LE:
      return convert(bytes, iconvName(encoding), "UTF-8");
    case StringEncoding::Other:
      return std::nullopt;  // no charset name to go by
  }
  return std::nullopt;
}

// Names the enum covers take the enum path, so "latin1" is decoded by hand and never by iconv.
std::optional<std::string> decodeString(std::string_view bytes, std::string_view ianaName) {
  const std::optional<StringEncoding> known = encodingForIANAName(ianaName);
  if (!known) return std::nullopt;
  if (*known != StringEncoding::Other) return decodeString(bytes, *known);
  auto out = convert(bytes, lowerName(ianaName).c_str(), "UTF-8");
  // Output of a raw iconv conversion is still checked as UTF-8 before it is returned.
  if (out && !isValidUTF8(*out)) return std::nullopt;
  return out;
}

std::optional<std::string> encodeString(std::string_view utf8, StringEncoding encoding) {
  // The input is checked first, so convert only ever receives valid UTF-8 from here.
  if (!isValidUTF8(utf8)) return std::nullopt;
  switch (encoding) {
    case StringEncoding::UTF8:
      return std::string(utf8);
    case StringEncoding::ASCII:
      for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return std::string(utf8);
    // Characters above U+00FF have no Latin-1 form and make convert return nullopt.
    case StringEncoding::ISOLatin1:
    case StringEncoding::UTF16BE:
    case StringEncoding::UTF16LE:
      return convert(utf8, "UTF-8", iconvName(encoding));
    case StringEncoding::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Works byte by byte: the special characters are all ASCII, and no byte of a multibyte UTF-8
// character is below 0x80, so such characters pass through intact. Options combine with |;
// kXMLEscapeMarkup (0) escapes only &, < and >.
void appendXMLEscaped(std::string& out, std::string_view text, unsigned options) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (options & kXMLEscapeQuotes) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\r':
        if (options & kXMLEscapeCarriageReturn) {
          out += "&#13;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

}  // namespace platform
