/*
 * Implements the Value handle: a shared pointer to a ValueNode that may be null, a number, a
 * string, data, a date, an array or a dictionary. The kind is normally read from the node's
 * header, with the virtual kind() as a fallback. String nodes differ in who owns their bytes, and
 * all of them build the std::string that asString returns only when it is first asked for,
 * swapping it in with an atomic compare-exchange. Numbers are compared and hashed through one
 * canonical form, so Int 3, UInt 3 and Real 3.0 are equal. Mutators check the kind and reject None
 * arguments by throwing Exception. description builds indented text by walking collections
 * recursively.
 */
#include "platform/foundation/value.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/foundation/exception.h"
#include "platform/foundation/value_arena.h"
#include "platform/foundation/value_collections.h"

namespace platform {

namespace {

// Value::null shares a single static instance of this node, so nulls made that way compare by
// pointer first.
class NullNode final : public ValueNode {
 public:
  NullNode() : ValueNode(ValueKind::Null) {}
  ValueKind kind() const override { return ValueKind::Null; }
};

// Every number: the value in NumberNodeBase's union, as the recorded kind
// says.
class NumberNode final : public NumberNodeBase {
 public:
  // `type` is a one-character code chosen by the caller; this file uses 'c' for bools, 'q' for
  // arena Ints, 'Q' for arena UInts and 'd' for reals. The kind stored in the header is what
  // kind() reports.
  NumberNode(ValueKind k, char type) : NumberNodeBase(k, type) {}
  ValueKind kind() const override { return recordedKind(); }
  using NumberNodeBase::type;
  using NumberNodeBase::v_;
};

// Every string node: size() bytes at `data_` (StringNodeBase's), reachable
// without a virtual call, and the std::string that asString hands out,
// which a node either holds from the start or makes on first demand.
class StringNode : public StringNodeBase {
 public:
  ValueKind kind() const final { return ValueKind::String; }
  std::string_view view() const { return {data_, size()}; }
  // The acquire load pairs with the acq_rel exchange in install, so a string installed by another
  // thread is seen fully built. A null pointer or a marked pointer sends the call to materialise.
  const std::string& string() const {
    const std::string* s = string_.load(std::memory_order_acquire);
    return isString(s) ? *s : materialise();
  }

 protected:
  StringNode() = default;
  StringNode(const char* data, std::size_t size) : StringNodeBase(data, size) {}
  // Makes the std::string when none is set yet. Several threads may race
  // here: one installs its copy, the others free theirs and use the winner's.
  virtual const std::string& materialise() const = 0;
  // Installs `text` in place of `before` (null, or a subclass's mark)
  // unless another thread was first; true when it won.
  bool install(const std::string* text, const std::string* before = nullptr) const {
    // `before` is taken by value, so a failed exchange only changes the local copy. Callers reload
    // string_ after losing.
    return string_.compare_exchange_strong(before, text, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  }
  // Whether a value of string_ is the std::string: not null, and not a
  // mark (an odd value a subclass keeps there until the string is made).
  static bool isString(const std::string* s) {
    // A real std::string is aligned to at least two bytes, so bit 0 is free to tell a mark from a
    // string pointer.
    return s != nullptr && (reinterpret_cast<std::uintptr_t>(s) & 1U) == 0;
  }

  // Holds null, a subclass's odd mark, or the std::string. It is mutable because the string is
  // built from const accessors.
  mutable std::atomic<const std::string*> string_{nullptr};
};

// A string with a std::string of its own.
class OwnedStringNode final : public StringNode {
 public:
  // setBytes runs after s_ is built, so data_ points into this node's own buffer. The string
  // pointer is stored right away, so string() never reaches materialise. A relaxed store is enough
  // because nothing else can see the node while it is being constructed.
  explicit OwnedStringNode(std::string s) : s_(std::move(s)) {
    setBytes(s_.data(), s_.size());
    string_.store(&s_, std::memory_order_relaxed);
  }

 private:
  // Reached only if string_ did not hold &s_. It returns the member that the constructor already
  // published.
  const std::string& materialise() const override { return s_; }
  std::string s_;
};

// memcpy(to, from, n) without a call for the short strings most leaves are.
inline void copyBytes(char* to, const char* from, std::size_t n) {
  // For lengths from 8 to 16, two 8-byte moves overlap to cover exactly n bytes. For n = 11, bytes
  // 0–7 and 3–10 are copied, and bytes 3–7 are written twice with the same values. Both halves are
  // loaded before either store.
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// A string whose bytes follow the node in a ValueArena; the arena adopts
// the std::string once one is made.
class ArenaStringNode final : public StringNode {
 public:
  // The header is set before the bytes are copied: stores through the
  // copy's char pointer could otherwise alias it.
  ArenaStringNode(ValueArenaCore* core, std::string_view bytes)
      : StringNode(reinterpret_cast<const char*>(this + 1), bytes.size()) {
    // The arena pointer is stored as a mark before any bytes exist. The bytes go directly after
    // the node, at this + 1, which the allocation in ValueArena::newString sized for.
    string_.store(mark(core), std::memory_order_relaxed);
    copyBytes(reinterpret_cast<char*>(this + 1), bytes.data(), bytes.size());
  }

 private:
  // Until the std::string is made, string_ holds the arena (odd, as a mark:
  // see isString), so that the node needs no word of its own for it.
  static_assert(alignof(ValueArenaCore) > 1);
  // Setting bit 0 of the core pointer makes the mark. The static_assert guarantees that a real
  // core pointer has that bit clear, so masking it off gives the pointer back.
  static const std::string* mark(ValueArenaCore* core) {
    return reinterpret_cast<const std::string*>(reinterpret_cast<std::uintptr_t>(core) | 1U);
  }
  const std::string& materialise() const override {
    // A thread that lost an earlier race may arrive here after the string is installed, so it uses
    // that string.
    const std::string* seen = string_.load(std::memory_order_acquire);
    if (isString(seen)) return *seen;
    // Clearing bit 0 recovers the arena that the constructor stored as the mark.
    auto* core = reinterpret_cast<ValueArenaCore*>(reinterpret_cast<std::uintptr_t>(seen) &
                                                   ~std::uintptr_t{1});
    // The copy is made before the race is decided. A losing thread frees its copy through the
    // unique_ptr.
    auto fresh = std::make_unique<ValueArenaCore::Adopted>(
        ValueArenaCore::Adopted{nullptr, std::string(data_, size())});
    // The exchange expects the exact mark that was read. It succeeds only if no other thread has
    // replaced it yet.
    if (install(&fresh->text, seen)) {
      ValueArenaCore::Adopted* won = fresh.release();
      // The winner gives the record to the arena, which keeps it alive as long as the arena lives.
      // That is why the node itself needs no destructor work.
      core->adopt(won);
      return won->text;
    }
    // After a failed exchange string_ can only hold another thread's installed string, because
    // nothing else replaces the mark.
    return *string_.load(std::memory_order_acquire);
  }
};

// The kind shares the header word with a string's length and a number's
// type code: the leaves (most of the nodes of a decoded document) are no
// larger for it.
static_assert(sizeof(void*) != 8 || sizeof(NumberNode) == 24);
// On 64-bit targets, an arena string node adds only the 8-byte string_ word to a 24-byte base. Its
// bytes therefore start 32 bytes from the node.
static_assert(sizeof(void*) != 8 || sizeof(StringNodeBase) == 24);
static_assert(sizeof(void*) != 8 || sizeof(ArenaStringNode) == 32);

// A string that only refers to bytes owned elsewhere, for a probe that
// lives on the stack (a dictionary lookup by key text).
class ProbeStringNode final : public StringNode {
 public:
  // The bytes are borrowed, not copied, so the caller's key must outlive the probe.
  explicit ProbeStringNode(std::string_view bytes) : StringNode(bytes.data(), bytes.size()) {}
  // Frees the std::string if anything called materialise during the lookup. When none was made the
  // pointer is null, and deleting it does nothing.
  ~ProbeStringNode() override { delete string_.load(std::memory_order_acquire); }

 private:
  const std::string& materialise() const override {
    // The winning copy is released here and freed by the destructor. A loser's copy is freed at
    // once by the unique_ptr.
    auto fresh = std::make_unique<std::string>(data_, size());
    if (install(fresh.get())) return *fresh.release();
    return *string_.load(std::memory_order_acquire);
  }
};

// A string whose bytes are a malloc'd block it owns (a large text handed
// over by the code that wrote it); the std::string is made on first demand.
class MallocStringNode final : public StringNode {
 public:
  // Takes ownership of `bytes`, which must come from malloc because the destructor frees it with
  // std::free.
  MallocStringNode(char* bytes, std::size_t size) : StringNode(bytes, size) {}
  ~MallocStringNode() override {
    delete string_.load(std::memory_order_acquire);
    // The block is freed after the std::string copy, which does not refer to it.
    std::free(const_cast<char*>(data_));
  }
  // Copying is deleted so that two nodes never free the same block.
  MallocStringNode(const MallocStringNode&) = delete;
  MallocStringNode& operator=(const MallocStringNode&) = delete;

 private:
  const std::string& materialise() const override {
    // Same race as the probe: the winner's copy is released here and deleted by the destructor.
    auto fresh = std::make_unique<std::string>(data_, size());
    if (install(fresh.get())) return *fresh.release();
    return *string_.load(std::memory_order_acquire);
  }
};

// The kind of a node that is not None: the recorded one, else asked.
inline ValueKind kindOf(const ValueNode* n) {
  // Reading the kind from the header avoids a virtual call. A node that recorded None is asked
  // through kind().
  const ValueKind k = n->recordedKind();
  return k != ValueKind::None ? k : n->kind();
}

// The static_cast relies on nodes of String kind deriving from StringNode. A null node yields
// null.
const StringNode* stringOf(const ValueNode* n) {
  return n && kindOf(n) == ValueKind::String ? static_cast<const StringNode*>(n) : nullptr;
}

class DataNode final : public ValueNode {
 public:
  explicit DataNode(Bytes b) : ValueNode(ValueKind::Data), b_(std::move(b)) {}
  ValueKind kind() const override { return ValueKind::Data; }
  Bytes b_;
};

class DateNode final : public ValueNode {
 public:
  explicit DateNode(Date d) : ValueNode(ValueKind::Date), d_(d) {}
  ValueKind kind() const override { return ValueKind::Date; }
  Date d_;
};

// Bools, Ints, UInts and Reals all share NumberNode, so any of these four kinds can be cast.
const NumberNode* number(const ValueNode* n) {
  if (!n) return nullptr;
  switch (kindOf(n)) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
      return static_cast<const NumberNode*>(n);
    default:
      return nullptr;
  }
}

const ArrayStorage* arrayOf(const ValueNode* n) {
  return n && kindOf(n) == ValueKind::Array ? static_cast<const ArrayStorage*>(n) : nullptr;
}

const DictionaryStorage* dictionaryOf(const ValueNode* n) {
  return n && kindOf(n) == ValueKind::Dictionary ? static_cast<const DictionaryStorage*>(n)
                                                 : nullptr;
}

// A function-local static, so accessors can return a reference that outlives the call even for
// values of another kind.
const std::string& emptyString() {
  static const std::string s;
  return s;
}

const Bytes& emptyBytes() {
  static const Bytes b;
  return b;
}

// 2^63 and 2^64 are exactly representable as doubles, so the range checks below are exact.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A NaN gives 0. Values at or beyond ±2^63 saturate before the cast, because casting an
// out-of-range double is undefined. Values in range truncate toward zero: -2.7 gives -2, and 1e19
// gives INT64_MAX.
std::int64_t realToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::uint64_t realToUInt64(double d) {
  if (std::isnan(d)) return 0;
  // Negatives go through the signed conversion and then wrap: -1.0 becomes -1, which becomes
  // UINT64_MAX.
  if (d < 0) return static_cast<std::uint64_t>(realToInt64(d));
  if (d >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// A number reduced to one exact form for comparison and hashing: an integer
// in [INT64_MIN, UINT64_MAX] when the value is integral and in range,
// otherwise a real.
struct Canonical {
  // Neg holds integers below zero, NonNeg holds integers from zero up, and Real holds everything
  // else, including NaN and infinities.
  enum { Neg, NonNeg, Real } form;
  std::int64_t neg = 0;      // form Neg: a negative integer
  std::uint64_t nonneg = 0;  // form NonNeg: a non-negative integer
  double real = 0;           // form Real
};

Canonical canonical(const NumberNode* n) {
  Canonical c{Canonical::NonNeg};
  // n->kind() distinguishes Bool and Int, which store v_.i, from UInt, which stores v_.u. Every
  // other number is treated as a Real in v_.d.
  switch (n->kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
      if (n->v_.i < 0) {
        c.form = Canonical::Neg;
        c.neg = n->v_.i;
      } else {
        c.nonneg = static_cast<std::uint64_t>(n->v_.i);
      }
      return c;
    case ValueKind::UInt:
      c.nonneg = n->v_.u;
      return c;
    default: {
      const double d = n->v_.d;
      // An integral real inside [-2^63, 2^64) becomes an integer. 3.0 becomes NonNeg 3, and -0.0
      // also lands in NonNeg 0 because it is not below zero. 2.5 and 2^64 stay Real.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo64) {
        if (d < 0) {
          c.form = Canonical::Neg;
          c.neg = static_cast<std::int64_t>(d);
        } else {
          c.nonneg = static_cast<std::uint64_t>(d);
        }
      } else {
        c.form = Canonical::Real;
        c.real = d;
      }
      return c;
    }
  }
}

bool numbersEqual(const NumberNode* a, const NumberNode* b) {
  const Canonical x = canonical(a), y = canonical(b);
  // Values of different forms never compare equal. Int -1 and UInt UINT64_MAX are Neg and NonNeg,
  // so they differ even though a cast would make their bits match.
  if (x.form != y.form) return false;
  switch (x.form) {
    case Canonical::Neg:
      return x.neg == y.neg;
    case Canonical::NonNeg:
      return x.nonneg == y.nonneg;
    default:
      // Plain double comparison, so a NaN equals nothing, not even itself.
      return x.real == y.real;
  }
}

std::size_t mix(std::size_t h, std::size_t v) {
  // Combines the running hash h with v. Because h is shifted into the result, the order of the
  // calls changes the outcome.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Parses the leading decimal integer of `s` the way the platform's
// integer accessors do: leading blanks, an optional sign, digits; clamps on
// overflow; 0 when there is no number.
template <class T>
T parseLeadingInteger(std::string_view s) {
  // Skips spaces, tabs, newlines and carriage returns, takes one optional sign, then reads digits
  // until the first non-digit. "  -12abc" gives -12, and "abc" gives 0.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    // The test is true exactly when magnitude * 10 + digit would exceed UINT64_MAX. Scanning stops
    // there and the result clamps.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if constexpr (std::is_signed_v<T>) {
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      // A negative magnitude may reach 2^63. For "-9223372036854775808", 0 - magnitude wraps to
      // 2^63 unsigned, and the cast gives INT64_MIN.
      if (overflow || magnitude > kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(0 - magnitude);
    }
    if (overflow || magnitude > kMaxPos) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
  } else {
    // For the unsigned result, an overflow clamps to the maximum whatever the sign. A negative
    // number without overflow wraps instead: "-1" gives UINT64_MAX.
    if (overflow) return std::numeric_limits<std::uint64_t>::max();
    return negative ? 0 - magnitude : magnitude;
  }
}

double parseLeadingReal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // std::from_chars accepts neither leading whitespace nor a '+', so both are consumed here first.
  if (i < s.size() && s[i] == '+') ++i;
  double d = 0;
  auto result = std::from_chars(s.data() + i, s.data() + s.size(), d);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched; give the platform's answer of ±inf or 0.
    std::string copy(s.substr(i));
    return std::strtod(copy.c_str(), nullptr);
  }
  // Any other failure, such as no digits at all, gives 0.
  return result.ec == std::errc() ? d : 0;
}

// --- description ------------------------------------------------------------

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Text that is empty or contains any byte outside letters, digits, '_', '.', '/' and '$' gets
// quotes. "abc" stays bare and "a b" is quoted.
bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '/' || c == '$';
    if (!plain) return true;
  }
  return false;
}

// Only the quote, the backslash, newline, tab and carriage return are escaped. Every other byte,
// including non-ASCII bytes, is copied as is.
void appendQuoted(std::string& out, std::string_view s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

std::string realDescription(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Uses general format with 16 significant digits and no trailing zeros: 0.1 gives "0.1", and
  // 1e20 gives "1e+20".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 16);
  return std::string(buf, r.ptr);
}

std::string dateDescription(Date date) {
  // Taking the floor drops fractional seconds and rounds times before the epoch downward. -0.5
  // becomes -1, which prints as 1969-12-31 23:59:59 +0000.
  const double t = std::floor(date.timeIntervalSince1970());
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r converts to UTC, which matches the fixed "+0000" suffix.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string dataDescription(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Lower-case hex with a space after every four bytes: {1,2,3,4,5} gives "<01020304 05>".
    if (i && i % 4 == 0) out += ' ';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  out += '>';
  return out;
}

// Writes `v` as an element of a collection at nesting `level`: strings are
// quoted when needed and nested collections open with their own indent.
void describe(std::string& out, const Value& v, int level, bool topLevel) {
  switch (v.kind()) {
    case ValueKind::String:
      if (topLevel) {
        out += v.stringView();
      } else {
        appendQuoted(out, v.stringView());
      }
      return;
    case ValueKind::Null:
      out += topLevel ? "<null>" : "\"<null>\"";
      return;
    case ValueKind::Date:
      if (topLevel) {
        out += dateDescription(v.asDate());
      } else {
        out += '"' + dateDescription(v.asDate()) + '"';
      }
      return;
    case ValueKind::Array: {
      const auto* a = arrayOf(v.node());
      indent(out, level);
      out += "(\n";
      // The count is read once, so a collection that changed during the walk would not be noticed
      // here.
      const std::size_t n = a->count();
      for (std::size_t i = 0; i < n; ++i) {
        indent(out, level + 1);
        describe(out, a->at(i), level + 1, false);
        out += i + 1 < n ? ",\n" : "\n";
      }
      indent(out, level);
      out += ')';
      return;
    }
    case ValueKind::Dictionary: {
      indent(out, level);
      out += "{\n";
      // Each pair becomes `key = value;` on its own line, with keys formatted like any nested
      // element.
      dictionaryOf(v.node())->forEach([&](const Value& key, const Value& value) {
        indent(out, level + 1);
        describe(out, key, level + 1, false);
        out += " = ";
        describe(out, value, level + 1, false);
        out += ";\n";
        return true;
      });
      indent(out, level);
      out += '}';
      return;
    }
    default:
      // Numbers and data have no special nested form and use their plain description.
      out += v.description();
  }
}

}  // namespace

// --- construction -------------------------------------------------------------

Value Value::null() {
  // A function-local static is built once, thread-safely, and every null shares its node.
  static const std::shared_ptr<ValueNode> node = std::make_shared<NullNode>();
  return Value(node);
}

Value::Value(bool b) {
  // true and false each have one shared node with type 'c'. Because Bool counts as a number, true
  // equals Int 1 and Real 1.0 under operator==.
  static const std::shared_ptr<ValueNode> yes = [] {
    auto n = std::make_shared<NumberNode>(ValueKind::Bool, 'c');
    n->v_.i = 1;
    return n;
  }();
  static const std::shared_ptr<ValueNode> no = [] {
    auto n = std::make_shared<NumberNode>(ValueKind::Bool, 'c');
    n->v_.i = 0;
    return n;
  }();
  node_ = b ? yes : no;
}

Value::Value(double d) {
  auto n = std::make_shared<NumberNode>(ValueKind::Real, 'd');
  n->v_.d = d;
  node_ = std::move(n);
}

Value::Value(const char* s) {
  // A null pointer leaves node_ empty, which makes a None value rather than an empty string.
  if (s) node_ = std::make_shared<OwnedStringNode>(std::string(s));
}

Value::Value(std::string s) : node_(std::make_shared<OwnedStringNode>(std::move(s))) {}

Value::Value(std::string_view s) : node_(std::make_shared<OwnedStringNode>(std::string(s))) {}

// Ownership of `bytes` passes in. If making the node throws, the block is freed here before
// rethrowing, so the caller never has to free it.
Value Value::adoptString(char* bytes, std::size_t size) {
  std::shared_ptr<ValueNode> node;
  try {
    node = std::make_shared<MallocStringNode>(bytes, size);
  } catch (...) {
    std::free(bytes);
    throw;
  }
  return Value(std::move(node));
}

Value::Value(Date d) : node_(std::make_shared<DateNode>(d)) {}

Value Value::fromInt64(std::int64_t n, char type) {
  auto node = std::make_shared<NumberNode>(ValueKind::Int, type);
  node->v_.i = n;
  return Value(std::shared_ptr<ValueNode>(std::move(node)));
}

Value Value::fromUInt64(std::uint64_t n, char type) {
  auto node = std::make_shared<NumberNode>(ValueKind::UInt, type);
  node->v_.u = n;
  return Value(std::shared_ptr<ValueNode>(std::move(node)));
}

Value Value::data(Bytes bytes) { return Value(std::make_shared<DataNode>(std::move(bytes))); }

Value Value::data(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // A zero length never reads `bytes`, so a null pointer is allowed for empty data.
  return data(length ? Bytes(p, p + length) : Bytes());
}

Value Value::array(std::vector<Value> elements) {
  // The second argument is false here and true in mutableArray and mutableDictionary; it is the
  // only difference between them.
  return Value(std::make_shared<StandardArray>(std::move(elements), false));
}

Value Value::array(std::initializer_list<Value> elements) {
  return array(std::vector<Value>(elements));
}

Value Value::dictionary(std::vector<std::pair<Value, Value>> pairs) {
  return Value(std::make_shared<StandardDictionary>(std::move(pairs), false));
}

Value Value::dictionary(std::initializer_list<std::pair<Value, Value>> pairs) {
  return dictionary(std::vector<std::pair<Value, Value>>(pairs));
}

Value Value::mutableArray(std::vector<Value> elements) {
  return Value(std::make_shared<StandardArray>(std::move(elements), true));
}

Value Value::mutableDictionary(std::vector<std::pair<Value, Value>> pairs) {
  return Value(std::make_shared<StandardDictionary>(std::move(pairs), true));
}

// --- arena-made leaves --------------------------------------------------------

namespace {
// Numbers own nothing, so their destructor need not run: they take no
// cleanup link.
NumberNode* arenaNumber(ValueArenaCore* core, ValueKind kind, char type) {
  // Placement new in arena memory. The arena reclaims the memory and never runs the destructor.
  return new (core->allocate(sizeof(NumberNode), alignof(NumberNode))) NumberNode(kind, type);
}
}  // namespace

const ValueNode* ValueArena::newString(std::string_view s) {
  // The node owns nothing but arena memory (its std::string, once made, is
  // adopted by the arena), so it needs no cleanup link.
  void* memory = core_->allocate(sizeof(ArenaStringNode) + s.size(), alignof(ArenaStringNode));
  return new (memory) ArenaStringNode(core_.get(), s);
}

const ValueNode* ValueArena::newInt(std::int64_t n) {
  NumberNode* node = arenaNumber(core_.get(), ValueKind::Int, 'q');
  node->v_.i = n;
  return node;
}

const ValueNode* ValueArena::newUInt(std::uint64_t n) {
  NumberNode* node = arenaNumber(core_.get(), ValueKind::UInt, 'Q');
  node->v_.u = n;
  return node;
}

const ValueNode* ValueArena::newReal(double d) {
  NumberNode* node = arenaNumber(core_.get(), ValueKind::Real, 'd');
  node->v_.d = d;
  return node;
}

// --- kind -----------------------------------------------------------------------

bool Value::isNumber() const { return number(node_.get()) != nullptr; }

// Only collections report a mutation counter; every other kind reports 0. A collection is
// therefore mutable exactly when its storage reports a nonzero count.
bool Value::isMutable() const { return mutations() != 0; }

char Value::numberType() const {
  const NumberNode* n = number(node_.get());
  // Returns 0 for a value that is not a number.
  return n ? n->type() : 0;
}

// --- scalar access ----------------------------------------------------------------

bool Value::asBool() const {
  // Any nonzero number is true, and a NaN real is true too because it compares unequal to 0.
  if (const NumberNode* n = number(node_.get())) {
    switch (n->kind()) {
      case ValueKind::Real:
        return n->v_.d != 0;
      case ValueKind::UInt:
        return n->v_.u != 0;
      default:
        return n->v_.i != 0;
    }
  }
  if (!isString()) return false;
  const std::string_view s = stringView();
  // For strings: skip whitespace, one sign and leading zeros, then test the first remaining
  // character. "  -007" and "yes" are true. "000" and "0.5" are false, the latter because '.'
  // comes next.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t Value::asInt64() const {
  if (const NumberNode* n = number(node_.get())) {
    switch (n->kind()) {
      case ValueKind::Real:
        return realToInt64(n->v_.d);
      case ValueKind::UInt:
        // A UInt above INT64_MAX converts modulo 2^64, so 2^63 comes back as INT64_MIN.
        return static_cast<std::int64_t>(n->v_.u);
      default:
        return n->v_.i;
    }
  }
  // Strings are parsed by their leading integer. Data, dates, null, None and collections give 0.
  return isString() ? parseLeadingInteger<std::int64_t>(stringView()) : 0;
}

std::uint64_t Value::asUInt64() const {
  if (const NumberNode* n = number(node_.get())) {
    switch (n->kind()) {
      case ValueKind::Real:
        return realToUInt64(n->v_.d);
      case ValueKind::UInt:
        return n->v_.u;
      default:
        // Negative Ints and Bools convert modulo 2^64: -1 gives UINT64_MAX.
        return static_cast<std::uint64_t>(n->v_.i);
    }
  }
  return isString() ? parseLeadingInteger<std::uint64_t>(stringView()) : 0;
}

double Value::asDouble() const {
  if (const NumberNode* n = number(node_.get())) {
    switch (n->kind()) {
      case ValueKind::Real:
        return n->v_.d;
      case ValueKind::UInt:
        return static_cast<double>(n->v_.u);
      default:
        return static_cast<double>(n->v_.i);
    }
  }
  // Strings are read by parseLeadingReal. Every other non-number kind gives 0.
  return isString() ? parseLeadingReal(stringView()) : 0;
}

const std::string& Value::asString() const {
  const StringNode* s = stringOf(node_.get());
  // The first call on a string node may allocate its std::string. The reference then stays valid
  // as long as the node lives.
  return s ? s->string() : emptyString();
}

std::string_view Value::stringView() const {
  const StringNode* s = stringOf(node_.get());
  // Never allocates: it views the node's bytes directly.
  return s ? s->view() : std::string_view();
}

const Bytes& Value::asData() const {
  return isData() ? static_cast<const DataNode*>(node_.get())->b_ : emptyBytes();
}

Date Value::asDate() const {
  return isDate() ? static_cast<const DateNode*>(node_.get())->d_ : Date();
}

// --- collections ------------------------------------------------------------------

std::size_t Value::count() const {
  // Every kind other than array or dictionary counts 0.
  if (const auto* a = arrayOf(node_.get())) return a->count();
  if (const auto* d = dictionaryOf(node_.get())) return d->count();
  return 0;
}

Value Value::operator[](std::size_t index) const {
  const auto* a = arrayOf(node_.get());
  // Returns a None value, rather than throwing, for a non-array or an index past the end.
  if (!a || index >= a->count()) return Value();
  return a->at(index);
}

Value Value::at(std::size_t index) const {
  const auto* a = arrayOf(node_.get());
  if (!a) {
    throw Exception(kInvalidArgumentException,
                    "-[objectAtIndex:]: unrecognized selector sent to a value that is not an "
                    "array");
  }
  // Only the kind is checked here. Any bounds check is left to the storage's at().
  return a->at(index);
}

Value Value::operator[](std::string_view key) const {
  const auto* d = dictionaryOf(node_.get());
  if (!d) return Value();
  // A probe on the stack, handed over borrowed: no allocation per lookup.
  // Implementations of find never keep the key they are asked for.
  ProbeStringNode probe(key);
  // The aliasing constructor with an empty owner makes a non-owning pointer to the stack probe. It
  // relies on find not keeping the key, as the comment above says.
  return d->find(Value(std::shared_ptr<ValueNode>(std::shared_ptr<ValueNode>(), &probe)));
}

Value Value::get(const Value& key) const {
  const auto* d = dictionaryOf(node_.get());
  // A None key cannot be stored, so it returns None without asking the storage.
  if (!d || key.isNone()) return Value();
  return d->find(key);
}

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  // StandardArray hands over its vector directly. Other array storage is copied element by
  // element.
  if (const auto* s = dynamic_cast<const StandardArray*>(node_.get())) return s->elements();
  if (const auto* a = arrayOf(node_.get())) {
    const std::size_t n = a->count();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(a->at(i));
  }
  return out;
}

std::vector<Value> Value::keys() const {
  std::vector<Value> out;
  if (const auto* d = dictionaryOf(node_.get())) {
    out.reserve(d->count());
    d->forEach([&](const Value& k, const Value&) {
      out.push_back(k);
      return true;
    });
  }
  return out;
}

std::vector<std::pair<Value, Value>> Value::pairs() const {
  std::vector<std::pair<Value, Value>> out;
  if (const auto* d = dictionaryOf(node_.get())) {
    out.reserve(d->count());
    d->forEach([&](const Value& k, const Value& v) {
      out.emplace_back(k, v);
      return true;
    });
  }
  return out;
}

void Value::forEach(const std::function<bool(const Value& key, const Value& value)>& fn) const {
  if (const auto* d = dictionaryOf(node_.get())) {
    d->forEach(fn);
    return;
  }
  const auto* a = arrayOf(node_.get());
  if (!a) return;
  // The callback receives each index as a UInt value. The mutation counter is compared after every
  // call, so changing the array from inside fn throws. The count is re-read on every iteration.
  const std::uint64_t start = a->mutations();
  for (std::size_t i = 0; i < a->count(); ++i) {
    const bool more = fn(Value(static_cast<std::uint64_t>(i)), a->at(i));
    if (a->mutations() != start) {
      throw Exception(kGenericException,
                      "*** Collection <__NSArrayM> was mutated while being enumerated.");
    }
    if (!more) break;
  }
}

std::uint64_t Value::mutations() const {
  if (const auto* a = arrayOf(node_.get())) return a->mutations();
  if (const auto* d = dictionaryOf(node_.get())) return d->mutations();
  return 0;
}

namespace {

ArrayStorage* mutableArrayOf(const std::shared_ptr<ValueNode>& node, const char* method) {
  // Only the kind is checked. Whether the storage accepts a change is left to its own methods.
  if (!node || kindOf(node.get()) != ValueKind::Array) {
    throw Exception(kInternalInconsistencyException,
                    std::string("*** -[") + method + "]: sent to an object that is not an array");
  }
  return static_cast<ArrayStorage*>(node.get());
}

DictionaryStorage* mutableDictionaryOf(const std::shared_ptr<ValueNode>& node, const char* method) {
  if (!node || kindOf(node.get()) != ValueKind::Dictionary) {
    throw Exception(kInternalInconsistencyException, std::string("*** -[") + method +
                                                         "]: sent to an object that is not a "
                                                         "dictionary");
  }
  return static_cast<DictionaryStorage*>(node.get());
}

void requireValue(const Value& v, const char* method) {
  // None is rejected because storage must never hold a missing value.
  if (v.isNone()) {
    throw Exception(kInvalidArgumentException,
                    std::string("*** -[__NSArrayM ") + method + "]: object cannot be nil");
  }
}

}  // namespace

void Value::append(Value value) {
  ArrayStorage* a = mutableArrayOf(node_, "addObject:");
  requireValue(value, "insertObject:atIndex:");
  // Appending is an insert at the current count.
  a->insert(a->count(), std::move(value));
}

void Value::insert(std::size_t index, Value value) {
  ArrayStorage* a = mutableArrayOf(node_, "insertObject:atIndex:");
  requireValue(value, "insertObject:atIndex:");
  a->insert(index, std::move(value));
}

void Value::removeAt(std::size_t index) {
  mutableArrayOf(node_, "removeObjectAtIndex:")->removeAt(index);
}

void Value::replaceAt(std::size_t index, Value value) {
  ArrayStorage* a = mutableArrayOf(node_, "replaceObjectAtIndex:withObject:");
  requireValue(value, "replaceObjectAtIndex:withObject:");
  a->replaceAt(index, std::move(value));
}

void Value::set(const Value& key, Value value) {
  DictionaryStorage* d = mutableDictionaryOf(node_, "setObject:forKey:");
  // Both the key and the value are checked before the storage is touched, so a throw leaves the
  // dictionary unchanged.
  if (key.isNone()) {
    throw Exception(kInvalidArgumentException,
                    "*** -[__NSDictionaryM setObject:forKey:]: key cannot be nil");
  }
  if (value.isNone()) {
    throw Exception(kInvalidArgumentException,
                    "*** -[__NSDictionaryM setObject:forKey:]: object cannot be nil (key: " +
                        key.description() + ")");
  }
  d->set(key, std::move(value));
}

void Value::remove(const Value& key) {
  DictionaryStorage* d = mutableDictionaryOf(node_, "removeObjectForKey:");
  if (key.isNone()) {
    throw Exception(kInvalidArgumentException,
                    "*** -[__NSDictionaryM removeObjectForKey:]: key cannot be nil");
  }
  d->remove(key);
}

void Value::addEntriesFrom(const Value& dictionary) {
  DictionaryStorage* d = mutableDictionaryOf(node_, "addEntriesFromDictionary:");
  // The identity check also avoids reading the pairs of a dictionary while writing into it.
  if (dictionary.isSameObject(*this)) return;  // adding a dictionary to itself changes nothing
  // Collected first so that the source may be any implementation.
  for (auto& [k, v] : dictionary.pairs()) d->set(k, v);
}

Value Value::copy() const {
  // An immutable value shares its node. Only mutable values report a nonzero counter, and those
  // are arrays or dictionaries, so the dictionary branch covers the rest.
  if (!isMutable()) return *this;
  if (isArray()) return array(elements());
  return dictionary(pairs());
}

Value Value::mutableCopy() const {
  // Collections always get fresh storage, even when the source is immutable. Every other kind
  // shares its node.
  if (isArray()) return mutableArray(elements());
  if (isDictionary()) return mutableDictionary(pairs());
  return *this;
}

// --- equality, hash, description ---------------------------------------------------

bool operator==(const Value& a, const Value& b) {
  // The same node, including two None values, is equal, with one exception handled next.
  if (a.node_ == b.node_) {
    // Same node: equal, except a real NaN, which equals nothing.
    const NumberNode* n = number(a.node_.get());
    return !(n && n->kind() == ValueKind::Real && std::isnan(n->v_.d));
  }
  // From here on the nodes differ, so if only one of them is None they are unequal.
  if (!a.node_ || !b.node_) return false;
  const NumberNode* na = number(a.node_.get());
  const NumberNode* nb = number(b.node_.get());
  // A number never equals a non-number. Two numbers compare through the canonical form, so Bool
  // true equals UInt 1.
  if (na || nb) return na && nb && numbersEqual(na, nb);
  const ValueKind kind = a.kind();
  if (kind != b.kind()) return false;
  switch (kind) {
    case ValueKind::Null:
      return true;
    case ValueKind::String:
      return a.stringView() == b.stringView();
    case ValueKind::Data:
      return a.asData() == b.asData();
    case ValueKind::Date:
      return a.asDate() == b.asDate();
    case ValueKind::Array: {
      const auto* x = arrayOf(a.node());
      const auto* y = arrayOf(b.node());
      const std::size_t n = x->count();
      if (n != y->count()) return false;
      for (std::size_t i = 0; i < n; ++i) {
        // Elements are compared in order, recursively.
        if (!(x->at(i) == y->at(i))) return false;
      }
      return true;
    }
    case ValueKind::Dictionary: {
      const auto* x = dictionaryOf(a.node());
      const auto* y = dictionaryOf(b.node());
      if (x->count() != y->count()) return false;
      bool equal = true;
      // With equal counts, each key of x must map to an equal value in y. A missing key returns
      // None, which is unequal to any non-None value, and returning false stops the iteration.
      x->forEach([&](const Value& k, const Value& v) {
        equal = y->find(k) == v;
        return equal;
      });
      return equal;
    }
    default:
      return false;
  }
}

std::size_t Value::hash() const {
  const ValueNode* n = node_.get();
  if (!n) return 0;
  if (const NumberNode* num = number(n)) {
    // Hashes the canonical form so that values equal under operator== hash alike: Int 3, UInt 3
    // and Real 3.0 give the same hash.
    const Canonical c = canonical(num);
    switch (c.form) {
      case Canonical::Neg:
        return std::hash<std::int64_t>()(c.neg);
      case Canonical::NonNeg:
        return std::hash<std::uint64_t>()(c.nonneg);
      default:
        return std::hash<double>()(c.real);
    }
  }
  switch (kindOf(n)) {
    case ValueKind::Null:
      return 0x6e756c6cU;
    case ValueKind::String:
      // Strings are hashed by their bytes, whichever node type holds them.
      return std::hash<std::string_view>()(stringView());
    case ValueKind::Data: {
      const Bytes& b = asData();
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case ValueKind::Date:
      return std::hash<double>()(asDate().timeIntervalSince1970());
    case ValueKind::Array: {
      std::size_t h = 0x61727261U;
      const auto* a = arrayOf(n);
      const std::size_t count = a->count();
      // Element hashes are folded with mix in order, so the same elements in another order usually
      // hash differently.
      for (std::size_t i = 0; i < count; ++i) h = mix(h, a->at(i).hash());
      return h;
    }
    case ValueKind::Dictionary: {
      // Order-independent: the sum of the pairs' hashes.
      std::size_t h = 0x64696374U + dictionaryOf(n)->count();
      dictionaryOf(n)->forEach([&](const Value& k, const Value& v) {
        h += mix(k.hash(), v.hash());
        return true;
      });
      return h;
    }
    default:
      return 0;
  }
}

std::string Value::description() const {
  const ValueNode* n = node_.get();
  // A None value prints "(null)", which is distinct from the "<null>" printed for null values.
  if (!n) return "(null)";
  if (const NumberNode* num = number(n)) {
    switch (num->kind()) {
      case ValueKind::Real:
        return realDescription(num->v_.d);
      case ValueKind::UInt:
        return std::to_string(num->v_.u);
      default:
        return std::to_string(num->v_.i);
    }
  }
  switch (kindOf(n)) {
    case ValueKind::Null:
      return "<null>";
    case ValueKind::String:
      return std::string(stringView());
    case ValueKind::Data:
      return dataDescription(asData());
    case ValueKind::Date:
      return dateDescription(asDate());
    default: {
      std::string out;
      // Arrays and dictionaries print at level 0 through describe, with nested elements quoted as
      // needed.
      describe(out, *this, 0, true);
      return out;
    }
  }
}

}  // namespace platform
