#include "brisa/internal/jit/bridge.h"

#include <mutex>
#include <string>

#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/jit/assembler.h"
#include "kit/tasks.h"

namespace brisa::jit {

namespace {

const char* const kIntRegs[9] = {"AX", "BX", "CX", "DI", "SI", "R8", "R9", "R10", "R11"};

// void bridge(uintptr_t target, Regs* regs, TaskRecord* task), System V.
void EmitBridge(BaseAssembler& a) {
  const Operand sp = Reg("SP"), r12 = Reg("R12"), r13 = Reg("R13");
  // Seven pushes turn the caller's alignment (8 below a boundary) into a
  // 16-byte aligned SP, which the spill area keeps for the call.
  for (const char* r : {"BP", "BX", "R12", "R13", "R14", "R15", "SI"}) a.Emit("PUSHQ", {Reg(r)});
  a.Emit("SUBQ", {Imm(kSpillArea), sp});
  a.Emit("MOVQ", {Reg("DI"), r12});
  a.Emit("MOVQ", {Reg("SI"), r13});
  a.Emit("MOVQ", {Reg("DX"), Reg("R14")});
  for (int k = 0; k < 15; k++) {
    a.Emit("MOVSD", {Ptr(r13, offsetof(Regs, f) + 8 * k), Reg("X" + std::to_string(k))});
  }
  a.Emit("XORPS", {Reg("X15"), Reg("X15")});
  for (int k = 0; k < 9; k++) a.Emit("MOVQ", {Ptr(r13, 8 * k), Reg(kIntRegs[k])});
  a.Rjmp("CALL", r12);
  a.Emit("MOVQ", {Ptr(sp, kSpillArea), r13});
  for (int k = 0; k < 9; k++) a.Emit("MOVQ", {Reg(kIntRegs[k]), Ptr(r13, 8 * k)});
  a.Emit("MOVSD", {Reg("X0"), Ptr(r13, offsetof(Regs, f))});
  a.Emit("ADDQ", {Imm(kSpillArea + 8), sp});
  for (const char* r : {"R15", "R14", "R13", "R12", "BX", "BP"}) a.Emit("POPQ", {Reg(r)});
  a.Emit("RET");
}

using BridgeFn = void (*)(uintptr_t target, Regs* regs, TaskRecord* task);

const kit::Result<BridgeFn>& Bridge() {
  static std::once_flag once;
  static kit::Result<BridgeFn>* bridge = nullptr;
  std::call_once(once, [] {
    // The loaded copy lives as long as the process; the assembler is done.
    BaseAssembler a;
    a.Init([&a] { EmitBridge(a); });
    kit::Result<loader::Function> f = a.Load("entry_bridge", 56 + kSpillArea, 24, {}, {});
    bridge = f ? new kit::Result<BridgeFn>(f->As<BridgeFn>()) : new kit::Result<BridgeFn>(f.error());
  });
  return *bridge;
}

}  // namespace

kit::Error BridgeReady() {
  const kit::Result<BridgeFn>& bridge = Bridge();
  return bridge ? kit::Error() : bridge.error();
}

uintptr_t StackLimitHere() {
  const kit::StackBounds b = kit::CurrentStackBounds();
  return b.lo == 0 ? 0 : b.lo + kStackMargin;
}

kit::Error Call(loader::Function fn, Regs* regs) { return CallWithLimit(fn, regs, StackLimitHere()); }

kit::Error CallWithLimit(loader::Function fn, Regs* regs, uintptr_t stack_limit) {
  // The bridge's address, once it loaded: every decode and encode comes
  // through here.
  static const BridgeFn loaded = [] {
    const kit::Result<BridgeFn>& b = Bridge();
    return b ? *b : nullptr;
  }();
  if (loaded == nullptr) return Bridge().error();
  TaskRecord task;
  task.stack_limit = stack_limit;
  loaded(fn.Entry(), regs, &task);
  if (task.exhausted != 0) return vars::ErrNestingTooDeep();
  return {};
}

}  // namespace brisa::jit
