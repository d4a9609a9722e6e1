/*
 * Tests the query-string encoder. Dictionaries flatten to key=value pairs sorted by key, nested
 * dictionaries become bracketed keys, arrays get "[]" suffixes, nulls become bare keys and empty
 * collections vanish. Keys and values are percent-escaped in a chosen string encoding. The last
 * test checks that the directly written string equals the pairs from QueryPairsForDictionary
 * joined with "&".
 */
#include "codecs/query_string.h"

#include <gtest/gtest.h>

namespace codecs {
namespace {

using platform::StringEncoding;
using platform::Value;

// Fixes UTF-8 so each expectation shows only input and output.
std::string query(const Value& v) { return QueryStringForParameters(v, StringEncoding::UTF8); }

TEST(QueryString, OrderAndNesting) {
  EXPECT_EQ(query(Value::dictionary({{"b", 1}, {"A", "x y"}})), "A=x%20y&b=1");
  EXPECT_EQ(query(Value::dictionary({{"user", Value::dictionary({{"name", "n"}, {"id", 5}})}})),
            "user[id]=5&user[name]=n");
  EXPECT_EQ(query(Value::dictionary({{"ids", Value::array({1, 2})}})), "ids[]=1&ids[]=2");
  // Nested array elements keep no index: each level adds an empty "[]", so the inner dictionary
  // gives a[][k] and the inner array a[][].
  EXPECT_EQ(query(Value::dictionary(
                {{"a", Value::array({Value::dictionary({{"k", "v"}}), Value::array({3})})}})),
            "a[][k]=v&a[][]=3");
}

TEST(QueryString, NullAndEmptyCollections) {
  // A null value writes its key alone, with no "=".
  EXPECT_EQ(query(Value::dictionary({{"flag", Value::null()}})), "flag");
  EXPECT_EQ(query(Value::dictionary({{"e", Value::array()}})), "");
  EXPECT_EQ(query(Value::dictionary({{"e", Value::dictionary()}, {"f", 1}})), "f=1");
  EXPECT_EQ(query(Value::dictionary()), "");
}

TEST(QueryString, Escaping) {
  EXPECT_EQ(query(Value::dictionary({{"v", "a&b=c/d"}})), "v=a%26b%3Dc%2Fd");
  EXPECT_EQ(query(Value::dictionary({{"a b", "1"}})), "a%20b=1");
  // Keys keep brackets and dots so nested key paths survive; values escape brackets, as the next
  // line shows.
  EXPECT_EQ(EscapedQueryKey("user[name].x", StringEncoding::UTF8), "user[name].x");
  EXPECT_EQ(EscapedQueryValue("[x]", StringEncoding::UTF8), "%5Bx%5D");
  EXPECT_EQ(EscapedQueryValue(":/?&=;+!@#$()',*% ~-_.", StringEncoding::UTF8),
            "%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A%25%20~-_.");
  EXPECT_EQ(EscapedQueryValue("\xC3\xA9", StringEncoding::UTF8), "%C3%A9");
  // The two UTF-8 bytes of é become the single Latin-1 byte 0xE9.
  EXPECT_EQ(EscapedQueryValue("\xC3\xA9", StringEncoding::ISOLatin1), "%E9");
  EXPECT_EQ(EscapedQueryValue("\xE2\x82\xAC", StringEncoding::ASCII), "%E2%82%AC")
      << "unrepresentable text falls back to UTF-8";
}

TEST(QueryString, PairsKeepTheirObjects) {
  auto pairs = QueryPairsForDictionary(Value::dictionary({{"n", 5}}));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].field(), Value("n"));
  EXPECT_EQ(pairs[0].value(), Value(5));
  // A default Value() writes like null: the bare key.
  EXPECT_EQ(NKQueryStringPair(Value("k"), Value())
                .URLEncodedStringValueWithEncoding(StringEncoding::UTF8),
            "k");
}

// Keys that tie case-insensitively ("kN", "KN") among other keys, numbers
// among them, in descending order: `count` of them.
Value tiedKeys(int count) {
  std::vector<std::pair<Value, Value>> pairs;
  // For example, tiedKeys(9) visits 8 down to 0. Multiples of 3 (6, 3, 0) become numeric keys, and
  // the rest become K4, k3, k2, K2, K1 and k0, so 5 and 4 give the tied pair "k2" and "K2".
  for (int i = count - 1; i >= 0; --i) {
    if (i % 3 == 0) {
      pairs.emplace_back(Value(i), Value(i));
    } else {
      const std::string name = (i % 2 ? "k" : "K") + std::to_string(i / 2);
      pairs.emplace_back(Value(name), Value(i));
    }
  }
  return Value::dictionary(pairs);
}

TEST(QueryString, StringMatchesItsPairs) {
  // The query string is written directly; it must read as its pairs joined.
  // The tied keys are ordered in place (a few) and on the heap (many).
  const Value inputs[] = {
      tiedKeys(9),
      tiedKeys(40),
      Value::dictionary({{"b", 1}, {"A", Value::array({"x y", Value::null(), 2.5})}}),
      Value::dictionary({{"k\xC3\xA9", Value::dictionary({{"B", "\xC3\xA9"}, {"a", true}})}}),
      Value::dictionary({{5, "n"}, {"", Value::null()}, {"z", Value::dictionary()}}),
      Value::array({1, Value::dictionary({{"k", "v"}})}),
      Value("top"),
      Value::null(),
  };
  // Every input is checked in both encodings, including top-level arrays, scalars and null.
  for (StringEncoding encoding : {StringEncoding::UTF8, StringEncoding::ISOLatin1}) {
    for (const Value& input : inputs) {
      std::string joined;
      for (const NKQueryStringPair& pair : QueryPairsForDictionary(input)) {
        if (!joined.empty()) joined.push_back('&');
        joined += pair.URLEncodedStringValueWithEncoding(encoding);
      }
      // description() names the input whose string and joined pairs differ.
      EXPECT_EQ(QueryStringForParameters(input, encoding), joined) << input.description();
    }
  }
}

}  // namespace
}  // namespace codecs
