/*
 * Turns a nested Value of dictionaries, arrays and scalars into form-style query text.
 * QueryPairsForKeyAndValue flattens the tree into key/value pairs, naming nested fields
 * "parent[child]" and array elements "key[]", and visits dictionary keys in case-insensitive
 * order. URLEncodedStringValueWithEncoding then escapes each pair. QueryWriter builds the joined
 * text directly in one string: a single key buffer grows as the recursion descends and is cut back
 * afterwards. Escaping first converts the text to the requested encoding and falls back to the raw
 * text when that conversion fails.
 */
#include "codecs/query_string.h"

#include <algorithm>
#include <array>

#include "platform/foundation/format.h"
#include "platform/foundation/url.h"

namespace codecs {

using platform::Value;

namespace {

std::string escape(std::string_view string, platform::StringEncoding encoding,
                   std::string_view alsoAllowed) {
  // UTF-8 text is escaped as it stands. Other encodings are converted first, and the unconverted
  // text is used if encodeString yields nothing.
  if (encoding == platform::StringEncoding::UTF8)
    return platform::percentEscape(string, alsoAllowed);
  std::optional<std::string> encoded = platform::encodeString(string, encoding);
  return platform::percentEscape(encoded ? std::string_view(*encoded) : string, alsoAllowed);
}

bool lessCaseInsensitive(std::string_view a, std::string_view b) {
  // Only ASCII A–Z are folded, by adding 32, and every other byte compares by its unsigned value.
  // For example, "Zed" against "apple" compares 'z' (122) with 'a' (97), so "apple" comes first,
  // although plain byte order would put "Zed" (90) first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
  });
}

}  // namespace

NKQueryStringPair::NKQueryStringPair(Value field, Value value)
    : field_(std::move(field)), value_(std::move(value)) {}

std::string NKQueryStringPair::URLEncodedStringValueWithEncoding(
    platform::StringEncoding encoding) const {
  std::string key = EscapedQueryKey(field_.description(), encoding);
  // A None or Null value gives the escaped key alone, with no "=".
  if (value_.isNone() || value_.isNull()) return key;
  return key + "=" + EscapedQueryValue(value_.description(), encoding);
}

std::vector<NKQueryStringPair> QueryPairsForKeyAndValue(const Value& key, const Value& value) {
  std::vector<NKQueryStringPair> pairs;
  if (value.isDictionary()) {
    std::vector<std::pair<Value, std::string>> keys;
    for (const Value& k : value.keys()) keys.emplace_back(k, k.description());
    // The sort is stable, so keys that are equal apart from case keep the order that keys() gave
    // them.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return lessCaseInsensitive(a.second, b.second);
    });
    for (const auto& [k, text] : keys) {
      Value v = value.get(k);
      // None values produce no pair at all.
      if (v.isNone()) continue;
      // At the top level the child key stands alone. Deeper down it is wrapped, so {"user":
      // {"name": "x"}} gives the key "user[name]".
      Value inner = key.isNone() ? k : Value(platform::format("%@[%@]", key, k));
      auto sub = QueryPairsForKeyAndValue(inner, v);
      pairs.insert(pairs.end(), sub.begin(), sub.end());
    }
  } else if (value.isArray()) {
    // Every element recurses under the same "key[]" name, so ids = [1, 2] gives ids[]=1 and
    // ids[]=2.
    Value inner(platform::format("%@[]", key));
    for (const Value& e : value.elements()) {
      auto sub = QueryPairsForKeyAndValue(inner, e);
      pairs.insert(pairs.end(), sub.begin(), sub.end());
    }
  } else {
    // Any other value, Null included, becomes a single pair.
    pairs.emplace_back(key, value);
  }
  return pairs;
}

std::vector<NKQueryStringPair> QueryPairsForDictionary(const Value& dictionary) {
  // The walk starts with a None key, so first-level dictionary keys appear bare.
  return QueryPairsForKeyAndValue(Value(), dictionary);
}

namespace {

// QueryStringForParameters writes straight into its output: the same pairs,
// in the same order and with the same escaping as QueryPairsForDictionary
// followed by URLEncodedStringValueWithEncoding, without a pair, a Value or
// an escaped copy per field.
class QueryWriter {
 public:
  explicit QueryWriter(platform::StringEncoding encoding) : encoding_(encoding) {}

  // `key` holds the field's description; `hasKey` is false at the top
  // level, where the field is None.
  void write(std::string& key, bool hasKey, const Value& value) {
    if (value.isDictionary()) {
      // The pairs are copied once. Keyed holds pointers into this vector, so it must stay alive
      // and unchanged until the loop below ends.
      const std::vector<std::pair<Value, Value>> pairs = value.pairs();
      const std::size_t count = pairs.size();
      // A string key is compared where it lies; only other keys are
      // described, into room reserved once so no text moves.
      std::vector<std::string> described;
      struct Keyed {
        std::string_view text;
        const std::pair<Value, Value>* pair;
      };
      // A form has a handful of fields: they are ordered in place.
      constexpr std::size_t kInPlace = 16;
      // Up to 16 entries are ordered in this fixed array without a heap allocation.
      std::array<Keyed, kInPlace> inPlace;
      std::vector<Keyed> onHeap;
      Keyed* order = inPlace.data();
      if (count > kInPlace) {
        onHeap.resize(count);
        order = onHeap.data();
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Value& k = pairs[i].first;
        std::string_view text;
        if (k.isString()) {
          text = k.stringView();
        } else {
          // Reserving count slots once means emplace_back never reallocates. A reallocation would
          // move short strings and leave the earlier string_views dangling.
          if (described.empty()) described.reserve(count);
          text = described.emplace_back(k.description());
        }
        order[i] = Keyed{text, &pairs[i]};
      }
      auto less = [](const Keyed& a, const Keyed& b) {
        return lessCaseInsensitive(a.text, b.text);
      };
      if (count > kInPlace) {
        // Both branches are stable sorts, so keys that compare equal keep their order from
        // pairs().
        std::stable_sort(order, order + count, less);
      } else {
        // Insertion sort: stable, and without the merge sort's buffer.
        for (std::size_t i = 1; i < count; ++i) {
          const Keyed item = order[i];
          std::size_t j = i;
          // The comparison is strict, so an item stops before an equal one and equal keys never
          // swap.
          for (; j > 0 && less(item, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = item;
        }
      }
      // The key's length is saved so that each child's suffix can be cut off again after that
      // child is written.
      const std::size_t length = key.size();
      for (std::size_t i = 0; i < count; ++i) {
        const auto& [text, pair] = order[i];
        // Skipped exactly as in QueryPairsForKeyAndValue.
        if (pair->second.isNone()) continue;
        if (hasKey) {
          key += '[';
          key += text;
          key += ']';
        } else {
          // At the top level the child's text replaces the key, and the resize below empties it
          // again.
          key = text;
        }
        write(key, true, pair->second);
        key.resize(length);
      }
    } else if (value.isArray()) {
      const std::size_t length = key.size();
      // A top-level array has no key, so its elements are named "(null)[]".
      if (!hasKey) key = "(null)";
      key += "[]";
      for (const Value& element : value.elements()) write(key, true, element);
      key.resize(length);
    } else {
      // An '&' goes before every pair except the first, because out starts empty.
      if (!out.empty()) out.push_back('&');
      // A scalar at the top level is written under the key "(null)".
      append(hasKey ? std::string_view(key) : std::string_view("(null)"), true);
      if (value.isNone() || value.isNull()) return;
      out.push_back('=');
      // String values are escaped straight from their view, with no description copy.
      if (value.isString()) {
        append(value.stringView(), false);
      } else {
        append(value.description(), false);
      }
    }
  }

  std::string out;

 private:
  // The escaping of EscapedQueryKey (isKey) or EscapedQueryValue.
  void append(std::string_view text, bool isKey) {
    // `encoded` is declared outside the if so that it stays alive while `text` still points into
    // it.
    std::optional<std::string> encoded;
    if (encoding_ != platform::StringEncoding::UTF8) {
      encoded = platform::encodeString(text, encoding_);
      if (encoded) text = *encoded;
    }
    // Keys leave '[' and ']' unescaped. Values get no extra allowed characters.
    platform::appendPercentEscaped(out, text, isKey ? "[]" : "");
  }

  platform::StringEncoding encoding_;
};

}  // namespace

std::string QueryStringForParameters(const Value& parameters, platform::StringEncoding encoding) {
  QueryWriter writer(encoding);
  // The initial capacity of 128 avoids the first few regrowths for a short query.
  writer.out.reserve(128);
  std::string key;
  writer.write(key, false, parameters);
  return std::move(writer.out);
}

std::string EscapedQueryKey(std::string_view string, platform::StringEncoding encoding) {
  // Keys keep '[', ']' and '.' readable. Values are escaped with no extra allowed characters.
  return escape(string, encoding, "[].");
}

std::string EscapedQueryValue(std::string_view string, platform::StringEncoding encoding) {
  return escape(string, encoding, "");
}

}  // namespace codecs
