/*
 * Checks layouts, refusals and the emitted stub against literal expectations. Words turns a layout
 * into a short text, so that a table row can state registers, slots and pointer marks at once. The
 * refusal table runs each signature through NewFunctionLayout and, if that accepts it, through
 * CallC. The stub is never run: its bytes are disassembled and compared instruction by
 * instruction.
 */
#include "brisa/loader/internal/abi/abi.h"

#include <gtest/gtest.h>

#include <string>

#include "brisa/internal/jit/disasm_test_util.h"

namespace brisa::abi {
namespace {

const ArgType kPtr{Kind::kPointer, 8}, kI64{Kind::kInt, 8}, kF64{Kind::kFloat64, 8};

// Registers and slots of a layout's words, "AX@0*" for a pointer word in AX
// with spill slot 0, "mem@24" for a stack word.
std::string Words(const std::vector<Parameter>& ps) {
  // Indexed by hardware number, so BX comes fourth; the list ends at R11, the highest integer
  // argument register.
  const char* names[] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI", "R8", "R9", "R10", "R11"};
  std::string s;
  for (const Parameter& p : ps) {
    if (!s.empty()) s += " ";
    // InRegister is tested first because a stack word keeps Reg 0, which would otherwise read as
    // AX.
    s += !p.InRegister ? "mem" : p.Reg >= X0 ? "X" + std::to_string(p.Reg - X0) : names[p.Reg];
    s += "@" + std::to_string(p.Mem);
    if (p.IsPointer) s += "*";
  }
  return s;
}

TEST(LayoutTest, WordsTakeRegistersInOrder) {
  struct Case {
    const char* what;
    FuncType ft;
    std::string args, rets;
    uint32_t area;
    std::vector<bool> ptrs;
  };
  // Eight integers leave only R11 free, so the string's pointer takes it and its length goes to
  // stack offset 0. The spill slots then run from 8 to 72 and the area ends at 80. By slot order
  // the length comes first and the pointer last, hence the single true flag at the end.
  std::vector<ArgType> eight_ints(8, kI64);
  std::vector<ArgType> eight_then_string = eight_ints;
  eight_then_string.push_back({Kind::kString, 16});
  const Case cases[] = {
      {"pointer, integer, pointer", {{kPtr, kI64, kPtr}, {kI64}}, "AX@0* BX@8 CX@16*", "AX@0", 24, {true, false, true}},
      {"pointer and float", {{kPtr, kF64}, {kI64}}, "AX@0* X0@8", "AX@0", 16, {true, false}},
      {"five words", {{kI64, kI64, kI64, kI64, kI64}, {}}, "AX@0 BX@8 CX@16 DI@24 SI@32", "", 40, {0, 0, 0, 0, 0}},
      {"float result", {{kPtr}, {kF64}}, "AX@0*", "X0@0", 8, {true}},
      {"value of no size", {{ArgType{Kind::kStruct, 0}}, {}}, "mem@0", "", 0, {false}},
      {"string split over the last register",
       {eight_then_string, {}},
       "AX@8 BX@16 CX@24 DI@32 SI@40 R8@48 R9@56 R10@64 R11@72* mem@0",
       "",
       80,
       {false, false, false, false, false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    kit::Result<FunctionLayout> l = NewFunctionLayout(c.ft);
    ASSERT_TRUE(l) << c.what << ": " << l.error().Message();
    EXPECT_EQ(Words(l->Args), c.args) << c.what;
    EXPECT_EQ(Words(l->Rets), c.rets) << c.what;
    EXPECT_EQ(l->AreaSize, c.area) << c.what;
    EXPECT_EQ(l->ArgPtrs(), c.ptrs) << c.what;
  }
  // The double takes no integer register, so the bool still gets BX, and its spill slot is a full
  // 8 bytes on, at 16.
  EXPECT_EQ(Words(NewFunctionLayout(FuncType::Of<int64_t (*)(const char*, double, bool)>())->Args), "AX@0* X0@8 BX@16");
}

TEST(LayoutTest, RefusedSignatures) {
  struct Case {
    FuncType ft;
    std::string want;  // from NewFunctionLayout, else from CallC
  };
  // Both lists fit the nine integer and fifteen float registers of the layout, so their refusal
  // has to come from CallC.
  std::vector<ArgType> seven(7, kI64), nine_floats(9, kF64);
  const Case cases[] = {
      {{{ArgType{Kind::kStruct, 16}}, {}}, "abi: kio117: not implemented: structs"},
      {{{ArgType{Kind::kArray, 16}}, {}}, "abi: kio117: not implemented: arrays"},
      {{{}, {ArgType{Kind::kComplex128, 16}}}, "abi: kio117: not implemented: complex128"},
      {{{ArgType{Kind::kStruct, 0}}, {}}, "not support stack-assgined arguments now"},
      {{seven, {}}, "too many arguments, only support at most 6 integer register arguments now"},
      {{nine_floats, {}}, "too many arguments, only support at most 8 integer register arguments now"},
      {{{}, {kI64, kI64}}, "too many results, only support one result now"},
  };
  for (const Case& c : cases) {
    kit::Result<FunctionLayout> l = NewFunctionLayout(c.ft);
    if (!l) {
      EXPECT_EQ(l.error().Message(), c.want);
      continue;
    }
    // The entry address is a dummy: nothing here calls it.
    kit::Result<Stub> s = CallC(0x1000, Frame(*l, std::vector<bool>(4, false), true), 0);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(CallCTest, StubBytes) {
  kit::Result<FunctionLayout> l = NewFunctionLayout({{kPtr, kI64, kPtr}, {kI64}});
  ASSERT_TRUE(l);
  // Four locals take 32 bytes and the saved BP 8, giving 40; the return address makes Prev() 48.
  // Spill slots 0 and 16 are therefore at 0x30 and 0x40 in the listing below.
  Frame frame(*l, std::vector<bool>(4, false), true);
  EXPECT_EQ(frame.Size(), 40u);
  EXPECT_EQ(frame.Prev(), 48u);
  kit::Result<Stub> s = CallC(0x1122334455667788, frame, 112);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> got = jit::Disassemble(s->code);
  const std::vector<std::string> want = {
      "lea r12,[rsp-0x98]",  // the frame of 40 bytes and a need of 112
      "cmp r12,QWORD PTR [r14+0x10]",
      "jbe",
      "sub rsp,0x28",
      "mov QWORD PTR [rsp+0x20],rbp",
      "lea rbp,[rsp+0x20]",
      "mov QWORD PTR [rsp+0x30],rax",  // the pointer words into their spill slots
      "mov QWORD PTR [rsp+0x40],rcx",
      "mov rdi,rax",
      "mov rsi,rbx",
      "mov rdx,rcx",
      "movabs rax,0x1122334455667788",
      "call rax",
      "xorps xmm15,xmm15",
      "mov rbp,QWORD PTR [rsp+0x20]",
      "add rsp,0x28",
      "ret",
      "mov QWORD PTR [r14+0x18],0x1",  // growth path: the task is exhausted
      "mov rax,0xfffffffffffffff9",
      "ret",
  };
  // Fatal on a mismatch, because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  // Only the start of each line is compared, so the bare "jbe" matches whatever target the
  // disassembler prints.
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << i;
  // The lengths of lea, cmp and jbe; the next line adds up the growth path's two moves and ret.
  EXPECT_EQ(s->stack_check_size, 8u + 4u + 6u);
  EXPECT_EQ(s->grow_stack_size, 8u + 7u + 1u);
}

}  // namespace
}  // namespace brisa::abi
