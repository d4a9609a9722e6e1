// The JSON codec against an independent implementation (nlohmann-json) over
// long runs: four threads each generate hundreds of thousands of documents
// (tens of thousands under the address sanitizer) from a seeded generator
// and check every one of them three ways.
//
//  1. The document as a tree of standard Values (some collections mutable,
//     string objects shared within and across documents, strings of every
//     kind, integers and reals at their limits, data and dates through a
//     formatter) is encoded by our encoder, compact or pretty, with the
//     options at random, and must equal byte for byte the text that the
//     independent side writes from its own tree of the same document.
//  2. The independent side's own text of the document (compact or indented,
//     non-ASCII raw or escaped, its own number format) is decoded by our
//     decoder (immutable and mutable collections, with one decoder per
//     thread, so that leaves are shared across documents) and must give the
//     same tree.
//  3. That decoded tree (the codec's own collections, their fast paths) is
//     encoded again and compared as in 1.
//
// Where our format is not the independent side's, the independent side is
// made to write ours from its own tree walk, never from our output: reals
// with printf's "%.17g"; DEL raw where it escapes non-ASCII text; "/"
// escaped when the option asks; the pretty layout written by the walk (two
// blanks a level, ": ", the empty collection as "[\n  \n]", keys in byte
// order); and a decoded object's pairs in the order of its table, which the
// walk takes from the object's own enumeration (Value::keys).
//
// Each tree is encoded twice in a row (the same objects in the next
// serialisation), and each thread's serialisations are counted: more than
// four times 2^16, so the encoder's text cache crosses the wrap of its
// 16-bit run numbers several times on every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/json_decoder.h"
#include "codecs/json_encoder.h"

namespace codecs {
namespace {

using Model = nlohmann::ordered_json;
using platform::Error;
using platform::Value;

// Documents per thread: each is encoded four or five times (so each
// thread's encoder state crosses the 16-bit wrap of its run numbers at
// least four times) and decoded once. Under the address sanitizer, which
// makes the run some seven times slower, fewer, so that it stays well
// under 30 seconds.
constexpr int kThreads = 4;
#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_DIFFERENTIAL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_DIFFERENTIAL_UNDER_ASAN 1
#endif
#endif
#if defined(VARNEL_DIFFERENTIAL_UNDER_ASAN)
constexpr int kDocumentsPerThread = 60000;
#else
constexpr int kDocumentsPerThread = 300000;
#endif

// --- The generator -----------------------------------------------------------

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const double kRealSpecials[] = {-0.0,
                                0.0,
                                0.1,
                                -1.5,
                                1e-7,
                                1e21,
                                1e22,
                                -1e300,
                                123456789012345678.0,
                                9007199254740993.0,
                                0.30000000000000004,
                                100.0,
                                1e16,
                                1e15,
                                5e-324,
                                2.2250738585072009e-308,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::epsilon()};

const std::int64_t kIntSpecials[] = {std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::min() + 1,
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::max() - 1,
                                     -1,
                                     0,
                                     1,
                                     -9007199254740993,
                                     4294967296,
                                     -2147483649};

const std::uint64_t kUIntSpecials[] = {std::numeric_limits<std::uint64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max() - 1,
                                       std::uint64_t{1} << 63,
                                       (std::uint64_t{1} << 63) + 1,
                                       (std::uint64_t{1} << 63) - 1,
                                       0,
                                       10000000000000000000u};

// A document: the independent side's tree and ours, built together.
struct Document {
  Model model;
  Value ours;
  bool usesFormatter = false;  // holds data or dates
  bool invalidUTF8 = false;    // holds a string that is not UTF-8
  std::vector<Value> strings;  // some of its string objects
};

// Data becomes its bytes in hexadecimal, a date its seconds since 1970.
std::string hex(const platform::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}
Value formatUnsupported(const Value& v) {
  if (v.isData()) return Value(hex(v.asData()));
  if (v.isDate()) return Value(v.asDate().timeIntervalSince1970());
  return Value();
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 256; ++i) strings_.push_back(pooled(false));
    for (int i = 0; i < 64; ++i) keys_.push_back(pooled(true));
  }

  Document next() {
    Document d;
    doc_ = &d;
    invalidAllowed_ = pick(500) == 0;
    formatterAllowed_ = pick(8) == 0;
    hugeAllowed_ = pick(2000) == 0;
    // Values in the document: mostly a handful, now and then dozens or
    // hundreds.
    const std::uint64_t size = pick(1000);
    budget_ = size == 0   ? 300
              : size < 50 ? 10 + static_cast<int>(pick(40))
                          : 1 + static_cast<int>(pick(8));
    // Shared strings and keys are replaced now and then: new objects, often
    // at the addresses of the ones just dropped.
    if (pick(2) == 0) strings_[pick(strings_.size())] = pooled(false);
    if (pick(8) == 0) keys_[pick(keys_.size())] = pooled(true);
    if (pick(2) == 0) {
      collection(0, d.model, d.ours, true);
    } else {
      object(0, d.model, d.ours);
    }
    doc_ = nullptr;
    return d;
  }

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

 private:
  // Text of one of several kinds, valid UTF-8.
  std::string text(bool key) {
    std::string s;
    switch (pick(key ? 6 : 12)) {
      case 0:
      case 1: {  // short plain ASCII (the short-string paths)
        const std::size_t n = 1 + pick(15);
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + pick(26));
        if (pick(3) == 0) s[pick(n)] = static_cast<char>(" -_.:0123456789ABC"[pick(18)]);
        break;
      }
      case 2: {  // plain ASCII around the lengths the encoder treats apart
        static const std::size_t kLengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 49, 64};
        const std::size_t n = kLengths[pick(std::size(kLengths))];
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + pick(95));
        break;
      }
      case 3: {  // escapes: every control character, quote, backslash, slash, DEL
        const std::size_t n = 1 + pick(60);
        for (std::size_t i = 0; i < n; ++i) {
          switch (pick(4)) {
            case 0:
              s += static_cast<char>(pick(0x20));
              break;
            case 1:
              s += "\"\\/\x7f"[pick(4)];
              break;
            default:
              s += static_cast<char>('a' + pick(26));
          }
        }
        break;
      }
      case 4: {  // non-ASCII of every length, noncharacters and U+0000 among ASCII
        const std::size_t n = 1 + pick(40);
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t cp;
          switch (pick(6)) {
            case 0:
              cp = 0x80 + static_cast<std::uint32_t>(pick(0x800 - 0x80));
              break;
            case 1:
              do {
                cp = 0x800 + static_cast<std::uint32_t>(pick(0x10000 - 0x800));
              } while (cp >= 0xD800 && cp <= 0xDFFF);
              break;
            case 2:
              cp = 0x10000 + static_cast<std::uint32_t>(pick(0x110000 - 0x10000));
              break;
            case 3: {
              static const std::uint32_t kSpecial[] = {0,      0xFFFE, 0xFFFF,  0xFDD0,
                                                       0xFDEF, 0xD7FF, 0xE000,  0x10FFFF,
                                                       0x7F,   0x80,   0x1FFFE, 0x2028};
              cp = kSpecial[pick(std::size(kSpecial))];
              break;
            }
            default:
              cp = 'a' + static_cast<std::uint32_t>(pick(26));
          }
          appendUTF8(s, cp);
        }
        break;
      }
      case 5:  // empty
        break;
      case 6:
      case 7:
      case 8:
      case 9:
      case 10: {  // longer plain text
        const std::size_t n = 16 + pick(40);
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + pick(95));
        break;
      }
      default: {  // a long text with a few escapes and non-ASCII characters
        const std::size_t n = 100 + pick(200);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t r = pick(50);
          if (r == 0) {
            s += '\n';
          } else if (r == 1) {
            appendUTF8(s, 0xE9);
          } else if (r == 2) {
            s += '"';
          } else {
            s += static_cast<char>('a' + pick(26));
          }
        }
      }
    }
    return s;
  }

  std::pair<std::string, Value> pooled(bool key) {
    std::string s = text(key);
    Value v(s);
    return {std::move(s), std::move(v)};
  }

  // A string that is not UTF-8: a valid one with one bad sequence.
  std::string invalidText() {
    static const char* const kBad[] = {
        "\x80",         "\xbf",         "\xc0\x80",         "\xc1\xbf",
        "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
        "\xff",         "\xe2\x82",     "\xf0\x9f\x98",     "\xc3"};
    std::string s = text(false);
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    // Not inside a sequence of the valid text.
    std::size_t cut = at;
    while (cut < s.size() && (static_cast<std::uint8_t>(s[cut]) & 0xC0) == 0x80) ++cut;
    s.insert(cut, kBad[pick(std::size(kBad))]);
    return s;
  }

  void string(Model& m, Value& v, bool key = false) {
    if (!key && invalidAllowed_ && pick(20) == 0) {
      std::string s = invalidText();
      doc_->invalidUTF8 = true;
      m = s;
      v = Value(s);
    } else if (!key && hugeAllowed_ && pick(10) == 0) {
      // Beyond what a cache slot records (64 KB).
      std::string s(70000 + pick(1000), 'h');
      s[pick(s.size())] = '\t';
      m = s;
      v = Value(s);
      hugeAllowed_ = false;
    } else if (pick(3) != 0) {
      const auto& [s, shared] = key ? keys_[pick(keys_.size())] : strings_[pick(strings_.size())];
      m = s;
      v = shared;
    } else {
      std::string s = text(key);
      m = s;
      v = Value(s);
    }
    if (!key && doc_->strings.size() < 4) doc_->strings.push_back(v);
  }

  void number(Model& m, Value& v) {
    switch (pick(10)) {
      case 0: {
        const std::int64_t i = kIntSpecials[pick(std::size(kIntSpecials))];
        m = i;
        v = Value(i);
        break;
      }
      case 1:
      case 2: {
        auto i = static_cast<std::int64_t>(rng_() >> pick(64));
        if (pick(2) == 0) i = -i;
        m = i;
        v = Value(i);
        break;
      }
      case 3: {
        const std::uint64_t u = kUIntSpecials[pick(std::size(kUIntSpecials))];
        m = u;
        v = Value(u);
        break;
      }
      case 4: {
        const std::uint64_t u = rng_() >> pick(64);
        m = u;
        v = Value(u);
        break;
      }
      case 5: {
        const double d = kRealSpecials[pick(std::size(kRealSpecials))];
        m = d;
        v = Value(d);
        break;
      }
      case 6:
      case 7: {
        double d;
        do {
          const std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        m = d;
        v = Value(d);
        break;
      }
      default: {
        const double d = (static_cast<double>(pick(2000001)) - 1000000.0) /
                         std::pow(10.0, static_cast<double>(pick(12)));
        m = d;
        v = Value(d);
      }
    }
  }

  void scalar(Model& m, Value& v) {
    const std::uint64_t r = pick(20);
    if (r < 8) {
      string(m, v);
    } else if (r < 15) {
      number(m, v);
    } else if (r < 17) {
      const bool b = pick(2) == 0;
      m = b;
      v = Value(b);
    } else if (r < 18) {
      m = nullptr;
      v = Value::null();
    } else if (formatterAllowed_) {
      doc_->usesFormatter = true;
      if (r == 18) {
        platform::Bytes bytes(pick(24));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
        m = hex(bytes);
        v = Value::data(std::move(bytes));
      } else {
        const double seconds = static_cast<double>(pick(4000000000)) / 8.0;
        m = seconds;
        v = Value(platform::Date(seconds));
      }
    } else {
      string(m, v);
    }
  }

  void value(int depth, Model& m, Value& v) {
    --budget_;
    const std::uint64_t r = pick(10);
    if (depth >= 4 || r < 6) {
      scalar(m, v);
    } else if (r < 8) {
      collection(depth + 1, m, v, false);
    } else {
      object(depth + 1, m, v);
    }
  }

  // An array: of values, or (records) of objects that share their keys.
  void collection(int depth, Model& m, Value& v, bool root) {
    m = Model::array();
    std::vector<Value> elements;
    const bool isMutable = pick(4) == 0;
    if (depth <= 2 && pick(root ? 4 : 8) == 0) {
      records(depth, m, elements);
    } else {
      const std::uint64_t r = pick(50);
      const std::size_t n = r < 5    ? 0
                            : r < 40 ? 1 + pick(8)
                            : r < 49 ? 9 + pick(22)
                                     : 40 + pick(60);
      for (std::size_t i = 0; i < n && budget_ > 0; ++i) {
        Model em;
        Value ev;
        value(n > 30 ? 4 : depth, em, ev);
        m.push_back(std::move(em));
        elements.push_back(std::move(ev));
      }
    }
    v = isMutable ? Value::mutableArray(std::move(elements)) : Value::array(std::move(elements));
  }

  // Objects of one set of shared keys, some in other orders or without one.
  void records(int depth, Model& m, std::vector<Value>& elements) {
    std::vector<std::size_t> keySet;
    const std::size_t keys = 1 + pick(budget_ > 20 ? 14 : 4);
    while (keySet.size() < keys) {
      const std::size_t k = pick(keys_.size());
      if (std::none_of(keySet.begin(), keySet.end(),
                       [&](std::size_t j) { return keys_[j].first == keys_[k].first; })) {
        keySet.push_back(k);
      }
    }
    const std::size_t n = 2 + pick(10);
    for (std::size_t i = 0; i < n && budget_ > 0; ++i) {
      std::vector<std::size_t> order = keySet;
      if (pick(4) == 0) std::shuffle(order.begin(), order.end(), rng_);
      if (order.size() > 1 && pick(5) == 0) order.erase(order.begin() + pick(order.size()));
      Model em = Model::object();
      std::vector<std::pair<Value, Value>> pairs;
      for (std::size_t k : order) {
        if (budget_ <= 0 && !pairs.empty()) break;
        Model fm;
        Value fv;
        value(depth + 2, fm, fv);
        em[keys_[k].first] = std::move(fm);
        pairs.emplace_back(keys_[k].second, std::move(fv));
      }
      m.push_back(std::move(em));
      elements.push_back(pick(4) == 0 ? Value::mutableDictionary(std::move(pairs))
                                      : Value::dictionary(std::move(pairs)));
    }
  }

  void object(int depth, Model& m, Value& v) {
    m = Model::object();
    const std::uint64_t r = pick(50);
    const std::size_t n = r < 4 ? 0 : r < 34 ? 1 + pick(8) : r < 44 ? 9 + pick(8) : 17 + pick(24);
    std::vector<std::pair<Value, Value>> pairs;
    for (std::size_t i = 0; i < n && budget_ > 0; ++i) {
      Model km;
      Value kv;
      string(km, kv, true);
      const std::string& key = km.get_ref<const std::string&>();
      if (m.contains(key)) continue;  // keys are unique
      Model em;
      Value ev;
      value(depth, em, ev);
      m[key] = std::move(em);
      pairs.emplace_back(std::move(kv), std::move(ev));
    }
    v = pick(4) == 0 ? Value::mutableDictionary(std::move(pairs))
                     : Value::dictionary(std::move(pairs));
  }

  std::mt19937_64 rng_;
  std::vector<std::pair<std::string, Value>> strings_;
  std::vector<std::pair<std::string, Value>> keys_;
  Document* doc_ = nullptr;
  bool invalidAllowed_ = false;
  bool formatterAllowed_ = false;
  bool hugeAllowed_ = false;
  int budget_ = 0;
};

// --- The independent side's writing of our format ------------------------------

// Thrown when a decoded object's keys are not the document's.
struct KeysDiffer {};

class IndependentWriter {
 public:
  explicit IndependentWriter(std::uint64_t options)
      : pretty_((options & JTSerializeOptionPretty) != 0),
        escapeNonASCII_((options & JTSerializeOptionEscapeNonASCII) != 0),
        escapeSlash_((options & JTSerializeOptionEscapeSlash) != 0) {}

  // The text of `m`; `order`, when given, is the decoded tree whose
  // objects' enumeration gives the order of their pairs in the compact
  // form. Throws nlohmann's type_error for text that is not UTF-8.
  std::string write(const Model& m, const Value* order) {
    out_.clear();
    depth_ = 0;
    value(m, order);
    return out_;
  }

  // A string alone, with or without its quotes.
  std::string string(const std::string& s, bool quotes) {
    out_.clear();
    escape(Model(s));
    return quotes ? out_ : out_.substr(1, out_.size() - 2);
  }

 private:
  // nlohmann's escaping, which is ours but for DEL (which it escapes along
  // with non-ASCII text, and we never do) and "/" (which we escape when
  // asked). Its text is read escape by escape, so that a backslash that
  // is itself escaped is never taken for the start of one. Appends to out_.
  void escape(const Model& string) {
    const std::string theirs = string.dump(-1, ' ', escapeNonASCII_);
    std::string& ours = out_;
    if (theirs.find_first_of("\\/") == std::string::npos) {
      ours += theirs;  // nothing escaped, no slash
      return;
    }
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const char c = theirs[i];
      if (c == '\\') {
        const std::size_t n = theirs[i + 1] == 'u' ? 6 : 2;
        const std::string_view escapeText(theirs.data() + i, n);
        if (escapeText == "\\u007f") {
          ours += '\x7f';
        } else {
          ours += escapeText;
        }
        i += n - 1;
      } else if (c == '/' && escapeSlash_) {
        ours += "\\/";
      } else {
        ours += c;
      }
    }
  }

  void lineBreak() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  void value(const Model& m, const Value* order) {
    switch (m.type()) {
      case Model::value_t::null:
        out_ += "null";
        break;
      case Model::value_t::boolean:
        out_ += m.get<bool>() ? "true" : "false";
        break;
      case Model::value_t::number_integer:
      case Model::value_t::number_unsigned:
        out_ += m.dump();
        break;
      case Model::value_t::number_float: {
        char buf[40];
        const int n = std::snprintf(buf, sizeof buf, "%.17g", m.get<double>());
        out_.append(buf, static_cast<std::size_t>(n));
        break;
      }
      case Model::value_t::string:
        escape(m);
        break;
      case Model::value_t::array: {
        open('[');
        for (std::size_t i = 0; i < m.size(); ++i) {
          if (i > 0) comma();
          if (order != nullptr) {
            const Value element = (*order)[i];
            value(m[i], &element);
          } else {
            value(m[i], nullptr);
          }
        }
        close(']');
        break;
      }
      case Model::value_t::object:
        object(m, order);
        break;
      default:
        out_ += "?";
    }
  }

  void object(const Model& m, const Value* order) {
    open('{');
    // The keys in the order they are written, each with its value.
    std::vector<std::pair<std::string_view, const Model*>> pairs;
    if (!pretty_ && order != nullptr) {
      // A decoded object: the pairs come in the order of its table.
      if (order->count() != m.size()) throw KeysDiffer();
      for (const Value& k : order->keys()) {
        const auto found = m.find(std::string(k.stringView()));
        if (found == m.end()) throw KeysDiffer();
        pairs.emplace_back(found.key(), &found.value());
      }
    } else {
      for (const auto& item : m.items()) pairs.emplace_back(item.key(), &item.value());
      if (pretty_) {
        std::sort(pairs.begin(), pairs.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });  // byte order
      }
    }
    bool first = true;
    for (const auto& [key, element] : pairs) {
      if (!first) comma();
      first = false;
      escape(Model(key));
      out_ += pretty_ ? ": " : ":";
      if (order != nullptr && !pretty_) {
        const Value elementOrder = order->get(Value(key));
        value(*element, &elementOrder);
      } else {
        value(*element, nullptr);
      }
    }
    close('}');
  }

  void open(char c) {
    out_ += c;
    if (pretty_) {
      ++depth_;
      lineBreak();
    }
  }
  void close(char c) {
    if (pretty_) {
      --depth_;
      lineBreak();
    }
    out_ += c;
  }
  void comma() {
    out_ += ',';
    if (pretty_) lineBreak();
  }

  bool pretty_;
  bool escapeNonASCII_;
  bool escapeSlash_;
  std::string out_;
  std::size_t depth_ = 0;
};

// --- Comparing a decoded tree with the document ------------------------------

bool sameTree(const Value& v, const Model& m) {
  switch (m.type()) {
    case Model::value_t::null:
      return v.isNull();
    case Model::value_t::boolean:
      return v.isBool() && v.asBool() == m.get<bool>();
    case Model::value_t::number_integer:
      return v.isInt() && v.asInt64() == m.get<std::int64_t>();
    case Model::value_t::number_unsigned: {
      // Up to the largest signed value, unsigned numbers decode as signed.
      const auto u = m.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return v.isInt() && v.asInt64() == static_cast<std::int64_t>(u);
      }
      return v.isUInt() && v.asUInt64() == u;
    }
    case Model::value_t::number_float: {
      const double d = m.get<double>();
      if (!v.isReal()) return false;
      const double ours = v.asDouble();
      return std::memcmp(&ours, &d, sizeof d) == 0;  // -0.0 is not 0.0
    }
    case Model::value_t::string:
      return v.isString() && v.stringView() == m.get_ref<const std::string&>();
    case Model::value_t::array:
      if (!v.isArray() || v.count() != m.size()) return false;
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (!sameTree(v[i], m[i])) return false;
      }
      return true;
    case Model::value_t::object:
      if (!v.isDictionary() || v.count() != m.size()) return false;
      for (const auto& item : m.items()) {
        if (!sameTree(v[item.key()], item.value())) return false;
      }
      return true;
    default:
      return false;
  }
}

// --- One thread's run ------------------------------------------------------------

struct RunResult {
  std::string failure;  // the first difference found, with how to repeat it
  std::uint64_t documents = 0;
  std::uint64_t serialisations = 0;
  std::uint64_t refused = 0;  // documents that are not UTF-8, refused by both sides
};

std::string excerpt(const std::string& s) {
  return s.size() <= 400 ? s : s.substr(0, 400) + "... (" + std::to_string(s.size()) + " bytes)";
}

RunResult runThread(std::uint64_t seed, int documents) {
  RunResult result;
  Generator gen(seed);
  JSONDecoder decoder;
  std::array<Value, 8> recent;  // decoded trees kept, so that leaves are shared
  std::uint64_t options = 0;
  auto pickOptions = [&] {
    const std::uint64_t r = gen.pick(8);
    options = ((r & 1) != 0 ? JTSerializeOptionPretty : 0) |
              ((r & 2) != 0 ? JTSerializeOptionEscapeNonASCII : 0) |
              ((r & 4) != 0 ? JTSerializeOptionEscapeSlash : 0);
    return options;
  };
  auto fail = [&](int n, const char* what, const std::string& ours, const std::string& theirs) {
    result.failure = "seed " + std::to_string(seed) + ", document " + std::to_string(n) + ", " +
                     what + ", options " + std::to_string(options) +
                     ":\n ours:   " + excerpt(ours) + "\n theirs: " + excerpt(theirs);
  };
  // Our encoding of `tree`, or "<refused: message>".
  auto encode = [&](const Value& tree, bool formatter) {
    Error error;
    ++result.serialisations;
    Value out;
    const std::uint64_t r = gen.pick(4);
    if (formatter) {
      out = r == 0 ? JSONDataWithFormatter(tree, options, formatUnsupported, &error)
                   : JSONStringWithFormatter(tree, options, formatUnsupported, &error);
    } else {
      out = r == 0 ? JSONData(tree, options, &error) : JSONString(tree, options, &error);
    }
    if (out.isData()) return std::string(out.asData().begin(), out.asData().end());
    if (out.isString()) return std::string(out.stringView());
    return "<refused: " + error.localizedDescription() + ">";
  };

  for (int n = 0; n < documents && result.failure.empty(); ++n) {
    Document d = gen.next();
    ++result.documents;

    // 1. Our encoding of the standard tree.
    IndependentWriter theirs(pickOptions());
    std::string expected;
    bool refusedByThem = false;
    try {
      expected = theirs.write(d.model, nullptr);
    } catch (const nlohmann::json::type_error&) {
      refusedByThem = true;
    }
    const std::string written = encode(d.ours, d.usesFormatter);
    if (refusedByThem != d.invalidUTF8) {
      fail(n, "the generator's UTF-8", written, "refused: " + std::to_string(refusedByThem));
      break;
    }
    if (refusedByThem) {
      ++result.refused;
      if (written.rfind("<refused: ", 0) != 0) fail(n, "text that is not UTF-8", written, "");
      continue;
    }
    if (written != expected) {
      fail(n, "standard tree", written, expected);
      break;
    }
    // Again at once: the same objects in the next serialisation, which
    // must find nothing of the one before in the encoder's caches.
    const std::string writtenAgain = encode(d.ours, d.usesFormatter);
    if (writtenAgain != expected) {
      fail(n, "standard tree, again", writtenAgain, expected);
      break;
    }

    // A string alone, with and without its quotes.
    if (!d.strings.empty()) {
      const Value& s = d.strings[gen.pick(d.strings.size())];
      const bool quotes = gen.pick(2) == 0;
      ++result.serialisations;
      Error error;
      const Value alone = stringJSONString(s, options & ~JTSerializeOptionPretty, quotes, &error);
      IndependentWriter plain(options & ~JTSerializeOptionPretty);
      const std::string want = plain.string(std::string(s.stringView()), quotes);
      if (!alone.isString() || alone.stringView() != want) {
        fail(n, "string root", std::string(alone.stringView()), want);
        break;
      }
    }

    // 2. Their text, decoded by ours.
    const bool indented = gen.pick(2) == 0;
    const bool ensureASCII = gen.pick(2) == 0;
    const std::string native = d.model.dump(indented ? 2 : -1, ' ', ensureASCII);
    const bool mutableTree = gen.pick(4) == 0;
    Error error;
    const Value decoded = mutableTree ? decoder.mutableObjectWithText(native, &error)
                                      : decoder.objectWithText(native, &error);
    if (decoded.isNone() || !sameTree(decoded, d.model)) {
      fail(n, mutableTree ? "decoded (mutable)" : "decoded",
           decoded.isNone() ? "<refused: " + error.localizedDescription() + ">"
                            : decoded.description(),
           native);
      break;
    }
    recent[static_cast<std::size_t>(n) % recent.size()] = decoded;

    // 3. The decoded tree, encoded by ours.
    IndependentWriter again(pickOptions());
    std::string expectedAgain;
    try {
      expectedAgain = again.write(d.model, &decoded);
    } catch (const KeysDiffer&) {
      fail(n, "decoded keys", decoded.description(), native);
      break;
    }
    bool same = true;
    for (int i = 0; i < 2 && same; ++i) {
      const std::string writtenDecoded = encode(decoded, false);
      if (writtenDecoded != expectedAgain) {
        fail(n, mutableTree ? "decoded tree (mutable)" : "decoded tree", writtenDecoded,
             expectedAgain);
        same = false;
      }
    }
    if (!same) break;
  }
  return result;
}

// Four threads, each its own seed; every document of every thread agrees.
TEST(JsonDifferential, LongRunsAgreeWithAnIndependentImplementation) {
  const auto started = std::chrono::steady_clock::now();
  std::array<RunResult, kThreads> results;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      results[static_cast<std::size_t>(t)] =
          runThread(0x5eed0000u + static_cast<std::uint64_t>(t), kDocumentsPerThread);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t documents = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.documents, static_cast<std::uint64_t>(kDocumentsPerThread));
    // The run numbers of the thread's encoder state wrap several times.
    EXPECT_GT(r.serialisations, std::uint64_t{4} << 16);
    EXPECT_GT(r.refused, 0u) << "some documents hold text that is not UTF-8";
    documents += r.documents;
  }
  std::printf("%d threads, %" PRIu64 " documents, %" PRIu64
              " serialisations on the first thread, %.1f s\n",
              kThreads, documents, results[0].serialisations, seconds);
}

}  // namespace
}  // namespace codecs
