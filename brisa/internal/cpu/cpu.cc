/*
 * Detects AVX2 and SSE2 on the first query and keeps the result for the process. The BRISA_MODE
 * environment variable can withhold AVX2.
 */
#include "brisa/internal/cpu/cpu.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/fatal.h"

namespace brisa::cpu {

std::optional<bool> ModeAllowsAVX2(std::string_view mode) {
  if (mode.empty() || mode == "auto") return true;
  if (mode == "noavx" || mode == "noavx2") return false;
  return std::nullopt;
}

namespace {

struct Features {
  bool avx2 = false;
  bool sse = false;
};

Features Detect() {
  __builtin_cpu_init();
  Features f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.sse = __builtin_cpu_supports("sse2");
  const char* mode = std::getenv("BRISA_MODE");
  std::optional<bool> allow = ModeAllowsAVX2(mode == nullptr ? "" : mode);
  if (!allow) {
    // The pointer is not null here, since an unset variable is passed as an empty mode, which is
    // accepted.
    kit::FatalExit(1, fmt::format("invalid mode: '{}', should be one of 'auto', 'noavx', 'noavx2'", mode));
  }
  // A mode can only remove AVX2, not claim it on a processor that lacks it.
  if (!*allow) f.avx2 = false;
  return f;
}

const Features& Get() {
  static const Features f = Detect();
  return f;
}

}  // namespace

bool HasAVX2() { return Get().avx2; }
bool HasSSE() { return Get().sse; }

}  // namespace brisa::cpu
