// The JSON decoder's own collections: JTArray (a growable array) and
// JTDictionary (an open-addressing hash table with linear probing over a
// fixed table of prime capacities; an immutable one of a few pairs may be
// just the pairs in order, looked up one after the other), plus
// JTDictionaryEnumerator.
//
// Guarantees:
//  1. Both implement platform::ArrayStorage / DictionaryStorage, so a decoded
//     tree works wherever a Value array or dictionary does (wrap with
//     Value::fromNode, which the creation routines do).
//  2. One class serves immutable and mutable results: a mutation counter of 0
//     marks an immutable instance, and every mutating call on it throws
//     NSInternalInconsistencyException "*** -[%@ %@]: mutating method sent to
//     immutable object". A mutable instance starts at 1 and never returns to 0:
//     the counter (64 bits, one step per mutation, so it cannot wrap in
//     practice) would wrap from its largest value straight to 1.
//  3. Only the creation routines make instances; the allocation entry points
//     throw the private-class exception.
//  4. Dictionary enumeration follows slot order; removing a key keeps every
//     other key reachable; the table grows only when a pair is set.
//  5. Enumerating a mutable dictionary with forEach throws NSGenericException
//     when the callback mutates it.
//  6. Immutable instances may be built inside a platform::ValueArena (the
//     decoder does), storage included; they then hold borrowed handles to
//     nodes of the same arena (or pinned in it, or never destroyed, such as
//     the decoder's true, false, null and "") and every accessor hands out
//     owning ones. The raw views `objects()` and `entries()` may show
//     borrowed handles: use them only while a handle to the collection is
//     held, and do not keep the elements beyond that (nor the views across
//     a mutation). An arena instance keeps its elements or table right
//     behind its node, both made in one allocation.
//
// Thread safety: an instance may be read from several threads while nobody
// mutates it; mutation needs exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/foundation/value_arena.h"

namespace codecs {

// The node header bit (above the kind) of a JTArray or JTDictionary built
// in an arena.
inline constexpr std::uint64_t kInArena = std::uint64_t{1} << 8;

class JTArray final : public platform::ArrayStorage {
  struct Key {};

 public:
  JTArray(Key, std::vector<platform::Value> objects, bool isMutable);
  // Arena form: an immutable array of `count` elements at `objects`, which
  // the creation routine fills (storage of the arena, right behind the node).
  JTArray(Key, platform::ValueArenaCore* arena, platform::Value* objects, std::size_t count)
      : arena_(arena), objects_(objects), count_(count) {
    setCapacity(count, kInArena);
  }
  // Frees the elements of a heap instance (an arena instance is never
  // destroyed: see allocate).
  ~JTArray() override;
  JTArray(const JTArray&) = delete;
  JTArray& operator=(const JTArray&) = delete;

  // The creation routine: takes over `objects` (capacity = count).
  static platform::Value create(std::vector<platform::Value> objects, bool isMutable);
  // The immutable array in `arena`, as a borrowed handle (see
  // platform::ValueArena::borrow).
  static platform::Value create(platform::ValueArena& arena, platform::Value* objects,
                                std::size_t count);
  // The same from raw nodes, each of `arena` or pinned in it.
  static const JTArray* create(platform::ValueArena& arena,
                               const platform::ValueNode* const* objects, std::size_t count);
  // Ordinary allocation is refused with the private-class exception.
  [[noreturn]] static void alloc();

  std::size_t count() const override { return count_; }
  platform::Value at(std::size_t index) const override;
  std::uint64_t mutations() const override { return inArena() ? 0 : mutations_; }
  void insert(std::size_t index, platform::Value value) override;
  void removeAt(std::size_t index) override;
  void replaceAt(std::size_t index, platform::Value value) override;

  // Copies `length` elements from `start` into `buffer`; throws
  // NSRangeException for a null buffer with a non-empty range or a range
  // beyond count.
  void getObjects(platform::Value* buffer, std::size_t start, std::size_t length) const;
  std::size_t capacity() const { return static_cast<std::size_t>(header_ >> 9); }
  std::span<const platform::Value> objects() const { return {objects_, count_}; }
  // An owning handle for an element seen through objects().
  platform::Value owning(const platform::Value& v) const {
    return platform::ValueArena::owned(arena(), v);
  }

 private:
  // A new arena instance of `count` elements, the elements not yet made.
  static JTArray* allocate(platform::ValueArena& arena, std::size_t count);
  void checkMutable(const char* method) const;
  void bump();
  // A heap instance's storage moved to a new block of `capacity` slots.
  void regrow(std::size_t capacity);
  // The capacity is kept in the node header's payload bits, above the bit
  // that tells an arena instance (`inArena`: kInArena or 0).
  void setCapacity(std::size_t capacity, std::uint64_t inArena = 0) {
    header_ = static_cast<std::uint64_t>(platform::ValueKind::Array) | inArena |
              static_cast<std::uint64_t>(capacity) << 9;
  }
  bool inArena() const { return (header_ & kInArena) != 0; }
  platform::ValueArenaCore* arena() const { return inArena() ? arena_ : nullptr; }

  // No more than these, so that the many small arrays of a decoded tree
  // take few cache lines. An arena instance is never mutable and a heap
  // instance has no arena: one word serves for either's.
  union {
    platform::ValueArenaCore* arena_;  // an arena instance's
    std::uint64_t mutations_;          // a heap instance's
  };
  // The arena storage, or a heap instance's own block of capacity() slots
  // (the first count_ of them made).
  platform::Value* objects_;
  std::size_t count_;
};

class JTDictionary final : public platform::DictionaryStorage {
  struct Key {};

 public:
  struct Entry {
    std::uint64_t hash = 0;
    platform::Value key;  // None marks an empty slot
    platform::Value object;
  };

  // The index of a table's capacity among the table capacities; this one
  // marks the linear form.
  static constexpr std::size_t kLinearForm = 0xFF;

  JTDictionary(Key, std::size_t capacity, bool isMutable);
  // Arena form: a table of `capacity` entries at `entries`, which the
  // creation routine makes (storage of the arena, right behind the node),
  // `count` of them pairs. `table` must be the index of `capacity`
  // (kLinearForm: the linear form).
  JTDictionary(Key, platform::ValueArenaCore* arena, Entry* entries, std::size_t capacity,
               std::size_t table, std::size_t count = 0)
      : arena_(arena), entries_(entries), count_(count) {
    setLayout(table, capacity, kInArena);
  }
  // Frees the table of a heap instance (an arena instance is never
  // destroyed: see allocate).
  ~JTDictionary() override;
  JTDictionary(const JTDictionary&) = delete;
  JTDictionary& operator=(const JTDictionary&) = delete;

  // The creation routine: adds each (hash, key, object) in order; a later
  // equal key replaces an earlier one. `hashes` must be jtKeyHash of the keys.
  static platform::Value create(std::vector<platform::Value>&& keys,
                                const std::vector<std::uint64_t>& hashes,
                                std::vector<platform::Value>&& objects, bool isMutable);
  // The same over raw ranges (used by the decoder's object stack).
  static platform::Value create(platform::Value* keys, const std::uint64_t* hashes,
                                platform::Value* objects, std::size_t count, bool isMutable);
  // The immutable dictionary in `arena`, as a borrowed handle (in the
  // linear form of createLinear for at most kLinearPairs pairs).
  static platform::Value create(platform::ValueArena& arena, platform::Value* keys,
                                const std::uint64_t* hashes, platform::Value* objects,
                                std::size_t count);
  // The same from raw nodes, each of `arena` or pinned in it (or never
  // destroyed).
  struct NodePair {
    const platform::ValueNode* key;
    std::uint64_t hash;
    const platform::ValueNode* object;
  };
  static const JTDictionary* create(platform::ValueArena& arena, const NodePair* pairs,
                                    std::size_t count);
  // The same for at most kLinearPairs pairs without a hash table: the
  // pairs in order (a later equal key replacing the earlier pair in its
  // place), looked up one after the other. capacity() is then the count.
  static constexpr std::size_t kLinearPairs = 8;
  static const JTDictionary* createLinear(platform::ValueArena& arena, const NodePair* pairs,
                                          std::size_t count);
  [[noreturn]] static void alloc();

  // The hash a key is stored under (strings: the codec's value hash of their bytes).
  static std::uint64_t keyHash(const platform::Value& key);
  // Slots for `count` pairs: the smallest table capacity of at least
  // floor(count * 1.33); 0 when no table entry is large enough.
  static std::size_t capacityForCount(std::size_t count);

  std::size_t count() const override { return count_; }
  platform::Value find(const platform::Value& key) const override;
  std::uint64_t mutations() const override { return inArena() ? 0 : mutations_; }
  void forEach(const std::function<bool(const platform::Value& key, const platform::Value& value)>&
                   fn) const override;
  void set(const platform::Value& key, platform::Value value) override;
  void remove(const platform::Value& key) override;

  // Writes, in slot order, each object and key to the buffers (either may be null).
  void getObjectsAndKeys(platform::Value* objects, platform::Value* keys) const;
  std::size_t capacity() const { return static_cast<std::size_t>(header_ >> 17); }
  std::span<const Entry> entries() const { return {entries_, capacity()}; }
  // An owning handle for a key or object seen through entries().
  platform::Value owning(const platform::Value& v) const { return owned(v); }

 private:
  friend class JTDictionaryEnumerator;
  // A new arena instance with room for `capacity` entries, none made yet.
  static JTDictionary* allocate(platform::ValueArena& arena, std::size_t capacity,
                                std::size_t table);
  const Entry* lookup(const platform::Value& key, std::uint64_t hash) const;
  void add(std::uint64_t hash, platform::Value key, platform::Value object);
  // The slot `key` goes to: an empty one or the one holding an equal key;
  // null when the table is full.
  Entry* place(std::uint64_t hash, const platform::Value& key);
  // Building from raw nodes: one pair by probing, all pairs, all pairs of a
  // table of fewer than 64 slots.
  static std::size_t placePair(Entry* entries, std::size_t capacity, std::size_t first,
                               const NodePair& pair);
  // Puts a pair into an empty entry of a new table.
  static void settle(Entry& e, const NodePair& pair);
  static bool replaceEqual(Entry* entries, std::size_t filled, const NodePair& pair);
  template <class SlotOf>
  static std::size_t fill(Entry* entries, std::size_t capacity, SlotOf slotOf,
                          const NodePair* pairs, std::size_t count);
  template <class SlotOf>
  static std::size_t fillSmall(Entry* entries, std::size_t capacity, SlotOf slotOf,
                               const NodePair* pairs, std::size_t count);
  void removeEntry(std::size_t index);
  void setCount(std::size_t count) { count_ = count; }
  // The index of the table's capacity (which names its slot function,
  // hash % capacity) and the capacity itself are kept in the node header's
  // payload bits: above the bit that tells an arena instance (`inArena`:
  // kInArena or 0), 8 for the index and the rest for the capacity.
  void setLayout(std::size_t table, std::size_t capacity, std::uint64_t inArena = 0) {
    header_ = static_cast<std::uint64_t>(platform::ValueKind::Dictionary) | inArena |
              static_cast<std::uint64_t>(table) << 9 | static_cast<std::uint64_t>(capacity) << 17;
  }
  std::size_t table() const { return static_cast<std::size_t>((header_ >> 9) & 0xFF); }
  bool inArena() const { return (header_ & kInArena) != 0; }
  // The first slot of `hash` in the table.
  std::size_t slotOf(std::uint64_t hash) const;
  void resizeIfNecessary();
  void checkMutable(const char* method) const;
  void bump();
  platform::Value owned(const platform::Value& v) const {
    return platform::ValueArena::owned(inArena() ? arena_ : nullptr, v);
  }

  // No more than these, so that the many small objects of a decoded tree
  // take few cache lines. An arena instance is never mutable and a heap
  // instance has no arena: one word serves for either's.
  union {
    platform::ValueArenaCore* arena_;  // an arena instance's
    std::uint64_t mutations_;          // a heap instance's
  };
  Entry* entries_;  // the arena table, or a heap instance's own (new[] of capacity())
  std::size_t count_ = 0;
};

static_assert(sizeof(void*) != 8 || sizeof(JTArray) == 40);
static_assert(sizeof(void*) != 8 || sizeof(JTDictionary) == 40);

// Walks the keys of a JTDictionary in slot order.
class JTDictionaryEnumerator {
 public:
  explicit JTDictionaryEnumerator(std::shared_ptr<const JTDictionary> dictionary);
  // The next key, or None when every slot has been passed.
  platform::Value nextObject();
  // The keys not yet returned, in slot order, as an immutable array.
  platform::Value allObjects();

 private:
  std::shared_ptr<const JTDictionary> collection_;
  std::size_t nextObject_ = 0;
};

// The arena builders, inline: the decoder calls them for every collection.

// The node and its elements in one allocation: the elements right behind
// the node. Everything held is borrowed (pinned when it was not), so the
// node needs no destructor.
inline JTArray* JTArray::allocate(platform::ValueArena& arena, std::size_t count) {
  static_assert(sizeof(JTArray) % alignof(platform::Value) == 0);
  platform::ValueArenaCore* core = arena.core();
  void* at = core->allocate(sizeof(JTArray) + count * sizeof(platform::Value), alignof(JTArray));
  return new (at) JTArray(Key{}, core,
                          reinterpret_cast<platform::Value*>(static_cast<JTArray*>(at) + 1), count);
}

inline const JTArray* JTArray::create(platform::ValueArena& arena,
                                      const platform::ValueNode* const* objects,
                                      std::size_t count) {
  JTArray* array = allocate(arena, count);
  platform::Value* to = array->objects_;
  for (std::size_t i = 0; i < count; ++i)
    new (to + i) platform::Value(platform::ValueArena::borrow(objects[i]));
  return array;
}

// The node and its table in one allocation: the entries right behind the
// node. Everything held is borrowed (pinned when it was not), so the node
// needs no destructor.
inline JTDictionary* JTDictionary::allocate(platform::ValueArena& arena, std::size_t capacity,
                                            std::size_t table) {
  static_assert(sizeof(JTDictionary) % alignof(Entry) == 0);
  platform::ValueArenaCore* core = arena.core();
  void* at = core->allocate(sizeof(JTDictionary) + capacity * sizeof(Entry), alignof(JTDictionary));
  return new (at) JTDictionary(
      Key{}, core, reinterpret_cast<Entry*>(static_cast<JTDictionary*>(at) + 1), capacity, table);
}

// Puts `pair` into the empty entry `e` (a new table's: no handle in it, so
// nothing to release), built in place rather than assigned.
inline void JTDictionary::settle(Entry& e, const NodePair& pair) {
  new (&e) Entry{pair.hash, platform::ValueArena::borrow(pair.key),
                 platform::ValueArena::borrow(pair.object)};
}

inline const JTDictionary* JTDictionary::createLinear(platform::ValueArena& arena,
                                                      const NodePair* pairs, std::size_t count) {
  // The entries first, then the node in front of them, once its size and
  // count are known.
  static_assert(sizeof(JTDictionary) % alignof(Entry) == 0);
  platform::ValueArenaCore* core = arena.core();
  void* at = core->allocate(sizeof(JTDictionary) + count * sizeof(Entry), alignof(JTDictionary));
  Entry* entries = reinterpret_cast<Entry*>(static_cast<JTDictionary*>(at) + 1);
  std::uint64_t seen = 0;  // bit h % 64: an earlier pair's hash h
  std::size_t filled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const NodePair& pair = pairs[i];
    const std::uint64_t hashBit = std::uint64_t{1} << (pair.hash & 63);
    if ((seen & hashBit) != 0 && replaceEqual(entries, filled, pair)) continue;
    seen |= hashBit;
    settle(entries[filled++], pair);
  }
  // Only the filled entries were made: the table ends there.
  return new (at) JTDictionary(Key{}, core, entries, filled, kLinearForm, filled);
}

}  // namespace codecs
