// Evaluating `when` conditions, as a processor guarded by one does for every
// record.
//
// Each benchmark checks one three-leaf condition against one 10-field
// record. items_per_second is condition checks per second; allocs_per_check
// counts heap allocations per check (setup excluded) and must stay 0.
//   BM_AndAllTrue     equals (integer) and range and contains, all true: every
//                     leaf runs
//   BM_OrAllFalse     the same three leaves under or, all false: every leaf
//                     runs
//   BM_AndWithRegexp  equals and range and regexp, all true
//   BM_MissingField   or of three leaves whose fields are all absent (fields
//                     that only some records carry)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "basis/config/config.h"
#include "kit/fatal.h"
#include "pipeline/conditions/condition.h"
#include "pipeline/conditions/testing_test_util.h"

#include "bench/alloc_counter.h"

namespace {

message::Event TenFieldRecord() {
  return conditions::testing::MakeEvent({
      {"time", "2026-12-17T10:00:00.123Z"},
      {"host", "web-17.example.internal"},
      {"level", "info"},
      {"method", "GET"},
      {"path", "/api/v2/orders/12345"},
      {"status", "200"},
      {"latency", "42.7"},
      {"bytes", "18231"},
      {"agent", "curl/8.5.0"},
      {"message", "GET /api/v2/orders/12345 HTTP/1.1 200 18231 42.7ms"},
  });
}

conditions::ConditionPtr Build(const char* yaml) {
  auto tree = config::NewConfigFrom(yaml);
  if (!tree) kit::Fatal("read condition fail: " + tree.error().Message());
  conditions::Config c;
  if (kit::Error err = (*tree)->Unpack(c)) kit::Fatal("unpack condition fail: " + err.Message());
  auto cond = conditions::NewCondition(&c);
  if (!cond) kit::Fatal("make condition fail: " + cond.error().Message());
  return std::move(*cond);
}

void Run(benchmark::State& state, const char* yaml, bool want) {
  conditions::ConditionPtr cond = Build(yaml);
  message::Event ev = TenFieldRecord();
  if (cond->Check(ev) != want) {
    state.SkipWithError("unexpected answer");
    return;
  }
  int64_t checks = 0;
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cond->Check(ev));
    ++checks;
  }
  const int64_t allocs = bench_alloc::Count() - before;
  state.SetItemsProcessed(checks);
  state.counters["allocs_per_check"] = checks > 0 ? static_cast<double>(allocs) / static_cast<double>(checks) : 0;
}

void BM_AndAllTrue(benchmark::State& state) {
  Run(state,
      "and: [{equals: {status: 200}}, {range: {latency: {gte: 10, lt: 500}}}, {contains: {message: 'HTTP/1.1'}}]",
      true);
}
BENCHMARK(BM_AndAllTrue);

void BM_OrAllFalse(benchmark::State& state) {
  Run(state, "or: [{equals: {status: 500}}, {range: {latency: {gte: 1000}}}, {contains: {message: 'HTTP/2'}}]", false);
}
BENCHMARK(BM_OrAllFalse);

void BM_AndWithRegexp(benchmark::State& state) {
  Run(state, "and: [{equals: {status: 200}}, {range: {latency: {gte: 10, lt: 500}}}, {regexp: {path: '^/api/v\\d+/'}}]",
      true);
}
BENCHMARK(BM_AndWithRegexp);

void BM_MissingField(benchmark::State& state) {
  Run(state, "or: [{equals: {trace_id: abc}}, {equals: {span_id: def}}, {has_fields: [user]}]", false);
}
BENCHMARK(BM_MissingField);

}  // namespace

BENCHMARK_MAIN();
