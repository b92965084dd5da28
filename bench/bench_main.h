// The main of a benchmark program that prints, above its results, the build
// type it was compiled with (TESSERA_BUILD_TYPE, set by bench/CMakeLists.txt)
// and what its units mean:
//
//   int main(int argc, char** argv) { return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s"); }
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

inline int Main(int argc, char** argv, const char* units) {
  benchmark::AddCustomContext("build_type", TESSERA_BUILD_TYPE);
  benchmark::AddCustomContext("units", units);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
