#include "brisa/loader/wrap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brisa::loader {
namespace {

int64_t Twice(int64_t v) { return 2 * v; }
int64_t Thrice(int64_t v) { return 3 * v; }

using Fn = int64_t (*)(int64_t);

const Moduledata* ModuleHolding(uintptr_t pc) {
  for (const Moduledata* md : Modules()) {
    if (pc >= md->minpc && pc < md->maxpc) return md;
  }
  return nullptr;
}

TEST(WrapNativeTest, EntriesAndStubsAsRequested) {
  const std::vector<NativeFunc> natives = {{"twice", reinterpret_cast<uintptr_t>(&Twice), 64}};
  const size_t before = Modules().size();
  uintptr_t entry = 0;
  // Entry only: no stub is made and nothing is loaded.
  ASSERT_FALSE(WrapNative(natives, {{"twice", &entry, nullptr, {}}, {"missing", &entry, nullptr, {}}}, "t", "t.s"));
  EXPECT_EQ(entry, reinterpret_cast<uintptr_t>(&Twice));
  EXPECT_EQ(Modules().size(), before);

  // A stub without an entry word.
  Function stub;
  ASSERT_FALSE(WrapNative(natives, {{"twice", nullptr, &stub, Signature::Of<Fn>()}}, "t", "t.s"));
  ASSERT_TRUE(stub);
  std::optional<FoundFunc> found = FindFunc(stub.Entry());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "twice_kio");
  EXPECT_EQ(found->ModuleName, "t/kio");
}

TEST(WrapNativeTest, TwoRoutinesOfOneNameLeaveTheSecondStub) {
  const std::vector<NativeFunc> natives = {{"x", reinterpret_cast<uintptr_t>(&Twice), 64},
                                           {"x", reinterpret_cast<uintptr_t>(&Thrice), 64}};
  Function stub;
  ASSERT_FALSE(WrapNative(natives, {{"x", nullptr, &stub, Signature::Of<Fn>()}}, "dup", "dup.s"));
  const Moduledata* md = ModuleHolding(stub.Entry());
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->pcHeader->nfunc, 2);
  EXPECT_GT(stub.Entry(), md->text);  // the second stub, behind the first
  EXPECT_EQ(stub.Entry() - md->text, md->maxpc - stub.Entry());
}

// The stub's stack-delta table, read back from the module: 0 over the
// stack check, the frame's 40 bytes over the body, 0 over the growth path.
TEST(WrapNativeTest, StubStackDeltaTable) {
  Function stub;
  ASSERT_FALSE(WrapNative({{"twice", reinterpret_cast<uintptr_t>(&Twice), 64}},
                          {{"twice", nullptr, &stub, Signature::Of<Fn>()}}, "sp", "sp.s"));
  const Moduledata* md = ModuleHolding(stub.Entry());
  ASSERT_NE(md, nullptr);
  FuncRecord rec;
  const auto* ftab = reinterpret_cast<const FuncTab*>(md->ftab.data);
  std::memcpy(&rec, reinterpret_cast<const uint8_t*>(md->pclntable.data) + ftab[0].funcoff, sizeof(rec));
  EXPECT_EQ(rec.flag, 4);
  EXPECT_EQ(rec.args, 8);
  const auto len = static_cast<uint32_t>(md->maxpc - md->minpc);
  // The check (lea 5 with its 8-bit displacement, cmp 4, jbe 6) and the
  // growth path (mov 8, mov 7, ret 1).
  ByteVec want = *Pcdata{{{15, 0}, {len - 16, 40}, {len, 0}}}.MarshalBinary();
  const auto* pctab = reinterpret_cast<const uint8_t*>(md->pctab.data);
  EXPECT_EQ(ByteVec(pctab + rec.pcsp, pctab + rec.pcsp + want.size()), want);
}

TEST(WrapNativeTest, UnsupportedSignatureWritesNothing) {
  using Seven = void (*)(int, int, int, int, int, int, int);
  uintptr_t entry = 0;
  Function stub;
  kit::Error err = WrapNative({{"seven", 0x1000, 0}}, {{"seven", &entry, &stub, Signature::Of<Seven>()}}, "s", "s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "wrap native seven fail: too many arguments, only support at most 6 integer register arguments now");
  EXPECT_EQ(entry, 0u);
  EXPECT_FALSE(stub);
}

}  // namespace
}  // namespace brisa::loader
