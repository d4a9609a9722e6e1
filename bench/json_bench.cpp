// Decode and encode throughput of the JSON codec against RapidJSON (DOM) and
// nlohmann::json on the same inputs: a login reply of the account service
// with many accounts, cities and servers, a generated mixed document of
// over 1 MB (escapes, non-ASCII text, big and negative integers, reals,
// deep and wide nesting), and a short reply of a few hundred bytes, where
// the cost of setting up a decoder per document shows.
//
// Generated documents of other real-world shapes, so that no single file
// decides: many distinct short strings (a catalogue of names and codes),
// deep nesting of an API description (paths, operations, parameters and
// schemas with nested properties), wide arrays of numbers (series of
// samples), and policy documents (statements with actions, resources and
// conditions).
//
// And a reply of 1 MiB (the account API's limit) whose object keys were
// chosen to collide under the codec's former public key hash, against a
// plain reply of the same size and key length: the two must cost about the
// same.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "codecs/json_decoder.h"
#include "codecs/json_encoder.h"
#include "json_bench_documents.h"
#include "support/colliding_keys.h"

namespace {

using jsonbench::input;
using jsonbench::inputName;

void DecodeOurs(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  codecs::JSONDecoder decoder;
  for (auto _ : state) {
    platform::Value v = decoder.objectWithUTF8String(text.data(), text.size());
    if (v.isNone()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void DecodeOursFreshDecoder(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    platform::Value v = codecs::objectFromJSONString(text);
    if (v.isNone()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void DecodeRapidJSON(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void DecodeNlohmann(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void EncodeOurs(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  platform::Value v = codecs::objectFromJSONString(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    platform::Value out = codecs::JSONData(v);
    if (out.isNone()) state.SkipWithError("encode failed");
    bytes += out.asData().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void EncodeRapidJSON(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

void EncodeNlohmann(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  nlohmann::json j = nlohmann::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(inputName(static_cast<int>(state.range(0))));
}

// On a shared, loaded machine the fastest repetition is the steadiest
// figure; run with --benchmark_repetitions=N to get it beside the median.
double fastest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

#define JSON_BENCH(fn)                     \
  BENCHMARK(fn)                            \
      ->Arg(0)                             \
      ->Arg(1)                             \
      ->Arg(3)                             \
      ->Arg(4)                             \
      ->Arg(5)                             \
      ->Arg(6)                             \
      ->Unit(benchmark::kMillisecond)      \
      ->ComputeStatistics("min", fastest); \
  BENCHMARK(fn)->Arg(2)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest)

JSON_BENCH(DecodeOurs);
JSON_BENCH(DecodeOursFreshDecoder);
JSON_BENCH(DecodeRapidJSON);
JSON_BENCH(DecodeNlohmann);
JSON_BENCH(EncodeOurs);
JSON_BENCH(EncodeRapidJSON);
JSON_BENCH(EncodeNlohmann);

// One object of as many `keys` (each with a small integer) as fit in 1 MiB.
std::string mebibyteObject(const std::vector<std::string>& keys) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string entry = (i > 0 ? "," : "") + ("\"" + keys[i] + "\":" + std::to_string(i));
    if (s.size() + entry.size() + 1 > (1u << 20)) break;
    s += entry;
  }
  return s + "}";
}

void DecodeMebibyteOfKeys(benchmark::State& state) {
  static const std::vector<std::string> chosen =
      varnel::testing::keysThatCollideInPublicJSONHash(60000);
  static const std::string colliding = mebibyteObject(chosen);
  static const std::string plain = [] {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      std::string key = "k" + std::to_string(i);
      key.insert(1, chosen.front().size() - key.size(), '0');
      keys.push_back(key);
    }
    return mebibyteObject(keys);
  }();
  const std::string& text = state.range(0) == 0 ? plain : colliding;
  codecs::JSONDecoder decoder;
  for (auto _ : state) {
    platform::Value v = decoder.objectWithUTF8String(text.data(), text.size());
    if (v.isNone()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "plain keys" : "keys colliding in the public hash");
}
BENCHMARK(DecodeMebibyteOfKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
