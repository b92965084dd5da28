// The entry bridge: how C++ calls a routine that follows the generated
// code's register convention.
//
// Generated routines take their integer arguments in AX, BX, CX, DI, SI, R8
// to R11 and floating-point ones in X0 to X14, return results in the same
// registers, expect X15 to be zero and R14 to point at the record of the
// current task, whose word at offset 16 is the lowest stack address they
// may use. Every other register belongs to the callee. At each routine's
// entry SP is 8 below a 16-byte boundary, as with System V, so that call
// stubs can call C++ functions with an aligned stack; the caller reserves
// kSpillArea bytes above the return address for register arguments.
//
// Call builds that record for the stack the caller runs on (a pooled
// task's own stack, or its thread's: kit::CurrentStackBounds) with the
// limit kStackMargin above its low end, and runs the routine through a
// small generated System V function that saves what C++ keeps in
// registers. Thread safety: Call may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisa/loader/loader.h"
#include "kit/errors.h"

namespace brisa::jit {

// The registers a routine is called with and returns in.
struct Regs {
  // AX, BX, CX, DI, SI, R8, R9, R10, R11
  uint64_t i[9] = {};
  // X0 to X14 (the low 64 bits)
  double f[15] = {};
};

// The record R14 points at while generated code runs.
struct TaskRecord {
  uint64_t reserved[2] = {};
  uintptr_t stack_limit = 0;
  // Set by a call stub that found too little stack below the limit; the
  // stub then returns without calling.
  uint64_t exhausted = 0;
};
static_assert(offsetof(TaskRecord, stack_limit) == 16);
static_assert(offsetof(TaskRecord, exhausted) == 24);

constexpr size_t kStackMargin = 16 << 10;
constexpr size_t kSpillArea = 256;

// Runs fn with regs and stores its result registers back into regs. Fails
// with the nesting error ("json: unsupported value: Value nesting too
// deep") when a call stub ran out of stack on the way, or with the loader's
// error when the bridge itself could not be loaded.
kit::Error Call(loader::Function fn, Regs* regs);
// As Call with the given stack limit in the task record (tests and tools).
kit::Error CallWithLimit(loader::Function fn, Regs* regs, uintptr_t stack_limit);

// Loads the bridge (once); its error when that fails.
kit::Error BridgeReady();

// The limit Call puts into the task record on this stack (0: bounds
// unknown, no limit).
uintptr_t StackLimitHere();

}  // namespace brisa::jit
