// The machine-code back end of the encoder: translates an encoder program
// (ir/ir.h) into one routine that writes exactly the interpreter's bytes.
//
// A generated encoder follows the register convention of the entry bridge
// (brisa/internal/jit/bridge.h): AX the output buffer record
// (types::Bytes, {data, len, cap}), BX the address of the value, CX the
// state stack (vars::Stack), DI the option bits. It returns 0 in AX on
// success, else an error code (x86/backend.h: kCodePending, kCodeTooDeep, or
// a call stub's stack-exhausted code).
//
// Inside, the output buffer lives in registers: RP (DI) the data pointer,
// RLEN (SI) the length and RCAP (DX) the capacity; VP (R10), AUX (R11), CNT
// (R12) and FLG (R13) are the program's registers p, q, x and f, and STK
// (R15) the state stack. Writes of constant text, booleans, the state stack
// and all moves and jumps are inline; integers go to the native routines
// through their call stubs; everything that reads a C++ type's description
// or may allocate (growth, strings, floats, maps, hooks, nested values) is a
// noexcept C++ call-out reached through a call stub, which reports failure
// by its result. No C++ exception crosses generated code.
//
// Frame (136 bytes, offsets from SP): 0-39 the callee spill area of the
// call stubs, 40-103 eight register save slots, 128 the caller's BP; the four arguments are spilled above the return
// address (144 buffer, 152 value, 160 stack, 168 options).
//
// One Assembler builds one routine on one task; the routine it loads is
// re-entrant.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "brisa/internal/encoder/ir/ir.h"
#include "brisa/internal/jit/assembler.h"
#include "brisa/loader/loader.h"
#include "kit/result.h"

namespace brisa::x86 {

class Assembler : public jit::BaseAssembler {
 public:
  // The program must outlive every run of the routine (call-outs read its
  // instructions).
  Assembler(const ir::Program* prog, std::string name, bool trace);

  // Builds the routine and loads it as "encode_" + name; an emitter fault
  // ("invalid opcode: 99", "too many registers to save") is the error.
  kit::Result<loader::Function> Load();

 private:
  void Compile();
  void Prologue();
  void Epilogue();
  void Builtins();
  void Instr(const ir::Instr& in);
  void Trace(int64_t pc);

  // Room for k more bytes; the needed length RLEN + k (or, with a register,
  // RLEN + reg + k) must not exceed RCAP afterwards.
  void CheckSize(int64_t k);
  void CheckSizeReg(const char* reg, int64_t k);
  void AddText(std::string_view s);
  void StoreInt(int64_t room, uintptr_t stub, const char* load);
  void SaveState();
  void DropState(int64_t count);
  void XSave(std::initializer_list<const char*> regs);
  void XLoad(std::initializer_list<const char*> regs);
  // Calls a stub with the internal-call list saved around it; the
  // arguments are loaded by args (after the save) and the result is in AX.
  template <class Args>
  void CallInternal(uintptr_t stub, Args&& args);
  // Calls a call-out that appends to the buffer record (AX: the record
  // with its length made current, then the arguments that args loads) and
  // leaves through "_error" when it fails.
  template <class Args>
  void CallAppend(uintptr_t stub, Args&& args);
  void JumpTo(const char* op, int64_t target);

  const ir::Program* prog_;
  std::string name_;
  bool trace_;
  int64_t x_ = 0;  // return labels of the room checks
};

}  // namespace brisa::x86
