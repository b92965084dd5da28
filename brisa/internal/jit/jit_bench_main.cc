// Cost of making a routine: assembling a 4 KiB routine through the facade
// and loading it (executable copy, tables, module list), against the bare
// system cost of a code region of the same size: mmap read-write, copy,
// mprotect read-execute, munmap. The target is within 3 times the bare
// cycle. Units: time per routine (the benchmark library's ns/us), and
// routines per second.
//
// The loader the codec uses carves regions from reserves mapped ahead (one
// mprotect per load); the "OwnMapping" variants load through pages mapped
// for each load, as a loader without reserves would. The routine repeats
// its instructions, as generated routines do, and so does every build of
// it, so the facade copies nearly all of them from its table of encodings;
// the varied routine (varied:1) has the same shape but instructions that
// differ within it and from build to build, so that nearly every load
// instruction is encoded afresh. AgainstCycle runs the routine and the bare
// cycle in turns and gives their ratio.
//
// Loaded code is never freed, so the load benchmarks run a fixed number of
// iterations to stay far below the system's limit of mappings.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <asmjit/x86.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "brisa/internal/jit/assembler.h"

namespace {

using brisa::jit::BaseAssembler;
using brisa::jit::Imm;
using brisa::jit::Ptr;
using brisa::jit::Reg;

// Pages mapped for each load.
class OwnMappingPages : public brisa::loader::Pages {
 public:
  kit::Result<void*> Map(size_t size) override {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return kit::Error::New("mmap failed");
    return p;
  }
};

constexpr size_t kRoutineSize = 4096;

// About 4 KiB of code shaped like a generated routine: blocks of loads,
// compares and stores per program instruction with forward jumps.
void EmitRoutine(BaseAssembler& a) {
  const auto ax = Reg("AX"), bx = Reg("BX"), cx = Reg("CX"), sp = Reg("SP");
  a.Emit("SUBQ", {Imm(136), sp});
  int n = 0;
  for (; n < 240; n++) {
    a.Mark(n);
    a.Emit("MOVQ", {Ptr(bx, 8 * (n % 16)), cx});
    a.Emit("CMPQ", {Imm(0), cx});
    a.Sjmp("JEQ", "_skip_{n}");
    a.Emit("ADDQ", {cx, ax});
    a.Link("_skip_{n}");
  }
  a.Mark(n);
  a.Emit("ADDQ", {Imm(136), sp});
  a.Emit("RET");
}

// The same shape with instructions that differ from routine to routine and
// within one (the loads take 240 displacements, and registers that change
// with each routine, over 64 routines), so that the facade's table of
// encodings serves almost nothing and asmjit encodes nearly every load.
void EmitVariedRoutine(BaseAssembler& a, int routine) {
  static const char* kDest[] = {"CX", "DX", "SI", "DI", "R8", "R9", "R10", "R11"};
  static const char* kBase[] = {"BX", "SI", "DI", "R8", "R9", "R10", "R11", "R15"};
  const auto ax = Reg("AX"), sp = Reg("SP"), dest = Reg(kDest[routine % 8]), base = Reg(kBase[routine / 8 % 8]);
  a.Emit("SUBQ", {Imm(136), sp});
  int n = 0;
  for (; n < 240; n++) {
    a.Mark(n);
    a.Emit("MOVQ", {Ptr(base, n - 120), dest});
    a.Emit("CMPQ", {Imm(0), dest});
    a.Sjmp("JEQ", "_skip_{n}");
    a.Emit("ADDQ", {dest, ax});
    a.Link("_skip_{n}");
  }
  a.Mark(n);
  a.Emit("ADDQ", {Imm(136), sp});
  a.Emit("RET");
}

// Assembles the routine that emit writes and loads it; the code's size.
kit::Result<size_t> AssembleAndLoad(const std::function<void(BaseAssembler&)>& emit) {
  BaseAssembler a;
  a.Init([&a, &emit] { emit(a); });
  auto f = a.Load("encode_bench", 136, 32, std::vector<bool>{true, true, true, false}, std::vector<bool>{});
  if (!f) return f.error();
  benchmark::DoNotOptimize(f->Entry());
  return a.Code()->size();
}

// One bare cycle of code memory for code: map read-write, copy, protect
// read-execute, unmap.
bool MapProtectUnmap(const std::vector<uint8_t>& code) {
  void* p = mmap(nullptr, code.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  std::memcpy(p, code.data(), code.size());
  mprotect(p, code.size(), PROT_READ | PROT_EXEC);
  benchmark::DoNotOptimize(p);
  munmap(p, code.size());
  return true;
}

// The routine of each iteration: the plain one, or (varied) a new one.
std::function<void(BaseAssembler&)> RoutineOf(bool varied, int iteration) {
  if (!varied) return EmitRoutine;
  return [iteration](BaseAssembler& a) { EmitVariedRoutine(a, iteration); };
}

// state.range(0): 1 for the varied routine.
void BM_AssembleAndLoad(benchmark::State& state) {
  size_t size = 0;
  int iteration = 0;
  for (auto _ : state) {
    kit::Result<size_t> made = AssembleAndLoad(RoutineOf(state.range(0) == 1, iteration++));
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    size = *made;
  }
  state.counters["code_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleAndLoad)->ArgName("varied")->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The routine and the bare cycle in turns, each iteration timing both, so
// that the two meet the same load of the machine; "ratio" is the routine's
// time over the cycle's.
void BM_AssembleAndLoadAgainstCycle(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint8_t> filler(kRoutineSize, 0xC3);
  Clock::duration cycle{}, routine{};
  int iteration = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!MapProtectUnmap(filler)) {
      state.SkipWithError("mmap failed");
      return;
    }
    const auto t1 = Clock::now();
    kit::Result<size_t> made = AssembleAndLoad(RoutineOf(state.range(0) == 1, iteration++));
    const auto t2 = Clock::now();
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    cycle += t1 - t0;
    routine += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cycle_us"] = std::chrono::duration<double, std::micro>(cycle).count() / n;
  state.counters["routine_us"] = std::chrono::duration<double, std::micro>(routine).count() / n;
  state.counters["ratio"] = static_cast<double>(routine.count()) / static_cast<double>(cycle.count());
}
BENCHMARK(BM_AssembleAndLoadAgainstCycle)
    ->ArgName("varied")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

void BM_AssembleAndLoadOwnMapping(benchmark::State& state) {
  OwnMappingPages pages;
  for (auto _ : state) {
    BaseAssembler a;
    a.Init([&a] { EmitRoutine(a); });
    kit::Result<std::vector<uint8_t>> code = a.Code();
    auto f =
        code ? brisa::jit::JitLoader().LoadOne(*code, "encode_bench", 136, 32,
                                               std::vector<bool>{true, true, true, false}, std::vector<bool>{}, pages)
             : kit::Result<brisa::loader::Function>(code.error());
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->Entry());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleAndLoadOwnMapping)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The two halves: assembling alone, and loading ready bytes alone.
void BM_AssembleOnly(benchmark::State& state) {
  for (auto _ : state) {
    BaseAssembler a;
    a.Init([&a] { EmitRoutine(a); });
    benchmark::DoNotOptimize(a.Code()->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleOnly)->Unit(benchmark::kMicrosecond);

// The same instructions straight into the assembler underneath the facade,
// with its own labels: what the facade would cost if it only passed each
// call on (no mnemonic table, no label names).
void BM_AssembleUnderneath(benchmark::State& state) {
  namespace x86 = asmjit::x86;
  for (auto _ : state) {
    asmjit::CodeHolder code;
    code.init(asmjit::Environment(asmjit::Arch::kX64));
    x86::Assembler a(&code);
    a.sub(x86::rsp, 136);
    for (int n = 0; n < 240; n++) {
      asmjit::Label skip = a.newLabel();
      a.bind(a.newLabel());
      a.mov(x86::rcx, x86::qword_ptr(x86::rbx, 8 * (n % 16)));
      a.cmp(x86::rcx, 0);
      a.je(skip);
      a.add(x86::rax, x86::rcx);
      a.bind(skip);
    }
    a.add(x86::rsp, 136);
    a.ret();
    code.flatten();
    code.resolveUnresolvedLinks();
    benchmark::DoNotOptimize(code.textSection()->buffer().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleUnderneath)->Unit(benchmark::kMicrosecond);

void BM_LoadOnly(benchmark::State& state) {
  BaseAssembler a;
  a.Init([&a] { EmitRoutine(a); });
  const std::vector<uint8_t> code = *a.Code();
  for (auto _ : state) {
    auto f = brisa::jit::JitLoader().LoadOne(code, "encode_bench", 136, 32, std::vector<bool>{true, true, true, false},
                                             std::vector<bool>{});
    benchmark::DoNotOptimize(f->Entry());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadOnly)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_LoadOnlyOwnMapping(benchmark::State& state) {
  OwnMappingPages pages;
  BaseAssembler a;
  a.Init([&a] { EmitRoutine(a); });
  const std::vector<uint8_t> code = *a.Code();
  for (auto _ : state) {
    auto f = brisa::jit::JitLoader().LoadOne(code, "encode_bench", 136, 32, std::vector<bool>{true, true, true, false},
                                             std::vector<bool>{}, pages);
    benchmark::DoNotOptimize(f->Entry());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadOnlyOwnMapping)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_MapProtectUnmap(benchmark::State& state) {
  const std::vector<uint8_t> code(kRoutineSize, 0xC3);
  for (auto _ : state) {
    if (!MapProtectUnmap(code)) {
      state.SkipWithError("mmap failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapProtectUnmap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
