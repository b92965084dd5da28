// The JSON document tree (brisa/ast) against its references, each measured
// in the same run on the same text:
//   - LazyGetLast: the value of the last key of a 1 MB object of 10,000
//     pairs, found by the tree (NewRaw validates the text once, Get then
//     walks the pairs without parsing their values; NewLazy skips the
//     validation), against DecodeAllThenFind: the whole text decoded into a
//     brisa::Value through brisa's public API and the key looked up there.
//   - MarshalRaw: MarshalJSON of the untouched raw tree of the same text,
//     against CopyBytes: a new string of the same bytes (one allocation and
//     one copy), which is what the encoding has to produce at least.
//   - MarshalLoaded, MarshalLoadedWithHole: MarshalJSON of the tree loaded
//     and walked, whole and after UnsetByIndex(0); the two within a few
//     percent of each other (a removed child must not make it quadratic).
// Targets: the lazy Get at least 3x faster than the full decode; the raw
// encoding within 2x of the copy.
//
// Units: SetBytesProcessed counts input bytes; rates in MiB/s (2^20 bytes per
// second). Times are per iteration, i.e. per whole document.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "brisa/api.h"
#include "brisa/ast/ast.h"
#include "brisa/value.h"

namespace bench {
namespace {

constexpr int kPairs = 10000;

// {"k00000": "<94 bytes of text>", ...}: about 1 MB.
const std::shared_ptr<const std::string>& Document() {
  static const auto* doc = [] {
    std::string s = "{";
    for (int i = 0; i < kPairs; ++i) {
      if (i > 0) s += ",";
      char key[16];
      std::snprintf(key, sizeof key, "k%05d", i);
      s += "\"";
      s += key;
      s += "\":\"" + std::string(94, static_cast<char>('a' + i % 26)) + "\"";
    }
    s += "}";
    return new std::shared_ptr<const std::string>(std::make_shared<const std::string>(std::move(s)));
  }();
  return *doc;
}

const char kLastKey[] = "k09999";

void BM_LazyGetLast_NewRaw(benchmark::State& state) {
  const auto& doc = Document();
  for (auto _ : state) {
    brisa::ast::Node n = brisa::ast::Node::NewRaw(doc);
    brisa::ast::Node* v = n.Get(kLastKey);
    if (v == nullptr || !v->Exists()) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
BENCHMARK(BM_LazyGetLast_NewRaw);

void BM_LazyGetLast_NewLazy(benchmark::State& state) {
  const auto& doc = Document();
  for (auto _ : state) {
    brisa::ast::Node n = brisa::ast::Node::NewLazy(doc);
    brisa::ast::Node* v = n.Get(kLastKey);
    if (v == nullptr || !v->Exists()) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
BENCHMARK(BM_LazyGetLast_NewLazy);

void BM_DecodeAllThenFind(benchmark::State& state) {
  const auto& doc = Document();
  for (auto _ : state) {
    brisa::Value v;
    if (kit::Error e = brisa::PlainConfig.Unmarshal(*doc, &v)) state.SkipWithError(e.Message().c_str());
    const brisa::Value* got = v.Find(kLastKey);
    if (got == nullptr) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
BENCHMARK(BM_DecodeAllThenFind);

void BM_MarshalRaw(benchmark::State& state) {
  const auto& doc = Document();
  brisa::ast::Node n = brisa::ast::Node::NewRaw(doc);
  for (auto _ : state) {
    kit::Result<std::string> out = n.MarshalJSON();
    if (!out.ok()) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
BENCHMARK(BM_MarshalRaw);

void BM_CopyBytes(benchmark::State& state) {
  const auto& doc = Document();
  for (auto _ : state) {
    // One pass: the bytes are copied as the string is made.
    std::string out(doc->data(), doc->size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
BENCHMARK(BM_CopyBytes);

// MarshalJSON of the loaded tree of the same text, whole and with its first
// pair removed: the hole costs one step of the walk, not a rescan per pair.
void MarshalLoaded(benchmark::State& state, bool hole) {
  const auto& doc = Document();
  brisa::ast::Node n = brisa::ast::Node::NewRaw(doc);
  if (!n.Load().ok() || !n.MarshalJSON().ok()) state.SkipWithError("load");
  for (int64_t i = 0; i < kPairs; ++i) (void)n.Index(i)->String();
  if (hole && !n.UnsetByIndex(0).ok()) state.SkipWithError("unset");
  for (auto _ : state) {
    kit::Result<std::string> out = n.MarshalJSON();
    if (!out.ok()) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}
void BM_MarshalLoaded(benchmark::State& state) { MarshalLoaded(state, false); }
BENCHMARK(BM_MarshalLoaded);
void BM_MarshalLoadedWithHole(benchmark::State& state) { MarshalLoaded(state, true); }
BENCHMARK(BM_MarshalLoadedWithHole);

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s"); }
