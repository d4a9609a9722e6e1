// Internal to the JSON encoder: the state of one serialisation, which
// walks the tree and writes the text.
//
// What counts and wraps here (a State lives as long as its thread and
// serves each of the thread's serialisations in turn):
//  - `run`, the State's serialisations: 64 bits, never wraps.
//  - `cacheRun`, the serialisation as the text caches' slots name it: 16
//    bits, 1 to 65,535. On the wrap every slot is emptied and it starts
//    again at 1 (startRun), so a slot of an earlier serialisation is never
//    taken for the current one's.
//  - `stringLooks` and `stringFinds`, per serialisation: 32 bits. Past
//    some 4 billion strings in one document they wrap, which changes only
//    whether the string cache is looked in, never what is written.
//  - A slot's offset (32 bits) and length (16 bits) are not counters: a
//    text beyond them is not cached.
//  - The slots of a remembered key order (8 bits) are kept only for tables
//    whose slot numbers they hold (kKeyOrderCapacity).
//
// The bodies are in json_encoder_state.cpp. The functions declared inline
// here are the walk's inner steps, called there alone and defined inline
// there (the per-value work of every serialisation); json_encoder.cpp
// calls only startRun, encode and fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/json_collections.h"
#include "codecs/json_encoder.h"
#include "codecs/json_encoder_output.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/value.h"

namespace codecs {

namespace jt_encode {

using platform::Error;
using platform::Exception;
using platform::Value;
using platform::ValueKind;

// The kind of `v` as error messages name it.
const char* className(const Value& v);

// The caches of written texts: one for the keys of decoded objects, one
// for other strings (so that the many strings met once do not push out
// the keys, which repeat).
inline constexpr unsigned kKeyCacheBits = 10;
inline constexpr unsigned kStringCacheBits = 9;

}  // namespace jt_encode

using namespace jt_encode;  // the encoder's own internals

struct JTSerializer::State {
  // A slot counts only when its `run` is this serialisation's cacheRun: a
  // State is reused by the thread's next serialisation without clearing
  // the cache. cacheRun wraps; see startRun for what happens then.
  // Sixteen bytes, four to a cache line: texts beyond 64 KB, or written
  // beyond the first 4 GB of output, are not cached.
  struct CacheSlot {
    const platform::ValueNode* object = nullptr;
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t run = 0;
  };
  static_assert(sizeof(CacheSlot) == 16);

  OutputBuffer out;
  CacheSlot keyCache[std::size_t{1} << kKeyCacheBits];
  CacheSlot stringCache[std::size_t{1} << kStringCacheBits];
  // This State's serialisations: `run` counts them all (64 bits: it never
  // wraps); cacheRun names the current one in cache slots, 1 to 65,535
  // (0 is a slot never filled).
  std::uint64_t run = 0;
  std::uint16_t cacheRun = 0;
  // Looks in the string cache in this run, and how many found their text
  // (see the top of this file for their wrap).
  std::uint32_t stringLooks = 0;
  std::uint32_t stringFinds = 0;
  std::uint64_t options = 0;
  bool pretty = false;        // options has JTSerializeOptionPretty
  bool slashEscaped = false;  // options has JTSerializeOptionEscapeSlash
  std::uint64_t encodeOption = 0;
  std::size_t depth = 0;    // pretty-printing depth
  std::size_t nesting = 0;  // arrays and objects open
  Error error;
  const JTUnsupportedFormatter* formatter = nullptr;
  std::vector<Value> keepAlive;  // formatter results, so their addresses stay unique
  // The entries of the decoded dictionaries being pretty-printed, in key
  // order: each open dictionary owns the range from where it started.
  struct SortedEntry {
    std::string_view key;
    const JTDictionary::Entry* entry;
    // The key's first eight bytes as a big-endian number, zero-padded: when
    // two keys' prefixes differ, they are ordered as the keys are (a key
    // that ends inside the prefix is a prefix of the other, or compares
    // below it at its first padding byte); when they are equal, the keys
    // are compared in full.
    std::uint64_t prefix;
    friend bool operator<(const SortedEntry& x, const SortedEntry& y);
  };
  std::vector<SortedEntry> sortedEntries;
  // Key orders of decoded dictionaries met in this serialisation (`run`):
  // for a table of `capacity` slots holding `count` keys, the slot of each
  // key in key order and the key object found there. An entry counts only
  // in the run that made it (`run` is 64 bits, so it never names another),
  // and only tables of up to kKeyOrderCapacity slots are remembered, whose
  // slot numbers a byte holds (a few keys may sit in a large table when
  // the text repeated a key many times).
  static constexpr std::size_t kKeyOrderKeys = 16;
  static constexpr std::size_t kKeyOrderCapacity = 256;
  struct KeyOrder {
    std::uint64_t run = 0;
    std::size_t capacity = 0;
    std::uint32_t count = 0;
    std::uint8_t slot[kKeyOrderKeys];
    const platform::ValueNode* key[kKeyOrderKeys];
  };
  KeyOrder keyOrders[16];
  static inline std::size_t keyOrderSlot(const platform::ValueNode* firstKey, std::size_t count);

  void fail(std::string_view message, std::int64_t code = kJTErrorCodeInvalid);

  // Begins a serialisation: its own run number. When cacheRun wraps (once
  // in 65,535 serialisations), a slot left by any earlier run could carry
  // the number the new runs take again: every slot is emptied, and the
  // numbering starts again at 1, so that each number names one run until
  // the next wrap.
  void startRun();

  // Records that the text of `node` is the `length` bytes at `offset`,
  // when the slot can hold them.
  inline void remember(CacheSlot& slot, const platform::ValueNode* node, std::size_t offset,
                       std::size_t length);

  // The slot of `node` in a cache of 2^bits slots: the top bits of a
  // multiplicative hash of its address, which depend on all of the
  // address's bits, so that which nodes share a slot does not follow the
  // tree's layout.
  template <unsigned bits>
  static inline std::size_t slotFor(const platform::ValueNode* node);
  inline CacheSlot& keySlot(const platform::ValueNode* node);
  inline CacheSlot& stringSlot(const platform::ValueNode* node);

  // Writes `before` (unless 0), a line break, the indentation of `depth`
  // and `after` (unless 0) through one reservation; the blanks go sixteen
  // at a time (the reservation leaves room for the last run's overshoot).
  inline void lineBreak(char before, char after);

  // The structural characters, with the line breaks and indentation of
  // the pretty form around them.
  inline void open(char c);
  inline void close(char c);
  inline void comma();
  inline void colon();

  // A string being written: the input still to read, and the room reserved
  // in the output for it. Plain bytes are copied while they are scanned,
  // sixteen (or eight) at a time: whole blocks are stored before they are
  // looked at, into room reserved for the text as it stands and a block's
  // overshoot (kStringSlack); an escape, which makes more bytes than it
  // reads, first makes sure of room for the rest again.
  struct StringCursor {
    const std::uint8_t* begin;  // of the input
    const std::uint8_t* p;
    const std::uint8_t* end;
    char* at;
    char* limit;
  };
  static constexpr std::size_t kStringSlack = 32;

  // Room for what is left of the input as it stands and `extra` bytes
  // (and, when it has to be made, for a few escapes more: strings with
  // escapes mostly have several).
  [[gnu::always_inline]] inline void stringRoom(StringCursor& c, std::size_t extra);
  static constexpr std::size_t kEscapesRoom = 64;

  // Whether a string of four to fifteen bytes needs no escape (most keys
  // and values), in one look: two overlapping words cover it. If so,
  // `high` takes in bit 7 of its bytes.
  [[gnu::always_inline]] static inline bool shortStringIsPlain(const std::uint8_t* p, std::size_t n,
                                                               bool escapeSlash, bool highIsPlain,
                                                               std::uint64_t& high);

  // Copies plain bytes until one that needs a look of its own: control
  // characters (and the bytes from 0x80, unless they are plain), '"', '\\',
  // and '/' when it is escaped. Says whether it stopped at one (false: all
  // the input is written). `high` takes in bit 7 of the bytes scanned.
  [[gnu::always_inline]] static inline bool copyPlainBytes(StringCursor& c, bool escapeSlash,
                                                           bool highIsPlain, std::uint64_t& high);

  // The escape of a control character, '"' or '\\': two bytes for the usual
  // ones, "\u%4.4x" for the other controls, from the table (one store of
  // eight bytes; the room beyond the escape is reserved). Returns the end
  // of what it wrote.
  [[gnu::always_inline]] static inline char* writeControlEscape(char* at, std::uint8_t c);

  // Writes the UTF-8 sequence at c.p as it is, or as "\uXXXX" (two of them,
  // a surrogate pair, past the Basic Multilingual Plane) when non-ASCII text
  // is escaped. Fails if it is not well-formed.
  [[gnu::always_inline]] inline bool writeUTF8Sequence(StringCursor& c, bool escapeNonASCII);

  // Writes the byte copyPlainBytes stopped at, escaped, with the rest of its
  // UTF-8 sequence if it starts one.
  [[gnu::always_inline]] inline bool writeSpecial(StringCursor& c, bool escapeSlash,
                                                  bool escapeNonASCII);

  // Ends string `s`, written whole through `c`: bytes of 0x80 or more that
  // were copied like plain ASCII (`high`) are checked to be well-formed
  // UTF-8 once, here, and the quotes are closed.
  [[gnu::always_inline]] inline bool finishString(StringCursor& c, std::string_view s,
                                                  std::uint64_t high, bool highIsPlain,
                                                  bool quotes);

  // Whether `s`, of one to fifteen bytes, is ASCII that needs no escape.
  // Bytes of 0x80 or more are left to encodeString (the UTF-8 check).
  [[gnu::always_inline]] inline bool shortTextIsPlainASCII(std::string_view s) const;

  // Writes `s`, a string inside a collection (always quoted), in place when
  // it is short and plain ASCII that needs no escape (most keys and
  // values); otherwise through encodeString.
  [[gnu::always_inline]] inline bool encodeShortString(std::string_view s);

  // Writes `s` quoted (unless trimmed) and escaped.
  [[gnu::noinline]] bool encodeString(std::string_view s);

  // Strings of elements written again from the cache: from this length on.
  static constexpr std::size_t kCachedStringLength = 16;

  // Numbers are written straight into the output, not through a buffer of
  // their own.
  static constexpr std::size_t kNumberRoom = 40;

  // Bools and integers are written in place; reals by encodeReal.
  [[gnu::always_inline]] inline bool encodeNumber(const Value& v, ValueKind kind);

  // A real straight to formatReal17, which writes nearly all of them
  // (and refuses the non-finite ones); the rest go to encodeOtherReal.
  [[gnu::always_inline]] inline bool encodeReal(double d);

  [[gnu::noinline]] bool encodeOtherReal(double d);

  inline bool enter();

  [[noreturn]] static inline void mutated(const char* cls);

  // Appends the filled entries of a decoded dictionary to sortedEntries
  // (from `base` on), in key order; false (with the failure recorded) for
  // a key that is not a string.
  inline bool sortKeys(std::span<const JTDictionary::Entry> entries, std::size_t base);

  // `node` as a collection the decoder made (of class `Collection`), if it
  // is one: the codec's collections are final, so their type is one
  // compare, and their own calls are not virtual.
  template <class Collection>
  static inline const Collection* decodedAs(const platform::ValueNode* node);

  // The compact text of an empty collection, its two brackets, written
  // without encodeArray's or encodeDictionary's frame; false (nothing
  // written) when pretty-printing or at the nesting limit, which they see to.
  [[gnu::always_inline]] inline bool writeEmpty(char open, char close);

  inline bool encodeArray(const Value& v);

  // `jt`: `a` as the decoder's array, if it is one.
  inline bool encodeArray(const platform::ArrayStorage* a, const JTArray* jt);

  inline bool encodeDictionary(const Value& v);

  // `decoded`: `d` as the decoder's dictionary, if it is one.
  inline bool encodeDictionary(const platform::DictionaryStorage* d, const JTDictionary* decoded);

  // `replaced`: the object a formatter replaced with `v`, if any.
  bool encode(const Value& v, const Value* replaced);

  // An element of a collection: its kind is asked once. A decoded
  // collection (`array` or `dictionary` set) hands out borrowed handles;
  // only a value the encoder cannot write itself (given to a formatter,
  // which may keep it) becomes an owning handle.
  [[gnu::always_inline]] inline bool encodeElement(const Value& e, const JTArray* array,
                                                   const JTDictionary* dictionary);

  inline bool encode(const Value& v, const Value* replaced, const ValueKind kind);

  // Whether the string cache is worth a look: in a document whose strings
  // are met once (past the first kStringLooksTried looks, fewer than one
  // in sixteen found), it is left alone for the rest of the run.
  static constexpr std::uint32_t kStringLooksTried = 1024;
  inline bool stringCacheFinds() const;

  // Appends the text already written for `node` in this serialisation;
  // false when there is none.
  inline bool appendCached(const platform::ValueNode* node, CacheSlot& c);

  // A key of a dictionary the decoder made, in the compact form, after
  // `comma` (unless 0) and before its colon (always a string; keys repeat,
  // so most are found in the cache without asking the key its kind, and
  // written with the comma and the colon in one step).
  [[gnu::always_inline]] inline bool encodeDecodedKey(const Value& key, char comma);

  // encodeDecodedKey for a key not in the cache.
  [[gnu::noinline]] bool encodeNewDecodedKey(const Value& key, char comma, CacheSlot& slot);
};

}  // namespace codecs
