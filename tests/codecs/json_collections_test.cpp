/*
 * Tests the JSON collection classes JTDictionary and JTArray: the refusal of direct allocation,
 * the capacity table, where raw-node construction files each pair compared with a pair-by-pair
 * linear-probing reference, the ordered linear form and its lookups, growth and removal in hash
 * tables, array inserts and removals checked against a std::vector model, refusal of mutation on
 * immutable objects and of nil arguments, copy semantics, and enumeration with mutation detection.
 * reasonOf turns a platform::Exception into "name: reason" text so messages can be compared whole
 * or by prefix.
 */
#include "codecs/json_collections.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/json_decoder.h"
#include "codecs/json_scanner.h"
#include "platform/foundation/exception.h"

namespace codecs {
namespace {

using platform::Exception;
using platform::Value;

// Only platform::Exception is caught; any other exception type propagates and fails the test.
std::string reasonOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "no exception";
}

// The reference dynamic_cast throws std::bad_cast if the node is not of the expected class; the
// concrete class is needed for capacity, entries and the raw mutating calls.
const JTDictionary& dict(const Value& v) { return dynamic_cast<const JTDictionary&>(*v.node()); }
const JTArray& array(const Value& v) { return dynamic_cast<const JTArray&>(*v.node()); }

TEST(JsonCollections, DirectAllocationIsRefused) {
  EXPECT_EQ(reasonOf([] { JTArray::alloc(); }),
            "NSInvalidArgumentException: *** - [JTArray allocWithZone:]: The JTArray class is "
            "private to JSONTools and should not be used in this fashion.");
  EXPECT_EQ(reasonOf([] { JTDictionary::alloc(); }),
            "NSInvalidArgumentException: *** - [JTDictionary allocWithZone:]: The JTDictionary "
            "class is private to JSONTools and should not be used in this fashion.");
}

// Only the bracket edges are asserted: capacity 3 serves up to 3 pairs, 7 up to 6, 13 up to 10 and
// 23 up to 18, while a count past the table yields 0.
TEST(JsonCollections, CapacityTable) {
  EXPECT_EQ(JTDictionary::capacityForCount(0), 0u);
  for (std::size_t n : {1, 2, 3}) EXPECT_EQ(JTDictionary::capacityForCount(n), 3u);
  for (std::size_t n : {4, 5, 6}) EXPECT_EQ(JTDictionary::capacityForCount(n), 7u);
  for (std::size_t n : {7, 10}) EXPECT_EQ(JTDictionary::capacityForCount(n), 13u);
  for (std::size_t n : {11, 18}) EXPECT_EQ(JTDictionary::capacityForCount(n), 23u);
  EXPECT_EQ(JTDictionary::capacityForCount(400000000), 0u) << "beyond the table";
}

// Tables built from raw nodes (as the decoder builds them) must hold every
// pair exactly where filing the pairs one by one with linear probing puts
// it, whatever the clusters, equal hashes and repeated keys.
TEST(JsonCollections, RawNodeTablesMatchPairByPairProbing) {
  // A single arena owns every node made across all counts and trials.
  platform::ValueArena arena;
  // A fixed seed keeps each run's keys, hashes and choices the same.
  std::mt19937_64 rng(11);
  for (std::size_t count = 0; count <= 60; ++count) {
    for (int trial = 0; trial < 16; ++trial) {
      // Few distinct hashes in odd trials (many equal hashes of different
      // keys); from trial 12 on, distinct hashes that agree in their low six
      // bits (the small tables' quick test for an earlier equal hash);
      // repeated keys in every third trial.
      const std::size_t keySpace = trial % 3 == 0 && count > 1 ? count / 2 : count;
      std::vector<const platform::ValueNode*> keyNodes, spare;
      std::vector<std::uint64_t> keyHash;
      for (std::size_t k = 0; k < keySpace; ++k) {
        const std::string text = "key" + std::to_string(k);
        keyNodes.push_back(arena.newString(text));
        // A second node with equal text, so keys must match by equality and not by node identity;
        // both nodes of a key share one hash.
        spare.push_back(arena.newString(text));  // equal text, another object
        // From trial 12 on, every hash has 17 in its low six bits; odd trials below 12 use only
        // the five hashes 0 to 4; the rest use full random hashes.
        keyHash.push_back(trial >= 12 ? (rng() << 6) | 17 : trial % 2 == 1 ? rng() % 5 : rng());
      }
      std::vector<JTDictionary::NodePair> pairs;
      std::vector<std::size_t> keyOf;
      for (std::size_t i = 0; i < count; ++i) {
        // Without repeats, pair i uses key i; otherwise it uses a random key.
        const std::size_t k = keySpace == count ? i : rng() % keySpace;
        keyOf.push_back(k);
        pairs.push_back({(rng() & 1) ? keyNodes[k] : spare[k], keyHash[k],
                         arena.newInt(static_cast<std::int64_t>(i))});
      }
      const JTDictionary* d = JTDictionary::create(arena, pairs.data(), count);
      const std::size_t capacity = JTDictionary::capacityForCount(count);
      ASSERT_EQ(d->capacity(), capacity);
      // The reference: pair by pair, a later equal key replacing the pair.
      std::vector<std::ptrdiff_t> slotPair(capacity, -1);
      std::size_t filled = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // The guard avoids a modulo by zero; capacity is 0 only when count is 0, and then this
        // loop does not run.
        std::size_t index = capacity ? pairs[i].hash % capacity : 0;
        // Probing steps forward and wraps until it reaches an empty slot or one holding the same
        // key; for example, with capacity 7 and hash 9, it starts at slot 2 and moves to slot 3 if
        // slot 2 holds another key.
        while (slotPair[index] >= 0 &&
               keyOf[static_cast<std::size_t>(slotPair[index])] != keyOf[i]) {
          index = (index + 1) % capacity;
        }
        // Only a newly filled slot counts, so filled ends up as the number of distinct keys.
        if (slotPair[index] < 0) ++filled;
        slotPair[index] = static_cast<std::ptrdiff_t>(i);
      }
      EXPECT_EQ(d->count(), filled) << count << " " << trial;
      // Every slot is checked: empty ones must hold no key, and filled ones the key node, object
      // and hash of the last pair filed there, so a repeated key keeps the node of its last pair.
      for (std::size_t s = 0; s < capacity; ++s) {
        const JTDictionary::Entry& e = d->entries()[s];
        if (slotPair[s] < 0) {
          EXPECT_TRUE(e.key.isNone()) << count << " " << trial << " " << s;
          continue;
        }
        const JTDictionary::NodePair& want = pairs[static_cast<std::size_t>(slotPair[s])];
        EXPECT_EQ(e.key.node(), want.key) << count << " " << trial << " " << s;
        EXPECT_EQ(e.object.node(), want.object) << count << " " << trial << " " << s;
        EXPECT_EQ(e.hash, want.hash) << count << " " << trial << " " << s;
      }
    }
  }
}

// The linear form keeps the pairs in order, a later equal key replacing
// the earlier pair in its place, whatever the hashes share; lookups by the
// key hash find each key at its last object and nothing else.
TEST(JsonCollections, LinearFormKeepsPairsInOrderAndFindsEachKey) {
  platform::ValueArena arena;
  std::mt19937_64 rng(5);
  for (std::size_t count = 1; count <= JTDictionary::kLinearPairs; ++count) {
    for (int trial = 0; trial < 24; ++trial) {
      // Real key hashes in even trials; in odd ones few distinct hashes (equal
      // hashes of different keys). Repeated keys from trial 8 on.
      const bool realHashes = trial % 2 == 0;
      const std::size_t keySpace = trial >= 8 && count > 1 ? count / 2 : count;
      std::vector<const platform::ValueNode*> keyNodes, spare;
      std::vector<std::uint64_t> keyHash;
      for (std::size_t k = 0; k < keySpace; ++k) {
        const std::string text = "key" + std::to_string(k);
        keyNodes.push_back(arena.newString(text));
        spare.push_back(arena.newString(text));
        keyHash.push_back(realHashes ? jtHashBytes(text.data(), text.size()) : rng() % 3);
      }
      std::vector<JTDictionary::NodePair> pairs;
      // order records keys by first appearance, and lastPair holds the index of each key's last
      // pair, or -1 if the random draws never picked that key.
      std::vector<std::size_t> order;  // keys by first appearance
      std::vector<std::ptrdiff_t> lastPair(keySpace, -1);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = keySpace == count ? i : rng() % keySpace;
        if (lastPair[k] < 0) order.push_back(k);
        lastPair[k] = static_cast<std::ptrdiff_t>(i);
        pairs.push_back({(rng() & 1) ? keyNodes[k] : spare[k], keyHash[k],
                         arena.newInt(static_cast<std::int64_t>(i))});
      }
      const JTDictionary* d = JTDictionary::createLinear(arena, pairs.data(), count);
      // One entry for each distinct key, in first-appearance order, carrying its last pair's key
      // node, object and hash.
      ASSERT_EQ(d->count(), order.size()) << count << " " << trial;
      ASSERT_EQ(d->entries().size(), order.size()) << count << " " << trial;
      for (std::size_t s = 0; s < order.size(); ++s) {
        const JTDictionary::NodePair& want = pairs[static_cast<std::size_t>(lastPair[order[s]])];
        const JTDictionary::Entry& e = d->entries()[s];
        EXPECT_EQ(e.key.node(), want.key) << count << " " << trial << " " << s;
        EXPECT_EQ(e.object.node(), want.object) << count << " " << trial << " " << s;
        EXPECT_EQ(e.hash, want.hash) << count << " " << trial << " " << s;
      }
      if (!realHashes) continue;
      for (std::size_t k = 0; k < keySpace; ++k) {
        const Value found = d->find(Value("key" + std::to_string(k)));
        if (lastPair[k] < 0) {
          EXPECT_TRUE(found.isNone()) << count << " " << trial << " " << k;
        } else {
          // Each object is the integer index of its pair, so a correct lookup yields the key's
          // last pair index.
          EXPECT_EQ(found.asInt64(), lastPair[k]) << count << " " << trial << " " << k;
        }
      }
      // Near misses of the real key names, including the empty string, must find nothing.
      for (const char* missing : {"key", "key00", "Key0", "", "key9"}) {
        EXPECT_TRUE(d->find(Value(missing)).isNone()) << count << " " << trial << " " << missing;
      }
      // A number key with no string form must also find nothing.
      EXPECT_TRUE(d->find(Value(0)).isNone());
    }
  }
}

TEST(JsonCollections, EmptyObjectGrowsOnFirstSet) {
  // Parsing "{}" gives capacity 0, and the first set grows it to 3, which is capacityForCount(1).
  Value v = mutableObjectFromJSONString("{}");
  EXPECT_EQ(dict(v).capacity(), 0u);
  EXPECT_TRUE(v["x"].isNone());
  v.set("x", Value(1));
  EXPECT_EQ(dict(v).capacity(), 3u);
  EXPECT_EQ(v["x"].asInt64(), 1);
}

TEST(JsonCollections, FullTableGrowsOnFourthPair) {
  Value v = mutableObjectFromJSONString(R"({"a":1,"b":2,"c":3})");
  // Three pairs fill a capacity-3 table, and a fourth moves it to 7, matching capacityForCount(4).
  EXPECT_EQ(dict(v).capacity(), 3u);
  v.set("d", Value(4));
  EXPECT_EQ(dict(v).capacity(), 7u);
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_FALSE(v[k].isNone()) << k;
  v.set("a", Value(10));
  EXPECT_EQ(v.count(), 4u) << "replacing keeps the count";
  EXPECT_EQ(v["a"].asInt64(), 10);
  // Through a dozen tables: the header keeps each one's index and capacity
  // side by side, and every key stays where the table's slot function says.
  for (int i = 0; i < 1000; ++i) v.set("k" + std::to_string(i), Value(i));
  // The 1004 distinct keys land on the table capacity for that count, which is 1723.
  EXPECT_EQ(dict(v).capacity(), JTDictionary::capacityForCount(1004));
  EXPECT_EQ(dict(v).capacity(), 1723u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(v["k" + std::to_string(i)].asInt64(), i) << i;
  EXPECT_NE(v.mutations(), 0u);
}

TEST(JsonCollections, RemovalKeepsCollidingNeighboursReachable) {
  // Many keys in a small table guarantee probe clusters.
  std::string text = "{";
  // Sixty keys crowd the table, so removing every even key must leave each odd key reachable past
  // the emptied slots.
  for (int i = 0; i < 60; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  Value v = mutableObjectFromJSONString(text);
  for (int i = 0; i < 60; i += 2) v.remove(std::to_string(i));
  EXPECT_EQ(v.count(), 30u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(v[std::to_string(i)].isNone(), i % 2 == 0) << i;
  }
  // Removing an absent key changes nothing.
  v.remove("nothing");
  EXPECT_EQ(v.count(), 30u);
}

TEST(JsonCollections, ArrayMutation) {
  Value v = mutableObjectFromJSONString("[1,2]");
  // Index 2 equals the count, so the insert appends to give [1,2,3].
  v.insert(2, Value(3));  // at count: appends
  EXPECT_EQ(v, Value::array({1, 2, 3}));
  EXPECT_GE(array(v).capacity(), 4u);
  EXPECT_EQ(reasonOf([&] { v.insert(4, Value(9)); }).find("index (4) beyond bounds (4)") !=
                std::string::npos,
            true);
  // [1,2,3] becomes [2,3], then ["x",3].
  v.removeAt(0);
  v.replaceAt(0, Value("x"));
  EXPECT_EQ(v, Value::array({"x", 3}));
  EXPECT_EQ(reasonOf([&] { (void)v.at(5); }).substr(0, 16), "NSRangeException");
}

// Inserts and removals anywhere, across several growths of the storage and
// from an empty array, keep the elements in order (checked against a
// vector doing the same).
TEST(JsonCollections, ArrayMutationAnywhereKeepsOrder) {
  // Starting sizes 0, 1 and 16 cover growth from empty as well as from filled storage.
  for (const char* text : {"[]", "[0]", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"}) {
    Value v = mutableObjectFromJSONString(text);
    std::vector<Value> model;
    for (std::size_t i = 0; i < v.count(); ++i) model.push_back(v.at(i));
    for (int i = 0; i < 70; ++i) {
      // at is i*7 mod (size+1), so the insertion point ranges over every position including the
      // end; for example, i=3 with size 3 gives 21 mod 4 = 1.
      const std::size_t at = (static_cast<std::size_t>(i) * 7) % (model.size() + 1);
      v.insert(at, Value(100 + i));
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), Value(100 + i));
      // Every third step removes at i*5 mod size; the size is at least 1 because an insert has
      // just happened.
      if (i % 3 == 2) {
        const std::size_t gone = (static_cast<std::size_t>(i) * 5) % model.size();
        v.removeAt(gone);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(gone));
      }
    }
    ASSERT_EQ(v.count(), model.size()) << text;
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(v.at(i), model[i]) << text << " " << i;
    while (v.count() > 0) v.removeAt(v.count() / 2);
    v.insert(0, Value("last"));
    EXPECT_EQ(v, Value::array({"last"})) << text;
  }
}

TEST(JsonCollections, ImmutableCollectionsRefuseMutation) {
  Value a = objectFromJSONString("[1]");
  // A null buffer with a nonzero range length is refused with NSRangeException.
  EXPECT_EQ(reasonOf([&] { array(a).getObjects(nullptr, 0, 1); }),
            "NSRangeException: *** -[JTArray getObjects:range:]: pointer to objects array is NULL "
            "but range length is 1");
  // const_cast reaches the mutating methods of an immutable collection so their refusal can be
  // checked.
  auto& storage = const_cast<JTArray&>(array(a));
  EXPECT_EQ(reasonOf([&] { storage.insert(0, Value(1)); }),
            "NSInternalInconsistencyException: *** -[JTArray insertObject:atIndex:]: mutating "
            "method sent to immutable object");
  Value d = objectFromJSONString(R"({"a":1})");
  auto& ds = const_cast<JTDictionary&>(dict(d));
  EXPECT_EQ(reasonOf([&] { ds.set(Value("b"), Value(1)); }),
            "NSInternalInconsistencyException: *** -[JTDictionary setObject:forKey:]: mutating "
            "method sent to immutable object");
  EXPECT_EQ(reasonOf([&] { ds.remove(Value("a")); }),
            "NSInternalInconsistencyException: *** -[JTDictionary removeObjectForKey:]: mutating "
            "method sent to immutable object");
}

TEST(JsonCollections, NilArgumentsAreRefused) {
  Value d = mutableObjectFromJSONString("{}");
  auto& ds = const_cast<JTDictionary&>(dict(d));
  EXPECT_EQ(reasonOf([&] { ds.set(Value(), Value(1)); }),
            "NSInvalidArgumentException: *** -[JTDictionary setObject:forKey:]: attempt to insert "
            "nil key");
  EXPECT_EQ(reasonOf([&] { ds.set(Value("k"), Value()); }),
            "NSInvalidArgumentException: *** -[JTDictionary setObject:forKey:]: attempt to insert "
            "nil value (key: k)");
  Value a = mutableObjectFromJSONString("[]");
  auto& as = const_cast<JTArray&>(array(a));
  EXPECT_EQ(reasonOf([&] { as.insert(0, Value()); }),
            "NSInvalidArgumentException: *** -[JTArray insertObject:atIndex:]: attempt to insert "
            "nil");
}

TEST(JsonCollections, CopiesFollowMutability) {
  Value frozen = objectFromJSONString("[1]");
  // Copying an immutable collection returns the same object, while copying a mutable one gives a
  // new, immutable and equal collection.
  EXPECT_TRUE(frozen.copy().isSameObject(frozen));
  Value open = mutableObjectFromJSONString("[1]");
  Value copy = open.copy();
  EXPECT_FALSE(copy.isSameObject(open));
  EXPECT_FALSE(copy.isMutable());
  EXPECT_EQ(copy, open);
  Value mcopy = frozen.mutableCopy();
  mcopy.append(Value(2));
  // The mutable copy grows independently, and the frozen source keeps its single element.
  EXPECT_EQ(frozen.count(), 1u);
}

TEST(JsonCollections, EnumeratorAndMutationDetection) {
  Value v = mutableObjectFromJSONString(R"({"a":1,"b":2,"c":3})");
  auto shared = std::dynamic_pointer_cast<const JTDictionary>(v.nodePtr());
  JTDictionaryEnumerator e(shared);
  Value first = e.nextObject();
  EXPECT_FALSE(first.isNone());
  // After one nextObject, allObjects returns the two remaining values and leaves the enumerator at
  // the end.
  Value rest = e.allObjects();
  EXPECT_EQ(rest.count(), 2u);
  EXPECT_TRUE(e.nextObject().isNone());

  EXPECT_EQ(reasonOf([&] {
              // Setting a key from inside forEach raises NSGenericException, and only that
              // 19-character name prefix is compared.
              v.forEach([&](const Value&, const Value&) {
                v.set("z", Value(1));
                return true;
              });
            }).substr(0, 19),
            "NSGenericException:");
}

}  // namespace
}  // namespace codecs
