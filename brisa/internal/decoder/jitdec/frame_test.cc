/*
 * Checks the frame that JIT-built decoder routines run in, by building small routines and running
 * the machine code. A test either gives Assembler a short Program or passes TestAssembler a body
 * that is emitted between the frame's entry and exit code. The routine is then loaded and called,
 * mostly through RunDecoder, with a text, a start position, a target and a Stack. Bodies report
 * what they saw by storing registers and slots into the target, which the test compares
 * afterwards. R11 carries the decode position, so a body that disturbs it must leave a sensible
 * value there before it ends.
 */
#include "brisa/internal/decoder/jitdec/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/describe.h"

namespace brisa::jitdec {
namespace {

using jit::Imm;
using jit::Ptr;
using jit::Reg;

// Turns an address into the 64-bit word that argument registers and immediates take.
uint64_t W(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A routine of the decoder's frame whose body is given by the test.
class TestAssembler : public Assembler {
 public:
  // The program goes to the base class only. The tests that use this class pass an empty one,
  // since the body supplies the code.
  TestAssembler(const Program& p, std::string name, std::function<void(TestAssembler&)> body)
      : Assembler(p, std::move(name)), body_(std::move(body)) {}

 protected:
  // The order is the layout of the routine: a body runs after the frame is set up and falls
  // through into the epilogue. Exits are part of the same routine, so a body can leave early by
  // jumping to a label by name, as ErrorExits does.
  void Compile() override {
    Prologue();
    body_(*this);
    Epilogue();
    Exits();
  }

 private:
  // Runs while the code is being built, not when the object is constructed, so anything a lambda
  // captures by reference must live until the load has returned.
  std::function<void(TestAssembler&)> body_;
};

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// build is recorded with its message and yields an empty Function.
loader::Function LoadOk(Assembler& a) {
  kit::Result<loader::Function> f = a.LoadDecoder();
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : loader::Function();
}

// Folds both outcomes into one string, so that a table can list "built" beside the expected build
// errors and compare them the same way.
std::string BuildError(Assembler& a) {
  kit::Result<loader::Function> f = a.LoadDecoder();
  return f ? std::string("built") : f.error().Message();
}

// The pointer stores are plain stores: the value lands, and AX, DI, R9
// and R11 are as before.
TEST(FrameTest, PointerStoresStoreAndKeepTheRegisters) {
  // The routine writes here by byte offset, so the field order matters: cell is at 0 and 8, regs
  // at 16, 24, 32 and 40.
  struct Out {
    int64_t cell[2];
    int64_t regs[4];  // AX, DI, R9, R11 after both stores
  };
  Program p;
  TestAssembler a(p, "stores", [](TestAssembler& as) {
    const jit::Operand out = Reg("DX");
    // The value argument is the address of the target, here the Out struct. It is read back from
    // its slot into DX, which neither store is expected to change.
    as.Emit("MOVQ", {Slot(slot::kInValue), out});
    // Each register gets a different number, so a swapped or overwritten one shows up as a wrong
    // value and not as a chance match.
    as.Emit("MOVQ", {Imm(111), Reg("AX")});
    as.Emit("MOVQ", {Imm(222), Reg("DI")});
    as.Emit("MOVQ", {Imm(333), Reg("R9")});
    as.Emit("MOVQ", {Imm(444), Reg("R11")});
    as.Emit("MOVQ", {Imm(555), Reg("CX")});
    as.WritePtrAX(0, Ptr(out, 0), false);
    // Takes index 1 because the index becomes part of a label name, and index 0 is used by the
    // store before it.
    as.WriteRecNotAX(1, Reg("CX"), Ptr(out, 8), false);
    int64_t off = 16;
    for (const char* r : {"AX", "DI", "R9", "R11"}) {
      as.Emit("MOVQ", {Reg(r), Ptr(out, off)});
      off += 8;
    }
    // R11 is returned as the position. The 444 has served its purpose by now and lies far outside
    // the one-byte text, so position 0 replaces it.
    as.Emit("MOVQ", {Imm(0), Reg("R11")});
  });
  const loader::Function f = LoadOk(a);
  auto stack = std::make_unique<Stack>();
  Out got{};
  const Decoded d = RunDecoder(f, "0", 0, &got, stack.get(), 0);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(got.cell[0], 111);
  EXPECT_EQ(got.cell[1], 555);
  EXPECT_EQ(got.regs[0], 111);
  EXPECT_EQ(got.regs[1], 222);
  EXPECT_EQ(got.regs[2], 333);
  EXPECT_EQ(got.regs[3], 444);
}

TEST(FrameTest, PointerStoreBuildChecks) {
  // The bodies are only built, never run, so CX may hold anything. The first two cases show that
  // AX is refused both as the base and as the index of the destination.
  const struct {
    const char* name;
    std::function<void(TestAssembler&)> body;
    std::string want;  // "built", or the build error
  } cases[] = {
      {"rec based on AX", [](TestAssembler& as) { as.WriteRecNotAX(0, Reg("CX"), Ptr(Reg("AX"), 8), true); },
       "rec contains AX!"},
      {"rec indexed by AX",
       [](TestAssembler& as) { as.WriteRecNotAX(0, Reg("CX"), Sib(Reg("DX"), Reg("AX"), 8, 0), true); },
       "rec contains AX!"},
      {"one label per index",
       [](TestAssembler& as) {
         // The two store methods name their labels from the same index, so using 3 for both
         // collides even though the methods differ.
         as.WritePtrAX(3, Ptr(Reg("DX"), 0), false);
         as.WriteRecNotAX(3, Reg("CX"), Ptr(Reg("DX"), 8), false);
       },
       "label _no_writeBarrier3_0 has already been linked"},
      {"different indices",
       [](TestAssembler& as) {
         as.WritePtrAX(0, Ptr(Reg("DX"), 0), true);
         as.WriteRecNotAX(1, Reg("CX"), Ptr(Reg("DX"), 8), false);
       },
       "built"},
  };
  for (const auto& c : cases) {
    Program p;
    // Loads DX ahead of the case's body, because most of the destinations are addressed through
    // it.
    TestAssembler a(p, "stores", [&](TestAssembler& as) {
      as.Emit("MOVQ", {Slot(slot::kInValue), Reg("DX")});
      c.body(as);
    });
    EXPECT_EQ(BuildError(a), c.want) << c.name;
  }
}

TEST(FrameTest, AnEmptyProgramReturnsTheStartPositionWhateverArgumentWords6To8Hold) {
  Program p;
  Assembler a(p, "empty");
  const loader::Function f = LoadOk(a);
  const std::string text = R"({"a": 1})";
  auto stack = std::make_unique<Stack>();
  int64_t target = 0;
  // Zero, all bits set and an arbitrary value: a routine that read one of these words as a pointer
  // or a length would be unlikely to give the same result for all three.
  for (uint64_t junk : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x1234}}) {
    // Calls through jit::Call and not RunDecoder, because only the raw register block lets the
    // test choose words 6 to 8. Words 0 to 5 follow RunDecoder's order: text address, length,
    // position, target, stack and the last argument.
    jit::Regs regs;
    regs.i[0] = W(text.data());
    regs.i[1] = text.size();
    regs.i[2] = 3;
    regs.i[3] = W(&target);
    regs.i[4] = W(stack.get());
    regs.i[5] = 0;
    regs.i[6] = regs.i[7] = regs.i[8] = junk;
    ASSERT_FALSE(jit::Call(f, &regs));
    // On return the same block holds the results: word 0 is the position, 3 as passed in, and the
    // next two words are zero when there is no error.
    EXPECT_EQ(regs.i[0], 3u) << junk;
    EXPECT_EQ(regs.i[1], 0u);
    EXPECT_EQ(regs.i[2], 0u);
  }
  // The same routine through the usual entry, with another start position, so that a fixed result
  // could not pass both checks.
  const Decoded d = RunDecoder(f, text, 5, &target, stack.get(), 0);
  EXPECT_EQ(d.pos, 5);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(target, 0);
}

TEST(FrameTest, OpcodesWithoutCodeFailTheBuild) {
  // Covers the lowest and the highest byte value and one in between. Each must fail the build with
  // its own number in the message.
  const struct {
    uint8_t op;
    std::string want;
  } cases[] = {
      {0, "invalid opcode: 0"},
      {69, "invalid opcode: 69"},
      {255, "invalid opcode: 255"},
  };
  for (const auto& c : cases) {
    Program p;
    p.Append(static_cast<Op>(c.op));
    Assembler a(p, "bad");
    // The cast to int makes the failure text show a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(BuildError(a), c.want) << int{c.op};
  }
}

TEST(FrameTest, SevenRegistersCannotBeSavedOrLoaded) {
  Program p;
  const jit::Operand r = Reg("AX");
  // Six is the largest count accepted. Only the number of operands matters here, so the same
  // register can stand in for all of them.
  TestAssembler six(p, "six", [&](TestAssembler& a) {
    a.SaveRegs({r, r, r, r, r, r});
    a.LoadRegs({r, r, r, r, r, r});
  });
  EXPECT_EQ(BuildError(six), "built");
  // Saving and loading are built separately, because one failed build reports one message and
  // would hide the other check.
  TestAssembler save(p, "save", [&](TestAssembler& a) { a.SaveRegs({r, r, r, r, r, r, r}); });
  EXPECT_EQ(BuildError(save), "too many registers to save");
  TestAssembler load(p, "load", [&](TestAssembler& a) { a.LoadRegs({r, r, r, r, r, r, r}); });
  EXPECT_EQ(BuildError(load), "too many registers to load");
}

TEST(FrameTest, TheDebugOpcodeIsOneBreakpointByte) {
  Program empty, debug;
  debug.Append(Op::kDebug);
  Assembler a(empty, "empty"), b(debug, "debug");
  kit::Result<std::vector<uint8_t>> ca = a.Code(), cb = b.Code();
  ASSERT_TRUE(ca && cb);
  // The sizes must differ by exactly one before the byte search, which relies on it: even if the
  // shorter code were a prefix of the longer, index k would still be valid in the longer one.
  ASSERT_EQ(cb->size(), ca->size() + 1);
  size_t k = 0;
  while (k < ca->size() && (*ca)[k] == (*cb)[k]) k++;
  // 0xCC is the x86 breakpoint instruction INT3.
  EXPECT_EQ((*cb)[k], 0xCC);
  std::vector<uint8_t> rest(*cb);
  // With that byte taken out the two routines must be identical, which shows that the opcode adds
  // nothing else.
  rest.erase(rest.begin() + static_cast<ptrdiff_t>(k));
  EXPECT_EQ(rest, *ca);
}

// The caller's spill slots of the text, value, string and pointer words
// hold no reference once the routine returned.
TEST(FrameTest, TheCallersSpillSlotsOfReferencesAreClearedOnReturn) {
  Program p;
  Assembler dec(p, "spill");
  const loader::Function d = LoadOk(dec);
  // A hand-written caller is needed because the spill slots lie in the caller's frame, where a
  // test going through jit::Call could not look.
  jit::BaseAssembler caller;
  caller.Init([&caller, &d] {
    const jit::Operand sp = Reg("SP");
    // The return address takes 8 bytes, and 8 + 88 = 96 is a multiple of 16, which is what keeps
    // the stack aligned at the call. The nine spill words need 72 of the 88 bytes.
    caller.Emit("SUBQ", {Imm(88), sp});  // 72 bytes of spill area, SP aligned at the call
    // Fills the slots with a nonzero pattern, so that a zero found later was written by the callee
    // and was not there by chance.
    for (int k = 0; k < 9; k++) caller.Emit("MOVQ", {Imm(-1), Ptr(sp, 8 * k)});
    caller.Emit("MOVQ", {Imm(static_cast<int64_t>(d.Entry())), Reg("R12")});
    caller.Rjmp("CALL", Reg("R12"));
    const char* outs[] = {"DI", "SI", "R8", "R9"};
    // Word indices of the four references, at byte offsets 0, 24, 48 and 64. They are copied to
    // DI, SI, R8 and R9, which come back as result words 3 to 6.
    const int words[] = {0, 3, 6, 8};
    for (int k = 0; k < 4; k++) caller.Emit("MOVQ", {Ptr(sp, 8 * words[k]), Reg(outs[k])});
    // Word 1, the text length, goes to R10 and so to result word 7. It is the counterexample: the
    // slot was written but must not be cleared.
    caller.Emit("MOVQ", {Ptr(sp, 8), Reg("R10")});
    // The slots must be read before this line, since they belong to the frame only until SP is
    // moved back.
    caller.Emit("ADDQ", {Imm(88), sp});
    caller.Emit("RET");
  });
  kit::Result<loader::Function> c = caller.Load("spill_caller", 88, 0, {}, {});
  ASSERT_TRUE(c) << c.error().Message();
  const std::string text = "[1]";
  auto stack = std::make_unique<Stack>();
  int64_t target = 0;
  jit::Regs regs;
  regs.i[0] = W(text.data());
  regs.i[1] = text.size();
  regs.i[3] = W(&target);
  regs.i[4] = W(stack.get());
  regs.i[6] = regs.i[7] = regs.i[8] = 0xABCD;
  ASSERT_FALSE(jit::Call(*c, &regs));
  EXPECT_EQ(regs.i[3], 0u);           // text
  EXPECT_EQ(regs.i[4], 0u);           // value
  EXPECT_EQ(regs.i[5], 0u);           // string
  EXPECT_EQ(regs.i[6], 0u);           // pointer
  EXPECT_EQ(regs.i[7], text.size());  // the length word is no reference and stays
}

TEST(FrameTest, ARecordedMismatchIsTheErrorAtTheEnd) {
  Program p;
  const rt::TypeRecord* t = rt::TypeOf<int32_t>();
  const std::string text = R"(["x"])";
  TestAssembler a(p, "mismatch", [&](TestAssembler& as) {
    // The type address goes through AX because x86-64 cannot store a full 64-bit immediate
    // straight to memory; the small position below fits.
    as.Emit("MOVQ", {Imm(static_cast<int64_t>(W(t))), Reg("AX")});
    as.Emit("MOVQ", {Reg("AX"), Slot(slot::kMismatchType)});
    as.Emit("MOVQ", {Imm(1), Slot(slot::kMismatchPos)});
    // Ends as if the whole text had been decoded, so the test can tell the returned position, 5,
    // from the recorded mismatch position, 1.
    as.Emit("MOVQ", {Imm(static_cast<int64_t>(text.size())), Reg("R11")});
  });
  const loader::Function f = LoadOk(a);
  auto stack = std::make_unique<Stack>();
  int32_t target = 0;
  const Decoded d = RunDecoder(f, text, 0, &target, stack.get(), 0);
  EXPECT_EQ(d.pos, static_cast<int64_t>(text.size()));
  // Looks at the concrete error type first, so that the type and position are checked as fields
  // and not only through the message.
  const auto* m = dynamic_cast<const errors::MismatchTypeError*>(d.err.rep());
  ASSERT_NE(m, nullptr) << d.err.Message();
  EXPECT_EQ(m->Type, t);
  EXPECT_EQ(m->Pos, 1);
  EXPECT_EQ(d.err.Message(), errors::ErrorMismatch(text, 1, t).Message());
}

// ---- The call forms ----

constexpr int64_t kBad = 0xBAD;
// The state registers' values before a call; BX's.
const char* const kState[] = {"R10", "R11", "R12", "R13", "R15"};
// In the order of kState. R11 is the position register, so its 77 is also the number that the
// position checks start from.
constexpr int64_t kStateVal[] = {0x1010, 77, 0x1212, 0x1313, 0x1515};
constexpr int64_t kBxVal = 0xBB;

// A routine of the register convention that changes every register it
// may: all general ones but SP, BP and R14.
loader::Function ClobberInternal() {
  // Built once and kept for the whole run, so the entry address that the tests put into their
  // routines stays valid.
  static loader::Function f = [] {
    jit::BaseAssembler a;
    a.Init([&a] {
      for (const char* r : {"AX", "BX", "CX", "DX", "SI", "DI", "R8", "R9", "R10", "R11", "R12", "R13", "R15"}) {
        a.Emit("MOVQ", {Imm(kBad), Reg(r)});
      }
      a.Emit("RET");
    });
    kit::Result<loader::Function> r = a.Load("clobber_internal", 0, 0, {}, {});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : loader::Function();
  }();
  return f;
}

// System V routines behind call stubs that change every register the
// native convention lets them change, X15 included; the second also adds
// 700 to the position cell that its second argument points at.
struct NativeClobbers {
  loader::Function plain, pos;
};

void EmitNativeClobber(jit::BaseAssembler& a, bool pos) {
  // Must come first: the loop below overwrites SI, the pointer to the position cell.
  if (pos) a.Emit("ADDQ", {Imm(700), Ptr(Reg("SI"), 0)});
  for (const char* r : {"AX", "CX", "DX", "SI", "DI", "R8", "R9", "R10", "R11"}) a.Emit("MOVQ", {Imm(kBad), Reg(r)});
  // AX already holds kBad here, so X0 to X15 all receive that pattern.
  for (int k = 0; k < 16; k++) a.Emit("MOVQ", {Reg("AX"), Reg("X" + std::to_string(k))});
  a.Emit("RET");
}

const NativeClobbers& NativeClobber() {
  static NativeClobbers* n = [] {
    // Never freed, so the two Function objects whose addresses are given to the stub set exist for
    // the rest of the process.
    auto* c = new NativeClobbers;
    std::vector<loader::Function> raw;
    for (bool pos : {false, true}) {
      jit::BaseAssembler a;
      a.Init([&a, pos] { EmitNativeClobber(a, pos); });
      kit::Result<loader::Function> r = a.Load(pos ? "native_pos" : "native_plain", 0, 0, {}, {});
      EXPECT_TRUE(r) << r.error().Message();
      raw.push_back(r ? *r : loader::Function());
    }
    using Fn = void (*)(const void*, int64_t*, void*, uint64_t);
    jit::StubSet s;
    s.Add("_native_plain", raw[0].As<Fn>(), 256, &c->plain);
    s.Add("_native_pos", raw[1].As<Fn>(), 256, &c->pos);
    EXPECT_FALSE(s.Wrap("jitdec_test", "jitdec_test"));
    return c;
  }();
  return *n;
}

// What the routine saw after the call: the state registers, BX, X15 and
// the position cell.
struct After {
  // Written by the routine through fixed offsets: state at 0 to 32, bx at 40, x15 at 48 and in_pos
  // at 56. Reordering the fields means changing the offsets in RunCallForm.
  int64_t state[5];
  int64_t bx, x15, in_pos;
};

// Loads known values, makes the call, then copies the registers out. DX and AX serve as scratch
// for the copying, and neither is among the registers that are compared.
After RunCallForm(const std::function<void(Assembler&)>& call) {
  Program p;
  TestAssembler a(p, "call_form", [&](TestAssembler& as) {
    for (int k = 0; k < 5; k++) as.Emit("MOVQ", {Imm(kStateVal[k]), Reg(kState[k])});
    as.Emit("MOVQ", {Imm(kBxVal), Reg("BX")});
    call(as);
    // VAL may be gone: the target comes from its argument slot.
    const jit::Operand out = Reg("DX");
    as.Emit("MOVQ", {Slot(slot::kInValue), out});
    for (int k = 0; k < 5; k++) as.Emit("MOVQ", {Reg(kState[k]), Ptr(out, 8 * k)});
    as.Emit("MOVQ", {Reg("BX"), Ptr(out, 40)});
    as.Emit("MOVQ", {Reg("X15"), Reg("AX")});
    as.Emit("MOVQ", {Reg("AX"), Ptr(out, 48)});
    // Reads the position cell in the frame separately from R11, because a form may update one
    // without the other.
    as.Emit("MOVQ", {Slot(slot::kInPos), Reg("AX")});
    as.Emit("MOVQ", {Reg("AX"), Ptr(out, 56)});
    // The call may have left 0xBAD or 777 in R11, and neither is a position in the one-byte text.
    as.Emit("MOVQ", {Imm(0), Reg("R11")});
  });
  After after{};
  const loader::Function f = LoadOk(a);
  auto stack = std::make_unique<Stack>();
  const std::string text = "0";
  const Decoded d = RunDecoder(f, text, 0, &after, stack.get(), 0);
  EXPECT_FALSE(d.err) << d.err.Message();
  return after;
}

TEST(FrameTest, EachCallFormKeepsTheRegistersItPromises) {
  const uintptr_t internal = ClobberInternal().Entry();
  const uintptr_t plain = NativeClobber().plain.Entry(), pos = NativeClobber().pos.Entry();
  // kept: R10, R11, R12, R13, R15, BX (-1: the routine's value), then
  // POS's expected value when the form moves it.
  const struct {
    const char* name;
    std::function<void(Assembler&)> call;
    // Entry 1, for R11, is not consulted; the pos field is compared in its place. A false entry
    // for BX means that it is not compared at all.
    bool keeps[6];
    int64_t pos;
  } cases[] = {
      {"Call", [&](Assembler& a) { a.Call(internal); }, {false, false, false, false, false, false}, kBad},
      {"CallInternal", [&](Assembler& a) { a.CallInternal(internal); }, {true, true, true, true, true, false}, 77},
      {"Callc", [&](Assembler& a) { a.Callc(plain); }, {true, false, true, true, true, true}, kBad},
      {"CallC", [&](Assembler& a) { a.CallC(plain); }, {true, true, true, true, true, true}, 77},
      {"CallSf", [&](Assembler& a) { a.CallSf(pos); }, {true, false, true, true, true, false}, 777},
      {"CallVf", [&](Assembler& a) { a.CallVf(pos); }, {true, false, true, true, true, false}, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const After a = RunCallForm(c.call);
    for (int k = 0; k < 5; k++) {
      if (k == 1) continue;  // POS: below
      // A register that is not kept must hold the clobber value exactly. That proves the routine
      // was really reached, which a check of the kept registers alone would not.
      EXPECT_EQ(a.state[k], c.keeps[k] ? kStateVal[k] : kBad) << kState[k];
    }
    if (c.keeps[5]) {
      EXPECT_EQ(a.bx, kBxVal);
    }
    // A form that saves R11 gives back 77. The scanner forms pass the position through its cell:
    // 77 is stored, the routine adds 700, and 777 is loaded again.
    EXPECT_EQ(a.state[1], c.pos) << "POS";
    if (c.pos == 777) {
      EXPECT_EQ(a.in_pos, 777);
    }
    // The native routines leave 0xBAD in X15, so a zero after those forms shows that it was
    // cleared on the way back. The plain Call is left out of this check.
    if (std::string_view(c.name) != "Call") {
      EXPECT_EQ(a.x15, 0);
    }
  }
}

// What a scanner called through CallSf or CallVf received.
struct Seen {
  // The pointers are only compared as addresses, since they may point into a frame that is gone by
  // then. The length and the position are therefore copied during the call.
  const types::Text* text;
  int64_t* pos;
  void* third;
  uint64_t fourth;
  int64_t text_len, pos_value;
};
// A global, because Record is called as a plain function and has no object to write to.
Seen g_seen;

void Record(const types::Text* text, int64_t* pos, void* third, uint64_t fourth) {
  // The position is read before it is advanced, so pos_value is what the caller passed, 4, while
  // the decode ends at 5.
  g_seen = Seen{text, pos, third, fourth, text->n, *pos};
  *pos += 1;
}

TEST(FrameTest, ScannerCallsHandOverTheTextThePositionCellAndTheirState) {
  static loader::Function rec;
  // Static, like rec, so the stub is wrapped once and outlives every routine that calls it.
  static const kit::Error wrapped = [] {
    jit::StubSet s;
    s.Add("_record", &Record, 4096, &rec);
    return s.Wrap("jitdec_test_record", "jitdec_test_record");
  }();
  ASSERT_FALSE(wrapped) << wrapped.Message();
  for (bool sf : {true, false}) {
    Program p;
    TestAssembler a(p, "scan", [&](TestAssembler& as) {
      if (!sf) as.Emit("MOVQ", {Imm(5), Reg("DI")});  // the scanner's options, set by its handler
      sf ? as.CallSf(rec.Entry()) : as.CallVf(rec.Entry());
      // The frame addresses the scanner got, for the test to compare.
      as.Emit("MOVQ", {Slot(slot::kInValue), Reg("DX")});
      // LEAQ takes the address of the slot and not its content. The test needs that address to
      // compare with the pointer the scanner was given.
      as.Emit("LEAQ", {Slot(slot::kVstate), Reg("AX")});
      as.Emit("MOVQ", {Reg("AX"), Ptr(Reg("DX"), 0)});
      as.Emit("LEAQ", {Slot(slot::kInText), Reg("AX")});
      as.Emit("MOVQ", {Reg("AX"), Ptr(Reg("DX"), 8)});
    });
    const loader::Function f = LoadOk(a);
    auto stack = std::make_unique<Stack>();
    const std::string text = "[1, 2, 3]";
    uintptr_t frame[2] = {};
    // Start position 4 and last argument 9 are distinct from each other and from the options value
    // 5, so a mixed-up argument would be noticed.
    const Decoded d = RunDecoder(f, text, 4, frame, stack.get(), 9);
    ASSERT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.pos, 5) << sf;
    EXPECT_EQ(W(g_seen.text), frame[1]);
    EXPECT_EQ(g_seen.text_len, static_cast<int64_t>(text.size()));
    EXPECT_EQ(g_seen.pos_value, 4);
    // The cell is the position's own argument slot, found by its distance from the text slot whose
    // address the routine reported.
    EXPECT_EQ(W(g_seen.pos), frame[1] + (slot::kInPos - slot::kInText));
    if (sf) {
      // CallSf supplies its own third and fourth arguments: the state inside the Stack and the
      // routine's last argument. CallVf passes the frame's kVstate slot and leaves the fourth to
      // what its handler put in DI.
      EXPECT_EQ(g_seen.third, &stack->mm);
      EXPECT_EQ(g_seen.fourth, 9u);
    } else {
      EXPECT_EQ(W(g_seen.third), frame[0]);
      EXPECT_EQ(g_seen.fourth, 5u);
    }
  }
}

// Each error exit, entered with what its jumping code sets, builds its
// error with the right position.
TEST(FrameTest, ErrorExits) {
  const rt::TypeRecord* i8 = rt::TypeOf<int8_t>();
  const auto imm = [](int64_t v) { return Imm(v); };
  const auto ptr_imm = [](const void* p) { return Imm(static_cast<int64_t>(W(p))); };
  // The _char_ exits add the number in their label to R11: 1 + 4 = 5 for _char_4_error and 5 - 3 =
  // 2 for _char_m3_error. _eof_error ignores R11 and reports the text length, 3. _range_error
  // quotes the text from the start in its slot, 1, up to R11, 4, which gives "300". For
  // _base64_error the code -6 stands for input byte 5.
  const struct {
    const char* label;
    std::string text;
    std::vector<std::pair<jit::Operand, jit::Operand>> set;  // value, destination
    std::string want;
  } cases[] = {
      {"_eof_error", "abc", {{imm(1), Reg("R11")}}, errors::ErrorWrap("abc", 3, types::kErrEOF).Message()},
      {"_char_0_error",
       "abcdef",
       {{imm(1), Reg("R11")}},
       errors::ErrorWrap("abcdef", 1, types::kErrInvalidChar).Message()},
      {"_char_4_error",
       "abcdef",
       {{imm(1), Reg("R11")}},
       errors::ErrorWrap("abcdef", 5, types::kErrInvalidChar).Message()},
      {"_char_m3_error",
       "abcdef",
       {{imm(5), Reg("R11")}},
       errors::ErrorWrap("abcdef", 2, types::kErrInvalidChar).Message()},
      {"_char_m2_error",
       "abcdef",
       {{imm(5), Reg("R11")}},
       errors::ErrorWrap("abcdef", 3, types::kErrInvalidChar).Message()},
      // The first of three differing bytes, else the fourth.
      {"_im_error",
       "aXse",
       {{imm(0), Reg("R11")}, {imm(0x65736C61), Reg("CX")}},
       errors::ErrorWrap("aXse", 1, types::kErrInvalidChar).Message()},
      {"_im_error",
       "alsX",
       {{imm(0), Reg("R11")}, {imm(0x65736C61), Reg("CX")}},
       errors::ErrorWrap("alsX", 3, types::kErrInvalidChar).Message()},
      {"_parsing_error_v",
       "abcdef",
       {{imm(2), Reg("R11")}, {imm(-6), Reg("AX")}},
       errors::ErrorWrap("abcdef", 2, types::kErrInvalidNumber).Message()},
      // The body starts at 1 and the fault is its index 2.
      {"_unquote_error",
       R"("ab\qc")",
       {{imm(7), Reg("R11")}, {imm(-3), Reg("AX")}, {imm(6), Reg("SI")}, {imm(2), Slot(slot::kVsKind)}},
       errors::ErrorWrap(R"("ab\qc")", 3, types::kErrInvalidEscape).Message()},
      {"_range_error",
       " 300 ",
       {{imm(4), Reg("R11")}, {imm(1), Slot(slot::kVsEsc)}, {ptr_imm(i8), Reg("AX")}},
       errors::ErrorValue("300", i8).Message()},
      {"_type_error", "", {{ptr_imm(i8), Reg("AX")}}, errors::ErrorType(i8).Message()},
      {"_stack_error", "", {}, vars::ErrNestingTooDeep().Message()},
      {"_base64_error", "", {{imm(-6), Reg("AX")}}, base64::CorruptInputError(5).Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Program p;
    TestAssembler a(p, "exit", [&](TestAssembler& as) {
      for (const auto& [v, dst] : c.set) {
        // Memory destinations are filled by way of DX, which no case uses as a destination, so
        // values set earlier survive.
        if (dst.kind == jit::OpKind::kMem) {
          as.Emit("MOVQ", {v, Reg("DX")});
          as.Emit("MOVQ", {Reg("DX"), dst});
        } else {
          as.Emit("MOVQ", {v, dst});
        }
      }
      as.Sjmp("JMP", c.label);
    });
    const loader::Function f = LoadOk(a);
    auto stack = std::make_unique<Stack>();
    int64_t target = 0;
    const Decoded d = RunDecoder(f, c.text, 0, &target, stack.get(), 0);
    EXPECT_EQ(d.err.Message(), c.want);
  }
  // The unknown-field error quotes the key read last.
  Program p;
  TestAssembler a(p, "field", [&](TestAssembler& as) {
    // R10 holds the start of the text. The key begins after the brace and the quote, at index 2,
    // and is three bytes long: k, a tab and y.
    as.Emit("LEAQ", {Ptr(Reg("R10"), 2), Reg("DX")});
    as.Emit("MOVQ", {Reg("DX"), Slot(slot::kInStr)});
    as.Emit("MOVQ", {Imm(3), Slot(slot::kInStrLen)});
    as.Sjmp("JMP", "_field_error");
  });
  const loader::Function f = LoadOk(a);
  auto stack = std::make_unique<Stack>();
  int64_t target = 0;
  // The tab is a raw byte in the text, and the expected message shows it escaped.
  const std::string text = "{\"k\ty\": 1}";
  EXPECT_EQ(RunDecoder(f, text, 0, &target, stack.get(), 0).err.Message(), "json: unknown field \"k\\ty\"");
}

}  // namespace
}  // namespace brisa::jitdec

namespace brisa::jitdec {
namespace {

// A complete mismatch error that a nested decoder returned comes back as
// that very error, also past a later mismatch (the first one recorded is
// reported); given after an earlier mismatch, or overtaken by another
// error, it is freed.
TEST(FrameTest, ACompleteMismatchErrorIsReturnedAsItIsOrFreed) {
  const std::string text = "[1, 2]";
  // Holds one reference to the error. Each box made from it adds another, which the count at the
  // end of the loop relies on.
  const kit::Error nested = errors::ErrorMismatch(text, 1, rt::TypeOf<int64_t>());
  const auto mismatch_at_4 = [](TestAssembler& as) {
    as.Emit("MOVQ", {Imm(4), Reg("R11")});
    as.SetMismatch(Reg("R11"), rt::TypeOf<bool>());
  };
  const struct {
    const char* name;
    // Code emitted before and after the nested error is recorded, to place a competing error on
    // either side of it.
    std::function<void(TestAssembler&)> before, after;  // around the record
    bool same;
  } cases[] = {
      {"kept to the end", [](TestAssembler&) {}, [](TestAssembler&) {}, true},
      {"a later mismatch", [](TestAssembler&) {}, mismatch_at_4, true},
      {"an earlier mismatch", mismatch_at_4, [](TestAssembler&) {}, false},
      {"a syntax error", [](TestAssembler&) {}, [](TestAssembler& as) { as.Sjmp("JMP", "_eof_error"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    // The box address is built into the code as an immediate and the routine takes over the box,
    // so each case makes a new box and a new routine and runs it once.
    const uintptr_t box = BoxError(nested);
    TestAssembler a(p, "nested", [&](TestAssembler& as) {
      c.before(as);
      as.Emit("MOVQ", {Imm(static_cast<int64_t>(box)), Reg("BX")});
      as.SetMismatchError(Reg("BX"));
      c.after(as);
      // Reports the whole text as read. The syntax error case has already jumped away and does not
      // get here.
      as.Emit("MOVQ", {Imm(static_cast<int64_t>(text.size())), Reg("R11")});
    });
    const loader::Function f = LoadOk(a);
    auto stack = std::make_unique<Stack>();
    int64_t target = 0;
    Decoded d = RunDecoder(f, text, 0, &target, stack.get(), 0);
    ASSERT_TRUE(d.err);
    // Compares the identity of the error object and not its message, since a rebuilt copy with the
    // same text must not pass.
    EXPECT_EQ(d.err.rep() == nested.rep(), c.same);
    // Drops the returned reference first; in the cases that return the nested error it would
    // otherwise be counted below.
    d.err = kit::Error();
    EXPECT_EQ(nested.shared_rep().use_count(), 1);  // no box is left behind
  }
}

}  // namespace
}  // namespace brisa::jitdec
