/*
 * Assembles tiny routines, loads them and runs them through Call, so that what the bridge sets up
 * is observed from inside generated code. Make turns an emitter into a loaded function; each test
 * fills a Regs, calls, and reads the results back from the same Regs.
 */
#include "brisa/internal/jit/bridge.h"

#include <gtest/gtest.h>

#include "brisa/internal/jit/assembler.h"

namespace brisa::jit {
namespace {

loader::Function Make(const std::string& name, std::function<void(BaseAssembler&)> emit) {
  BaseAssembler a;  // the loaded copy outlives it
  a.Init([&a, emit] { emit(a); });
  kit::Result<loader::Function> f = a.Load(name, 0, 0, {}, {});
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : loader::Function();
}

TEST(BridgeTest, RoutinesSeeTheTaskRecordZeroX15AndAnAlignedStack) {
  loader::Function f = Make("probe", [](BaseAssembler& a) {
    a.Emit("MOVQ", {Ptr(Reg("R14"), 16), Reg("AX")});
    a.Emit("MOVQ", {Reg("X15"), Reg("BX")});
    a.Emit("MOVQ", {Reg("SP"), Reg("CX")});
    a.Emit("RET");
  });
  Regs regs;
  // A nonzero start value, so that the zero expected in BX must come from the routine's copy of
  // X15.
  regs.i[1] = 99;
  ASSERT_FALSE(Call(f, &regs));
  EXPECT_EQ(regs.i[0], StackLimitHere());
  EXPECT_NE(regs.i[0], 0u);  // the test's thread has known bounds
  EXPECT_EQ(regs.i[1], 0u);
  EXPECT_EQ(regs.i[2] % 16, 8u);
}

TEST(BridgeTest, ArgumentsAndResultsTravelInTheirRegisters) {
  const char* names[] = {"AX", "BX", "CX", "DI", "SI", "R8", "R9", "R10", "R11"};
  // AX = AX + 2*BX + ... ; X0 = X3
  loader::Function f = Make("sum", [&](BaseAssembler& a) {
    // BX onwards hold 2^k and are added k + 1 times each, so values landing in each other's
    // registers would change the sum. With AX starting at 1 the total is 4097.
    for (int k = 1; k < 9; k++) {
      for (int t = 0; t <= k; t++) a.Emit("ADDQ", {Reg(names[k]), Reg("AX")});
    }
    a.Emit("MOVSD", {Reg("X3"), Reg("X0")});
    a.Emit("RET");
  });
  Regs regs;
  uint64_t want = 1;
  regs.i[0] = 1;
  for (int k = 1; k < 9; k++) {
    regs.i[k] = uint64_t{1} << k;
    want += (k + 1) * regs.i[k];
  }
  regs.f[3] = 2.5;
  ASSERT_FALSE(Call(f, &regs));
  EXPECT_EQ(regs.i[0], want);
  EXPECT_EQ(regs.f[0], 2.5);
}

}  // namespace
}  // namespace brisa::jit
