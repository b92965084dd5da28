// Verifying a staged package against its SHA256SUMS, beside the reference
// `openssl dgst -sha256` over the same files in the same run.
//
// Arguments are the package size in MiB (20 and 200). bytes_per_second is
// the package's bytes hashed per second; peak_rss_MiB is this process's
// peak resident memory after the run, which must not grow with the package
// (the 200 MiB runs come after the 20 MiB ones).
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "deploy/windows/installer/package.h"
#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr int kDataFiles = 10;

// A package of `mib` MiB under a directory of its own, made once per size.
struct Package {
  std::unique_ptr<testsupport::TempDir> dir;
  std::vector<std::string> files;
};

void WriteFile(osenv::Env& env, const std::string& path, uint64_t bytes) {
  auto f = env.NewWritableFile(path, osenv::WriteMode::kTruncate, 0755);
  if (!f) std::abort();
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + bytes);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if ((*f)->Append(std::string_view(chunk.data(), n))) std::abort();
    left -= n;
  }
  if ((*f)->Close()) std::abort();
}

const Package& PackageOf(int mib) {
  static std::map<int, Package> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  osenv::Env& env = osenv::Default();
  Package p;
  p.dir = std::make_unique<testsupport::TempDir>("verify-bench");
  std::vector<std::string> names(installer::kRequiredFiles.begin(), installer::kRequiredFiles.end());
  for (int i = 0; i < kDataFiles; ++i) names.push_back("data" + std::to_string(i) + ".bin");
  std::string sums;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path = *p.dir / names[i];
    WriteFile(env, path, i < installer::kRequiredFiles.size() ? 4096 : (uint64_t{1} << 20) * mib / kDataFiles);
    auto digest = installer::FileSum(env, path);
    if (!digest) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t b : *digest) sums += {kHex[b >> 4], kHex[b & 15]};
    sums += "  " + names[i] + "\n";
    p.files.push_back(path);
  }
  auto f = env.NewWritableFile(*p.dir / "SHA256SUMS", osenv::WriteMode::kTruncate, 0644);
  if (!f || (*f)->Append(sums) || (*f)->Close()) std::abort();
  return made.emplace(mib, std::move(p)).first->second;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Verify(benchmark::State& state) {
  const Package& p = PackageOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = installer::Verify(osenv::Default(), p.dir->path(), "2.4.6", "");
    if (!v) state.SkipWithError(v.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (1 << 20));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_OpensslDgst(benchmark::State& state) {
  const Package& p = PackageOf(static_cast<int>(state.range(0)));
  testsupport::TempDir out("dgst");
  for (auto _ : state) {
    testsupport::ChildProcess::Options o;
    o.args = {"/usr/bin/openssl", "dgst", "-sha256"};
    o.args.insert(o.args.end(), p.files.begin(), p.files.end());
    o.output_prefix = out / "dgst";
    testsupport::ChildProcess c(o);
    if (c.Wait(std::chrono::minutes(5)) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (1 << 20));
}

BENCHMARK(BM_Verify)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv,
                     "bytes_per_second: M/s = MiB/s of package data hashed; peak_rss_MiB: peak resident memory");
}
