/*
 * Exercises Value through its public constructors and factories, checking kinds and number-type
 * codes, lenient scalar conversion, numeric equality and hashing across kinds, deep equality,
 * array and dictionary access and mutation, copy semantics, text descriptions and custom storage
 * nodes. Two helpers run a lambda and return the name or reason of any platform Exception it
 * throws, so error checks become string comparisons. Each test builds its own values and shares no
 * state with the others. The last test, outside the anonymous namespace, fills a mutable
 * dictionary with keys built to collide under std::hash and checks that the keyed hash spreads
 * them.
 */
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "platform/foundation/exception.h"
#include "platform/foundation/keyed_hash.h"
#include "platform/foundation/value_collections.h"
#include "support/colliding_keys.h"

namespace platform {
namespace {

// Runs fn and returns the name of the Exception it throws. An empty result means fn returned
// normally, so a comparison against an exception constant fails when nothing was thrown.
// Exceptions of any other type are not caught and reach the test harness.
template <class Fn>
std::string exceptionName(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.name();
  }
  return "";
}

// Same shape as exceptionName, but returns the reason text, so tests can pin the exact message
// that was built, including indices and bounds.
template <class Fn>
std::string exceptionReason(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.reason();
  }
  return "";
}

// A stray pointer must not turn into the bool true.
static_assert(!std::is_constructible_v<Value, int*>);
// Untyped pointers are excluded as well.
static_assert(!std::is_constructible_v<Value, const void*>);
// Char pointers stay accepted and are read as C strings. A null one yields None, as
// KindsAndNumberTypes shows.
static_assert(std::is_constructible_v<Value, char*>);

// The number-type codes these checks pin are 'c' for bool, 'i' for int, 'q' for int64, 'I' for
// unsigned, 'Q' for uint64 and 'd' for double, with 0 for anything that is not a number. None is
// falsy, while the null value is truthy.
TEST(ValueTest, KindsAndNumberTypes) {
  EXPECT_TRUE(Value().isNone());
  EXPECT_FALSE(static_cast<bool>(Value()));
  EXPECT_TRUE(Value::null().isNull());
  EXPECT_TRUE(static_cast<bool>(Value::null()));
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNone());
  EXPECT_EQ(Value(true).numberType(), 'c');
  EXPECT_EQ(Value(5).numberType(), 'i');
  EXPECT_EQ(Value(std::int64_t{5}).numberType(), 'q');
  EXPECT_EQ(Value(5u).numberType(), 'I');
  EXPECT_EQ(Value(std::uint64_t{5}).numberType(), 'Q');
  EXPECT_EQ(Value(1.5).numberType(), 'd');
  EXPECT_EQ(Value("x").numberType(), 0);
  EXPECT_TRUE(Value(std::uint64_t{5}).isUInt());
  EXPECT_TRUE(Value(-5).isInt());
  EXPECT_TRUE(Value(true).isNumber());
  EXPECT_TRUE(Value(std::string("s")).isString());
  EXPECT_TRUE(Value(std::string_view("s")).isString());
  EXPECT_TRUE(Value(Date(3)).isDate());
  EXPECT_TRUE(Value::data("ab", 2).isData());
  EXPECT_EQ(Value::data("ab", 2).asData(), (Bytes{'a', 'b'}));
}

TEST(ValueTest, CopiesShareTheNode) {
  Value a("text");
  Value b = a;
  EXPECT_TRUE(a.isSameObject(b));
  EXPECT_FALSE(a.isSameObject(Value("text")));
  Value m = Value::mutableArray();
  Value alias = m;
  m.append(1);
  EXPECT_EQ(alias.count(), 1u);
}

// Strings parse leniently: leading spaces are skipped, parsing stops at the first non-digit,
// overflow saturates at the type's limit, and text with no number gives 0. Doubles truncate toward
// zero, too-large doubles saturate and NaN gives 0. Asking for the wrong kind (string, data or
// date) returns an empty or default value rather than throwing.
TEST(ValueTest, LenientScalarConversions) {
  EXPECT_EQ(Value("  42abc").asInt64(), 42);
  EXPECT_EQ(Value("-17").asInt64(), -17);
  EXPECT_EQ(Value("99999999999999999999").asInt64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Value("-99999999999999999999").asInt64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value("18446744073709551615").asUInt64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value("abc").asInt64(), 0);
  EXPECT_EQ(Value(3.9).asInt64(), 3);
  EXPECT_EQ(Value(-3.9).asInt64(), -3);
  EXPECT_EQ(Value(1e300).asInt64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Value(std::nan("")).asInt64(), 0);
  EXPECT_DOUBLE_EQ(Value(" 2.5e1x").asDouble(), 25.0);
  EXPECT_DOUBLE_EQ(Value("+1.25").asDouble(), 1.25);
  EXPECT_DOUBLE_EQ(Value(7).asDouble(), 7.0);
  EXPECT_EQ(Value(7).asString(), "");
  EXPECT_TRUE(Value(Date(5)).asData().empty());
  EXPECT_EQ(Value("x").asDate(), Date());

  // These cases show a string counts as true after leading spaces when it starts with a yes-like
  // letter or a nonzero number ("007", "-1"). "0", "no" and "" are false, and numbers are true
  // when nonzero, so 0.5 is true.
  EXPECT_TRUE(Value(" yes").asBool());
  EXPECT_TRUE(Value("T").asBool());
  EXPECT_TRUE(Value("007").asBool());
  EXPECT_TRUE(Value("-1").asBool());
  EXPECT_FALSE(Value("0").asBool());
  EXPECT_FALSE(Value("no").asBool());
  EXPECT_FALSE(Value("").asBool());
  EXPECT_TRUE(Value(0.5).asBool());
  EXPECT_FALSE(Value(0).asBool());
  EXPECT_FALSE(Value::null().asBool());
}

// Numbers compare by value whatever their stored kind, so true equals 1 and 1 equals 1.0, but a
// number never equals its text.
TEST(ValueTest, NumbersCompareByValueAcrossKinds) {
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(0), Value(false));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::uint64_t{1}), Value(std::int64_t{1}));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(1), Value("1"));
  // UINT64_MAX is not -1, and values beyond INT64_MAX stay distinct.
  EXPECT_NE(Value(std::numeric_limits<std::uint64_t>::max()), Value(-1));
  // 2^63 is one past INT64_MAX, so it can only be held unsigned. It must not equal INT64_MIN,
  // which has the same 64-bit pattern.
  const std::uint64_t big = std::uint64_t{1} << 63;
  EXPECT_NE(Value(big), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(Value(big), Value(9223372036854775808.0));
  // INT64_MAX rounds to exactly 2^63 when converted to double, yet it compares unequal. Equality
  // therefore cannot work by converting both sides to double.
  EXPECT_NE(Value(std::numeric_limits<std::int64_t>::max()), Value(9223372036854775808.0));
  // NaN is unequal even to itself, following IEEE rules, while 0.0 and -0.0 are equal.
  Value nan(std::nan(""));
  EXPECT_NE(nan, nan);
  EXPECT_EQ(Value(0.0), Value(-0.0));

  // The hash follows equality: every pair that compares equal above must hash alike, or hashed
  // containers would keep both.
  EXPECT_EQ(Value(1).hash(), Value(true).hash());
  EXPECT_EQ(Value(1).hash(), Value(1.0).hash());
  EXPECT_EQ(Value(big).hash(), Value(9223372036854775808.0).hash());
  EXPECT_EQ(Value(-3).hash(), Value(-3.0).hash());
  EXPECT_EQ(Value(0.0).hash(), Value(-0.0).hash());
}

// Deep equality ignores dictionary insertion order and numeric kind (true equals 1, 2.0 equals 2),
// but array order and length matter.
TEST(ValueTest, DeepEqualityAndHash) {
  Value a = Value::dictionary({{"x", 1}, {"y", Value::array({"a", 2.0})}});
  Value b = Value::mutableDictionary();
  b.set("y", Value::array({"a", 2}));
  b.set("x", true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.set("x", 2);
  EXPECT_NE(a, b);
  EXPECT_NE(Value::array({1, 2}), Value::array({2, 1}));
  EXPECT_NE(Value::array({1}), Value::array({1, 1}));
  EXPECT_EQ(Value::null(), Value::null());
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value(), Value::null());
  EXPECT_EQ(Value::data("ab", 2), Value::data(Bytes{'a', 'b'}));
  EXPECT_EQ(Value(Date(10)), Value(Date(10)));
  EXPECT_NE(Value(Date(10)), Value(10));

  // Of the four values, 1, 1.0 and true collapse into one entry and the string "1" stays separate,
  // which gives a size of 2.
  std::unordered_set<Value, ValueHash> set{Value(1), Value("1"), Value(1.0), Value(true)};
  EXPECT_EQ(set.size(), 2u);
}

// Subscripts that are out of range, negative or of the wrong kind, or applied to a non-collection,
// return None. Only at() throws.
TEST(ValueTest, ArrayAccess) {
  Value a = Value::array({"a", 2, 3.5});
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a[0], Value("a"));
  EXPECT_EQ(a[2].asDouble(), 3.5);
  EXPECT_TRUE(a[3].isNone());
  EXPECT_TRUE(a[-1].isNone());
  EXPECT_TRUE(a["key"].isNone());
  EXPECT_TRUE(Value(5)[0].isNone());
  EXPECT_EQ(exceptionName([&] { a.at(3); }), kRangeException);
  EXPECT_EQ(exceptionReason([&] { a.at(5); }),
            "*** -[__NSArrayI objectAtIndex:]: index 5 beyond bounds [0 .. 2]");
  EXPECT_EQ(a.elements().size(), 3u);
  std::vector<std::int64_t> seen;
  // forEach on an array passes the index as the key and stops when the callback returns false.
  // Index 0 returns true (0 < 1) and index 1 returns false, so seen is {0, 1}.
  a.forEach([&](const Value& k, const Value&) {
    seen.push_back(k.asInt64());
    return k.asInt64() < 1;
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1}));
}

// A mutable array starts with a nonzero mutation counter, and the counter grows with each change.
// For an immutable array the counter is 0.
TEST(ValueTest, MutableArray) {
  Value a = Value::mutableArray({1});
  EXPECT_TRUE(a.isMutable());
  const auto m0 = a.mutations();
  EXPECT_NE(m0, 0u);
  a.append(3);
  a.insert(1, 2);
  EXPECT_EQ(a, Value::array({1, 2, 3}));
  EXPECT_GT(a.mutations(), m0);
  a.replaceAt(0, "one");
  a.removeAt(2);
  EXPECT_EQ(a, Value::array({"one", 2}));

  EXPECT_EQ(exceptionReason([&] { a.insert(5, 1); }),
            "*** -[__NSArrayM insertObject:atIndex:]: index 5 beyond bounds [0 .. 1]");
  EXPECT_EQ(exceptionName([&] { a.removeAt(2); }), kRangeException);
  EXPECT_EQ(exceptionName([&] { a.replaceAt(2, 1); }), kRangeException);
  // None can never be stored, so appending or inserting it is rejected as an invalid argument
  // rather than as a range error.
  EXPECT_EQ(exceptionName([&] { a.append(Value()); }), kInvalidArgumentException);
  EXPECT_EQ(exceptionName([&] { a.insert(0, Value()); }), kInvalidArgumentException);
  EXPECT_EQ(a.count(), 2u);  // failed calls changed nothing

  Value empty = Value::mutableArray();
  EXPECT_EQ(exceptionReason([&] { empty.removeAt(0); }),
            "*** -[__NSArrayM removeObjectAtIndex:]: index 0 beyond bounds for empty array");
}

// Mutators on immutable collections, non-collections or None throw an internal-inconsistency
// exception. at() on a string is an invalid argument, not a range error. No failed call changes
// the receiver.
TEST(ValueTest, MutatingImmutableOrNonCollectionsThrows) {
  Value a = Value::array({1});
  Value d = Value::dictionary({{"k", 1}});
  EXPECT_FALSE(a.isMutable());
  EXPECT_EQ(a.mutations(), 0u);
  EXPECT_EQ(exceptionName([&] { a.append(2); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionName([&] { a.removeAt(0); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionName([&] { a.replaceAt(0, 1); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionReason([&] { d.set("k", 2); }),
            "*** -[__NSDictionaryI setObject:forKey:]: mutating method sent to immutable object");
  EXPECT_EQ(exceptionName([&] { d.remove("k"); }), kInternalInconsistencyException);
  Value s("x");
  EXPECT_EQ(exceptionName([&] { s.append(1); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionName([&] { s.set("k", 1); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionName([&] { Value().set("k", 1); }), kInternalInconsistencyException);
  EXPECT_EQ(exceptionName([&] { s.at(0); }), kInvalidArgumentException);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(d["k"], Value(1));
}

// Trace: after the four sets the order is zeta, alpha, mid, beta. Overwriting alpha keeps its
// slot, removing mid gives zeta, alpha, beta, removing an absent key is a no-op, and re-adding mid
// appends it at the end.
TEST(ValueTest, DictionaryKeepsInsertionOrder) {
  Value d = Value::mutableDictionary();
  for (const char* k : {"zeta", "alpha", "mid", "beta"}) d.set(k, k);
  d.set("alpha", 1);  // replacing keeps the position
  d.remove("mid");
  d.remove("absent");
  d.set("mid", 2);  // re-added at the end
  std::vector<std::string> keys;
  for (const Value& k : d.keys()) keys.push_back(k.asString());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "beta", "mid"}));
  EXPECT_EQ(d["alpha"], Value(1));
  EXPECT_TRUE(d.contains("beta"));
  EXPECT_FALSE(d.contains("gamma"));
  EXPECT_EQ(d.get(Value("zeta")), Value("zeta"));
  EXPECT_TRUE(d.get(Value()).isNone());
  std::string key = "beta";
  d.set(key, 3);
  EXPECT_EQ(d[key], Value(3));
  d.remove(key);
  EXPECT_FALSE(d.contains(key));
}

// Keys 0, 3, … 198 (67 of 200) are removed, leaving 133 keys. The first survivor is "1" and the
// last is "199", because 199 % 3 is 1. The checks confirm that the lookup index and the key order
// agree after many holes.
TEST(ValueTest, DictionaryManyRemovalsKeepIndexConsistent) {
  Value d = Value::mutableDictionary();
  for (int i = 0; i < 200; ++i) d.set(std::to_string(i), i);
  for (int i = 0; i < 200; i += 3) d.remove(std::to_string(i));
  for (int i = 0; i < 200; ++i) {
    Value v = d[std::to_string(i)];
    if (i % 3 == 0) {
      EXPECT_TRUE(v.isNone()) << i;
    } else {
      EXPECT_EQ(v, Value(i)) << i;
    }
  }
  auto keys = d.keys();
  ASSERT_EQ(keys.size(), d.count());
  EXPECT_EQ(keys.front(), Value("1"));
  EXPECT_EQ(keys.back(), Value("199"));
}

// Neither keys nor values may be None, and the error reason names the offending key. Numeric keys
// match by value, so 1.0 finds the key 1, while the string "1" does not.
TEST(ValueTest, DictionaryRejectsNoneAndNumbersAreKeysByValue) {
  Value d = Value::mutableDictionary();
  EXPECT_EQ(exceptionName([&] { d.set(Value(), 1); }), kInvalidArgumentException);
  EXPECT_EQ(exceptionReason([&] { d.set("k", Value()); }),
            "*** -[__NSDictionaryM setObject:forKey:]: object cannot be nil (key: k)");
  EXPECT_EQ(exceptionName([&] { Value::dictionary({{"k", Value()}}); }), kInvalidArgumentException);
  d.set(Value(1), "one");
  EXPECT_EQ(d.get(Value(1.0)), Value("one"));
  EXPECT_TRUE(d["1"].isNone());
  EXPECT_EQ(d.count(), 1u);
}

// Changing a collection from inside its own forEach callback throws a generic exception, for
// dictionaries and arrays alike.
TEST(ValueTest, MutationDuringEnumerationIsDetected) {
  Value d = Value::mutableDictionary({{"a", 1}, {"b", 2}});
  EXPECT_EQ(exceptionName([&] {
              d.forEach([&](const Value&, const Value&) {
                d.set("c", 3);
                return true;
              });
            }),
            kGenericException);
  Value a = Value::mutableArray({1, 2});
  EXPECT_EQ(exceptionName([&] {
              a.forEach([&](const Value&, const Value&) {
                a.append(3);
                return true;
              });
            }),
            kGenericException);
}

// copy() of an immutable value returns the same node, while mutableCopy() makes a new one. copy()
// of a mutable value is a frozen snapshot, so a later append leaves it at 3 elements. The snapshot
// shares element nodes rather than copying them.
TEST(ValueTest, CopyAndMutableCopy) {
  Value immutable = Value::array({1, 2});
  EXPECT_TRUE(immutable.copy().isSameObject(immutable));
  Value m = immutable.mutableCopy();
  EXPECT_TRUE(m.isMutable());
  m.append(3);
  EXPECT_EQ(immutable.count(), 2u);
  Value frozen = m.copy();
  EXPECT_FALSE(frozen.isMutable());
  m.append(4);
  EXPECT_EQ(frozen.count(), 3u);
  EXPECT_TRUE(frozen[0].isSameObject(m[0]));  // one level deep

  // addEntriesFrom overwrites existing keys ("a" becomes 3) and appends new ones. Merging a
  // dictionary into itself changes nothing, so the count stays 2.
  Value d = Value::dictionary({{"a", 1}}).mutableCopy();
  d.addEntriesFrom(Value::dictionary({{"b", 2}, {"a", 3}}));
  EXPECT_EQ(d, Value::dictionary({{"a", 3}, {"b", 2}}));
  d.addEntriesFrom(d);
  EXPECT_EQ(d.count(), 2u);
  Value s("s");
  EXPECT_TRUE(s.mutableCopy().isSameObject(s));
}

// A mutable key is frozen into a copy when it is inserted, so appending to the original afterwards
// leaves the stored key as [1].
TEST(ValueTest, MutableKeysAreCopiedIntoTheDictionary) {
  Value key = Value::mutableArray({1});
  Value d = Value::mutableDictionary();
  d.set(key, "v");
  key.append(2);
  EXPECT_EQ(d.get(Value::array({1})), Value("v"));
  EXPECT_FALSE(d.keys()[0].isMutable());
}

// None and the null value print differently, bools print as 1 or 0, and doubles use their shortest
// form ("2", "0.1", "1e+20"). Data is hex in groups of four bytes, and a date of -0.5 seconds
// falls back to the previous whole second.
TEST(ValueTest, ScalarDescriptions) {
  EXPECT_EQ(Value().description(), "(null)");
  EXPECT_EQ(Value::null().description(), "<null>");
  EXPECT_EQ(Value(true).description(), "1");
  EXPECT_EQ(Value(false).description(), "0");
  EXPECT_EQ(Value(-42).description(), "-42");
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).description(), "18446744073709551615");
  EXPECT_EQ(Value(1.5).description(), "1.5");
  EXPECT_EQ(Value(2.0).description(), "2");
  EXPECT_EQ(Value(0.1).description(), "0.1");
  EXPECT_EQ(Value(1e20).description(), "1e+20");
  EXPECT_EQ(Value("a b").description(), "a b");
  EXPECT_EQ(Value::data(Bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x0e}).description(), "<0a0b0c0d 0e>");
  EXPECT_EQ(Value::data(Bytes{}).description(), "<>");
  EXPECT_EQ(Value(Date(1796758364)).description(), "2026-12-08 19:32:44 +0000");
  EXPECT_EQ(Value(Date(-0.5)).description(), "1969-12-31 23:59:59 +0000");
}

// Collections nest with four spaces per level. Strings are quoted, and inner quotes are escaped,
// when they hold a space, start with '-', are empty or contain quotes. Text made only of letters
// and characters like _ . / $ stays bare, and the null value is quoted inside a collection.
TEST(ValueTest, CollectionDescriptions) {
  EXPECT_EQ(Value::array().description(), "(\n)");
  EXPECT_EQ(Value::dictionary().description(), "{\n}");
  EXPECT_EQ(Value::array({"a", "b c", 1}).description(), "(\n    a,\n    \"b c\",\n    1\n)");
  EXPECT_EQ(Value::dictionary({{"key", "value"}, {"n", 2.5}}).description(),
            "{\n    key = value;\n    n = 2.5;\n}");
  Value nested =
      Value::dictionary({{"list", Value::array({1, Value::dictionary({{"x", "say \"hi\""}})})},
                         {"empty string", ""},
                         {"null", Value::null()}});
  EXPECT_EQ(nested.description(),
            "{\n"
            "    list =     (\n"
            "        1,\n"
            "                {\n"
            "            x = \"say \\\"hi\\\"\";\n"
            "        }\n"
            "    );\n"
            "    \"empty string\" = \"\";\n"
            "    null = \"<null>\";\n"
            "}");
  EXPECT_EQ(Value::array({"a_b.c/d$e", "-x", Value::data("\x01", 1)}).description(),
            "(\n    a_b.c/d$e,\n    \"-x\",\n    <01>\n)");
}

// A minimal foreign array implementation: every Value operation must work on it.
class FixedArray final : public ArrayStorage {
 public:
  // The count is fixed at 2 and at() yields index × 10, so the contents always equal
  // Value::array({0, 10}).
  std::size_t count() const override { return 2; }
  Value at(std::size_t index) const override {
    if (index >= 2) throw Exception(kRangeException, "out of range");
    return Value(static_cast<int>(index) * 10);
  }
  std::uint64_t mutations() const override { return 0; }
  // Each mutator throws through fail(), so a Value wrapping this storage behaves as an immutable
  // array.
  void insert(std::size_t, Value) override { fail(); }
  void removeAt(std::size_t) override { fail(); }
  void replaceAt(std::size_t, Value) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw Exception(kInternalInconsistencyException, "fixed"); }
};

// A custom array must compare, hash and describe exactly like the built-in array with the same
// elements. Because it is immutable, copy() returns the same node, while mutableCopy() yields a
// new mutable array holding its elements.
TEST(ValueTest, ForeignStorageWorksEverywhere) {
  Value foreign = Value::fromNode(std::make_shared<FixedArray>());
  EXPECT_TRUE(foreign.isArray());
  EXPECT_EQ(foreign, Value::array({0, 10}));
  EXPECT_EQ(foreign.hash(), Value::array({0, 10}).hash());
  EXPECT_EQ(foreign.description(), "(\n    0,\n    10\n)");
  EXPECT_EQ(foreign.elements().size(), 2u);
  EXPECT_TRUE(foreign.copy().isSameObject(foreign));
  Value m = foreign.mutableCopy();
  m.append(20);
  EXPECT_EQ(m, Value::array({0, 10, 20}));
  EXPECT_EQ(exceptionName([&] { foreign.append(1); }), kInternalInconsistencyException);
}

// A foreign leaf records no kind in the node header: every Value operation
// asks the node instead.
class ForeignNull final : public ValueNode {
 public:
  // Only kind() is overridden. Equality, hashing and description must all reach it through this
  // call.
  ValueKind kind() const override { return ValueKind::Null; }
};

TEST(ValueTest, ForeignLeafIsAskedItsKind) {
  Value foreign = Value::fromNode(std::make_shared<ForeignNull>());
  EXPECT_EQ(foreign.kind(), ValueKind::Null);
  EXPECT_TRUE(foreign.isNull());
  EXPECT_FALSE(foreign.isNumber());
  EXPECT_EQ(foreign, Value::null());
  EXPECT_EQ(foreign.hash(), Value::null().hash());
  EXPECT_EQ(foreign.description(), "<null>");
  // Inside an array this node prints as the quoted "<null>", just as the built-in null does.
  EXPECT_EQ(Value::array({foreign, Value(std::uint64_t{7})}).description(),
            "(\n    \"<null>\",\n    7\n)");
}

}  // namespace
}  // namespace platform

// Keys chosen to collide in the unkeyed string hash (as a hostile peer or
// server would send them) spread in the dictionary's index, which hashes
// text under a per-process secret: every key is kept and found, in order.
TEST(ValueDictionaryIndex, KeysChosenToCollideSpreadAndKeepTheirOrder) {
  using platform::Value;
  constexpr std::size_t kKeys = 2000;
  // The test reads only the key texts the helper returns and never their construction; it checks
  // them against std::hash below.
  const std::vector<std::string> keys = varnel::testing::keysThatCollideInStdHash(kKeys);
  const std::size_t common = std::hash<std::string_view>{}(keys.front());
  std::size_t colliding = 0;
  for (const std::string& k : keys) colliding += std::hash<std::string_view>{}(k) == common;
  // The keys collide only under one particular std::hash, so the test is skipped unless all 2000
  // keys share a single hash here.
  if (colliding != kKeys) GTEST_SKIP() << "this standard library's string hash is another one";

  // Under keyedHash all 2000 keys must get distinct 64-bit hashes, and across 1024 buckets (about
  // 2 keys each on average) no bucket may reach 16.
  std::set<std::uint64_t> hashes;
  std::map<std::uint64_t, std::size_t> buckets;  // of 1024
  for (const std::string& k : keys) {
    hashes.insert(platform::keyedHash(k));
    ++buckets[platform::keyedHash(k) % 1024];
  }
  EXPECT_EQ(hashes.size(), kKeys);
  std::size_t fullest = 0;
  for (const auto& [bucket, n] : buckets) fullest = std::max(fullest, n);
  EXPECT_LT(fullest, 16u);

  // Even with all std::hash values equal, the dictionary stores every key, finds each value by its
  // text and keeps insertion order. A key extended by "x" stays absent.
  Value d = Value::mutableDictionary();
  for (std::size_t i = 0; i < kKeys; ++i) d.set(keys[i], Value(static_cast<std::int64_t>(i)));
  ASSERT_EQ(d.count(), kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) ASSERT_EQ(d[keys[i]].asInt64(), std::int64_t(i)) << i;
  const std::vector<Value> inOrder = d.keys();
  for (std::size_t i = 0; i < kKeys; ++i) ASSERT_EQ(inOrder[i].asString(), keys[i]) << i;
  EXPECT_TRUE(d[keys[0] + "x"].isNone());
  // Data keys are hashed the same way; other kinds as before.
  d.set(Value::data(keys[1].data(), keys[1].size()), Value(true));
  // The key 1.0 is then found by the int64 1, so keying numbers by value still holds next to the
  // data key.
  d.set(Value(1.0), Value("one"));
  EXPECT_TRUE(d.get(Value::data(keys[1].data(), keys[1].size())).asBool());
  EXPECT_EQ(d.get(Value(static_cast<std::int64_t>(1))).asString(), "one");
}
