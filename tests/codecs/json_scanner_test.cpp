#include "codecs/json_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace codecs {
namespace {

// The text is held in a block of exactly its size, so that a read past its
// end shows under the address sanitizer.
struct Scan {
  explicit Scan(const std::string& text, std::uint64_t options = 0)
      : text_(std::make_unique<std::uint8_t[]>(text.size() == 0 ? 1 : text.size())) {
    std::memcpy(text_.get(), text.data(), text.size());
    state.begin(text_.get(), text.size(), options);
  }
  std::string message() const {
    return state.recordedError().userInfo()[platform::kLocalizedDescriptionKey].asString();
  }
  std::uint64_t atIndex() const {
    return state.recordedError().userInfo()[kJTAtIndexKey].asUInt64();
  }
  std::string stringValue() {
    const JTTokenValue& v = state.token().value;
    return std::string(reinterpret_cast<const char*>(v.ptr), v.length);
  }
  std::unique_ptr<std::uint8_t[]> text_;
  JTParseState state;
};

TEST(JsonScanner, WhiteSpaceOnlyIsUnexpectedToken) {
  Scan s(" \t\r\n ");
  EXPECT_NE(s.state.nextToken(), 0);
  EXPECT_EQ(s.message(), JTParseState::kUnexpectedToken);
  EXPECT_EQ(s.atIndex(), 5u);
}

TEST(JsonScanner, LiteralsNeedAFollowingByte) {
  Scan ok("true]");
  ASSERT_EQ(ok.state.nextToken(), 0);
  EXPECT_EQ(ok.state.token().type, JTTokenType::True);
  Scan last("true");
  EXPECT_NE(last.state.nextToken(), 0);
  EXPECT_EQ(last.message(), JTParseState::kUnexpectedToken);
  Scan partial("tru]");
  EXPECT_NE(partial.state.nextToken(), 0);
  Scan caseSensitive("False]");
  EXPECT_NE(caseSensitive.state.nextToken(), 0);
  Scan f("false,");
  ASSERT_EQ(f.state.nextToken(), 0);
  EXPECT_EQ(f.state.token().type, JTTokenType::False);
}

TEST(JsonScanner, LeadingZeroEndsTheNumber) {
  Scan s("01]");
  ASSERT_EQ(s.state.nextToken(), 0);
  EXPECT_EQ(s.state.token().value.type, JTValueType::UnsignedLongLong);
  EXPECT_EQ(s.state.token().value.number.unsignedLongLongValue, 0u);
  ASSERT_EQ(s.state.nextToken(), 0);
  EXPECT_EQ(s.state.token().value.number.unsignedLongLongValue, 1u);
}

TEST(JsonScanner, NumberKindsAndLimits) {
  Scan negZero("-0]");
  ASSERT_EQ(negZero.state.nextToken(), 0);
  EXPECT_EQ(negZero.state.token().value.type, JTValueType::Double);
  EXPECT_TRUE(std::signbit(negZero.state.token().value.number.doubleValue));

  Scan max("18446744073709551615]");
  ASSERT_EQ(max.state.nextToken(), 0);
  EXPECT_EQ(max.state.token().value.number.unsignedLongLongValue, UINT64_MAX);

  // Beyond 64 bits an integer reads as the nearest double, unless the
  // options ask for the failure.
  Scan wide("18446744073709551616]");
  ASSERT_EQ(wide.state.nextToken(), 0);
  EXPECT_EQ(wide.state.token().value.type, JTValueType::Double);
  EXPECT_EQ(wide.state.token().value.number.doubleValue, 18446744073709551616.0);
  Scan wideNegative("-9223372036854775809]");
  ASSERT_EQ(wideNegative.state.nextToken(), 0);
  EXPECT_EQ(wideNegative.state.token().value.type, JTValueType::Double);
  EXPECT_EQ(wideNegative.state.token().value.number.doubleValue, -9223372036854775809.0);
  Scan huge(std::string(400, '9') + "]");
  EXPECT_NE(huge.state.nextToken(), 0) << "beyond a double as well";

  Scan over("18446744073709551616]", JTParseFlagIntegerOverflowFails);
  EXPECT_NE(over.state.nextToken(), 0);
  EXPECT_EQ(over.message(),
            "The value '18446744073709551616' exceeded the maximum value that could be "
            "represented: 18446744073709551615.");
  EXPECT_EQ(over.atIndex(), 20u);

  Scan under("-9223372036854775809]", JTParseFlagIntegerOverflowFails);
  EXPECT_NE(under.state.nextToken(), 0);
  EXPECT_EQ(under.message(),
            "The value '-9223372036854775809' exceeded the minimum value that could be "
            "represented: -9223372036854775808.");

  Scan big("1e400]");
  EXPECT_NE(big.state.nextToken(), 0);
  EXPECT_EQ(big.message(),
            "The value '1e400' could not be represented as a 'double' due to overflow.");
  Scan tiny("1e-400]");
  EXPECT_NE(tiny.state.nextToken(), 0);
  EXPECT_EQ(tiny.message(),
            "The value '1e-400' could not be represented as a 'double' due to underflow.");

  Scan denormal("4.9e-324]");  // representable: not an error
  ASSERT_EQ(denormal.state.nextToken(), 0);
  EXPECT_GT(denormal.state.token().value.number.doubleValue, 0.0);

  Scan atEnd("12");
  EXPECT_NE(atEnd.state.nextToken(), 0);
  EXPECT_EQ(atEnd.message(), "Invalid number.");
  EXPECT_EQ(atEnd.atIndex(), 2u);

  for (const char* bad : {"-]", "1.]", "1e]", "1e+]", ".5]"}) {
    Scan s(bad);
    EXPECT_NE(s.state.nextToken(), 0) << bad;
  }
}

TEST(JsonScanner, StringEscapesAndSurrogates) {
  Scan s(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_EQ(s.state.nextToken(), 0);
  EXPECT_EQ(s.stringValue(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(s.state.token().value.hash,
            jtHashBytes(s.stringValue().data(), s.stringValue().size()));

  Scan plain("\"abc\xC3\xA9\"");
  ASSERT_EQ(plain.state.nextToken(), 0);
  EXPECT_EQ(plain.state.token().value.ptr, plain.text_.get() + 1) << "a plain string is not copied";
  EXPECT_EQ(plain.state.token().value.hash, jtHashBytes("abc\xC3\xA9", 5));
}

TEST(JsonScanner, StringErrors) {
  struct Case {
    const char* text;
    const char* message;
    std::uint64_t options;
  } cases[] = {
      {"\"\\ud83d\"",
       "Required a second \\u Unicode escape sequence following a surrogate \\u "
       "Unicode escape sequence.",
       0},
      {"\"\\ud83dx\"",
       "Required a second \\u Unicode escape sequence following a surrogate \\u "
       "Unicode escape sequence.",
       0},
      {"\"\\ude00\"", "Illegal \\u Unicode escape sequence.", 0},
      {"\"\\ud83d\\u0041\"", "Illegal \\u Unicode escape sequence.", 0},
      {"\"\\uzzzz\"",
       "Unexpected character found in \\u Unicode escape sequence.  Found 'z', "
       "expected [0-9a-fA-F].",
       0},
      {"\"\\x\"", "Invalid escape sequence found in \"\" string.", 0},
      {"\"a\tb\"", "Invalid character < 0x20 found in string: 0x09.", 0},
      {"\"\xC0\x80\"", "Illegal UTF8 sequence found in \"\" string.", 0},
      {"\"\\n\xE2", "End of buffer reached while parsing UTF8 in \"\" string.", 0},
      {"\"abc", "Invalid string.", 0},
  };
  for (const Case& c : cases) {
    Scan s(c.text, c.options);
    EXPECT_NE(s.state.nextToken(), 0) << c.text;
    EXPECT_EQ(s.message(), c.message) << c.text;
    EXPECT_EQ(s.atIndex(), 0u) << "a failed string reports its start: " << c.text;
  }
}

TEST(JsonScanner, LenientUnicodeReplaces) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\uffff\"", "\xEF\xBF\xBF"},
      {"\"\\ude00x\"", fffd + "x"},
      {"\"\\ud83dx\"", fffd + "x"},
      {"\"\\ud83d\\n\"", fffd + "\n"},
      {"\"\\ud83d\\u0041\"", fffd},
      {"\"a\xC0\x80z\"", "a" + fffd + fffd + "z"},
  };
  for (const Case& c : cases) {
    Scan s(c.text, JTParseFlagLenientUnicode);
    ASSERT_EQ(s.state.nextToken(), 0) << c.text;
    EXPECT_EQ(s.stringValue(), c.value) << c.text;
  }
}

TEST(JsonScanner, CommentsAndLineBreaksAreCounted) {
  Scan s("/* one\n two */ // three\n\r\n[", JTParseFlagComments);
  ASSERT_EQ(s.state.nextToken(), 0);
  EXPECT_EQ(s.state.token().type, JTTokenType::ArrayBegin);
  EXPECT_EQ(s.state.lineNumber(), 4u);

  Scan strict("/* x */[");
  EXPECT_NE(strict.state.nextToken(), 0);

  Scan unicode("\xE2\x80\xA8\xC2\x85[", JTParseFlagUnicodeLineBreaks);
  ASSERT_EQ(unicode.state.nextToken(), 0);
  EXPECT_EQ(unicode.state.lineNumber(), 3u);
}

TEST(JsonScanner, Utf8Validator) {
  auto conv = [](std::string bytes) {
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return ConvertSingleCodePointInUTF8(p, p + bytes.size());
  };
  EXPECT_EQ(conv("\xF0\x9F\x98\x80").codePoint, 0x1F600u);
  EXPECT_EQ(conv("\xED\xA0\x80").result, JTUTF8Result::SourceIllegal);  // surrogate
  EXPECT_EQ(conv("\xEF\xBF\xBE").codePoint, 0xFFFEu);  // a noncharacter is a character
  EXPECT_EQ(conv("\xE2\x82").result, JTUTF8Result::SourceExhausted);
  EXPECT_EQ(conv("\xE2\x41").result, JTUTF8Result::SourceIllegal);
  EXPECT_EQ(conv("\xF5\x80\x80\x80").result, JTUTF8Result::SourceIllegal);
}

// The block check of a run of text must judge every byte string exactly as
// reading it one sequence at a time does: random mixes of ASCII, leads of
// every kind (the edge ones E0, ED, F0, F4 and the impossible C0, C1, F5
// and up included) and continuation bytes from both ends of their range,
// so that sequences straddle the 16-byte blocks and end at the input's end.
// Each string sits in a block of exactly its size, where the address
// sanitizer shows any read past it.
TEST(JsonScanner, Utf8BlockCheckAgreesWithSequenceBySequence) {
  auto bySequence = [](const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
      if (*p < 0x80) {
        ++p;
        continue;
      }
      const JTUTF8Conversion conv = ConvertSingleCodePointInUTF8(p, end);
      if (conv.result != JTUTF8Result::OK) return false;
      p = conv.next;
    }
    return true;
  };
  const std::uint8_t leads[] = {0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  const std::uint8_t conts[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
  const std::string_view goods[] = {
      "\xC2\x80",     "\xDF\xBF",     "\xE0\xA0\x80",     "\xE4\xB8\xAD",     "\xED\x9F\xBF",
      "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(20261213);
  int wellFormed = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = rng() % 72;
    auto bytes = std::make_unique<std::uint8_t[]>(length + 1);
    for (std::size_t i = 0; i < length;) {
      const unsigned kind = rng() % 16;
      if (kind < 3) {
        bytes[i++] = static_cast<std::uint8_t>(0x20 + rng() % 0x60);
      } else if (kind < 10) {
        // A well-formed sequence at an edge of its range (it may be cut by
        // the end).
        const std::string_view good = goods[rng() % std::size(goods)];
        for (std::size_t k = 0; k < good.size() && i < length; ++k) {
          bytes[i++] = static_cast<std::uint8_t>(good[k]);
        }
      } else if (kind < 15) {
        // Mostly a lead with the continuation bytes it asks for, now and
        // then one short or one too many.
        const std::uint8_t lead = leads[rng() % std::size(leads)];
        int follow = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        if (rng() % 8 == 0) follow += static_cast<int>(rng() % 3) - 1;
        bytes[i++] = lead;
        for (int k = 0; k < follow && i < length; ++k) bytes[i++] = conts[rng() % std::size(conts)];
      } else {
        bytes[i++] = conts[rng() % std::size(conts)];
      }
    }
    // Only the first `length` bytes are the string: move them to the end of
    // an exactly sized block.
    auto exact = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
    std::memcpy(exact.get(), bytes.get(), length);
    const std::uint8_t* p = exact.get();
    const bool expected = bySequence(p, p + length);
    wellFormed += expected ? 1 : 0;
    const std::string text(reinterpret_cast<const char*>(p), length);
    ASSERT_EQ(jtWellFormedUTF8(p, p + length), expected) << ::testing::PrintToString(text);
    // The same bytes as a string, which the scanner checks as it looks for
    // the closing quote; with the input ending right after the quote or
    // well after it. (Quotes and backslashes become other ASCII.)
    std::string body = text;
    for (char& c : body) {
      if (c == '"' || c == '\\') c = 'a';
    }
    for (const char* after : {"", "]", ",\"0123456789abcdef\"]"}) {
      Scan scan("\"" + body + "\"" + after);
      const int rc = scan.state.nextToken();
      ASSERT_EQ(rc == 0, expected) << ::testing::PrintToString(body) << after;
      if (rc == 0) {
        EXPECT_EQ(scan.stringValue(), body);
      }
    }
  }
  // Both answers must come up often enough for the comparison to mean something.
  EXPECT_GT(wellFormed, 1000);
  EXPECT_LT(wellFormed, 19000);
}

TEST(JsonScanner, IntegersOfEveryLength) {
  // Every length up to 20 digits, with each kind of byte after the last one
  // (the integer part is read eight digits at a time where it can be).
  std::string digits;
  for (int length = 1; length <= 20; ++length) {
    digits += static_cast<char>('0' + (length * 7) % 10);
    if (digits[0] == '0') digits[0] = '9';
    for (const char* after : {"]", ",1234567", " ", "}\n", ".25]", "e2]"}) {
      for (bool negative : {false, true}) {
        const std::string text = (negative ? "-" : "") + digits + after;
        Scan s(text, JTParseFlagIntegerOverflowFails);
        const int rc = s.state.nextToken();
        const bool real = after[0] == '.' || after[0] == 'e';
        const std::string number = text.substr(0, text.size() - std::string(after).size() +
                                                      (real ? std::string(after).size() - 1 : 0));
        if (!real && length == 20) {
          // These twenty digits are beyond 64 bits either way.
          EXPECT_NE(rc, 0) << text;
          continue;
        }
        ASSERT_EQ(rc, 0) << text << ": " << s.message();
        EXPECT_EQ(s.state.token().length, number.size()) << text;
        const JTTokenValue& v = s.state.token().value;
        if (real) {
          EXPECT_EQ(v.type, JTValueType::Double) << text;
          EXPECT_EQ(v.number.doubleValue, std::stod(number)) << text;
        } else if (negative) {
          EXPECT_EQ(v.type, JTValueType::LongLong) << text;
          EXPECT_EQ(v.number.longLongValue, std::stoll(number)) << text;
        } else {
          EXPECT_EQ(v.type, JTValueType::UnsignedLongLong) << text;
          EXPECT_EQ(v.number.unsignedLongLongValue, std::stoull(number)) << text;
        }
      }
    }
  }
  // Digits broken up inside an eight-byte window.
  for (const char* text : {"1234567/]", "1234567:]", "12345678901234567a]"}) {
    Scan s(text);
    ASSERT_EQ(s.state.nextToken(), 0) << text;
    const std::string number = std::string(text).substr(0, std::string(text).size() - 2);
    EXPECT_EQ(s.state.token().value.number.unsignedLongLongValue, std::stoull(number)) << text;
  }
}

// SipHash-1-3 as the hash defines it: a byte at a time, the last word
// padded with zeros and the length in its top byte.
std::uint64_t referenceSipHash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* p,
                                 std::size_t n) {
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  };
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    m |= static_cast<std::uint64_t>(p[i]) << (8 * (i % 8));
    if (i % 8 == 7) {
      v[3] ^= m, round(), v[0] ^= m;
      m = 0;
    }
  }
  m |= static_cast<std::uint64_t>(n) << 56;
  v[3] ^= m, round(), v[0] ^= m;
  v[2] ^= 0xff;
  round(), round(), round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(JsonScanner, KeyHashMatchesAByteAtATimeReference) {
  // Every length up to 64, each in a block of exactly its size so that a
  // read past the end shows under the address sanitizer, with bytes of
  // every value (the high bit included) and at several keys.
  std::mt19937_64 random(7);
  const JTHashKey& processKey = jtHashKey();
  for (const auto& [k0, k1] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                               {0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL},
                               {random(), random()},
                               {processKey.k0, processKey.k1}}) {
    for (std::size_t n = 0; n <= 64; ++n) {
      for (int trial = 0; trial < 4; ++trial) {
        std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n == 0 ? 1 : n]);
        for (std::size_t i = 0; i < n; ++i) {
          bytes[i] =
              trial == 0 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(random());
        }
        ASSERT_EQ(jtSipHash13(k0, k1, bytes.get(), n), referenceSipHash13(k0, k1, bytes.get(), n))
            << "length " << n << " trial " << trial;
      }
    }
  }
  const std::string text = "a key of some thirty-one bytes.";
  EXPECT_EQ(jtHashBytes(text.data(), text.size()),
            referenceSipHash13(processKey.k0, processKey.k1,
                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_NE(processKey.k0 | processKey.k1, 0u);
}

TEST(JsonScanner, LongIntegersAtTheSixtyFourBitLimits) {
  // 16 to 19 digits, at and around INT64_MAX and INT64_MIN and one past
  // them, read by the inline shortcut as by the full reader, with room for
  // whole words after them or not, and whatever ends them.
  const char* numbers[] = {"1000000000000000",     "-1000000000000000",    "9999999999999999",
                           "12345678901234567",    "-12345678901234567",   "999999999999999999",
                           "-999999999999999999",  "9223372036854775806",  "9223372036854775807",
                           "9223372036854775808",  "-9223372036854775807", "-9223372036854775808",
                           "-9223372036854775809", "-9999999999999999999", "9999999999999999999",
                           "10000000000000000000", "-10000000000000000000"};
  for (const char* number : numbers) {
    for (const char* after : {"]", ",", " ", "}", ".5]", "e1]", "x"}) {
      for (const std::size_t padding : {0, 1, 8, 24}) {
        const std::string text = number + std::string(after) + std::string(padding, ' ');
        const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto* end = begin + text.size();
        const std::uint8_t* inline_ = begin;
        const std::uint8_t* full = begin;
        JTTokenValue a, b;
        const bool readInline = jtScanNumber(inline_, end, a);
        const bool readInFull = jtScanNumberInFull(full, end, b);
        ASSERT_EQ(readInline, readInFull) << text;
        if (!readInline) continue;
        EXPECT_EQ(inline_, full) << text;
        EXPECT_EQ(a.type, b.type) << text;
        EXPECT_EQ(a.number.unsignedLongLongValue, b.number.unsignedLongLongValue) << text;
        if (after[0] == '.' || after[0] == 'e') continue;
        EXPECT_EQ(inline_ - begin, static_cast<std::ptrdiff_t>(std::strlen(number))) << text;
        if (number[0] == '-') {
          EXPECT_EQ(a.type, JTValueType::LongLong) << text;
          EXPECT_EQ(a.number.longLongValue, std::stoll(number)) << text;
        } else {
          EXPECT_EQ(a.type, JTValueType::UnsignedLongLong) << text;
          EXPECT_EQ(a.number.unsignedLongLongValue, std::stoull(number)) << text;
        }
      }
    }
  }
  // What lies beyond 64 bits stays with the full path: a double, or the
  // overflow error when asked for.
  for (const char* text : {"-9223372036854775809]                        ",
                           "-9999999999999999999]                        "}) {
    Scan s(text);
    ASSERT_EQ(s.state.nextToken(), 0) << text;
    EXPECT_EQ(s.state.token().value.type, JTValueType::Double) << text;
    EXPECT_EQ(s.state.token().value.number.doubleValue, std::stod(text)) << text;
    Scan refused(text, JTParseFlagIntegerOverflowFails);
    EXPECT_NE(refused.state.nextToken(), 0) << text;
  }
}

TEST(JsonScanner, LongDecodedStringsGrowTheTokenBuffer) {
  // Far beyond the buffer's first size, with every kind of escape, so that
  // the output cursor crosses several growths.
  std::string text = "\"", expected;
  for (int i = 0; i < 3000; ++i) {
    text += R"(ab\n\u00e9\ud83d\ude00é\"/)";
    expected += "ab\n\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\"/";
  }
  text += "\"]";
  Scan s(text);
  ASSERT_EQ(s.state.nextToken(), 0) << s.message();
  EXPECT_EQ(s.stringValue(), expected);
  EXPECT_EQ(s.state.token().length, text.size() - 1);

  // Lenient replacement triples the size of each bad byte.
  std::string bad = "\"x\\n";
  for (int i = 0; i < 5000; ++i) bad += '\xff';
  bad += "\"]";
  Scan lenient(bad, JTParseFlagLenientUnicode);
  ASSERT_EQ(lenient.state.nextToken(), 0) << lenient.message();
  std::string replaced = "x\n";
  for (int i = 0; i < 5000; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(lenient.stringValue(), replaced);

  // A short one after the long ones still comes out exact.
  Scan again("\"a\\tb\" \"c\\u0041\"]");
  ASSERT_EQ(again.state.nextToken(), 0);
  EXPECT_EQ(again.stringValue(), "a\tb");
  ASSERT_EQ(again.state.nextToken(), 0);
  EXPECT_EQ(again.stringValue(), "cA");
  EXPECT_EQ(again.state.token().value.hash, jtHashBytes("cA", 2));
}

// The string reader looks at 16 (or 8) bytes at a time: every kind of
// special byte must be found wherever it falls in a block, on the path for
// plain strings and on the one that decodes escapes.
TEST(JsonScanner, SpecialBytesAtEveryPositionOfABlock) {
  // Past the first four blocks the scan takes two blocks a round: the
  // special byte falls in every place of both.
  struct Special {
    const char* text;
    const char* value;
  } specials[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},          // two-byte UTF-8
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // three bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x7F", "\x7F"},  // DEL is not a control byte
  };
  for (const Special& special : specials) {
    for (bool escapedFirst : {false, true}) {
      for (std::size_t before = 0; before <= 100; ++before) {
        for (std::size_t after : {0, 1, 15, 16, 17}) {
          const std::string lead = escapedFirst ? "\\t" : "";
          const std::string text = "\"" + lead + std::string(before, 'a') + special.text +
                                   std::string(after, 'b') + "\"]";
          const std::string expected = (escapedFirst ? "\t" : "") + std::string(before, 'a') +
                                       special.value + std::string(after, 'b');
          Scan s(text);
          ASSERT_EQ(s.state.nextToken(), 0) << text << ": " << s.message();
          EXPECT_EQ(s.stringValue(), expected) << text;
          EXPECT_EQ(s.state.token().length, text.size() - 1) << text;
          EXPECT_EQ(s.state.atIndex(), text.size() - 1) << text;
          EXPECT_EQ(s.state.token().value.hash, jtHashBytes(expected.data(), expected.size()))
              << text;
        }
      }
    }
  }
}

TEST(JsonScanner, EveryByteValueAtEveryPositionOfAString) {
  // The string scans flag bytes by arithmetic on whole blocks and words;
  // each byte value must be judged as on its own wherever it stands: kept
  // from ' ' to DEL, refused as a control below, refused as a broken
  // sequence (a lone byte before 'z') from 0x80 up. With room after the
  // string for whole blocks and with little, after nothing, an escape or
  // text in another script (which the UTF-8 check scans), through the
  // short way and the full one.
  for (int b = 0; b < 256; ++b) {
    if (b == '"' || b == '\\') continue;
    const auto byte = static_cast<char>(b);
    for (std::size_t before = 0; before <= 100; ++before) {
      for (const char* lead : {"", "\\t", "\xC3\xA9"}) {
        for (const std::size_t room : {0, 40}) {
          const std::string text = "\"" + std::string(lead) + std::string(before, 'a') + byte +
                                   "z\"]" + std::string(room, ' ');
          for (const bool shortWay : {false, true}) {
            Scan s(text);
            const int failed = shortWay ? s.state.nextStringToken() : s.state.nextToken();
            if (b >= 0x20 && b < 0x80) {
              ASSERT_EQ(failed, 0) << b << " after " << before << ": " << s.message();
              EXPECT_EQ(s.stringValue(),
                        (*lead == '\\' ? "\t" : lead) + std::string(before, 'a') + byte + "z")
                  << b << " after " << before;
              continue;
            }
            ASSERT_NE(failed, 0) << b << " after " << before;
            char expected[64];
            std::snprintf(expected, sizeof expected,
                          "Invalid character < 0x20 found in string: 0x%2.2x.", b);
            EXPECT_EQ(s.message(),
                      b < 0x20 ? expected : "Illegal UTF8 sequence found in \"\" string.")
                << b << " after " << before;
          }
        }
      }
    }
  }
}

TEST(JsonScanner, StringsEndingAtABlockBoundary) {
  for (std::size_t length = 0; length <= 70; ++length) {
    for (bool escaped : {false, true}) {
      const std::string body = (escaped ? "\\r" : "") + std::string(length, 'x');
      const std::string value = (escaped ? "\r" : "") + std::string(length, 'x');
      // The closing quote as the last byte of the input: a string is a
      // token of its own (unlike a number or literal, it needs no byte
      // after it).
      Scan closed("\"" + body + "\"");
      ASSERT_EQ(closed.state.nextToken(), 0) << body << ": " << closed.message();
      EXPECT_EQ(closed.stringValue(), value);
      // Input that stops before the closing quote, exactly where a block
      // would end or anywhere else.
      Scan open("\"" + body);
      EXPECT_NE(open.state.nextToken(), 0) << body;
      EXPECT_EQ(open.message(), "Invalid string.") << body;
      EXPECT_EQ(open.atIndex(), 0u) << body;
      // A backslash as the very last byte.
      Scan cut("\"" + body + "\\");
      EXPECT_NE(cut.state.nextToken(), 0) << body;
      EXPECT_EQ(cut.message(), "Invalid string.") << body;
    }
  }
}

TEST(JsonScanner, BadBytesAtEveryPositionAreRefused) {
  struct Bad {
    std::string bytes;
    std::string message;
    std::string lenientValue;  // empty: refused even when lenient
  } bads[] = {
      {"\x01", "Invalid character < 0x20 found in string: 0x01.", ""},
      {"\x1F", "Invalid character < 0x20 found in string: 0x1f.", ""},
      {std::string(1, '\0'), "Invalid character < 0x20 found in string: 0x00.", ""},
      {"\n", "Invalid character < 0x20 found in string: 0x0a.", ""},
      {"\x80", "Illegal UTF8 sequence found in \"\" string.", "\xEF\xBF\xBD"},
      {"\xFF", "Illegal UTF8 sequence found in \"\" string.", "\xEF\xBF\xBD"},
      {"\xC0\x80", "Illegal UTF8 sequence found in \"\" string.", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "Illegal UTF8 sequence found in \"\" string.", "\xEF\xBF\xBD"},
  };
  for (const Bad& bad : bads) {
    // Before and after an escape, so that both string paths meet the byte.
    for (const char* escape : {"", "\\n"}) {
      for (bool escapeFirst : {true, false}) {
        for (std::size_t before = 0; before <= 33; ++before) {
          const std::string head = escapeFirst ? escape : "";
          const std::string tail = escapeFirst ? "" : escape;
          const std::string text =
              "\"" + head + std::string(before, 'a') + bad.bytes + "z" + tail + "\"]";
          Scan s(text);
          EXPECT_NE(s.state.nextToken(), 0) << before;
          EXPECT_EQ(s.message(), bad.message) << before << " " << escapeFirst;
          EXPECT_EQ(s.atIndex(), 0u);
          Scan lenient(text, JTParseFlagLenientUnicode);
          if (bad.lenientValue.empty()) {
            EXPECT_NE(lenient.state.nextToken(), 0) << before;
            continue;
          }
          ASSERT_EQ(lenient.state.nextToken(), 0) << before << ": " << lenient.message();
          const std::string decodedEscape = *escape ? "\n" : "";
          EXPECT_EQ(lenient.stringValue(), (escapeFirst ? decodedEscape : "") +
                                               std::string(before, 'a') + bad.lenientValue + "z" +
                                               (escapeFirst ? "" : decodedEscape))
              << before;
        }
      }
    }
  }
}

// Runs of non-ASCII text are checked sequence after sequence without going
// back to the block scan: a bad byte right inside such a run (no plain byte
// around it) must be found and reported as anywhere else, and the lenient
// scan must replace just it. Also a run that reaches the closing quote.
TEST(JsonScanner, BadBytesInsideRunsOfNonAsciiText) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Bad {
    std::string bytes;
    std::string lenientValue;
  } bads[] = {
      {"\x80", fffd},
      {"\xFF", fffd},
      {"\xC0\x80", fffd + fffd},
      {"\xED\xA0\x80", fffd},
      {"\xE4\xB8", fffd},          // cut short by the next lead byte
      {"\xF4\x90\x80\x80", fffd},  // beyond U+10FFFF
  };
  const std::string runs[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                              "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"};
  for (const std::string& unit : runs) {
    for (int count : {1, 3, 9}) {
      std::string run;
      for (int i = 0; i < count; ++i) run += unit;
      Scan clean("\"" + run + "\"]");
      ASSERT_EQ(clean.state.nextToken(), 0) << clean.message();
      EXPECT_EQ(clean.stringValue(), run);
      for (const Bad& bad : bads) {
        const std::string text = "\"" + run + bad.bytes + run + "\"]";
        Scan s(text);
        EXPECT_NE(s.state.nextToken(), 0) << ::testing::PrintToString(text);
        EXPECT_EQ(s.message(), "Illegal UTF8 sequence found in \"\" string.");
        Scan lenient(text, JTParseFlagLenientUnicode);
        ASSERT_EQ(lenient.state.nextToken(), 0) << ::testing::PrintToString(text);
        EXPECT_EQ(lenient.stringValue(), run + bad.lenientValue + run)
            << ::testing::PrintToString(text);
      }
    }
  }
}

// The escape decoder remembers the special bytes a block showed and copies
// the plain bytes up to the next one without looking again: runs of escapes
// and multi-byte sequences, a few bytes apart, must come out exact wherever
// the blocks fall.
TEST(JsonScanner, SpecialBytesCloseTogether) {
  struct Special {
    const char* text;
    const char* value;
  } specials[] = {
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\t", "\t"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xC3\xBC", "\xC3\xBC"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  const std::size_t n = std::size(specials);
  for (std::size_t lead = 0; lead <= 17; ++lead) {
    for (std::size_t gap = 0; gap <= 17; ++gap) {
      // Every special once, each followed by `gap` plain bytes, after an
      // escape so that the decoder takes them all.
      std::string text = "\"" + std::string(lead, 'a') + "\\n";
      std::string expected = std::string(lead, 'a') + "\n";
      for (std::size_t i = 0; i < n; ++i) {
        const Special& special = specials[(i * 3 + gap) % n];
        text += special.text + std::string(gap, static_cast<char>('b' + i));
        expected += special.value + std::string(gap, static_cast<char>('b' + i));
      }
      text += "\"]";
      Scan s(text);
      ASSERT_EQ(s.state.nextToken(), 0) << text << ": " << s.message();
      EXPECT_EQ(s.stringValue(), expected) << text;
      EXPECT_EQ(s.state.atIndex(), text.size() - 1) << text;
      // The decoder's entry (no hash) reads the same.
      Scan direct(text);
      ASSERT_EQ(direct.state.nextStringToken(), 0) << text;
      EXPECT_EQ(direct.stringValue(), expected) << text;
      EXPECT_EQ(direct.state.token().value.hash, 0u);
    }
  }
}

TEST(JsonScanner, RandomMixesOfEscapesAndMultiByteSequences) {
  // Against the plain meaning of each piece, for strings of every shape.
  struct Piece {
    const char* text;
    const char* value;
  } pieces[] = {
      {"a", "a"},
      {"Z", "Z"},
      {" ", " "},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\b", "\b"},
      {"\\f", "\f"},
      {"\\n", "\n"},
      {"\\r", "\r"},
      {"\\t", "\t"},
      {"\\u0041", "A"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "\"", expected;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // Plain runs of every length between the special pieces.
      const Piece& piece = pieces[rng() % std::size(pieces)];
      const std::size_t run = rng() % 4 == 0 ? rng() % 20 : 0;
      text += std::string(run, 'p') + piece.text;
      expected += std::string(run, 'p') + piece.value;
    }
    text += "\"";
    text += std::string(rng() % 3, ' ') + "]";
    Scan s(text);
    ASSERT_EQ(s.state.nextToken(), 0) << text << ": " << s.message();
    ASSERT_EQ(s.stringValue(), expected) << text;
    EXPECT_EQ(s.state.token().value.hash, expected.size() <= kJTHashedStringLength
                                              ? jtHashBytes(expected.data(), expected.size())
                                              : 0);
    Scan direct(text);
    ASSERT_EQ(direct.state.nextStringToken(), 0) << text;
    ASSERT_EQ(direct.stringValue(), expected) << text;
    EXPECT_EQ(direct.state.atIndex(), text.find_last_of('"') + 1) << text;
  }
}

TEST(JsonScanner, LongUtf8SequencesNearIllegalCodePoints) {
  struct Case {
    std::string bytes;
    bool legal;
  } cases[] = {
      {"\xEF\xB7\x8F", true},           // U+FDCF
      {"\xEF\xB7\x90", true},           // U+FDD0 (noncharacters are characters)
      {"\xEF\xB7\xAF", true},           // U+FDEF
      {"\xEF\xB7\xB0", true},           // U+FDF0
      {"\xEF\xBF\xBD", true},           // U+FFFD
      {"\xEF\xBF\xBF", true},           // U+FFFF
      {"\xED\x9F\xBF", true},           // U+D7FF
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xE0\x9F\xBF", false},          // overlong
      {"\xF0\x9F\xBF\xBD", true},       // U+1FFFD
      {"\xF0\x9F\xBF\xBE", true},       // U+1FFFE
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xF4\x8F\xBF\xBD", true},       // U+10FFFD
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xF0\x8F\xBF\xBF", false},      // overlong
      {"\xF0\x90\x80\x80", true},       // U+10000
      {"\xF3\xBF\xBF\xBF", true},       // U+FFFFF
      {"\xF0\x9F\x98", false},          // cut short
      {"\xF1\x80\x80\x80\x80", false},  // one continuation byte too many
  };
  // At every place in a block of sixteen and across two (the block check
  // carries what a lead asks of the next block), after an escape or not.
  for (const Case& c : cases) {
    for (const char* before : {"", "\\n"}) {
      for (std::size_t pad = 0; pad <= 17; ++pad) {
        const std::string plain = std::string(pad, 'a') + c.bytes + "\xC3\xA9z";
        const std::string text = "\"" + std::string(before) + plain + "\"]";
        Scan s(text);
        if (c.legal) {
          ASSERT_EQ(s.state.nextToken(), 0) << text << ": " << s.message();
          EXPECT_EQ(s.stringValue(), (*before ? "\n" : "") + plain) << text;
        } else {
          EXPECT_NE(s.state.nextToken(), 0) << text;
          EXPECT_EQ(s.message(), "Illegal UTF8 sequence found in \"\" string.") << text;
        }
      }
    }
  }
  // A sequence cut short by the end of the input.
  for (const char* cut : {"\"\xE2\x82", "\"\xF0\x9F\x98", "\"\\n\xE2\x82", "\"\\n\xF0\x9F"}) {
    Scan s(cut);
    EXPECT_NE(s.state.nextToken(), 0) << cut;
  }
}

TEST(JsonScanner, ShortPlainStringsReadWithoutTheFullScanner) {
  // Plain strings closed within the one or two blocks after the quote take
  // the short way in nextStringToken; anything else the full one. Either
  // way the token must be the one parseString makes.
  const std::string room(40, ' ');
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& tail : {std::string("]"), "]" + room.substr(0, 17), "]" + room}) {
      for (const char* odd : {"", "\xC3\xA9", "\\t"}) {
        const std::string body = std::string(length, 'k') + odd;
        const std::string text = "\"" + body + "\"" + tail;
        Scan s(text);
        ASSERT_EQ(s.state.nextStringToken(), 0) << text;
        const std::string expected = std::string(length, 'k') + (odd[0] == '\\' ? "\t" : odd);
        EXPECT_EQ(s.stringValue(), expected) << text;
        EXPECT_EQ(s.state.token().type, JTTokenType::String);
        EXPECT_EQ(s.state.token().length, body.size() + 2) << text;
        EXPECT_EQ(s.state.atIndex(), body.size() + 2) << text;
        EXPECT_EQ(s.state.token().value.hash, 0u);
      }
    }
  }
  // A quote after a control byte, in the first block or the second, is not
  // the end.
  for (std::size_t before = 0; before <= 30; ++before) {
    Scan control("\"" + std::string(before, 'b') + "\x01" + "cd\"]" + room);
    EXPECT_NE(control.state.nextStringToken(), 0) << before;
  }
  // No closing quote within the input.
  Scan open("\"abcdefghijklmnopqrstuvwxyz");
  EXPECT_NE(open.state.nextStringToken(), 0);
}

TEST(JsonScanner, NumbersReadForTheDecoderCarryNoHash) {
  for (const char* text : {"12]", "-7]", "2.5]", "-9223372036854775808]"}) {
    Scan full(text);
    ASSERT_EQ(full.state.nextToken(), 0) << text;
    EXPECT_EQ(full.state.token().value.hash, jtHashNumber(full.state.token().value)) << text;
    EXPECT_NE(full.state.token().value.hash, 0u) << text;
    Scan direct(text);
    ASSERT_EQ(direct.state.nextNumberToken(), 0) << text;
    EXPECT_EQ(direct.state.token().value.hash, 0u) << text;
    EXPECT_EQ(direct.state.token().value.type, full.state.token().value.type) << text;
    EXPECT_EQ(direct.state.token().value.number.unsignedLongLongValue,
              full.state.token().value.number.unsignedLongLongValue)
        << text;
  }
}

TEST(JsonScanner, RealsWithDigitRunsOfEveryLength) {
  // Fractions and exponents are skipped eight digits at a time; the bytes
  // just outside '0'..'9' and bytes that carry must end a run exactly.
  for (std::size_t fraction = 1; fraction <= 20; ++fraction) {
    for (std::size_t exponent = 0; exponent <= 3; ++exponent) {
      for (const char* after : {"]", "/", ":", ",", "\xFF", "\xFA", " "}) {
        std::string number = "12.";
        for (std::size_t i = 0; i < fraction; ++i) number += static_cast<char>('0' + i % 10);
        if (exponent > 0) number += "e-" + std::string(exponent, '1');
        Scan s(number + after + "0");
        ASSERT_EQ(s.state.nextToken(), 0) << number << after << ": " << s.message();
        EXPECT_EQ(s.state.token().length, number.size()) << number << after;
        EXPECT_EQ(s.state.token().value.type, JTValueType::Double);
        EXPECT_EQ(s.state.token().value.number.doubleValue, std::stod(number)) << number;
      }
    }
  }
  for (const char* bad : {"1.e5]", "1.5e]", "1.5e+]", "1.5E-x]", "-.5]", "1.5e"}) {
    Scan s(bad);
    EXPECT_NE(s.state.nextToken(), 0) << bad;
    EXPECT_EQ(s.message(), "Invalid number.") << bad;
  }
}

TEST(JsonScanner, NumbersOfEveryFormEndingNearTheInputsEnd) {
  // The shortcut reads whole words from each part's start; whatever room
  // follows a number (here 0 to 26 bytes, in a buffer of exactly the text's
  // size), it must read the same value and stop at the same byte as the
  // C library's conversion, and read every one of these itself (the full
  // reader is for faults and rare forms). A number that the input ends
  // right after is no number: the shortcut leaves it to the full reader,
  // which refuses it.
  const char* numbers[] = {"7",
                           "-7",
                           "12345678",
                           "-123456789",
                           "1234567890123456789",
                           "-1234567890123456789",
                           "0",
                           "-0",
                           "-0.5",
                           "-0.0",
                           "0.25",
                           "1e5",
                           "1.5e3",
                           "1.5E+300",
                           "-2.5e-7",
                           "6.02214076e023",
                           "1.5e0009",
                           "123.456e12",
                           "1.2345678901234567e-07",
                           "-9.8765432109876543e+21",
                           "0.000012345678901234567",
                           "-0.0000123456789012345678901",
                           "0.00001234567890123456789012",
                           "0.00000000000000000000000001",
                           "9007199254740993.0",
                           "4.9406564584124654e-324"};
  for (const char* number : numbers) {
    const std::string_view text(number);
    const bool real = text.find_first_of(".eE") != std::string_view::npos || text == "-0";
    for (std::size_t room = 0; room <= 26; ++room) {
      const std::string input = std::string(text) + "]" + std::string(room, ' ');
      auto exact = std::make_unique<std::uint8_t[]>(input.size());
      std::memcpy(exact.get(), input.data(), input.size());
      JTParseState state;
      state.begin(exact.get(), input.size(), 0);
      ASSERT_EQ(state.nextToken(), 0) << number << " with " << room;
      EXPECT_EQ(state.token().length, text.size()) << number << " with " << room;
      const JTTokenValue& v = state.token().value;
      const std::uint8_t* at = exact.get();
      JTTokenValue shortcut;
      ASSERT_TRUE(jtScanNumber(at, exact.get() + input.size(), shortcut))
          << number << " with " << room;
      EXPECT_EQ(at - exact.get(), static_cast<std::ptrdiff_t>(text.size())) << number;
      EXPECT_EQ(shortcut.type, v.type) << number << " with " << room;
      EXPECT_EQ(shortcut.number.unsignedLongLongValue, v.number.unsignedLongLongValue)
          << number << " with " << room;
      if (real) {
        ASSERT_EQ(v.type, JTValueType::Double) << number;
        const double expected = std::strtod(number, nullptr);
        EXPECT_EQ(std::memcmp(&v.number.doubleValue, &expected, sizeof expected), 0)
            << number << " with " << room << " gave " << v.number.doubleValue;
      } else if (number[0] == '-') {
        ASSERT_EQ(v.type, JTValueType::LongLong) << number;
        EXPECT_EQ(v.number.longLongValue, std::strtoll(number, nullptr, 10)) << number;
      } else {
        ASSERT_EQ(v.type, JTValueType::UnsignedLongLong) << number;
        EXPECT_EQ(v.number.unsignedLongLongValue, std::strtoull(number, nullptr, 10)) << number;
      }
    }
    auto exact = std::make_unique<std::uint8_t[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    const std::uint8_t* at = exact.get();
    JTTokenValue v;
    EXPECT_FALSE(jtScanNumber(at, exact.get() + text.size(), v)) << number;
    EXPECT_EQ(at, exact.get()) << number;
    JTParseState state;
    state.begin(exact.get(), text.size(), 0);
    EXPECT_NE(state.nextToken(), 0) << number;
    EXPECT_EQ(state.recordedError().userInfo()[platform::kLocalizedDescriptionKey].asString(),
              "Invalid number.")
        << number;
  }
}

TEST(JsonScanner, RealsConvertExactlyWhateverTheirDigitsAndExponent) {
  // Short reals take an exact shortcut (a significand of at most 53 bits
  // and a power of ten up to 22); every real, shortcut or not, must equal
  // what a correctly rounding conversion gives, bit for bit.
  std::mt19937_64 rng(5);
  std::vector<std::string> numbers = {"0.1",
                                      "0.30000000000000004",
                                      "9007199254740993.0",
                                      "9007199254740992.5",
                                      "1e22",
                                      "1e23",
                                      "123456789e-22",
                                      "4.9e-324",
                                      "1.7976931348623157e308",
                                      "0.000001",
                                      "1234567890123456789.5",
                                      "2.2250738585072014e-308"};
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    const double magnitude =
        std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 120));
    const int precision = 1 + static_cast<int>(rng() % 17);
    std::snprintf(buf, sizeof buf, rng() % 2 ? "%.*g" : "%.*e", precision,
                  rng() % 2 ? magnitude : -magnitude);
    numbers.push_back(buf);
    std::snprintf(
        buf, sizeof buf, "%llu.%llue%d", static_cast<unsigned long long>(rng() % 100000000),
        static_cast<unsigned long long>(rng() % 1000000000), static_cast<int>(rng() % 60) - 30);
    numbers.push_back(buf);
  }
  // Up to 19 significant digits over every power of ten a double reaches
  // (and beyond, where the result is zero or out of range).
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t significand = rng();
    const int digits = 1 + static_cast<int>(rng() % 19);
    for (int k = digits; k < 20; ++k) significand /= 10;
    std::snprintf(buf, sizeof buf, "%llue%d", static_cast<unsigned long long>(significand),
                  static_cast<int>(rng() % 680) - 350);
    numbers.push_back(buf);
  }
  // Integers of every length, either sign.
  for (int i = 0; i < 4000; ++i) {
    std::uint64_t magnitude = rng();
    for (int k = static_cast<int>(rng() % 20); k > 0; --k) magnitude /= 10;
    std::snprintf(buf, sizeof buf, i % 2 ? "-%llu" : "%llu",
                  static_cast<unsigned long long>(i % 2 ? magnitude >> 1 : magnitude));
    numbers.push_back(buf);
  }
  // Exactly half way between two doubles, with at most 19 digits: ties go
  // to the even one. Integers above 2^53 (some with their trailing zeros as
  // the exponent) and halves, quarters and eighths above 2^50; each also
  // with one digit before the point and the rest scaled by the exponent
  // (the inline reader converts every such real by the powers of five).
  const auto scientific = [](const std::string& digits, int exponent) {
    return digits.substr(0, 1) + "." + digits.substr(1) + "e" +
           std::to_string(exponent + static_cast<int>(digits.size()) - 1);
  };
  for (int i = 0; i < 4000; ++i) {
    const int shift = 1 + static_cast<int>(rng() % 10);
    const std::uint64_t midpoint =
        (((rng() >> 12) | (std::uint64_t{1} << 52)) << shift) | (std::uint64_t{1} << (shift - 1));
    std::uint64_t m = midpoint;
    int zeros = 0;
    while (m % 10 == 0) {
      m /= 10;
      ++zeros;
    }
    std::snprintf(buf, sizeof buf, "%llue%d", static_cast<unsigned long long>(m), zeros);
    numbers.push_back(buf);
    numbers.push_back(scientific(std::to_string(m), zeros));
    const int fraction = 1 + static_cast<int>(rng() % 3);  // .5, .25 or .125
    const std::uint64_t whole = (rng() >> 14) | (std::uint64_t{1} << (53 - fraction));
    static constexpr const char* kHalves[] = {"", "5", "25", "125"};
    std::snprintf(buf, sizeof buf, "%llu.%s", static_cast<unsigned long long>(whole),
                  kHalves[fraction]);
    numbers.push_back(buf);
    numbers.push_back(scientific(std::to_string(whole) + kHalves[fraction], -fraction));
  }
  // Each with the input ending right after it and with plenty after it
  // (numbers followed by 16 bytes or more take the inline reader).
  for (const std::string& number : numbers) {
    for (const std::string& after : {std::string("]"), std::string("]                    ")}) {
      Scan s(number + after);
      if (s.state.nextToken() != 0) {
        // Only what a double cannot hold fails.
        const double outside = std::strtod(number.c_str(), nullptr);
        EXPECT_TRUE(outside == 0.0 || std::isinf(outside)) << number << ": " << s.message();
        continue;
      }
      EXPECT_EQ(s.state.atIndex(), number.size()) << number;
      const JTTokenValue& v = s.state.token().value;
      if (v.type == JTValueType::UnsignedLongLong) {  // an integer in %g's form
        EXPECT_EQ(v.number.unsignedLongLongValue, std::strtoull(number.c_str(), nullptr, 10));
        continue;
      }
      if (v.type == JTValueType::LongLong) {
        EXPECT_EQ(v.number.longLongValue, std::strtoll(number.c_str(), nullptr, 10));
        continue;
      }
      const double expected = std::strtod(number.c_str(), nullptr);
      EXPECT_EQ(std::memcmp(&v.number.doubleValue, &expected, sizeof expected), 0)
          << number << " gave " << v.number.doubleValue;
    }
  }
}

}  // namespace
}  // namespace codecs
