#include "platform/foundation/string_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace platform {
namespace {

// Lookup accepts the upper- and lower-case spellings and the aliases shown. A charset that is
// known but has no enum member of its own maps to Other. An unknown or empty name gives nullopt,
// so callers can tell the two cases apart.
TEST(StringEncodingTest, IANANames) {
  EXPECT_EQ(encodingForIANAName("UTF-8"), StringEncoding::UTF8);
  EXPECT_EQ(encodingForIANAName("utf8"), StringEncoding::UTF8);
  EXPECT_EQ(encodingForIANAName("US-ASCII"), StringEncoding::ASCII);
  EXPECT_EQ(encodingForIANAName("iso-8859-1"), StringEncoding::ISOLatin1);
  EXPECT_EQ(encodingForIANAName("Latin1"), StringEncoding::ISOLatin1);
  EXPECT_EQ(encodingForIANAName("utf-16be"), StringEncoding::UTF16BE);
  EXPECT_EQ(encodingForIANAName("UTF-16LE"), StringEncoding::UTF16LE);
  EXPECT_EQ(encodingForIANAName("windows-1252"), StringEncoding::Other);
  EXPECT_EQ(encodingForIANAName("no-such-charset"), std::nullopt);
  EXPECT_EQ(encodingForIANAName(""), std::nullopt);
}

// The empty string counts as valid. The last two inputs show that a stray continuation byte, or a
// byte that never occurs in UTF-8, fails even when it stands alone or between ASCII letters.
TEST(StringEncodingTest, ValidatesUTF8) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("plain"));
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUTF8("\xc3"));              // truncated
  EXPECT_FALSE(isValidUTF8("\xe2\x82"));          // truncated
  EXPECT_FALSE(isValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(isValidUTF8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(isValidUTF8("\x80"));
  EXPECT_FALSE(isValidUTF8("a\xffz"));
}

// What another program wrote, made printable: every control character and
// every byte that is not UTF-8 becomes a visible escape; text without them
// stays as it is.
TEST(StringEncodingTest, PrintableTextOfAnotherProgram) {
  using namespace std::string_literals;
  EXPECT_EQ(printableText(""), "");
  EXPECT_EQ(printableText("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\x41"),
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\x41");
  // The s suffix builds a std::string that keeps the trailing NUL. A plain literal would end
  // before it, and the \x00 escape would go untested.
  EXPECT_EQ(printableText("Terminating on Interrupt (2)\0"s), "Terminating on Interrupt (2)\\x00");
  // Carriage return, newline and tab get their short escapes. Escape and the other C0 controls,
  // and DEL, get \x with two lowercase hex digits.
  EXPECT_EQ(printableText("\x1b[31mred\r\n\t\x7f\x01"), "\\x1b[31mred\\r\\n\\t\\x7f\\x01");
  EXPECT_EQ(printableText("\xc2\x85\xc2\x9f\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9"),
            "\\u0085\\u009f\xc2\xa0\\u2028\\u2029");
  // Not UTF-8: a lone continuation byte, a truncated character (also at
  // the end), an overlong form, a surrogate, a value beyond U+10FFFF.
  EXPECT_EQ(printableText("\x80 \xe2\x82x \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xc3"),
            "\\x80 \\xe2\\x82x \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xc3");
}

// Over many random byte strings (without backslashes, so that every
// backslash of the result is an escape): the result is UTF-8 without a
// control character, and undoing the escapes, by a reader written here
// independently of the escaper, gives back the bytes.
TEST(StringEncodingTest, PrintableTextIsValidAndLosesNothing) {
  auto unescape = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        out += s[i];
        continue;
      }
      const char kind = s[++i];
      if (kind == 'n') out += '\n';
      if (kind == 'r') out += '\r';
      if (kind == 't') out += '\t';
      if (kind == 'x') {
        out += static_cast<char>(std::stoul(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      if (kind == 'u') {
        const unsigned long cp = std::stoul(s.substr(i + 1, 4), nullptr, 16);
        if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (cp & 0x3F));
        i += 4;
      }
    }
    return out;
  };
  // Whole multibyte pieces, controls and non-controls alike, make valid sequences common. Random
  // single bytes alone would seldom form one.
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\xc3\xa9",
                                "\xe2\x82\xac",
                                "\xc2\x85",
                                "\xc2\xa0",
                                "\xe2\x80\xa8",
                                "\xf0\x9f\x98\x80"};
  // A fixed seed makes every run see the same 100000 inputs, so a failing input can be reproduced.
  std::mt19937 random(20241214);
  for (int round = 0; round < 100000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) {
      if (random() % 2) {
        input += pieces[random() % std::size(pieces)];
      } else {
        char c = static_cast<char>(random() % 256);
        // A random backslash becomes a slash, so that unescape may take every backslash of the
        // output as the start of an escape.
        input += c == '\\' ? '/' : c;
      }
    }
    const std::string shown = printableText(input);
    ASSERT_TRUE(isValidUTF8(shown)) << shown;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto c = static_cast<unsigned char>(shown[i]);
      // No byte below 0x20 and no DEL may remain. Together with the UTF-8 check, this means every
      // C0 control was escaped.
      ASSERT_TRUE(c >= 0x20 && c != 0x7f) << shown;
      ASSERT_FALSE(c == 0xc2 && i + 1 < shown.size() &&
                   static_cast<unsigned char>(shown[i + 1]) <= 0x9f)
          << shown;  // a C1 control
    }
    // Round trip: the escapes must decode back to exactly the original bytes, invalid ones
    // included.
    ASSERT_EQ(unescape(shown), input);
    // Valid text without a control character stays as it was.
    bool control = false;
    // Sets control if the input holds anything the escaper must change even in valid UTF-8: a C0
    // control, DEL, a C1 control or one of the two separators. At the end of the input, next is 0,
    // so a final lone 0xC2 counts as a control. Such input is not valid UTF-8, so this makes no
    // difference.
    for (std::size_t i = 0; i < input.size(); ++i) {
      const auto c = static_cast<unsigned char>(input[i]);
      const auto next = i + 1 < input.size() ? static_cast<unsigned char>(input[i + 1]) : 0;
      control = control || c < 0x20 || c == 0x7f || (c == 0xc2 && next <= 0x9f) ||
                input.compare(i, 3, "\xe2\x80\xa8") == 0 ||
                input.compare(i, 3, "\xe2\x80\xa9") == 0;
    }
    if (isValidUTF8(input) && !control) {
      ASSERT_EQ(shown, input);
    }
  }
}

// Accepts either an enum member or a charset name and returns UTF-8. Latin-1 bytes above 0x7F
// become two bytes each, so 100000 of them give 200000. Bytes the source encoding forbids give
// nullopt, and so does odd-length UTF-16. Other can be decoded only through a name, as
// windows-1252 shows.
TEST(StringEncodingTest, Decodes) {
  EXPECT_EQ(decodeString("caf\xe9", StringEncoding::ISOLatin1), "caf\xc3\xa9");
  EXPECT_EQ(decodeString("caf\xe9", "ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decodeString("abc", StringEncoding::ASCII), "abc");
  EXPECT_EQ(decodeString("ab\xe9", StringEncoding::ASCII), std::nullopt);
  EXPECT_EQ(decodeString("caf\xc3\xa9", StringEncoding::UTF8), "caf\xc3\xa9");
  EXPECT_EQ(decodeString("caf\xe9", StringEncoding::UTF8), std::nullopt);
  // The explicit length keeps the NUL bytes of the UTF-16 input, which would end a plain literal.
  EXPECT_EQ(decodeString(std::string_view("\0A\x20\xac", 4), StringEncoding::UTF16BE),
            "A\xe2\x82\xac");
  EXPECT_EQ(decodeString(std::string_view("A\0\xac\x20", 4), StringEncoding::UTF16LE),
            "A\xe2\x82\xac");
  EXPECT_EQ(decodeString(std::string_view("A", 1), StringEncoding::UTF16LE), std::nullopt);
  EXPECT_EQ(decodeString("\x80", "windows-1252"), "\xe2\x82\xac");
  EXPECT_EQ(decodeString("x", "no-such-charset"), std::nullopt);
  EXPECT_EQ(decodeString("x", StringEncoding::Other), std::nullopt);
  std::string big(100000, '\xe9');
  auto decoded = decodeString(big, "latin1");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 200000u);
}

// The reverse of decodeString. A character the target cannot hold gives nullopt, not a substitute,
// and so does input that is not UTF-8. Strings built with a length again keep the NUL bytes of the
// UTF-16 output.
TEST(StringEncodingTest, Encodes) {
  EXPECT_EQ(encodeString("caf\xc3\xa9", StringEncoding::ISOLatin1), "caf\xe9");
  EXPECT_EQ(encodeString("\xe2\x82\xac", StringEncoding::ISOLatin1), std::nullopt);
  EXPECT_EQ(encodeString("abc", StringEncoding::ASCII), "abc");
  EXPECT_EQ(encodeString("caf\xc3\xa9", StringEncoding::ASCII), std::nullopt);
  EXPECT_EQ(encodeString("A\xe2\x82\xac", StringEncoding::UTF16BE), std::string("\0A\x20\xac", 4));
  EXPECT_EQ(encodeString("A", StringEncoding::UTF16LE), std::string("A\0", 2));
  EXPECT_EQ(encodeString("bad\xff", StringEncoding::UTF8), std::nullopt);
  EXPECT_EQ(encodeString("x", StringEncoding::Other), std::nullopt);
}

}  // namespace
}  // namespace platform

// The flags choose what is escaped, and the ampersand is escaped under every flag shown. Markup
// also escapes angle brackets but leaves quotes, apostrophes, CR and LF as they are. Output is
// appended to what out already holds, and embedded NUL bytes pass through.
TEST(StringEncodingTest, EscapesXMLCharacterData) {
  std::string out = "<k>";
  platform::appendXMLEscaped(out, "a&b<c>\"d'\r\n", platform::kXMLEscapeMarkup);
  EXPECT_EQ(out, "<k>a&amp;b&lt;c&gt;\"d'\r\n");
  out.clear();
  platform::appendXMLEscaped(out, "\"q\"\r", platform::kXMLEscapeQuotes);
  EXPECT_EQ(out, "&quot;q&quot;\r");
  out.clear();
  platform::appendXMLEscaped(out, "\"q\"\r&", platform::kXMLEscapeCarriageReturn);
  EXPECT_EQ(out, "\"q\"&#13;&amp;");
  out.clear();
  platform::appendXMLEscaped(out, std::string_view("a\0b", 3),
                             platform::kXMLEscapeQuotes | platform::kXMLEscapeCarriageReturn);
  EXPECT_EQ(out, std::string("a\0b", 3));
}
