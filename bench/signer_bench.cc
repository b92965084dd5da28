// Signing a put_logs request: the signer hashes the 9 MiB compressed body in
// place (no copy) and signs the canonical request, against raw SHA-256 of the
// same bytes through EVP on one core. Both report bytes_per_second of the
// body (MiB/s in the table = 2^20 bytes per second). Before the benchmarks
// run, the output of `openssl speed -evp sha256 -seconds 1` is printed as the
// machine's own reference figures.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "nuvex-sdk/base/sign.h"

namespace {

const std::string& Body() {
  static const std::string body = [] {
    std::string b(9u << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return body;
}

void BM_SignPutLogs(benchmark::State& state) {
  const std::string& body = Body();
  base::SignRequest req;
  req.Method = "POST";
  req.Path = "/put_logs";
  req.Host = "quill.cn-test-1.example.test";
  req.QueryList["topic_id"] = {"0f6b3c1e-2a52-4b0c-9c7e-31d9c1a0e2f4"};
  req.Headers.Set("Content-Type", "application/x-protobuf");
  req.Headers.Set("X-Tessera-Compress-Type", "lz4");
  req.Headers.Set("X-Tessera-Body-Rawsize", "31457280");
  req.AccessKeyID = "AKTESSERABENCH";
  req.SecretAccessKey = "c2VjcmV0LWtleS1mb3ItYmVuY2htYXJrcw==";
  req.Service = "QUILL";
  req.Region = "cn-test-1";
  req.Date = kit::WallTime(std::chrono::seconds(1704164645));
  req.Body = body;  // a view: the body is not copied
  for (auto _ : state) {
    base::SignResult r = base::GetSignRequest(req);
    benchmark::DoNotOptimize(r.Authorization.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SignPutLogs)->Unit(benchmark::kMillisecond);

void BM_RawSha256(benchmark::State& state) {
  const std::string& body = Body();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond);

void PrintOpensslSpeed() {
  std::FILE* p = popen("openssl speed -evp sha256 -seconds 1 2>/dev/null", "r");
  if (p == nullptr) return;
  std::printf("--- openssl speed -evp sha256 -seconds 1 (k = 1000 bytes per second) ---\n");
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
  pclose(p);
  std::printf("---\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PrintOpensslSpeed();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
