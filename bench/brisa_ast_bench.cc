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
//   - Load/<doc>: a whole document loaded into the tree (NewRaw of the text,
//     then Load), against DomParse/<doc>: RapidJSON's Document::Parse of the
//     same text (default flags). Target: within 2x.
//   - Field/<doc>: one field near the end of the document found by the tree
//     (NewRaw, then the lookups walk without parsing what they pass),
//     against DomField/<doc>: the DOM parse and the same lookups.
//   - WalkedTreeMemory/<doc>: the heap a tree holds once it is loaded and
//     every node below has been parsed (walked), in bytes per byte of text
//     (counter bytes_per_text_byte; the text itself is not counted), against
//     DomMemory/<doc>: the heap of the DOM of the same text. Target: at most
//     6 bytes per byte.
//   - LoadAndWalk/<doc>: Load, then every node below parsed (a walk of the
//     whole tree), against DomParseAndWalk/<doc>: the DOM parse and the same
//     walk over its values (every child of every container visited once, in
//     order, by a recursive call per value). Both figures include the
//     destruction of what was built. Target: within 2x.
//   - MarshalWalked/<doc>: MarshalJSON of the walked tree, against
//     CopyText/<doc>: one copy of the text into a new string (what the final
//     copy of the encoded text costs).
//   The documents, about 15 MB each, are arrays: Rules, of 20,000 collection
//   rules (nested records of many short values), and Lines, of 75,000
//   container log lines (records of three strings, one of them long).
// Targets: the lazy Get at least 3x faster than the full decode; the raw
// encoding within 2x of the copy.
//
// Units: SetBytesProcessed counts input bytes; rates in MiB/s (2^20 bytes per
// second). Times are per iteration, i.e. per whole document. Heap bytes are
// glibc's count of allocated bytes (mallinfo2), chunk headers included.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/brisa_decode_texts.h"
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

// ---- Large documents ----

struct BigDoc {
  std::shared_ptr<const std::string> text;
  // The field looked up: a key of the record at index.
  int64_t index;
  std::string field;
};

const BigDoc& Rules() {
  static const BigDoc* d = [] {
    std::vector<Rule> rules(20000);
    for (size_t i = 0; i < rules.size(); ++i) {
      Rule& r = rules[i];
      FillRule(r, i, {"/var/log/nginx/access*.log", "/var/log/nginx/error.log"});
      r.CreateTimestamp = "2023-07-22T04:26:40Z";
      r.ModifyTimestamp = "2023-11-14T22:13:20.5Z";
    }
    return new BigDoc{std::make_shared<const std::string>(Encoded(brisa::PlainConfig, rules)), 19998, "ConfigName"};
  }();
  return *d;
}

const BigDoc& LinesArray() {
  static const BigDoc* d = [] {
    std::string s = "[";
    bool first = true;
    std::vector<std::string_view> lines = bench::Lines();
    lines.resize(75000);
    for (std::string_view l : lines) {
      if (!first) s += ',';
      first = false;
      s += l;
    }
    s += "]";
    return new BigDoc{std::make_shared<const std::string>(std::move(s)), 74998, "time"};
  }();
  return *d;
}

const BigDoc& Doc(int which) { return which == 0 ? Rules() : LinesArray(); }
const char* DocName(int which) { return which == 0 ? "Rules" : "Lines"; }

void Load(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    brisa::ast::Node n = brisa::ast::Node::NewRaw(d.text);
    if (!n.Load().ok()) state.SkipWithError("load");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DomParse(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(d.text->data(), d.text->size());
    if (doc.HasParseError()) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(DomParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void Field(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    brisa::ast::Node n = brisa::ast::Node::NewRaw(d.text);
    brisa::ast::Node* v = n.GetByPath({static_cast<long>(d.index), d.field});
    if (v == nullptr || !v->String().ok()) state.SkipWithError("field");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(Field)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DomField(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(d.text->data(), d.text->size());
    const rapidjson::Value& v = doc[static_cast<rapidjson::SizeType>(d.index)][d.field.c_str()];
    if (!v.IsString()) state.SkipWithError("field");
    benchmark::DoNotOptimize(v.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(DomField)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parses every node below n.
void Walk(brisa::ast::Node* n) {
  (void)n->ForEach([n](brisa::ast::Node::Sequence, brisa::ast::Node* c) {
    if (c != n) Walk(c);
    return true;
  });
}

// Visits every value below v, as Walk does for the tree.
void DomWalk(const rapidjson::Value& v, int64_t* seen) {
  ++*seen;
  if (v.IsArray()) {
    for (const rapidjson::Value& c : v.GetArray()) DomWalk(c, seen);
  } else if (v.IsObject()) {
    for (const auto& m : v.GetObject()) DomWalk(m.value, seen);
  }
}

void LoadAndWalk(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    brisa::ast::Node n = brisa::ast::Node::NewRaw(d.text);
    if (!n.Load().ok()) state.SkipWithError("load");
    Walk(&n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(LoadAndWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DomParseAndWalk(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(d.text->data(), d.text->size());
    if (doc.HasParseError()) state.SkipWithError("parse");
    int64_t seen = 0;
    DomWalk(doc, &seen);
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(DomParseAndWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// MarshalJSON of a whole large document's walked tree (about 15 MB of
// text, well past the 1 MiB the buffer pool keeps), against CopyText: one
// copy of the same text into a new string.
void MarshalWalked(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  brisa::ast::Node n = brisa::ast::Node::NewRaw(d.text);
  if (!n.Load().ok()) state.SkipWithError("load");
  Walk(&n);
  for (auto _ : state) {
    kit::Result<std::string> out = n.MarshalJSON();
    if (!out.ok()) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(MarshalWalked)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void CopyText(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string out(d.text->data(), d.text->size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(CopyText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

size_t HeapInUse() { return mallinfo2().uordblks; }

void WalkedTreeMemory(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  double per_byte = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    brisa::ast::Node n = brisa::ast::Node::NewRaw(d.text);
    if (!n.Load().ok()) state.SkipWithError("load");
    Walk(&n);
    per_byte = static_cast<double>(HeapInUse() - before) / static_cast<double>(d.text->size());
    benchmark::DoNotOptimize(n);
  }
  state.counters["bytes_per_text_byte"] = per_byte;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(WalkedTreeMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void DomMemory(benchmark::State& state) {
  const BigDoc& d = Doc(static_cast<int>(state.range(0)));
  state.SetLabel(DocName(static_cast<int>(state.range(0))));
  double per_byte = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    rapidjson::Document doc;
    doc.Parse(d.text->data(), d.text->size());
    if (doc.HasParseError()) state.SkipWithError("parse");
    per_byte = static_cast<double>(HeapInUse() - before) / static_cast<double>(d.text->size());
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes_per_text_byte"] = per_byte;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.text->size()));
}
BENCHMARK(DomMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s"); }
