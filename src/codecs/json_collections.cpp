#include "codecs/json_collections.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "codecs/json_scanner.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

namespace codecs {

using platform::Exception;
using platform::Value;

namespace {

constexpr std::size_t kCapacityTable[] = {
    0,        3,        7,        13,       23,        41,        71,        127,
    191,      251,      383,      631,      1087,      1723,      2803,      4523,
    7351,     11959,    19447,    31231,    50683,     81919,     132607,    214519,
    346607,   561109,   907759,   1468927,  2376191,   3845119,   6221311,   10066421,
    16287743, 26354171, 42641881, 68996069, 111638519, 180634607, 292272623, 472907251,
};

constexpr std::size_t kCapacityCount = std::size(kCapacityTable);
static_assert(kCapacityCount < JTDictionary::kLinearForm);  // an index fits in the header's byte

// hash % capacity with a constant divisor per table capacity, so that the
// compiler turns each into a multiplication instead of a division.
template <std::size_t I>
std::size_t slotModulo(std::uint64_t hash) {
  if constexpr (I == 0) {
    return 0;
  } else {
    return static_cast<std::size_t>(hash % kCapacityTable[I]);
  }
}

using SlotFunction = std::size_t (*)(std::uint64_t hash);

template <std::size_t... I>
constexpr std::array<SlotFunction, sizeof...(I)> makeSlotFunctions(std::index_sequence<I...>) {
  return {&slotModulo<I>...};
}

constexpr auto kSlotFunctions = makeSlotFunctions(std::make_index_sequence<kCapacityCount>());

// The index of `capacity` in kCapacityTable.
std::size_t tableIndexFor(std::size_t capacity) {
  // Most tables are small: a short scan beats the binary search.
  for (std::size_t i = 0; i < 8; ++i) {
    if (kCapacityTable[i] == capacity) return i;
  }
  const auto* it = std::lower_bound(std::begin(kCapacityTable), std::end(kCapacityTable), capacity);
  // Every capacity comes from the table; anything else would probe from 0.
  if (it == std::end(kCapacityTable) || *it != capacity) return 0;
  return static_cast<std::size_t>(it - std::begin(kCapacityTable));
}

[[noreturn]] void throwMutatingImmutable(const char* cls, const char* method) {
  throw Exception(
      platform::kInternalInconsistencyException,
      platform::format("*** -[%@ %@]: mutating method sent to immutable object", cls, method));
}

[[noreturn]] void throwBeyondBounds(const char* cls, const char* method, std::size_t index,
                                    std::size_t bound) {
  throw Exception(
      platform::kRangeException,
      platform::format("*** -[%@ %@]: index (%lu) beyond bounds (%lu)", cls, method, index, bound));
}

[[noreturn]] void throwPrivate(const char* cls) {
  throw Exception(platform::kInvalidArgumentException,
                  platform::format("*** - [%@ %@]: The %@ class is private to JSONTools and should "
                                   "not be used in this fashion.",
                                   cls, "allocWithZone:", cls));
}

// Stores `v` in `slot` inside a node of `arena`: moved when it is borrowed
// already (as everything the decoder builds is), pinned otherwise.
inline void keep(platform::ValueArena& arena, Value& slot, Value& v) {
  if (platform::ValueArena::isBorrowed(v)) {
    slot = std::move(v);
  } else {
    slot = arena.pin(v);
  }
}

// floor(count * 1.33) for small counts, worked out once, with the index of
// the capacity in kCapacityTable.
constexpr std::size_t kSmallCounts = 256;
struct SmallCapacityTable {
  std::size_t v[kSmallCounts];
  std::uint8_t index[kSmallCounts];
  constexpr SmallCapacityTable() : v(), index() {
    for (std::size_t n = 0; n < kSmallCounts; ++n) {
      const auto m = static_cast<std::size_t>(static_cast<double>(n) * 1.33);
      std::size_t i = 0;
      while (kCapacityTable[i] < m) ++i;
      v[n] = kCapacityTable[i];
      index[n] = static_cast<std::uint8_t>(i);
    }
  }
};
constexpr SmallCapacityTable kSmallCapacity;

inline std::uint64_t nextMutation(std::uint64_t m) { return m == UINT64_MAX ? 1 : m + 1; }

// Strings (every key the decoder makes) are compared in place, without a
// call; any other pair of keys as Values.
inline bool keysEqual(const Value& a, const Value& b) {
  const platform::ValueNode* x = a.node();
  const platform::ValueNode* y = b.node();
  if (x == y) return true;
  if (x != nullptr && y != nullptr && x->recordedKind() == platform::ValueKind::String &&
      y->recordedKind() == platform::ValueKind::String) {
    return static_cast<const platform::StringNodeBase*>(x)->knownStringView() ==
           static_cast<const platform::StringNodeBase*>(y)->knownStringView();
  }
  if (a.isString() && b.isString()) return a.stringView() == b.stringView();
  return a == b;
}

}  // namespace

// ---------------------------------------------------------------------------
// JTArray

namespace {
// A heap array's block of `capacity` slots, none made.
Value* newSlots(std::size_t capacity) {
  return capacity == 0 ? nullptr : static_cast<Value*>(::operator new(capacity * sizeof(Value)));
}
}  // namespace

JTArray::JTArray(Key, std::vector<Value> objects, bool isMutable)
    : mutations_(isMutable ? 1 : 0), objects_(newSlots(objects.size())), count_(objects.size()) {
  setCapacity(objects.size());
  std::uninitialized_move(objects.begin(), objects.end(), objects_);
}

JTArray::~JTArray() {
  if (inArena()) return;
  std::destroy_n(objects_, count_);
  ::operator delete(objects_);
}

void JTArray::regrow(std::size_t capacity) {
  Value* slots = newSlots(capacity);
  std::uninitialized_move(objects_, objects_ + count_, slots);
  std::destroy_n(objects_, count_);
  ::operator delete(objects_);
  objects_ = slots;
  setCapacity(capacity);
}

Value JTArray::create(std::vector<Value> objects, bool isMutable) {
  return Value::fromNode(std::make_shared<JTArray>(Key{}, std::move(objects), isMutable));
}

Value JTArray::create(platform::ValueArena& arena, Value* objects, std::size_t count) {
  JTArray* array = allocate(arena, count);
  Value* to = array->objects_;
  for (std::size_t i = 0; i < count; ++i) {
    new (to + i) Value();
    keep(arena, to[i], objects[i]);
  }
  return platform::ValueArena::borrow(array);
}

void JTArray::alloc() { throwPrivate("JTArray"); }

Value JTArray::at(std::size_t index) const {
  if (index >= count_) throwBeyondBounds("JTArray", "objectAtIndex:", index, count_);
  return platform::ValueArena::owned(arena(), objects_[index]);
}

void JTArray::getObjects(Value* buffer, std::size_t start, std::size_t length) const {
  const std::size_t rangeEnd = start + length;
  if (buffer == nullptr && rangeEnd > 0) {
    throw Exception(platform::kRangeException,
                    platform::format("*** -[%@ %@]: pointer to objects array is NULL but range "
                                     "length is %lu",
                                     "JTArray", "getObjects:range:", rangeEnd));
  }
  if (start > count_ || rangeEnd > count_ || rangeEnd < start) {
    throwBeyondBounds("JTArray", "getObjects:range:", rangeEnd, count_);
  }
  for (std::size_t i = start; i < rangeEnd; ++i) {
    *buffer++ = platform::ValueArena::owned(arena(), objects_[i]);
  }
}

void JTArray::checkMutable(const char* method) const {
  if (mutations() == 0) throwMutatingImmutable("JTArray", method);
}

void JTArray::bump() { mutations_ = nextMutation(mutations_); }

void JTArray::insert(std::size_t index, Value value) {
  constexpr const char* kMethod = "insertObject:atIndex:";
  checkMutable(kMethod);
  if (value.isNone()) {
    throw Exception(platform::kInvalidArgumentException,
                    platform::format("*** -[%@ %@]: attempt to insert nil", "JTArray", kMethod));
  }
  if (index > count_) throwBeyondBounds("JTArray", kMethod, index, count_ + 1);
  if (count_ + 1 >= capacity()) regrow(capacity() + 16);
  if (index == count_) {
    new (objects_ + count_) Value(std::move(value));
  } else {
    new (objects_ + count_) Value(std::move(objects_[count_ - 1]));
    std::move_backward(objects_ + index, objects_ + count_ - 1, objects_ + count_);
    objects_[index] = std::move(value);
  }
  ++count_;
  bump();
}

void JTArray::removeAt(std::size_t index) {
  constexpr const char* kMethod = "removeObjectAtIndex:";
  checkMutable(kMethod);
  if (index >= count_) throwBeyondBounds("JTArray", kMethod, index, count_);
  std::move(objects_ + index + 1, objects_ + count_, objects_ + index);
  std::destroy_at(objects_ + count_ - 1);
  --count_;
  bump();
}

void JTArray::replaceAt(std::size_t index, Value value) {
  constexpr const char* kMethod = "replaceObjectAtIndex:withObject:";
  checkMutable(kMethod);
  if (value.isNone()) {
    throw Exception(platform::kInvalidArgumentException,
                    platform::format("*** -[%@ %@]: attempt to insert nil", "JTArray", kMethod));
  }
  if (index >= count_) throwBeyondBounds("JTArray", kMethod, index, count_);
  objects_[index] = std::move(value);
  bump();
}

// ---------------------------------------------------------------------------
// JTDictionary

JTDictionary::JTDictionary(Key, std::size_t capacity, bool isMutable)
    : mutations_(isMutable ? 1 : 0), entries_(new Entry[capacity]()) {
  setLayout(tableIndexFor(capacity), capacity);
}

std::size_t JTDictionary::slotOf(std::uint64_t hash) const { return kSlotFunctions[table()](hash); }

JTDictionary::~JTDictionary() {
  if (!inArena()) delete[] entries_;
}

std::size_t JTDictionary::capacityForCount(std::size_t count) {
  if (count < kSmallCounts) return kSmallCapacity.v[count];
  const double m = std::floor(static_cast<double>(count) * 1.33);
  const auto* begin = std::begin(kCapacityTable);
  const auto* end = std::end(kCapacityTable);
  if (m > static_cast<double>(end[-1])) return 0;
  const auto* it = std::lower_bound(begin, end, static_cast<std::size_t>(m));
  return *it;
}

std::uint64_t JTDictionary::keyHash(const Value& key) {
  if (key.isString()) {
    const std::string_view s = key.stringView();
    return jtHashBytes(s.data(), s.size());
  }
  return static_cast<std::uint64_t>(key.hash());
}

Value JTDictionary::create(Value* keys, const std::uint64_t* hashes, Value* objects,
                           std::size_t count, bool isMutable) {
  const std::size_t capacity = capacityForCount(count);
  if (capacity == 0 && count > 0) {
    throw Exception(platform::kMallocException, "Unable to allocate memory for hash table.");
  }
  auto dict = std::make_shared<JTDictionary>(Key{}, capacity, isMutable);
  for (std::size_t i = 0; i < count; ++i) {
    dict->add(hashes[i], std::move(keys[i]), std::move(objects[i]));
  }
  return Value::fromNode(std::move(dict));
}

Value JTDictionary::create(platform::ValueArena& arena, Value* keys, const std::uint64_t* hashes,
                           Value* objects, std::size_t count) {
  if (count > 0 && count <= kLinearPairs) {
    // The linear form, as createLinear builds it from raw nodes.
    JTDictionary* dict = allocate(arena, count, kLinearForm);
    std::uninitialized_value_construct_n(dict->entries_, count);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Entry* e = nullptr;
      for (std::size_t j = 0; j < filled && e == nullptr; ++j) {
        Entry& earlier = dict->entries_[j];
        if (earlier.hash == hashes[i] && keysEqual(earlier.key, keys[i])) e = &earlier;
      }
      if (e == nullptr) {
        e = &dict->entries_[filled++];
        e->hash = hashes[i];
      }
      keep(arena, e->key, keys[i]);
      keep(arena, e->object, objects[i]);
    }
    // The entries past the filled ones are empty: nothing to release.
    dict->setLayout(kLinearForm, filled, kInArena);
    dict->setCount(filled);
    return platform::ValueArena::borrow(dict);
  }
  const std::size_t capacity = capacityForCount(count);
  if (capacity == 0 && count > 0) {
    throw Exception(platform::kMallocException, "Unable to allocate memory for hash table.");
  }
  // Everything held is borrowed (pinned when it was not), so the node needs
  // no destructor.
  JTDictionary* dict = allocate(arena, capacity, tableIndexFor(capacity));
  std::uninitialized_value_construct_n(dict->entries_, capacity);
  for (std::size_t i = 0; i < count; ++i) {
    Entry* e = dict->place(hashes[i], keys[i]);
    if (e == nullptr) continue;
    if (e->key.isNone()) {
      e->hash = hashes[i];
      dict->setCount(dict->count() + 1);
    }
    keep(arena, e->key, keys[i]);
    keep(arena, e->object, objects[i]);
  }
  return platform::ValueArena::borrow(dict);
}

// Files pair `i` of `pairs` into the table at `entries` of `capacity`
// slots by linear probing from `first`: into the first empty slot, or over
// the pair of an equal key (a later equal key replaces the earlier pair).
// Returns the index of the slot, or `capacity` when it replaced a pair.
std::size_t JTDictionary::placePair(Entry* entries, std::size_t capacity, std::size_t first,
                                    const NodePair& pair) {
  std::size_t index = first;
  for (std::size_t probes = 0; probes < capacity; ++probes) {
    Entry& e = entries[index];
    if (e.key.node() == nullptr) {
      settle(e, pair);
      return index;
    }
    if (e.hash == pair.hash) {
      const Value key = platform::ValueArena::borrow(pair.key);
      if (keysEqual(e.key, key)) {
        e.key = key;
        e.object = platform::ValueArena::borrow(pair.object);
        return capacity;
      }
    }
    if (++index == capacity) index = 0;
  }
  return capacity;  // no room (cannot happen: the table has a slot per pair)
}

// Files `count` pairs into the new table at `entries` (every entry empty)
// of `capacity` slots, at least `count`. `slotOf(hash)` is the pair's first
// slot. Returns the number of entries filled.
template <class SlotOf>
std::size_t JTDictionary::fill(Entry* entries, std::size_t capacity, SlotOf slotOf,
                               const NodePair* pairs, std::size_t count) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (placePair(entries, capacity, slotOf(pairs[i].hash), pairs[i]) != capacity) ++used;
  }
  return used;
}

// The same for a table of fewer than 64 slots, with a mask of the slots in
// use: a pair whose hash no earlier pair has cannot meet its key, so its
// slot is the first free one from its first slot on, found without walking
// the entries.
template <class SlotOf>
std::size_t JTDictionary::fillSmall(Entry* entries, std::size_t capacity, SlotOf slotOf,
                                    const NodePair* pairs, std::size_t count) {
  const std::uint64_t all = (std::uint64_t{1} << capacity) - 1;
  std::uint64_t used = 0;  // bit i: slot i holds a pair
  std::uint64_t seen = 0;  // bit h % 64: an earlier pair's hash h
  std::size_t filled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const NodePair& pair = pairs[i];
    const std::uint64_t hashBit = std::uint64_t{1} << (pair.hash & 63);
    bool repeated = false;
    if ((seen & hashBit) != 0) {
      for (std::size_t j = 0; j < i; ++j) repeated |= pairs[j].hash == pair.hash;
    }
    seen |= hashBit;
    const std::size_t first = slotOf(pair.hash);
    std::size_t index;
    if (repeated) {
      index = placePair(entries, capacity, first, pair);
      if (index == capacity) continue;
    } else {
      // The slots in use from `first` on, round the end of the table.
      const std::uint64_t ahead = ((used >> first) | (used << (capacity - first))) & all;
      index = first + static_cast<std::size_t>(std::countr_one(ahead));
      if (index >= capacity) index -= capacity;
      settle(entries[index], pair);
    }
    used |= std::uint64_t{1} << index;
    ++filled;
  }
  return filled;
}

const JTDictionary* JTDictionary::create(platform::ValueArena& arena, const NodePair* pairs,
                                         std::size_t count) {
  std::size_t capacity;
  std::size_t tableIndex;
  if (count < kSmallCounts) {
    capacity = kSmallCapacity.v[count];
    tableIndex = kSmallCapacity.index[count];
  } else {
    capacity = capacityForCount(count);
    if (capacity == 0) {
      throw Exception(platform::kMallocException, "Unable to allocate memory for hash table.");
    }
    tableIndex = static_cast<std::size_t>(
        std::lower_bound(std::begin(kCapacityTable), std::end(kCapacityTable), capacity) -
        std::begin(kCapacityTable));
  }
  JTDictionary* dict = allocate(arena, capacity, tableIndex);
  Entry* entries = dict->entries_;
  std::uninitialized_value_construct_n(entries, capacity);
  // The small tables most objects get, with the slot's modulo inlined.
  auto small = [&](auto index) {
    constexpr std::size_t kCapacity = kCapacityTable[decltype(index)::value];
    static_assert(kCapacity < 64);
    return fillSmall(
        entries, kCapacity,
        [](std::uint64_t hash) { return slotModulo<decltype(index)::value>(hash); }, pairs, count);
  };
  switch (tableIndex) {
    case 0:
      dict->setCount(0);  // no pairs
      break;
    case 1:
      dict->setCount(small(std::integral_constant<std::size_t, 1>()));
      break;
    case 2:
      dict->setCount(small(std::integral_constant<std::size_t, 2>()));
      break;
    case 3:
      dict->setCount(small(std::integral_constant<std::size_t, 3>()));
      break;
    case 4:
      dict->setCount(small(std::integral_constant<std::size_t, 4>()));
      break;
    default:
      dict->setCount(fill(entries, capacity, kSlotFunctions[tableIndex], pairs, count));
      break;
  }
  return dict;
}

// Puts `pair` over the pair of an equal key among the first `filled`
// entries, if there is one (a later equal key replaces the earlier pair in
// its place). Rare: out of the way of the usual path.
[[gnu::noinline]] bool JTDictionary::replaceEqual(Entry* entries, std::size_t filled,
                                                  const NodePair& pair) {
  const Value key = platform::ValueArena::borrow(pair.key);
  for (std::size_t j = 0; j < filled; ++j) {
    if (entries[j].hash == pair.hash && keysEqual(entries[j].key, key)) {
      entries[j].key = key;
      entries[j].object = platform::ValueArena::borrow(pair.object);
      return true;
    }
  }
  return false;
}

Value JTDictionary::create(std::vector<Value>&& keys, const std::vector<std::uint64_t>& hashes,
                           std::vector<Value>&& objects, bool isMutable) {
  const std::size_t n = std::min({keys.size(), hashes.size(), objects.size()});
  return create(keys.data(), hashes.data(), objects.data(), n, isMutable);
}

void JTDictionary::alloc() { throwPrivate("JTDictionary"); }

const JTDictionary::Entry* JTDictionary::lookup(const Value& key, std::uint64_t hash) const {
  const std::size_t capacity = this->capacity();
  if (key.isNone() || capacity == 0) return nullptr;
  if (table() == kLinearForm) {
    for (const Entry& e : entries()) {
      if (e.hash == hash && keysEqual(e.key, key)) return &e;
    }
    return nullptr;
  }
  std::size_t index = slotOf(hash);
  for (std::size_t i = 0; i < capacity; ++i) {
    const Entry& e = entries_[index];
    if (e.key.isNone()) return nullptr;
    if (e.hash == hash && keysEqual(e.key, key)) return &e;
    if (++index == capacity) index = 0;
  }
  return nullptr;
}

Value JTDictionary::find(const Value& key) const {
  if (key.isNone() || capacity() == 0) return Value();
  if (table() == kLinearForm) {
    // The linear form: comparing the few keys costs less than hashing one.
    for (const Entry& e : entries()) {
      if (keysEqual(e.key, key)) return owned(e.object);
    }
    return Value();
  }
  const Entry* e = lookup(key, keyHash(key));
  return e ? owned(e->object) : Value();
}

JTDictionary::Entry* JTDictionary::place(std::uint64_t hash, const Value& key) {
  const std::size_t capacity = this->capacity();
  std::size_t index = slotOf(hash);
  for (std::size_t i = 0; i < capacity; ++i) {
    Entry& e = entries_[index];
    if (e.key.isNone() || (e.hash == hash && keysEqual(e.key, key))) return &e;
    if (++index == capacity) index = 0;
  }
  return nullptr;
}

void JTDictionary::add(std::uint64_t hash, Value key, Value object) {
  const std::size_t capacity = this->capacity();
  if (capacity == 0) return;
  std::size_t index = slotOf(hash);
  for (std::size_t i = 0; i < capacity; ++i) {
    Entry& e = entries_[index];
    if (e.key.isNone()) {
      e.hash = hash;
      e.key = std::move(key);
      e.object = std::move(object);
      setCount(count() + 1);
      return;
    }
    if (e.hash == hash && keysEqual(e.key, key)) {
      // A later equal key replaces the earlier pair.
      e.key = std::move(key);
      e.object = std::move(object);
      return;
    }
    if (++index == capacity) index = 0;
  }
  // No empty slot: the pair is dropped (cannot happen with table capacities).
}

void JTDictionary::removeEntry(std::size_t index) {
  const std::size_t capacity = this->capacity();
  entries_[index] = Entry();
  setCount(count() - 1);
  // Re-add the rest of the cluster so every remaining pair stays reachable.
  std::size_t j = index;
  for (std::size_t n = 1; n < capacity; ++n) {
    if (++j == capacity) j = 0;
    if (entries_[j].key.isNone()) break;
    Entry moved = std::move(entries_[j]);
    entries_[j] = Entry();
    setCount(count() - 1);
    add(moved.hash, std::move(moved.key), std::move(moved.object));
  }
}

void JTDictionary::checkMutable(const char* method) const {
  if (mutations() == 0) throwMutatingImmutable("JTDictionary", method);
}

void JTDictionary::bump() { mutations_ = nextMutation(mutations_); }

void JTDictionary::resizeIfNecessary() {
  const std::size_t wanted = capacityForCount(count() + 1);
  if (wanted == 0) {
    throw Exception(platform::kMallocException, "Unable to allocate memory for hash table.");
  }
  if (capacity() >= wanted) return;
  Entry* table = new Entry[wanted]();
  const std::unique_ptr<Entry[]> old(entries_);
  const std::size_t oldCapacity = capacity();
  entries_ = table;
  setLayout(tableIndexFor(wanted), wanted);
  setCount(0);
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    Entry& e = old[i];
    if (!e.key.isNone()) add(e.hash, std::move(e.key), std::move(e.object));
  }
}

void JTDictionary::set(const Value& key, Value value) {
  constexpr const char* kMethod = "setObject:forKey:";
  checkMutable(kMethod);
  if (key.isNone()) {
    throw Exception(
        platform::kInvalidArgumentException,
        platform::format("*** -[%@ %@]: attempt to insert nil key", "JTDictionary", kMethod));
  }
  if (value.isNone()) {
    throw Exception(platform::kInvalidArgumentException,
                    platform::format("*** -[%@ %@]: attempt to insert nil value (key: %@)",
                                     "JTDictionary", kMethod, key));
  }
  resizeIfNecessary();
  // The dictionary keeps its own immutable copy of the key.
  Value stored = key.isMutable() ? key.copy() : key;
  const std::uint64_t hash = keyHash(stored);
  add(hash, std::move(stored), std::move(value));
  bump();
}

void JTDictionary::remove(const Value& key) {
  constexpr const char* kMethod = "removeObjectForKey:";
  checkMutable(kMethod);
  if (key.isNone()) {
    throw Exception(
        platform::kInvalidArgumentException,
        platform::format("*** -[%@ %@]: attempt to remove nil key", "JTDictionary", kMethod));
  }
  const Entry* e = lookup(key, keyHash(key));
  if (e == nullptr) return;
  removeEntry(static_cast<std::size_t>(e - entries_));
  bump();
}

void JTDictionary::forEach(
    const std::function<bool(const Value& key, const Value& value)>& fn) const {
  const std::uint64_t start = mutations();
  for (std::size_t i = 0; i < capacity(); ++i) {
    if (entries_[i].key.isNone()) continue;
    // Copies keep the pair alive even if the callback mutates the table.
    const Value key = owned(entries_[i].key);
    const Value object = owned(entries_[i].object);
    if (!fn(key, object)) return;
    if (mutations() != start) {
      throw Exception(platform::kGenericException,
                      "*** Collection <JTDictionary> was mutated while being enumerated.");
    }
  }
}

void JTDictionary::getObjectsAndKeys(Value* objects, Value* keys) const {
  std::size_t n = 0;
  for (const Entry& e : entries()) {
    if (e.key.isNone()) continue;
    if (objects) objects[n] = owned(e.object);
    if (keys) keys[n] = owned(e.key);
    ++n;
  }
}

// ---------------------------------------------------------------------------
// JTDictionaryEnumerator

JTDictionaryEnumerator::JTDictionaryEnumerator(std::shared_ptr<const JTDictionary> dictionary)
    : collection_(std::move(dictionary)) {}

Value JTDictionaryEnumerator::nextObject() {
  if (!collection_) return Value();
  const auto entries = collection_->entries();
  while (nextObject_ < entries.size()) {
    const auto& e = entries[nextObject_++];
    if (!e.key.isNone()) return collection_->owned(e.key);
  }
  return Value();
}

Value JTDictionaryEnumerator::allObjects() {
  std::vector<Value> keys;
  for (Value k = nextObject(); !k.isNone(); k = nextObject()) keys.push_back(std::move(k));
  return Value::array(std::move(keys));
}

}  // namespace codecs
