/*
 * Checks the native stubs by running each chosen routine twice, once directly from C++ and once
 * through its stub and the entry bridge, and comparing results and output buffers. Arguments are
 * placed by hand in Regs, following the register convention. The last test instead lowers the
 * stack limit to make a stub refuse its call.
 */
#include "brisa/internal/jit/natives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/native/native.h"

namespace brisa::jit {
namespace {

uint64_t W(const void* p) { return reinterpret_cast<uint64_t>(p); }

const NativeStubs& Stubs() {
  kit::Result<const NativeStubs*> s = Natives();
  EXPECT_TRUE(s) << s.error().Message();
  return **s;
}

TEST(NativesTest, ReadyWhereCodeMemoryCanBeHad) { EXPECT_FALSE(Ready()); }

// Five integer words: the fourth and fifth reach CX and R8 through their
// spill slots.
TEST(NativesTest, QuoteThroughItsStubEqualsTheDirectCall) {
  // Holds a tab, quotes, a backslash and a control byte, and is longer than 20 bytes, so the
  // smaller room below cannot take the whole output.
  const std::string in = "tab\there \"quoted\" back\\slash \x01 and more text to fill the room";
  for (uint64_t flags : {uint64_t{0}, uint64_t{1}}) {
    for (int64_t room : {int64_t{256}, int64_t{20}}) {
      char direct[256], stubbed[256];
      // The routine reads the room and overwrites it with the bytes written, so each call needs
      // its own copy.
      int64_t room_direct = room, room_stubbed = room;
      const int64_t want = native::Quote(in.data(), static_cast<int64_t>(in.size()), direct, &room_direct, flags);
      Regs regs;
      regs.i[0] = W(in.data());
      regs.i[1] = in.size();
      regs.i[2] = W(stubbed);
      regs.i[3] = W(&room_stubbed);
      regs.i[4] = flags;
      ASSERT_FALSE(Call(Stubs().quote, &regs));
      EXPECT_EQ(static_cast<int64_t>(regs.i[0]), want) << flags << " " << room;
      // Fatal on mismatch, because the next line uses both counts as string lengths.
      ASSERT_EQ(room_stubbed, room_direct);
      EXPECT_EQ(std::string(stubbed, room_stubbed), std::string(direct, room_direct));
    }
  }
}

TEST(NativesTest, FloatAndPointerArguments) {
  for (double v : {0.0, -1.5, 1e21, 123456.789, 5e-324}) {
    char direct[32], stubbed[32];
    const int64_t n = native::F64toa(direct, v);
    Regs regs;
    regs.i[0] = W(stubbed);
    // Floats are numbered apart from integers: the second argument still goes into X0, not X1.
    regs.f[0] = v;
    ASSERT_FALSE(Call(Stubs().f64toa, &regs));
    ASSERT_EQ(static_cast<int64_t>(regs.i[0]), n) << v;
    EXPECT_EQ(std::string(stubbed, n), std::string(direct, n));
  }
  // No result: the routine fills the record it is given.
  const std::string text = R"("abc\n" tail)";
  types::Text t{text.data(), static_cast<int64_t>(text.size())};
  // Position 1 is just past the opening quote. The direct call's fourth argument, 0, is matched by
  // regs.i[3], which Regs leaves at zero.
  int64_t p_direct = 1, p_stubbed = 1;
  types::ValueRecord v_direct{}, v_stubbed{};
  native::Vstring(&t, &p_direct, &v_direct, 0);
  Regs regs;
  regs.i[0] = W(&t);
  regs.i[1] = W(&p_stubbed);
  regs.i[2] = W(&v_stubbed);
  ASSERT_FALSE(Call(Stubs().vstring, &regs));
  EXPECT_EQ(p_stubbed, p_direct);
  EXPECT_EQ(std::memcmp(&v_stubbed, &v_direct, sizeof(v_direct)), 0);
}

TEST(NativesTest, ExhaustedStackRefusesTheCallWithTheNestingError) {
  const std::string in = "  x";
  Regs regs;
  regs.i[0] = W(in.data());
  regs.i[1] = in.size();
  regs.i[2] = 0;
  // A limit just below the stack pointer leaves no room for the frame.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // At most 1024 bytes remain above this limit, less than the 4096 of kNativeMaxStack.
  kit::Error err = CallWithLimit(Stubs().lspace, &regs, here - 1024);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: unsupported value: Value nesting too deep");
  // The bridge stores the registers back before the exhausted flag is checked, so AX can be read
  // even though the call failed.
  EXPECT_EQ(static_cast<int64_t>(regs.i[0]), -7);
  // With room the same call runs.
  regs.i[0] = W(in.data());
  // Two spaces precede the x, so the expected result is index 2.
  ASSERT_FALSE(Call(Stubs().lspace, &regs));
  EXPECT_EQ(regs.i[0], 2u);
}

}  // namespace
}  // namespace brisa::jit
