#include "brisa/internal/native/native.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "brisa/internal/cpu/cpu.h"
#include "kit/fatal.h"

namespace brisa::native {
namespace detail {

const Routines& AVX2Routines();
const Routines& SSERoutines();

std::atomic<const Routines*> g_bound{nullptr};

namespace {

std::once_flag g_once;
Build g_build = Build::kSSE;

void Select() {
  if (cpu::HasAVX2()) {
    g_build = Build::kAVX2;
  } else if (cpu::HasSSE()) {
    g_build = Build::kSSE;
  } else {
    kit::FatalExit(1, "Unsupported CPU, lacks of AVX2 or SSE CPUID Flag. maybe it's too old to run Brisa.");
  }
  g_bound.store(&RoutinesOf(g_build), std::memory_order_release);
}

// Select at start-up, before any JSON is read or written, so that an invalid
// BRISA_MODE stops the process at once rather than at first use.
[[maybe_unused]] const bool g_selected_at_start = [] {
  SelectSlow();
  return true;
}();

}  // namespace

const Routines& SelectSlow() {
  std::call_once(g_once, Select);
  return *g_bound.load(std::memory_order_acquire);
}

}  // namespace detail

const Routines& RoutinesOf(Build b) { return b == Build::kAVX2 ? detail::AVX2Routines() : detail::SSERoutines(); }

Build Selected() {
  detail::SelectSlow();
  return detail::g_build;
}

}  // namespace brisa::native
