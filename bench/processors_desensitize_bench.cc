// The "desensitize" processor hiding a 200-byte value behind its MD5 digest
// (extract_type "full"): the value is replaced by the 32 lower-case hex
// digits of its digest.
//
// value_MB_per_s is value text (MB = 10^6 bytes) per second of work;
// allocs_per_record counts heap allocations per record. Records are refilled
// outside the timed part, a batch at a time (bench/processor_bench.h).
//   BM_DesensitizeFull   the processor
//   BM_Md5HexAlone       the reference: OpenSSL's MD5 (EVP_Digest) of the
//                        same value and its hex text in a new string, and
//                        nothing else
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "pipeline/processors/rewrite/rewrite.h"

#include "bench/bench_main.h"
#include "bench/processor_bench.h"

namespace {

// 200 bytes: a value one would hide, say a session token with its context.
const std::string kValue = [] {
  std::string v = "user=alice@example.com;session=4bf92f3577b34da6a3ce929d0e0e4736;card=4111111111111111;";
  while (v.size() < 200) v += "x";
  return v;
}();

processors::Factory Desensitize() {
  return [](const config::C& tree, const processors::Context& ctx) {
    return rewrite::Rewriter<rewrite::DesensitizeField>::New(rewrite::kDesensitizeName, true, tree, ctx.log);
  };
}

void RenameRate(benchmark::State& state) {
  // The harness counts line text; here the line is the value.
  auto it = state.counters.find("line_MB_per_s");
  if (it == state.counters.end()) return;
  state.counters["value_MB_per_s"] = it->second;
  state.counters.erase(it);
}

void BM_DesensitizeFull(benchmark::State& state) {
  processors::ProcessorPtr p =
      bench_processor::Build(Desensitize(), "{fields: [{field: content, type: md5, extract_type: full}]}");
  bench_processor::RunLines(state, *p, kValue, 1);
  RenameRate(state);
}
BENCHMARK(BM_DesensitizeFull);

void BM_Md5HexAlone(benchmark::State& state) {
  static constexpr char kDigits[] = "0123456789abcdef";
  int64_t records = 0;
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    if (EVP_Digest(kValue.data(), kValue.size(), md.data(), &md_len, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("md5 fail");
      return;
    }
    std::string hex(32, '0');
    for (unsigned i = 0; i < 16; ++i) {
      hex[2 * i] = kDigits[md[i] >> 4];
      hex[2 * i + 1] = kDigits[md[i] & 15];
    }
    benchmark::DoNotOptimize(hex.data());
    ++records;
  }
  bench_processor::ReportLines(state, records, kValue.size(), bench_alloc::Count() - before);
  RenameRate(state);
}
BENCHMARK(BM_Md5HexAlone);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "value_MB_per_s: 10^6 bytes of value text per second; items_per_second: records");
}
