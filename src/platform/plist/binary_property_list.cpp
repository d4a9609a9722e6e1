/*
 * Parses a binary property list held in memory into a Value tree. readBinary builds a BinaryReader
 * over the bytes. readAll reads the fixed-size trailer at the end for the offset width, reference
 * width, object count, top object index and offset table position, then object() resolves the top
 * object recursively. Each index is looked up through the offset table, decoded once by its marker
 * byte and kept in values_, while states_ catches an object that refers back to itself. Any
 * failure yields an empty Value and records only the first message, which run turns into a
 * corrupt-data Error.
 */
#include "platform/plist/binary_property_list.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"

namespace platform::plist {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of binary dates.
constexpr double kEpoch2001 = 978307200.0;
// The trailer's fields are read at offsets 6, 7, 8, 16 and 24 from its start, all within these 32
// bytes.
constexpr std::size_t kTrailerSize = 32;

Error corrupt(const std::string& what) {
  return Error(kCocoaErrorDomain, kReadCorruptError,
               Value::dictionary({{kLocalizedDescriptionKey,
                                   Value("The binary property list is damaged: " + what + ".")}}));
}

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  // The caller's Error is written only on failure and only when one was passed; on success it is
  // left untouched.
  Value run(Error* error) {
    Value result = readAll();
    if (result.isNone() && error) *error = corrupt(message_);
    return result;
  }

 private:
  enum class State : std::uint8_t { Unread, Reading, Done };

  // Only the first message is kept, so the innermost cause is reported: a bad string inside an
  // array reports "bad string length", because the enclosing calls pass the empty Value up without
  // calling fail again.
  Value fail(const char* what) {
    if (message_.empty()) message_ = what;
    return Value();
  }

  // Big-endian unsigned number of `width` (1..8) bytes at `at`; the caller
  // has checked the bounds.
  std::uint64_t number(std::size_t at, std::size_t width) const {
    // For example, bytes 0x01 0x02 with width 2 give 0x0102 = 258.
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | data_[at + i];
    return n;
  }

  // True when [at, at + length) lies inside the object area.
  bool inObjects(std::uint64_t at, std::uint64_t length) const {
    // The object area lies between the header and the offset table. The test is written as a
    // subtraction so that a huge length taken from the file cannot overflow `at + length`.
    return at >= kBinaryHeader.size() && at <= tableOffset_ && length <= tableOffset_ - at;
  }

  Value readAll() {
    if (size_ < kBinaryHeader.size() + kTrailerSize ||
        std::memcmp(data_, kBinaryHeader.data(), kBinaryHeader.size()) != 0) {
      return fail("no binary header or trailer");
    }
    const std::size_t trailer = size_ - kTrailerSize;
    offsetSize_ = data_[trailer + 6];
    refSize_ = data_[trailer + 7];
    const std::uint64_t count = number(trailer + 8, 8);
    const std::uint64_t top = number(trailer + 16, 8);
    tableOffset_ = number(trailer + 24, 8);
    // Widths of 1 to 8 keep every number() read within 64 bits.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return fail("bad offset or reference size");
    }
    if (count == 0 || top >= count) return fail("no top object");
    // The table must lie between the header and the trailer and hold `count` entries. The check
    // divides instead of multiplying to avoid overflow: with the trailer at 100, the table at 60
    // and 2-byte offsets, at most 20 entries fit.
    if (tableOffset_ < kBinaryHeader.size() || tableOffset_ > trailer ||
        count > (trailer - tableOffset_) / offsetSize_) {
      return fail("offset table out of bounds");
    }
    count_ = count;
    // Because `count` is bounded by the table size checked above, these allocations are bounded by
    // the input size.
    states_.assign(count, State::Unread);
    values_.assign(count, Value());
    return object(top, 0);
  }

  // The count that follows a marker whose low nibble is `nibble`: the
  // nibble itself, or (0xF) an integer object right after the marker.
  // Advances `at` past it; false when it is malformed.
  bool length(std::uint8_t nibble, std::uint64_t* at, std::uint64_t* out) {
    // With nibble 0xF followed by the bytes 0x11 0x01 0x2C, the width is 1 << 1 = 2, the count is
    // 0x012C = 300, and `at` advances by 3.
    if (nibble != 0xF) {
      *out = nibble;
      return true;
    }
    if (!inObjects(*at, 1)) return false;
    const std::uint8_t marker = data_[*at];
    // The count must be an integer object whose width is 1, 2, 4 or 8 bytes.
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    const std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (!inObjects(*at + 1, width)) return false;
    *out = number(*at + 1, width);
    *at += 1 + width;
    return true;
  }

  // The object reference at `at` (already bounds-checked).
  std::uint64_t reference(std::uint64_t at) const { return number(at, refSize_); }

  Value object(std::uint64_t index, int depth) {
    if (index >= count_) return fail("object reference out of range");
    // A shared object is decoded once, and later references get the stored copy. Meeting an index
    // still marked Reading means it is among its own ancestors.
    if (states_[index] == State::Done) return values_[index];
    if (states_[index] == State::Reading) return fail("an object contains itself");
    // The depth rises by one for each array or dictionary level below the top object, which bounds
    // recursion on deeply nested input.
    if (depth > kMaxDepth) return fail("nesting too deep");
    states_[index] = State::Reading;
    // Since index < count_ and the table was checked to hold count_ entries, this read stays
    // inside the table.
    const std::uint64_t at = number(tableOffset_ + index * offsetSize_, offsetSize_);
    Value value = inObjects(at, 1) ? decode(at, depth) : fail("object offset out of bounds");
    if (value.isNone()) return value;
    states_[index] = State::Done;
    values_[index] = value;
    return value;
  }

  // The high nibble of the marker selects the type; the low nibble carries a size, or a count that
  // length() resolves.
  Value decode(std::uint64_t at, int depth) {
    const std::uint8_t marker = data_[at];
    const std::uint8_t nibble = marker & 0x0F;
    std::uint64_t body = at + 1;
    switch (marker >> 4) {
      case 0x0:
        // Within type 0, only these two markers are accepted, as false and true.
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return fail("null or fill object");
      case 0x1:
        return integer(body, nibble);
      case 0x2: {
        // Nibble 2 is a 4-byte float widened to double; nibble 3 is an 8-byte double.
        if (nibble == 2 && inObjects(body, 4)) {
          const std::uint32_t bits = static_cast<std::uint32_t>(number(body, 4));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          return Value(static_cast<double>(f));
        }
        if (nibble == 3 && inObjects(body, 8)) return Value(real(body));
        return fail("bad real");
      }
      case 0x3: {
        // Dates from year 1 to year 4001 (distantPast to distantFuture).
        const double t = marker == 0x33 && inObjects(body, 8) ? real(body) + kEpoch2001 : NAN;
        if (t >= Date::distantPast().timeIntervalSince1970() &&
            t <= Date::distantFuture().timeIntervalSince1970()) {
          return Value(Date(t));
        }
        return fail("bad date");
      }
      case 0x4: {
        std::uint64_t n;
        if (!length(nibble, &body, &n) || !inObjects(body, n)) return fail("bad data length");
        return Value::data(data_ + body, static_cast<std::size_t>(n));
      }
      case 0x5: {
        std::uint64_t n;
        if (!length(nibble, &body, &n) || !inObjects(body, n)) return fail("bad string length");
        return Value(latin1(body, n));
      }
      case 0x6: {
        std::uint64_t n;
        // The bound on n keeps n * 2 from overflowing before the bounds check.
        if (!length(nibble, &body, &n) || n > tableOffset_ / 2 || !inObjects(body, n * 2)) {
          return fail("bad string length");
        }
        std::string text;
        if (!utf16(body, n, &text)) return fail("bad UTF-16 string");
        return Value(std::move(text));
      }
      case 0x8: {
        if (!inObjects(body, nibble + 1u)) return fail("bad UID");
        // A UID becomes a one-entry dictionary under the key "CF$UID".
        return Value::dictionary({{Value("CF$UID"), Value(number(body, nibble + 1u))}});
      }
      case 0xA:
      case 0xC:
        // Both markers produce the same array Value.
        return array(body, nibble, depth);
      case 0xD:
        return dictionary(body, nibble, depth);
      default:
        return fail("unknown object type");
    }
  }

  // The 8 big-endian bytes are taken as the bit pattern of a double.
  double real(std::uint64_t at) const {
    const std::uint64_t bits = number(at, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  Value integer(std::uint64_t at, std::uint8_t nibble) {
    if (nibble > 4) return fail("bad integer size");
    const std::size_t width = std::size_t{1} << nibble;
    if (!inObjects(at, width)) return fail("integer out of bounds");
    // Widths below 8 are zero-extended and so always non-negative; the 8-byte form is taken as
    // signed two's complement.
    if (width < 8) return Value(static_cast<std::int64_t>(number(at, width)));
    if (width == 8) return Value(static_cast<std::int64_t>(number(at, 8)));
    // 16 bytes: a 128-bit two's-complement number that must fit 64 bits.
    const std::uint64_t high = number(at, 8);
    const std::uint64_t low = number(at + 8, 8);
    // A high half of 0 is a non-negative number. For example, low = 2^63 exceeds the int64 maximum
    // and is kept as an unsigned Value.
    if (high == 0) {
      if (low > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(low);
      }
      return Value(static_cast<std::int64_t>(low));
    }
    // A high half of all ones is a negative number only when low's top bit is set; any other high
    // half cannot fit 64 bits.
    if (high == ~std::uint64_t{0} &&
        low > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value(static_cast<std::int64_t>(low));
    }
    return fail("integer beyond 64 bits");
  }

  // ASCII strings: bytes above 0x7F are taken as Latin-1, so the result is
  // always valid UTF-8.
  std::string latin1(std::uint64_t at, std::uint64_t n) const {
    std::string text;
    text.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      // For example, byte 0xE9 becomes 0xC3 0xA9.
      const std::uint8_t c = data_[at + i];
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return text;
  }

  bool utf16(std::uint64_t at, std::uint64_t units, std::string* out) const {
    out->reserve(static_cast<std::size_t>(units));
    for (std::uint64_t i = 0; i < units; ++i) {
      std::uint32_t c = static_cast<std::uint32_t>(number(at + 2 * i, 2));
      // A low surrogate with no high surrogate before it, or a high surrogate that is last or not
      // followed by a low one, rejects the string.
      if (c >= 0xDC00 && c <= 0xDFFF) return false;
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= units) return false;
        const std::uint32_t low = static_cast<std::uint32_t>(number(at + 2 * (i + 1), 2));
        if (low < 0xDC00 || low > 0xDFFF) return false;
        // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
        // four UTF-8 bytes.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
      if (c < 0x80) {
        *out += static_cast<char>(c);
      } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return true;
  }

  // Reads `n` references starting at `body` (after the length).
  bool references(std::uint64_t body, std::uint64_t n, std::vector<std::uint64_t>* out) {
    // The division guard keeps n * refSize_ from overflowing before the bounds check.
    if (n > tableOffset_ / refSize_ || !inObjects(body, n * refSize_)) return false;
    out->reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out->push_back(reference(body + i * refSize_));
    return true;
  }

  Value array(std::uint64_t body, std::uint8_t nibble, int depth) {
    std::uint64_t n;
    std::vector<std::uint64_t> refs;
    if (!length(nibble, &body, &n) || !references(body, n, &refs)) {
      return fail("bad array length");
    }
    std::vector<Value> elements;
    elements.reserve(refs.size());
    for (std::uint64_t ref : refs) {
      Value element = object(ref, depth + 1);
      if (element.isNone()) return element;
      elements.push_back(std::move(element));
    }
    return Value::array(std::move(elements));
  }

  Value dictionary(std::uint64_t body, std::uint8_t nibble, int depth) {
    std::uint64_t n;
    std::vector<std::uint64_t> refs;
    // A dictionary holds 2n references: the n keys first, then the n values, so key i pairs with
    // refs[n + i].
    if (!length(nibble, &body, &n) || n > std::numeric_limits<std::uint64_t>::max() / 2 ||
        !references(body, n * 2, &refs)) {
      return fail("bad dictionary length");
    }
    std::vector<std::pair<Value, Value>> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      Value key = object(refs[i], depth + 1);
      if (key.isNone()) return key;
      // Only string keys are accepted; anything else fails the whole read.
      if (!key.isString()) return fail("dictionary key that is not a string");
      Value value = object(refs[n + i], depth + 1);
      if (value.isNone()) return value;
      pairs.emplace_back(std::move(key), std::move(value));
    }
    return Value::dictionary(std::move(pairs));
  }

  // These fields point into the caller's bytes, which must outlive the reader; readBinary keeps
  // the reader within its own call.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, tableOffset_ = 0;
  // Both vectors are indexed by object number and sized to count_ in readAll.
  std::vector<State> states_;
  std::vector<Value> values_;
  std::string message_;
};

}  // namespace

// Each call uses a fresh reader, so no state carries over between calls.
Value readBinary(std::string_view bytes, Error* error) {
  BinaryReader reader(bytes);
  return reader.run(error);
}

}  // namespace platform::plist
