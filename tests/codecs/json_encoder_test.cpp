#include "codecs/json_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/json_decoder.h"
#include "codecs/json_encoder_text.h"
#include "platform/foundation/exception.h"

namespace codecs {
namespace {

using platform::Error;
using platform::Value;

std::string text(const Value& v, std::uint64_t options = 0) {
  Error error;
  Value out = JSONString(v, options, &error);
  EXPECT_TRUE(out.isString()) << error.description();
  return out.asString();
}

// `doc` decoded into the immutable and the mutable tree, both arrays.
void decodeBoth(const std::string& doc, Value& immutable, Value& mutableTree) {
  immutable = objectFromJSONString(doc);
  mutableTree = mutableObjectFromJSONString(doc);
  ASSERT_TRUE(immutable.isArray());
  ASSERT_TRUE(mutableTree.isArray());
}

std::string failure(const Value& v, std::uint64_t options = 0,
                    const JTUnsupportedFormatter& formatter = {}) {
  Error error;
  Value out = JSONStringWithFormatter(v, options, formatter, &error);
  EXPECT_TRUE(out.isNone());
  return error.userInfo()[platform::kLocalizedDescriptionKey].asString();
}

TEST(JsonEncoder, EmptyCollections) {
  EXPECT_EQ(text(Value::array()), "[]");
  EXPECT_EQ(text(Value::dictionary()), "{}");
  EXPECT_EQ(text(Value::array(), JTSerializeOptionPretty), "[\n  \n]");
  EXPECT_EQ(text(Value::dictionary(), JTSerializeOptionPretty), "{\n  \n}");
  // Empty collections the decoder made, inside others (immutable and
  // mutable): two brackets in the compact form, indented in the pretty one.
  const std::string doc = R"([[],{},{"a":[]},[[],{}]])";
  for (const Value& v : {objectFromJSONString(doc), mutableObjectFromJSONString(doc)}) {
    EXPECT_EQ(text(v), doc);
    EXPECT_EQ(text(v, JTSerializeOptionPretty),
              "[\n  [\n    \n  ],\n  {\n    \n  },\n  {\n    \"a\": [\n      \n    ]\n  },\n"
              "  [\n    [\n      \n    ],\n    {\n      \n    }\n  ]\n]");
  }
}

TEST(JsonEncoder, PrettyPrintingSortsKeys) {
  Value v = Value::dictionary({{"b", 1}, {"a", Value::array({1, 2})}});
  EXPECT_EQ(text(v), R"({"b":1,"a":[1,2]})");
  EXPECT_EQ(text(v, JTSerializeOptionPretty), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
}

// A decoded (immutable) tree is pretty-printed from its own tables; it must
// read exactly as the same document decoded into mutable collections,
// whose pairs are sorted one by one: keys out of order at every depth,
// objects inside arrays, keys that share prefixes, empty objects, repeated
// keys across objects and non-ASCII keys.
TEST(JsonEncoder, PrettyDecodedTreeMatchesMutableTree) {
  const std::vector<std::string> documents = {
      R"({"b":1,"a":[{"z":{},"y":[{"k2":1,"k10":2,"k1":3}],"x":{"b":{"d":1,"c":2},"a":[]}}]})",
      R"([{"name":"x","id":1},{"id":2,"name":"y","extra":{"q":"\u00e9","\u00e9":"q"}},{}])",
      R"({"ab":1,"a":2,"abc":3,"":4,"B":5,"b":[1,"s",{"m":null,"l":true}]})",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    Value immutable = objectFromJSONString(doc);
    Value mutableTree = mutableObjectFromJSONString(doc);
    ASSERT_FALSE(immutable.isNone());
    ASSERT_FALSE(mutableTree.isNone());
    // Twice on the same thread: the second reuses the first one's state.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(text(immutable, JTSerializeOptionPretty),
                text(mutableTree, JTSerializeOptionPretty));
    }
  }
  // An empty decoded object, first thing on a fresh thread (whose state
  // holds nothing yet).
  std::thread([] {
    EXPECT_EQ(text(objectFromJSONString("{}"), JTSerializeOptionPretty), "{\n  \n}");
  }).join();
  EXPECT_EQ(text(objectFromJSONString(R"({"b":{"d":1,"c":2},"a":0})"), JTSerializeOptionPretty),
            "{\n  \"a\": 0,\n  \"b\": {\n    \"c\": 2,\n    \"d\": 1\n  }\n}");
}

TEST(JsonEncoder, StringEscapes) {
  Value v = Value::array({std::string("q\"b\\t\t\x01/\b\f\n\r\x7f")});
  EXPECT_EQ(text(v), "[\"q\\\"b\\\\t\\t\\u0001/\\b\\f\\n\\r\x7f\"]");
  EXPECT_EQ(text(Value::array({"/"}), JTSerializeOptionEscapeSlash), "[\"\\/\"]");
  Value unicode = Value::array({"\xC3\xA9\xF0\x9F\x98\x80"});
  EXPECT_EQ(text(unicode), "[\"\xC3\xA9\xF0\x9F\x98\x80\"]");
  EXPECT_EQ(text(unicode, JTSerializeOptionEscapeNonASCII), "[\"\\u00e9\\ud83d\\ude00\"]");
}

// Every byte on its own, at the start, middle and end of short and long
// strings: the escapes of the control characters, '"' and '\\' (as
// "\\u%04x" unless they have a short form), DEL and the other ASCII bytes
// as they are, and a lone byte of 0x80 or more refused as broken UTF-8.
TEST(JsonEncoder, EveryByteAloneAndAmongPlainText) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        break;
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
  };
  for (const std::string& pad : {std::string(), std::string("abc"), std::string(21, 'x')}) {
    for (int b = 0; b < 256; ++b) {
      const auto c = static_cast<unsigned char>(b);
      const std::string raw(1, static_cast<char>(c));
      for (const std::string& s : {raw, pad + raw, raw + pad, pad + raw + pad}) {
        const Value v = Value::array({s, s});  // the second from the cache when long
        if (c < 0x80) {
          std::string e = s;
          const std::size_t at = e.find(static_cast<char>(c));
          e.replace(at, 1, escaped(c));
          EXPECT_EQ(text(v), "[\"" + e + "\",\"" + e + "\"]") << b << " in " << s.size();
          EXPECT_EQ(text(v, JTSerializeOptionEscapeNonASCII), "[\"" + e + "\",\"" + e + "\"]") << b;
        } else {
          EXPECT_EQ(failure(v), "An error occurred converting the contents of a string to UTF8.")
              << b;
          EXPECT_EQ(failure(v, JTSerializeOptionEscapeNonASCII), "Error converting UTF8.") << b;
        }
      }
    }
  }
}

TEST(JsonEncoder, StringRootWithAndWithoutQuotes) {
  EXPECT_EQ(stringJSONString(Value("a\"b")).asString(), "\"a\\\"b\"");
  EXPECT_EQ(stringJSONString(Value("a\"b"), 0, false).asString(), "a\\\"b");
  Value data = stringJSONData(Value("x"));
  ASSERT_TRUE(data.isData());
  EXPECT_EQ(std::string(data.asData().begin(), data.asData().end()), "\"x\"");
  Error error;
  EXPECT_TRUE(stringJSONString(Value::array(), 0, true, &error).isNone());
  EXPECT_EQ(error.localizedDescription(),
            "Unable to serialize object class array, expected a string.");
  EXPECT_TRUE(JSONString(Value("s"), 0, &error).isNone());
  EXPECT_EQ(error.localizedDescription(),
            "Unable to serialize object class string, expected an array or a dictionary.");
}

TEST(JsonEncoder, Numbers) {
  EXPECT_EQ(text(Value::array({1.5, 0.1, -42, 0, true, false, Value::null()})),
            "[1.5,0.10000000000000001,-42,0,true,false,null]");
  EXPECT_EQ(text(Value::array({std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()})),
            "[18446744073709551615,-9223372036854775808]");
  // Integers either side of every digit count, with both signs, and at
  // random: as std::to_string writes them.
  std::vector<Value> integers;
  std::string expected = "[";
  auto add = [&](const Value& v, const std::string& written) {
    expected += (integers.empty() ? "" : ",") + written;
    integers.push_back(v);
  };
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (std::uint64_t u : {power - 1, power, power + 1, power * 5 - 1}) {
      add(Value(u), std::to_string(u));
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        const auto i = static_cast<std::int64_t>(u);
        add(Value(-i), std::to_string(-i));
      }
    }
    if (digits < 20) power *= 10;
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t u = rng() >> (rng() % 64);
    add(Value(u), std::to_string(u));
    add(Value(static_cast<std::int64_t>(u)), std::to_string(static_cast<std::int64_t>(u)));
  }
  EXPECT_EQ(text(Value::array(integers)), expected + "]");
  EXPECT_EQ(failure(Value::array({std::nan("")})),
            "Floating point values must be finite.  JSON does not support NaN or Infinity.");
  EXPECT_EQ(failure(Value::array({HUGE_VAL})),
            "Floating point values must be finite.  JSON does not support NaN or Infinity.");
}

// Numbers at the limits of their kinds, in trees built here and in trees
// the decoder made (whose numbers live in its arena).
TEST(JsonEncoder, NumbersAtTheLimitsBuiltAndDecoded) {
  const std::string limits =
      "[9223372036854775807,-9223372036854775808,18446744073709551615,0,-1,true,false,"
      "9223372036854775808,-9223372036854775807]";
  EXPECT_EQ(
      text(Value::array(
          {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::uint64_t>::max(), 0, -1, true, false,
           std::uint64_t{9223372036854775808ULL}, std::numeric_limits<std::int64_t>::min() + 1})),
      limits);
  const Value decoded = objectFromJSONString(limits);
  ASSERT_TRUE(decoded.isArray());
  EXPECT_EQ(text(decoded), limits);
  // One key an object: a decoded object keeps no order of its keys.
  const std::string objects =
      "[{\"max\":9223372036854775807},{\"min\":-9223372036854775808},"
      "{\"umax\":18446744073709551615},{\"t\":true},{\"f\":false}]";
  EXPECT_EQ(text(objectFromJSONString(objects)), objects);
}

TEST(JsonEncoder, KeysMustBeStrings) {
  EXPECT_EQ(failure(Value::dictionary({{Value(1), Value(2)}})), "Key must be a string object.");
}

// A node of another module that records no kind in its header is asked it,
// in a collection and as a key or value of an object.
class ForeignNull final : public platform::ValueNode {
 public:
  platform::ValueKind kind() const override { return platform::ValueKind::Null; }
};

TEST(JsonEncoder, ForeignNodesAreAskedTheirKind) {
  const Value n = Value::fromNode(std::make_shared<ForeignNull>());
  EXPECT_EQ(text(Value::array({n, 1, n})), "[null,1,null]");
  EXPECT_EQ(text(Value::dictionary({{"a", n}})), "{\"a\":null}");
  EXPECT_EQ(failure(Value::dictionary({{n, 1}})), "Key must be a string object.");
}

TEST(JsonEncoder, UnsupportedValuesAndFormatter) {
  Value v = Value::array({Value::data("ab", 2)});
  EXPECT_EQ(failure(v), "Unable to serialize object class data.");
  auto toText = [](const Value& x) { return Value(std::to_string(x.asData().size())); };
  Error error;
  EXPECT_EQ(JSONStringWithFormatter(v, 0, toText, &error).asString(), "[\"2\"]");
  auto toDate = [](const Value&) { return Value(platform::Date(5)); };
  EXPECT_EQ(failure(v, 0, toDate),
            "Unable to serialize object class date that was returned by the unsupported class "
            "formatter.  Original object class was data.");
  auto refuse = [](const Value&) { return Value(); };
  EXPECT_EQ(failure(v, 0, refuse), "Unable to serialize object class data.");
}

TEST(JsonEncoder, SameObjectTwiceWritesSameBytes) {
  Value s("shared \"text\"");
  Value n(12345);
  EXPECT_EQ(text(Value::array({s, n, s, n})),
            R"(["shared \"text\"",12345,"shared \"text\"",12345])");
  // Long strings met once, enough for the cache to be left alone, among
  // strings met again, one of them first written before it was.
  std::vector<Value> elements;
  std::string expected = "[";
  const Value early("a string met early and again");
  const Value late("a string met late, and again");
  for (int i = 0; i < 3000; ++i) {
    const Value v = i % 997 == 0 ? early
                    : i >= 2500  ? late
                                 : Value("a string met once, " + std::to_string(i));
    elements.push_back(v);
    expected += (i > 0 ? ",\"" : "\"") + std::string(v.stringView()) + "\"";
  }
  EXPECT_EQ(text(Value::array(std::move(elements))), expected + "]");
}

TEST(JsonEncoder, NestingLimitAndCycles) {
  Value deep = Value::array();
  for (std::size_t i = 0; i < kJTMaximumNestingDepth; ++i) deep = Value::array({deep});
  Error error;
  EXPECT_TRUE(JSONString(deep, 0, &error).isNone());
  EXPECT_EQ(error.code(), kJTErrorCodeNestingTooDeep);

  Value cycle = Value::mutableArray();
  cycle.append(cycle);
  EXPECT_TRUE(JSONString(cycle, 0, &error).isNone());
  EXPECT_EQ(error.code(), kJTErrorCodeNestingTooDeep);
  cycle.removeAt(0);  // break the cycle so the array is freed
}

TEST(JsonEncoder, InvalidUtf8InAStringIsAnError) {
  EXPECT_EQ(failure(Value::array({std::string("a\xFF")})),
            "An error occurred converting the contents of a string to UTF8.");
}

// Each byte that needs care, at every place in a string long enough to be
// read in blocks, with every option that changes its text.
TEST(JsonEncoder, EscapesAtEveryPlaceOfALongString) {
  struct Special {
    std::string raw, plain, slashEscaped, asciiOnly;
  };
  const std::vector<Special> specials = {
      {"\"", "\\\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f", "\\u001f"},
      {"/", "/", "\\/", "/"},
      {"\x7f", "\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
  };
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  // Short strings too (up to 20 bytes of filler beside the special one),
  // which are looked at in one go when they need no escape.
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (before, length)
  for (std::size_t at = 0; at <= 40; ++at) places.emplace_back(at, 40);
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) places.emplace_back(at, length);
  }
  for (const Special& special : specials) {
    for (const auto& [at, length] : places) {
      const std::string before = filler.substr(0, at), after = filler.substr(at, length - at);
      const Value v = Value::array({before + special.raw + after});
      EXPECT_EQ(text(v), "[\"" + before + special.plain + after + "\"]") << at;
      EXPECT_EQ(text(v, JTSerializeOptionEscapeSlash),
                "[\"" + before + special.slashEscaped + after + "\"]")
          << at;
      EXPECT_EQ(text(v, JTSerializeOptionEscapeNonASCII),
                "[\"" + before + special.asciiOnly + after + "\"]")
          << at;
    }
  }
  // A broken sequence deep in a long string is still found.
  EXPECT_EQ(failure(Value::array({filler + "\xc3" + filler})),
            "An error occurred converting the contents of a string to UTF8.");
  EXPECT_EQ(failure(Value::array({filler + "\xf0\x9f\x98" + filler})),
            "An error occurred converting the contents of a string to UTF8.");
}

// Runs of non-ASCII text (one sequence after another) are written as they
// stand, and a malformed sequence is refused wherever it sits in the run:
// first, in the middle, last, or cut off by the end of the string.
TEST(JsonEncoder, RunsOfNonAsciiTextAndBrokenSequencesInThem) {
  const std::string cjk = "\xe4\xb8\x82\xe4\xb8\x84\xe4\xb8\x85";  // three 3-byte sequences
  const std::string mixed = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xe0\xa0\x80";
  for (const std::string& run : {cjk, mixed, cjk + mixed + cjk}) {
    EXPECT_EQ(text(Value::array({run})), "[\"" + run + "\"]");
    EXPECT_EQ(text(Value::array({"ab" + run + "cd" + run})), "[\"ab" + run + "cd" + run + "\"]");
  }
  EXPECT_EQ(text(Value::array({cjk}), JTSerializeOptionEscapeNonASCII),
            R"(["\u4e02\u4e04\u4e05"])");
  const std::vector<std::string> broken = {
      "\xed\xa0\x80",      // a surrogate
      "\xe0\x80\x80",      // overlong three-byte form
      "\xc0\x80",          // overlong two-byte form
      "\xc1\xbf",          // overlong two-byte form
      "\xe4\xb8",          // cut short
      "\xe4\x41\x82",      // a plain byte where a continuation belongs
      "\xe4\xb8\xc3",      // a lead where a continuation belongs
      "\xc3\xc3",          // the same, two-byte
      "\x80",              // a continuation without a lead
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf8\x88\x80\x80",  // no such lead
      "\xe0\x9f\xbf",      // overlong three-byte form, at its edge
      "\xed\xbf\xbf",      // a surrogate, at the other end
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "\xf5\x80\x80\x80",  // beyond U+10FFFF by its lead
      "\xf0\x9f\x98",      // four-byte form cut short
  };
  for (const std::string& bad : broken) {
    for (const std::string& s : {bad, cjk + bad, bad + cjk, cjk + bad + cjk, "x" + cjk + bad}) {
      EXPECT_EQ(failure(Value::array({s})),
                "An error occurred converting the contents of a string to UTF8.")
          << ::testing::PrintToString(s);
    }
  }
  // Text is checked in blocks: every sequence, good or broken, at every
  // place of a long string, so that it lies in one block or across two
  // (ASCII around it, or other sequences).
  const std::vector<std::string> good = {"\xc2\x80",         "\xdf\xbf",        "\xe0\xa0\x80",
                                         "\xed\x9f\xbf",     "\xee\x80\x80",    "\xef\xbf\xbf",
                                         "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
  const std::string ascii(40, 'a');
  const std::string other = cjk + mixed + cjk + mixed;  // 48 bytes
  for (const std::string* filler : {&ascii, &other}) {
    for (std::size_t at = 0; at <= 33; ++at) {
      // On a boundary between sequences of the filler.
      std::size_t cut = at;
      while ((static_cast<unsigned char>((*filler)[cut]) & 0xC0) == 0x80) --cut;
      const std::string before = filler->substr(0, cut), after = filler->substr(cut);
      for (const std::string& g : good) {
        const std::string s = before + g + after;
        EXPECT_EQ(text(Value::array({s})), "[\"" + s + "\"]") << cut;
      }
      for (const std::string& bad : broken) {
        EXPECT_EQ(failure(Value::array({before + bad + after})),
                  "An error occurred converting the contents of a string to UTF8.")
            << ::testing::PrintToString(bad) << " at " << cut;
        // Last in the string, ending in the block padded with NULs.
        EXPECT_EQ(failure(Value::array({before + bad})),
                  "An error occurred converting the contents of a string to UTF8.")
            << ::testing::PrintToString(bad) << " last at " << cut;
      }
    }
  }
}

// Random text of well-formed sequences and stray bytes at the edges of
// what a sequence allows, in strings of up to several blocks, is refused
// exactly when a plain reading of the UTF-8 rules refuses it, by each of
// the encoder's checks (which work on whole blocks, one by tables).
TEST(JsonEncoder, RandomTextIsRefusedExactlyWhenNotUtf8) {
  auto wellFormed = [](const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t length;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        lo = c == 0xE0 ? 0xA0 : lo;
        hi = c == 0xED ? 0x9F : hi;
      } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        lo = c == 0xF0 ? 0x90 : lo;
        hi = c == 0xF4 ? 0x8F : hi;
      } else {
        return false;
      }
      if (s.size() - i < length) return false;
      const auto second = static_cast<unsigned char>(s[i + 1]);
      if (second < lo || second > hi) return false;
      for (std::size_t k = 2; k < length; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      }
      i += length;
    }
    return true;
  };
  const std::vector<std::string> sequences = {"a",
                                              "xyz",
                                              "\xc3\xa9",
                                              "\xe2\x82\xac",
                                              "\xf0\x9f\x98\x80",
                                              "\xc2\x80",
                                              "\xdf\xbf",
                                              "\xe0\xa0\x80",
                                              "\xed\x9f\xbf",
                                              "\xee\x80\x80",
                                              "\xef\xbf\xbf",
                                              "\xf0\x90\x80\x80",
                                              "\xf4\x8f\xbf\xbf",
                                              "\xf3\xbf\xbf\xbf"};
  const std::vector<unsigned char> edges = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                            0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1,
                                            0xF4, 0xF5, 0xF8, 0xFF, 0x00, 0x41};
  std::mt19937 rng(11);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 40);
    const unsigned strays = 2U << (rng() % 5);  // one piece in so many is stray bytes
    for (int i = 0; i < pieces; ++i) {
      if (rng() % strays == 0) {
        for (unsigned k = 1 + rng() % 3; k > 0; --k) {
          s.push_back(static_cast<char>(edges[rng() % edges.size()]));
        }
      } else {
        s += sequences[rng() % sequences.size()];
      }
    }
    // Each way of checking the text the encoder has, and the encoder.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const bool expected = wellFormed(s);
    EXPECT_EQ(jt_encode::wellFormedUTF8Bytewise(p, p + s.size()), expected)
        << ::testing::PrintToString(s);
#if defined(__SSE2__)
    EXPECT_EQ(jt_encode::wellFormedUTF8Sse2(p, p + s.size()), expected)
        << ::testing::PrintToString(s);
#endif
#if defined(VARNEL_JT_UTF8_SSSE3)
    if (__builtin_cpu_supports("ssse3")) {
      EXPECT_EQ(jt_encode::wellFormedUTF8Ssse3(p, p + s.size()), expected)
          << ::testing::PrintToString(s);
    }
#endif
    const Value v = Value::array({s});
    if (expected) {
      EXPECT_FALSE(JSONString(v).isNone()) << ::testing::PrintToString(s);
    } else {
      ++refused;
      EXPECT_EQ(failure(v), "An error occurred converting the contents of a string to UTF8.")
          << ::testing::PrintToString(s);
    }
  }
  EXPECT_GT(refused, 2000);
  EXPECT_LT(refused, 18000);
}

// decode(encode(v)) == v over generated values.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string string() {
    std::string s;
    const int n = pick(0, 12);
    for (int i = 0; i < n; ++i) {
      switch (pick(0, 5)) {
        case 0:
          s.push_back(static_cast<char>(pick(1, 0x1F)));  // control characters
          break;
        case 1:
          s.push_back("\"\\/"[pick(0, 2)]);
          break;
        case 2:
          jtAppendUTF8(s, static_cast<std::uint32_t>(pick(0x80, 0xD7FF)));
          break;
        case 3: {
          std::uint32_t cp = static_cast<std::uint32_t>(pick(0x10000, 0x10FFFD));
          if ((cp & 0xFFFE) == 0xFFFE) cp -= 2;
          jtAppendUTF8(s, cp);  // surrogate pairs when escaped
          break;
        }
        default:
          s.push_back(static_cast<char>(pick(0x20, 0x7E)));
      }
    }
    return s;
  }

  Value leaf() {
    switch (pick(0, 7)) {
      case 0:
        return Value(string());
      case 1:
        return Value(static_cast<std::int64_t>(rng_()));  // big and negative
      case 2:
        return Value(static_cast<std::uint64_t>(rng_()) | (1ULL << 63));
      case 3: {
        const double d = std::ldexp(static_cast<double>(rng_() % 1000000) - 500000, pick(-60, 60));
        return Value(d);
      }
      case 4:
        return Value(pick(0, 1) == 1);
      case 5:
        return Value::null();
      default:
        return Value(static_cast<std::int64_t>(pick(-1000, 1000)));
    }
  }

  Value tree(int depth) {
    if (depth == 0 || pick(0, 3) == 0) return leaf();
    const int n = pick(0, 5);
    if (pick(0, 1) == 0) {
      std::vector<Value> elements;
      for (int i = 0; i < n; ++i) elements.push_back(tree(depth - 1));
      return Value::array(std::move(elements));
    }
    Value d = Value::mutableDictionary();
    for (int i = 0; i < n; ++i) d.set(Value(string()), tree(depth - 1));
    return d.copy();
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937_64 rng_;
};

TEST(JsonEncoder, RoundTripsGeneratedValues) {
  Generator gen(20261208);
  for (int i = 0; i < 400; ++i) {
    Value root = Value::array({gen.tree(5), gen.tree(4)});
    for (std::uint64_t options : {JTSerializeOptionNone, JTSerializeOptionPretty,
                                  JTSerializeOptionEscapeNonASCII | JTSerializeOptionEscapeSlash}) {
      Error error;
      Value json = JSONString(root, options, &error);
      ASSERT_TRUE(json.isString()) << error.description();
      Value back = objectFromJSONString(json.asString(), 0, &error);
      ASSERT_FALSE(back.isNone()) << error.description() << "\n" << json.asString();
      ASSERT_EQ(back, root) << json.asString();
    }
  }
}

TEST(JsonEncoder, RealsAreWrittenWithSeventeenSignificantDigitsExactly) {
  // Reals of everyday magnitudes take a shortcut of exact integer
  // arithmetic; every real must read as printf's "%.17g" would write it,
  // including halfway cases, powers of ten and values next to them.
  std::mt19937_64 rng(23);
  std::vector<double> reals = {0.1,
                               0.5,
                               1.0,
                               9.999999999999999e-4,
                               1e-3,
                               0.3,
                               2.5,
                               1e15,
                               9007199254740991.0,
                               9007199254740992.0,
                               123456.789,
                               0.001953125,
                               99999999999999.99,
                               1e16 - 1,
                               4503599627370495.5};
  for (int i = 0; i < 30000; ++i) {
    const double magnitude = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0,
                                        static_cast<int>(rng() % 80) - 15);
    reals.push_back(rng() % 2 ? magnitude : -magnitude);
  }
  for (int e = -4; e <= 17; ++e) {
    const double p = std::pow(10.0, e);
    reals.push_back(p);
    reals.push_back(std::nextafter(p, 0.0));
    reals.push_back(std::nextafter(p, 1e300));
  }
  // Integral reals are written as integers below 10^17: next to every
  // power of two and of ten, at random, and either side of 10^17 (the
  // largest real below it is 99999999999999984); both signs. Short dyadic
  // fractions beside them.
  std::vector<double> integral = {99999999999999984.0, 1e17, 1e17 + 16, 0.0};
  for (int e = 0; e <= 64; ++e) {
    const double p = std::ldexp(1.0, e);
    integral.insert(integral.end(), {p, p - 1, p + 1, std::nextafter(p, 0.0),
                                     std::nextafter(p, 1e300), std::floor(p * 0.7)});
  }
  for (int e = 0; e <= 18; ++e) {
    const double p = std::pow(10.0, e);
    integral.insert(integral.end(), {p - 1, p + 1, p * 3, std::floor(std::nextafter(p, 0.0))});
  }
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t u = rng() >> (rng() % 64);
    integral.push_back(static_cast<double>(u));
    integral.push_back(std::ldexp(static_cast<double>(u % 100000), -static_cast<int>(rng() % 12)));
  }
  for (double d : integral) {
    reals.push_back(d);
    reals.push_back(-d);
  }
  std::vector<Value> values(reals.begin(), reals.end());
  const std::string written = text(Value::array(values));
  std::string expected = "[";
  char buf[64];
  for (std::size_t i = 0; i < reals.size(); ++i) {
    if (i > 0) expected += ",";
    std::snprintf(buf, sizeof buf, "%.17g", reals[i]);
    expected += buf;
  }
  expected += "]";
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t at = 0, i = 0; at < expected.size(); ++i) {
    const std::size_t end = expected.find_first_of(",]", at + 1);
    ASSERT_EQ(written.substr(at, end - at), expected.substr(at, end - at)) << "real " << i;
    at = end;
  }
}

// Reals of every other magnitude are scaled by an approximate power of ten:
// the text must still be "%.17g" bit for bit, for random bit patterns,
// every binary exponent, powers of ten and their neighbours, the extremes,
// subnormals, zeros, and dyadic fractions whose digits end in a tie at the
// seventeenth (which must round as the exact value does).
TEST(JsonEncoder, RealsOfAllMagnitudesMatchPrintf) {
  std::mt19937_64 rng(29);
  std::vector<double> reals = {0.0,
                               -0.0,
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::nextafter(std::numeric_limits<double>::min(), 0.0),
                               1e-4,
                               9.99e-4,
                               9007199254740993.0 + 2,
                               1e17,
                               99999999999999999.0,
                               123456789012345678.0,
                               1e23,
                               5e-324,
                               1.7976931348623157e308,
                               2.2250738585072014e-308};
  while (reals.size() < 40000) {
    const double bits = std::bit_cast<double>(rng());
    if (std::isfinite(bits)) reals.push_back(bits);
    reals.push_back(
        std::ldexp(static_cast<double>(rng() >> 11) + 0.5, static_cast<int>(rng() % 2140) - 1127));
    // Odd multiples of small powers of two: long exact expansions, some
    // ending in a 5 right after the seventeenth digit.
    reals.push_back(std::ldexp(static_cast<double>(rng() % 4000000 * 2 + 1),
                               -40 - static_cast<int>(rng() % 30)));
  }
  for (int e = -325; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    reals.push_back(p);
    reals.push_back(std::nextafter(p, 0.0));
    reals.push_back(-std::nextafter(p, 1e300));
  }
  std::vector<Value> values;
  for (double d : reals) {
    if (std::isfinite(d)) values.emplace_back(d);
  }
  const std::string written = text(Value::array(values));
  std::string expected = "[";
  char buf[64];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expected += ",";
    std::snprintf(buf, sizeof buf, "%.17g", values[i].asDouble());
    expected += buf;
  }
  expected += "]";
  for (std::size_t at = 0, i = 0; at < expected.size() && at < written.size(); ++i) {
    const std::size_t end = expected.find_first_of(",]", at + 1);
    ASSERT_EQ(written.substr(at, end - at), expected.substr(at, end - at))
        << "real " << i << " " << std::hexfloat << values[i].asDouble();
    at = end;
  }
  ASSERT_EQ(written, expected);
}

// Output grows through many reallocations and a large string result takes
// over the encoder's block. A string written again is copied from its
// first writing, far back in the output; strings and escapes that straddle
// a growth come out whole; both result forms, and a string result's view
// and its std::string, hold the same bytes.
TEST(JsonEncoder, LargeOutputsAcrossBlocks) {
  const Value repeated("the same string object, written again and again");
  std::vector<Value> elements;
  std::string expected = "[";
  std::mt19937 rng(7);
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) expected += ",";
    if (i % 3 == 0) {
      elements.push_back(repeated);
      expected += "\"" + std::string(repeated.stringView()) + "\"";
    } else {
      // Unique strings of every length up to 100, some with escapes.
      std::string s(rng() % 100, 'a' + static_cast<char>(i % 26));
      std::string escaped = s;
      if (!s.empty() && i % 5 == 0) {
        s[s.size() / 2] = '"';
        escaped = s.substr(0, s.size() / 2) + "\\\"" + s.substr(s.size() / 2 + 1);
      }
      elements.push_back(Value(s));
      expected += "\"" + escaped + "\"";
    }
  }
  expected += "]";
  ASSERT_GT(expected.size(), std::size_t{2} << 20) << "several blocks";
  const Value tree = Value::array(std::move(elements));
  for (int i = 0; i < 2; ++i) {  // the second with the thread's state reused
    EXPECT_EQ(text(tree), expected);
    EXPECT_EQ(JSONString(tree).stringView(), expected);
    const Value data = JSONData(tree);
    ASSERT_TRUE(data.isData());
    EXPECT_EQ(std::string(data.asData().begin(), data.asData().end()), expected);
  }
  // A small output after a large one is whole too.
  EXPECT_EQ(text(Value::array({repeated})), "[\"" + std::string(repeated.stringView()) + "\"]");
}

// Keys of decoded objects are written from the cache with their comma and
// colon: short and long keys (beyond what a cache slot holds too), keys
// that need escapes, first and later in their objects, over an output of
// several blocks; the text is the one the mutable tree of the same
// document gives, whose keys take the general path.
TEST(JsonEncoder, RepeatedKeysOfDecodedObjects) {
  const std::vector<std::string> keys = {"a",
                                         "id",
                                         "name",
                                         "country",
                                         "plan_name",
                                         "fifteen_bytes_k",
                                         "\\n",
                                         "q\\\"",
                                         "\\u0001",
                                         "\xc3\xa9",
                                         "\x7f",
                                         "sixteen-byte-key",
                                         "a key \\\"quoted\\\" and \\n broken",
                                         "\xc3\xa9t\xc3\xa9",
                                         std::string(300, 'k')};
  const std::string longKey(70000, 'L');
  std::string doc = "[";
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) doc += ",";
    doc += "{";
    const std::size_t first = rng() % keys.size();
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (j > 0) doc += ",";
      doc += "\"" + keys[(first + j) % keys.size()] + "\":" + std::to_string(i);
    }
    if (i % 100 == 0) doc += ",\"" + longKey + "\":" + std::to_string(i);
    doc += "}";
  }
  doc += "]";
  Value immutable;
  Value mutableTree;
  ASSERT_NO_FATAL_FAILURE(decodeBoth(doc, immutable, mutableTree));
  const std::string written = text(immutable);
  EXPECT_GT(written.size(), std::size_t{2} << 20) << "several blocks";
  EXPECT_EQ(written, text(mutableTree));
  EXPECT_EQ(objectFromJSONString(written), immutable);
  // One key object of more than 64 KB, in many built objects.
  const Value shared(longKey);
  std::vector<Value> objects;
  std::string expected = "[";
  for (int i = 0; i < 40; ++i) {
    objects.push_back(Value::dictionary({{shared, Value(i)}}));
    expected += (i > 0 ? ",{\"" : "{\"") + longKey + "\":" + std::to_string(i) + "}";
  }
  EXPECT_EQ(text(Value::array(std::move(objects))), expected + "]");
  // Many more keys than the cache holds, met again in changing company
  // (slots taken over and handed on), among long values that repeat.
  std::string many = "[";
  for (int i = 0; i < 800; ++i) {
    many += i > 0 ? ",{" : "{";
    for (int j = 0; j < 20; ++j) {
      if (j > 0) many += ",";
      many += "\"k" + std::to_string((i * 37 + j * 251) % 6000) + "\":\"a value of some length " +
              std::to_string(rng() % 900) + "\"";
    }
    many += "}";
  }
  many += "]";
  ASSERT_NO_FATAL_FAILURE(decodeBoth(many, immutable, mutableTree));
  const std::string manyWritten = text(immutable);
  EXPECT_EQ(manyWritten, text(mutableTree));
  EXPECT_TRUE(objectFromJSONString(manyWritten) == immutable);
}

// The cache keeps a few bits of each serialisation's number: when they
// wrap, a slot left by the serialisation as many runs back must not be
// taken for one of the current run (a new string may sit where an old one
// was).
TEST(JsonEncoder, CacheSlotsOfLongPastSerialisations) {
  // Strings, and keys of a decoded object.
  auto object = [](char c) { return "{\"" + std::string(40, c) + "\":1}"; };
  {
    const Value old(std::string(40, 'o'));
    EXPECT_EQ(
        text(Value::array({old, old, objectFromJSONString(object('k'))})),
        "[\"" + std::string(40, 'o') + "\",\"" + std::string(40, 'o') + "\"," + object('k') + "]");
  }
  for (int i = 0; i < (1 << 16) - 1; ++i) text(Value::array({1}));
  for (int i = 0; i < 4; ++i) {
    const Value fresh(std::string(40, static_cast<char>('a' + i)));
    const char key = static_cast<char>('A' + i);
    EXPECT_EQ(text(Value::array({fresh, objectFromJSONString(object(key))})),
              "[\"" + std::string(40, 'a' + i) + "\"," + object(key) + "]")
        << i;
  }
}

// The same on a thread of its own, whose reused state starts counting at
// its first serialisation, so that document n is the thread's n-th and
// the wraps fall at known documents (every 65,536th). First the reported
// case: 65,535 documents, then two that share a string object, the second
// writing a new string where the first wrote the shared one. Then, around
// each of several later wraps, every document from three before to three
// after it writes a new string and a decoded key, then the string and the
// key of the document before: a text remembered by an earlier
// serialisation and taken for this one's shows up as the wrong letters.
TEST(JsonEncoder, CacheAcrossWrapsOfTheThreadsSerialisationCount) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 16;
  auto quoted = [](char c) { return "\"" + std::string(40, c) + "\""; };
  std::thread([&] {
    std::uint64_t done = 0;  // serialisations on this thread
    auto fillUpTo = [&](std::uint64_t last) {
      const Value one = Value::array({1});
      while (done < last) {
        EXPECT_EQ(text(one), "[1]");
        ++done;
      }
    };
    fillUpTo(kWrap - 1);
    const Value a(std::string(40, 'a'));
    const Value b(std::string(40, 'b'));
    const Value c(std::string(40, 'c'));
    EXPECT_EQ(text(Value::array({a, b})), "[" + quoted('a') + "," + quoted('b') + "]");
    EXPECT_EQ(text(Value::array({c, a})), "[" + quoted('c') + "," + quoted('a') + "]");
    done += 2;
    for (std::uint64_t wrap = 2 * kWrap; wrap <= 5 * kWrap; wrap += kWrap) {
      // Letters by document, so that neighbours differ.
      auto letter = [](std::uint64_t n) { return static_cast<char>('d' + n % 20); };
      std::vector<Value> strings;
      std::vector<Value> objects;
      for (std::uint64_t n = wrap - 4; n <= wrap + 3; ++n) {
        strings.emplace_back(std::string(40, letter(n)));
        objects.push_back(objectFromJSONString("{" + quoted(letter(n) - 'a' + 'A') + ":1}"));
      }
      fillUpTo(wrap - 4);
      for (std::uint64_t n = wrap - 3; n <= wrap + 3; ++n) {
        const std::size_t i = n - (wrap - 4);
        const std::string key = quoted(letter(n) - 'a' + 'A');
        const std::string keyBefore = quoted(letter(n - 1) - 'a' + 'A');
        EXPECT_EQ(text(Value::array({strings[i], objects[i], strings[i - 1], objects[i - 1]})),
                  "[" + quoted(letter(n)) + ",{" + key + ":1}," + quoted(letter(n - 1)) + ",{" +
                      keyBefore + ":1}]")
            << "document " << n << ", wrap " << wrap / kWrap;
        ++done;
      }
    }
  }).join();
}

// Pretty printing remembers the key order of a set of decoded keys in one
// table layout. Objects that share some keys (the same key objects) but
// not all, in the same or other orders and counts, each come out sorted,
// exactly as the mutable tree of the same document (sorted pair by pair).
TEST(JsonEncoder, PrettyKeyOrderOfObjectsSharingKeys) {
  const std::vector<std::string> keys = {"k",  "a",   "b",   "c",  "x", "y", "ab",
                                         "ka", "kab", "aaa", "zz", "",  "é"};
  std::mt19937 rng(11);
  std::string doc = "[";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) doc += ",";
    doc += "{";
    std::vector<std::string> chosen;
    const std::size_t count = rng() % 7;
    for (std::size_t j = 0; j < count; ++j) {
      const std::string& key = keys[rng() % keys.size()];
      if (std::find(chosen.begin(), chosen.end(), key) == chosen.end()) chosen.push_back(key);
    }
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      if (j > 0) doc += ",";
      doc += "\"" + chosen[j] + "\":" + std::to_string(j);
    }
    // Some objects repeat their keys hundreds of times: a few keys in a
    // table of many slots.
    for (int r = 0; i % 10 == 0 && !chosen.empty() && r < 300; ++r) {
      doc +=
          ",\"" + chosen[static_cast<std::size_t>(r) % chosen.size()] + "\":" + std::to_string(r);
    }
    doc += "}";
  }
  doc += "]";
  Value immutable;
  Value mutableTree;
  ASSERT_NO_FATAL_FAILURE(decodeBoth(doc, immutable, mutableTree));
  EXPECT_EQ(text(immutable, JTSerializeOptionPretty), text(mutableTree, JTSerializeOptionPretty));
}

}  // namespace
}  // namespace codecs
