// The JSON codec against RapidJSON (DOM and Writer) and nlohmann::json on a
// matrix of document shapes, so that speed is judged on the shapes real
// producers write rather than on a few files:
//
//   tiny_arrays       many arrays of three scalars ["str", "str", int] and
//                     of five mixed scalars
//   tiny_objects      many objects of two to four short keys
//   empty_containers  arrays and objects with nothing in them, among small
//   integers, decimals, exponents
//                     long arrays of numbers of each form
//   short_strings, long_strings, escaped_strings, non_ascii_strings
//   deep_nesting      arrays and objects nested some 60 levels
//   wide_objects      objects of 200 entries with keys of 20 to 60 bytes
//   and the documents of json_bench (json_bench_documents.h).
//
// Each document is generated from a fixed seed as compact text and laid out
// three ways: compact, and pretty-printed with newlines and indentation of
// two and four spaces. Decoding is measured on each layout; encoding (of the
// decoded tree, compact output) with JSONString and JSONData.
//
// Modes:
//   json_shape_bench [Google Benchmark flags]
//       every cell as a benchmark (names: op/shape/layout/implementation)
//   json_shape_bench --ratios [--repetitions=N] [--filter=TEXT]
//       for each cell, N (at least 5, default 7) repetitions of each
//       implementation in random order, and the median of the ratios
//       baseline time / our time (above 1: ours is faster); times are the
//       thread's CPU time
//   json_shape_bench --list-cells
//       the cells' names (op/shape/layout), one a line
//   json_shape_bench --count=op/shape/layout/implementation [--iterations=N]
//       runs one cell N times (default 10) with only those runs counted by
//       callgrind (valgrind --tool=callgrind --instr-atstart=no), for
//       instruction counts on a loaded machine (json_shape_counts.sh runs
//       it for every cell, ours against RapidJSON)
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define JSON_SHAPE_COUNT_START() CALLGRIND_START_INSTRUMENTATION
#define JSON_SHAPE_COUNT_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define JSON_SHAPE_COUNT_START()
#define JSON_SHAPE_COUNT_STOP()
#endif

#include "codecs/json_decoder.h"
#include "codecs/json_encoder.h"
#include "json_bench_documents.h"

namespace {

// --- Generated shapes ------------------------------------------------------

constexpr std::size_t kShapeSize = 400 * 1024;  // compact bytes per document

std::string word(std::mt19937_64& rng, int minLength, int maxLength) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  const int n = minLength + static_cast<int>(rng() % (maxLength - minLength + 1));
  std::string w;
  for (int i = 0; i < n; ++i) w.push_back(kLetters[rng() % 26]);
  return w;
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::string integer(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return std::to_string(rng() % 100);
    case 1:
      return std::to_string(static_cast<std::int64_t>(rng() % 2000000) - 1000000);
    case 2:
      return std::to_string(static_cast<std::int64_t>(rng()));
    default:
      return std::to_string(1700000000 + rng() % 100000000);
  }
}

std::string decimal(std::mt19937_64& rng) {
  char buf[40];
  switch (rng() % 3) {
    case 0:
      std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(rng() % 100000) / 100.0);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(rng() % 360000000) / 1e6 - 180);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(rng() % 1000000007) / 7919.0);
  }
  return buf;
}

std::string exponent(std::mt19937_64& rng) {
  char buf[40];
  const double m = static_cast<double>(rng() % 100000000) / 1e7 + 1;
  const int e = static_cast<int>(rng() % 80) - 40;
  std::snprintf(buf, sizeof buf, rng() % 2 ? "%.6e" : "%.15e", (rng() % 2 ? m : -m) * 1.0);
  std::string s = buf;
  // Replace the exponent so that it spans a wide range.
  s = s.substr(0, s.find('e')) + "e" + (e < 0 ? "-" : "+") + std::to_string(std::abs(e));
  return s;
}

std::string scalar(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return inQuotes(word(rng, 1, 12));
    case 1:
      return integer(rng);
    case 2:
      return decimal(rng);
    case 3:
      return rng() % 2 ? "true" : "false";
    case 4:
      return "null";
    default:
      return inQuotes(word(rng, 3, 6) + " " + word(rng, 3, 6));
  }
}

// Comma-separated items from `item` until the text reaches kShapeSize.
std::string list(char open, char close, const std::function<std::string(std::size_t)>& item) {
  std::string s(1, open);
  for (std::size_t i = 0; s.size() < kShapeSize; ++i) {
    if (i) s += ",";
    s += item(i);
  }
  s += close;
  return s;
}

std::string escapedText(std::mt19937_64& rng, int words) {
  static const char* kEscapes[] = {"\\n", "\\t",     "\\\"",    "\\\\",
                                   "\\/", "\\u00e9", "\\u0001", "\\r\\n"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += rng() % 3 ? " " : kEscapes[rng() % 8];
    s += word(rng, 2, 9);
  }
  return s;
}

std::string nonASCIIText(std::mt19937_64& rng, int words) {
  static const char* kWords[] = {"Zürich", "São Paulo", "Kraków", "東京",  "Москва",
                                 "Αθήνα",  "مدينة",     "😀 ok",   "naïve", "façade"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += " ";
    s += rng() % 2 ? kWords[rng() % 10] : word(rng, 2, 8);
  }
  return s;
}

std::string deep(std::mt19937_64& rng, int depth) {
  if (depth == 0) return scalar(rng);
  if (rng() % 2) return "[" + deep(rng, depth - 1) + "," + scalar(rng) + "]";
  return "{\"" + word(rng, 1, 6) + "\":" + deep(rng, depth - 1) + ",\"n\":" + integer(rng) + "}";
}

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Shape>& generatedShapes() {
  static const std::vector<Shape> shapes = {
      {"tiny_arrays",
       [] {
         std::mt19937_64 rng(101);
         return list('[', ']', [&](std::size_t i) -> std::string {
           if (i % 2 == 0) {
             return "[" + inQuotes(word(rng, 3, 10)) + "," + inQuotes(word(rng, 3, 10)) + "," +
                    integer(rng) + "]";
           }
           std::string s = "[";
           for (int k = 0; k < 5; ++k) s += (k ? "," : "") + scalar(rng);
           return s + "]";
         });
       }},
      {"tiny_objects",
       [] {
         std::mt19937_64 rng(102);
         static const char* kKeys[] = {"id", "name", "ok", "value", "type", "x", "y", "ts"};
         return list('[', ']', [&](std::size_t) -> std::string {
           const int n = 2 + static_cast<int>(rng() % 3);
           const std::size_t first = rng() % 4;
           std::string s = "{";
           for (int k = 0; k < n; ++k) {
             s += (k ? ",\"" : "\"") + std::string(kKeys[first + k]) + "\":" + scalar(rng);
           }
           return s + "}";
         });
       }},
      {"empty_containers",
       [] {
         std::mt19937_64 rng(103);
         return list('[', ']', [&](std::size_t) -> std::string {
           switch (rng() % 5) {
             case 0:
               return "[]";
             case 1:
               return "{}";
             case 2:
               return R"({"items":[],"meta":{},"next":null})";
             case 3:
               return "[[],{},[" + integer(rng) + "]]";
             default:
               return R"({"tags":[],"count":)" + integer(rng) + "}";
           }
         });
       }},
      {"integers",
       [] {
         std::mt19937_64 rng(104);
         return list('[', ']', [&](std::size_t) -> std::string { return integer(rng); });
       }},
      {"decimals",
       [] {
         std::mt19937_64 rng(105);
         return list('[', ']', [&](std::size_t) -> std::string { return decimal(rng); });
       }},
      {"exponents",
       [] {
         std::mt19937_64 rng(106);
         return list('[', ']', [&](std::size_t) -> std::string { return exponent(rng); });
       }},
      {"short_strings",
       [] {
         std::mt19937_64 rng(107);
         return list('[', ']',
                     [&](std::size_t) -> std::string { return inQuotes(word(rng, 0, 15)); });
       }},
      {"long_strings",
       [] {
         std::mt19937_64 rng(108);
         return list('[', ']', [&](std::size_t) -> std::string {
           std::string s;
           const int words = 20 + static_cast<int>(rng() % 200);
           for (int i = 0; i < words; ++i) s += std::string(i ? " " : "") + word(rng, 1, 10);
           return inQuotes(s);
         });
       }},
      {"escaped_strings",
       [] {
         std::mt19937_64 rng(109);
         return list('[', ']', [&](std::size_t i) -> std::string {
           return inQuotes(escapedText(rng, i % 4 == 0 ? 60 : 4));
         });
       }},
      {"non_ascii_strings",
       [] {
         std::mt19937_64 rng(110);
         return list('[', ']', [&](std::size_t i) -> std::string {
           return inQuotes(nonASCIIText(rng, i % 4 == 0 ? 40 : 3));
         });
       }},
      {"deep_nesting",
       [] {
         std::mt19937_64 rng(111);
         return list('[', ']', [&](std::size_t) -> std::string { return deep(rng, 60); });
       }},
      {"wide_objects",
       [] {
         std::mt19937_64 rng(112);
         std::vector<std::string> keys;
         for (int k = 0; k < 200; ++k) keys.push_back(word(rng, 20, 60));
         return list('[', ']', [&](std::size_t) -> std::string {
           std::string s = "{";
           for (std::size_t k = 0; k < keys.size(); ++k) {
             s += (k ? ",\"" : "\"") + keys[k] + "\":" + scalar(rng);
           }
           return s + "}";
         });
       }},
  };
  return shapes;
}

// Compact JSON text laid out with a line per element and `indent` blanks a
// level, as pretty printers write it (empty containers stay "[]" and "{}").
std::string pretty(const std::string& compact, int indent) {
  std::string s;
  s.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    s += '\n';
    s.append(static_cast<std::size_t>(depth * indent), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        const std::size_t start = i++;
        while (compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        s.append(compact, start, i - start + 1);
        break;
      }
      case '[':
      case '{':
        s += c;
        if (compact[i + 1] == ']' || compact[i + 1] == '}') {
          s += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case ']':
      case '}':
        --depth;
        newline();
        s += c;
        break;
      case ',':
        s += c;
        newline();
        break;
      case ':':
        s += ": ";
        break;
      default:
        s += c;
    }
  }
  s += '\n';
  return s;
}

// --- The cells -------------------------------------------------------------

struct Document {
  std::string shape;
  std::string compact;
};

const std::vector<Document>& documents() {
  static const std::vector<Document> docs = [] {
    std::vector<Document> d;
    for (const Shape& s : generatedShapes()) d.push_back({s.name, s.make()});
    for (int i = 0; i < jsonbench::kDocumentCount; ++i) {
      d.push_back({jsonbench::inputName(i), jsonbench::input(i)});
    }
    return d;
  }();
  return docs;
}

enum class Op { Decode, EncodeString, EncodeData };
enum class Impl { Ours, RapidJSON, Nlohmann };
constexpr const char* kImplNames[] = {"ours", "rapidjson", "nlohmann"};

// One implementation's work on one cell, as a callable run once per
// iteration; it returns a byte count so that nothing is optimised away.
using Work = std::function<std::size_t()>;

struct Cell {
  std::string name;  // op/shape/layout
  Op op;
  std::string text;  // the input of a decode; for an encode, the document
};

const std::vector<Cell>& cells() {
  static const std::vector<Cell> all = [] {
    std::vector<Cell> c;
    for (const Document& d : documents()) {
      c.push_back({"decode/" + d.shape + "/compact", Op::Decode, d.compact});
      c.push_back({"decode/" + d.shape + "/pretty2", Op::Decode, pretty(d.compact, 2)});
      c.push_back({"decode/" + d.shape + "/pretty4", Op::Decode, pretty(d.compact, 4)});
    }
    for (const Document& d : documents()) {
      c.push_back({"encode_string/" + d.shape + "/compact", Op::EncodeString, d.compact});
      c.push_back({"encode_data/" + d.shape + "/compact", Op::EncodeData, d.compact});
    }
    return c;
  }();
  return all;
}

// Builds the work of `impl` on `cell` (the trees an encode writes are made
// here, once). Encoding compares both of our entry points with the same
// baselines: RapidJSON's Writer and nlohmann's dump.
Work makeWork(const Cell& cell, Impl impl) {
  const std::string* text = &cell.text;
  if (cell.op == Op::Decode) {
    switch (impl) {
      case Impl::Ours:
        return [text, decoder = std::make_shared<codecs::JSONDecoder>()] {
          platform::Value v = decoder->objectWithUTF8String(text->data(), text->size());
          if (v.isNone()) std::abort();
          benchmark::DoNotOptimize(v);
          return text->size();
        };
      case Impl::RapidJSON:
        return [text] {
          rapidjson::Document d;
          d.Parse(text->data(), text->size());
          if (d.HasParseError()) std::abort();
          benchmark::DoNotOptimize(d);
          return text->size();
        };
      case Impl::Nlohmann:
        return [text] {
          nlohmann::json j = nlohmann::json::parse(*text);
          benchmark::DoNotOptimize(j);
          return text->size();
        };
    }
  }
  switch (impl) {
    case Impl::Ours: {
      const platform::Value tree = codecs::objectFromJSONString(*text);
      if (tree.isNone()) std::abort();
      if (cell.op == Op::EncodeString) {
        return [tree] {
          platform::Value out = codecs::JSONString(tree);
          if (out.isNone()) std::abort();
          const std::size_t n = out.stringView().size();
          benchmark::DoNotOptimize(out);
          return n;
        };
      }
      return [tree] {
        platform::Value out = codecs::JSONData(tree);
        if (out.isNone()) std::abort();
        const std::size_t n = out.asData().size();
        benchmark::DoNotOptimize(out);
        return n;
      };
    }
    case Impl::RapidJSON: {
      auto d = std::make_shared<rapidjson::Document>();
      d->Parse(text->data(), text->size());
      return [d] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d->Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
        return buffer.GetSize();
      };
    }
    case Impl::Nlohmann: {
      auto j = std::make_shared<nlohmann::json>(nlohmann::json::parse(*text));
      return [j] {
        std::string out = j->dump();
        benchmark::DoNotOptimize(out);
        return out.size();
      };
    }
  }
  return {};
}

// --- Ratios mode -------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The thread's CPU time in seconds: on a shared, loaded machine the time
// the thread waited for a core is left out.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds per run of `work`, over a batch of `runs` runs.
double timePerRun(const Work& work, int runs) {
  const double start = threadSeconds();
  for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(work());
  return (threadSeconds() - start) / runs;
}

int ratios(int repetitions, const std::string& filter) {
  std::mt19937_64 rng(2024);
  std::printf("%-44s %10s %10s %10s   (baseline time / our time, median of %d)\n", "cell",
              "ours us", "rapidjson", "nlohmann", repetitions);
  for (const Cell& cell : cells()) {
    if (!filter.empty() && cell.name.find(filter) == std::string::npos) continue;
    Work work[3];
    for (int i = 0; i < 3; ++i) work[i] = makeWork(cell, static_cast<Impl>(i));
    // Runs per batch: about 20 ms of ours.
    work[0]();
    const double once = timePerRun(work[0], 1);
    const int runs = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-7)));
    for (int i = 0; i < 3; ++i) timePerRun(work[i], 1);  // warm
    std::vector<double> times[3];
    for (int r = 0; r < repetitions; ++r) {
      int order[3] = {0, 1, 2};
      std::shuffle(order, order + 3, rng);
      for (int i : order) times[i].push_back(timePerRun(work[i], runs));
    }
    std::vector<double> vsRapid, vsNlohmann;
    for (int r = 0; r < repetitions; ++r) {
      vsRapid.push_back(times[1][r] / times[0][r]);
      vsNlohmann.push_back(times[2][r] / times[0][r]);
    }
    std::printf("%-44s %10.1f %9.2fx %9.2fx\n", cell.name.c_str(), median(times[0]) * 1e6,
                median(vsRapid), median(vsNlohmann));
    std::fflush(stdout);
  }
  return 0;
}

// --- Count mode --------------------------------------------------------------

int count(const std::string& which, int iterations) {
  const std::size_t slash = which.rfind('/');
  const std::string cellName = which.substr(0, slash);
  const std::string implName = slash == std::string::npos ? "" : which.substr(slash + 1);
  for (const Cell& cell : cells()) {
    if (cell.name != cellName) continue;
    for (int i = 0; i < 3; ++i) {
      if (implName != kImplNames[i]) continue;
      const Work work = makeWork(cell, static_cast<Impl>(i));
      work();  // the first run sets up what later runs reuse
      std::size_t bytes = 0;
      JSON_SHAPE_COUNT_START();
      for (int k = 0; k < iterations; ++k) bytes += work();
      JSON_SHAPE_COUNT_STOP();
      std::printf("%s: %d runs, %zu bytes\n", which.c_str(), iterations, bytes);
      return 0;
    }
  }
  std::fprintf(stderr, "no cell %s (op/shape/layout/implementation)\n", which.c_str());
  return 2;
}

// --- Google Benchmark mode ---------------------------------------------------

void registerAll() {
  for (const Cell& cell : cells()) {
    for (int i = 0; i < 3; ++i) {
      benchmark::RegisterBenchmark((cell.name + "/" + kImplNames[i]).c_str(),
                                   [&cell, i](benchmark::State& state) {
                                     const Work work = makeWork(cell, static_cast<Impl>(i));
                                     std::size_t bytes = 0;
                                     for (auto _ : state) bytes += work();
                                     state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
                                   })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 7;
  int iterations = 10;
  std::string filter, countCell;
  bool ratioMode = false, listCells = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--list-cells") {
      listCells = true;
    } else if (a == "--ratios") {
      ratioMode = true;
    } else if (a.starts_with("--repetitions=")) {
      repetitions = std::max(5, std::atoi(argv[i] + 14));
    } else if (a.starts_with("--filter=")) {
      filter = std::string(a.substr(9));
    } else if (a.starts_with("--count=")) {
      countCell = std::string(a.substr(8));
    } else if (a.starts_with("--iterations=")) {
      iterations = std::max(1, std::atoi(argv[i] + 13));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (listCells) {
    for (const Cell& cell : cells()) std::printf("%s\n", cell.name.c_str());
    return 0;
  }
  if (ratioMode) return ratios(repetitions, filter);
  if (!countCell.empty()) return count(countCell, iterations);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
