// The registers the machine-code decoder names, by their assembler names
// and, for the ones with a fixed job inside a routine, by role (frame.h
// gives the roles).
#pragma once

#include "brisa/internal/jit/assembler.h"

namespace brisa::jitdec::regs {

inline const jit::Operand kAX = jit::Reg("AX"), kBX = jit::Reg("BX"), kCX = jit::Reg("CX"), kDX = jit::Reg("DX"),
                          kDI = jit::Reg("DI"), kSI = jit::Reg("SI"), kR8 = jit::Reg("R8"), kR9 = jit::Reg("R9"),
                          kSP = jit::Reg("SP"), kBP = jit::Reg("BP"), kX0 = jit::Reg("X0"), kX1 = jit::Reg("X1"),
                          kX2 = jit::Reg("X2");

// Roles: the text and its length, the position, the value being decoded,
// the work area, and the register every call goes through.
inline const jit::Operand kTxt = jit::Reg("R10"), kTxtLen = jit::Reg("R12"), kPos = jit::Reg("R11"),
                          kVal = jit::Reg("R15"), kWs = jit::Reg("R13"), kLnk = kR9;

}  // namespace brisa::jitdec::regs
