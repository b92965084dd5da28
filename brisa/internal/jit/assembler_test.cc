/*
 * Drives BaseAssembler through its public calls and checks the bytes, error texts and loaded
 * routines that come out. Most tests wrap an emit function in Built, which hands it to Init;
 * nothing is emitted until Code or Load first asks for the bytes. The result is then compared with
 * the input bytes, with a disassembly, with a second build, or with what asmjit writes for the
 * same layout. Two tests also run a loaded routine through Call and read the registers it leaves.
 * Builds on one thread share the table of encodings, so several tests depend on repeats and on the
 * order of builds.
 */
#include "brisa/internal/jit/assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <asmjit/x86.h>

#include <fmt/format.h>

#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/jit/disasm_test_util.h"

namespace brisa::jit {
namespace {

// Assembles what emit writes; the assembler stays alive for Load.
struct Built {
  // The callback keeps this and runs only at the first Code or Load, so a Built must stay where it
  // was constructed until then. It holds its own copy of emit, but whatever emit captured by
  // reference must also live that long.
  explicit Built(std::function<void(BaseAssembler&)> emit) {
    a.Init([this, emit] { emit(a); });
  }
  kit::Result<std::vector<uint8_t>> Code() { return a.Code(); }
  BaseAssembler a;
};

// Checks the split on its own and then through a build. Seven bytes, for example, give a LONG, a
// WORD and a BYTE (4 + 2 + 1), and the emitted code must be the same seven bytes again, which
// holds only if the values are both split and written little-endian.
TEST(AssemblerTest, ByteSplitsIntoDataDirectives) {
  struct Case {
    std::string data;
    std::vector<std::pair<std::string, uint64_t>> want;
  };
  const Case cases[] = {
      {"\x4C\x8D\x0D", {{"WORD", 0x8D4C}, {"BYTE", 0x0D}}},
      {"1234567", {{"LONG", 0x34333231}, {"WORD", 0x3635}, {"BYTE", '7'}}},
      {"12345678901", {{"QUAD", 0x3837363534333231}, {"WORD", 0x3039}, {"BYTE", '1'}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitBytes(c.data), c.want) << c.data.size();
    // The lambda refers to the loop's c, which is fine because Code runs the build within the same
    // iteration.
    Built b([&](BaseAssembler& a) { a.Byte(c.data); });
    kit::Result<std::vector<uint8_t>> code = b.Code();
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(std::string(code->begin(), code->end()), c.data);
  }
}

TEST(AssemblerTest, EmitterFaultsEndTheBuildWithTheirText) {
  struct Case {
    const char* what;
    std::function<void(BaseAssembler&)> emit;
    std::string want;  // empty: the build succeeds
  };
  const Case cases[] = {
      {"relinked label",
       [](BaseAssembler& a) {
         // The second Link fails although both stand at the same offset: what counts is that the
         // name is taken, not where it points.
         a.Link("_error");
         a.Link("_error");
       },
       "label _error has already been linked"},
      {"one {n} name per instruction",
       [](BaseAssembler& a) {
         // Mark raises the counter before the Link, so "{n}" is 1 after Mark(0) and 2 after
         // Mark(1). The two links make _more_1 and _more_2, which do not collide.
         a.Mark(0);
         a.Link("_more_{n}");
         a.Mark(1);
         a.Link("_more_{n}");
       },
       ""},
      {"a label linked by an earlier build, not linked in this one",
       [](BaseAssembler& a) {
         // This case must stay behind the one above, which linked _more_1 on the same thread. If
         // label state outlived a build, the jump would resolve and the expected error would not
         // come.
         a.Mark(0);
         a.Sjmp("JMP", "_more_{n}");
       },
       "links are not fully resolved: _more_1"},
      {"plain name taken over by a later {n} name",
       [](BaseAssembler& a) {
         // The jump mentions _back_1 by its plain name before any "{n}" name spells it. Linking
         // _back_{n} at counter 1 must settle that same label, so that the last Link is the
         // relink.
         a.Sjmp("JMP", "_back_1");
         a.Mark(0);
         a.Link("_back_{n}");
         a.Link("_back_1");
       },
       "label _back_1 has already been linked"},
      {"relinked {n} label",
       [](BaseAssembler& a) {
         a.Mark(0);
         a.Link("_more_{n}");
         a.Link("_more_1");
       },
       "label _more_1 has already been linked"},
      {"plain name before its {n} label",
       [](BaseAssembler& a) {
         a.Mark(0);
         a.Link("_more_1");
         a.Link("_more_{n}");
       },
       "label _more_1 has already been linked"},
      {"two {n} names spelling one label",
       [](BaseAssembler& a) {
         // At counter 1 the first name spells _at_11. The loop's ten marks raise the counter to
         // 11, where _at_{n} spells _at_11 too, so two different patterns must be recognised as
         // one label.
         a.Mark(0);
         a.Link("_at_{n}1");
         for (int n = 1; n <= 10; n++) a.Mark(n);
         a.Link("_at_{n}");
       },
       "label _at_11 has already been linked"},
      {"{n} names from one buffer, differing past their 16th byte",
       [](BaseAssembler& a) {
         // Both links pass the same buffer address and length, and the names first differ at index
         // 16. A lookup that compared only the address, or only the first 16 bytes, would take the
         // second name for the first and report a relink.
         std::string name = "_no_writeBarrier1_{n}";
         a.Link(name);
         name[16] = '2';
         a.Link(name);
       },
       ""},
      {"{n} jump to a plain name",
       [](BaseAssembler& a) {
         a.Mark(0);
         a.Sjmp("JMP", "_to_{n}");
         a.Link("_to_1");
       },
       ""},
      {"{n} jump never linked",
       [](BaseAssembler& a) {
         // The Link spells _gone_1x, which merely begins like the awaited _gone_1, so the jump
         // must stay unresolved.
         a.Mark(0);
         a.Sjmp("JMP", "_gone_{n}");
         a.Link("_gone_{n}x");
       },
       "links are not fully resolved: _gone_1"},
      {"jump never linked", [](BaseAssembler& a) { a.Sjmp("JMP", "_nowhere"); },
       "links are not fully resolved: _nowhere"},
      {"reference never linked", [](BaseAssembler& a) { a.Xref(3, 4); }, "links are not fully resolved: _jump_pc_3"},
      {"unknown mnemonic",
       [](BaseAssembler& a) {
         a.Emit("MOVX", {Reg("AX"), Reg("BX")});
       },
       "invalid instruction: MOVX"},
      {"jump by a plain instruction", [](BaseAssembler& a) { a.Sjmp("ADDQ", "_x"); }, "invalid instruction: ADDQ"},
      {"unknown directive", [](BaseAssembler& a) { a.From("OCTA", Imm(1)); }, "invalid instruction: OCTA"},
      {"unknown register", [](BaseAssembler& a) { a.Emit("INCQ", {Reg("R16")}); }, "invalid register name: R16"},
      {"five operands",
       [](BaseAssembler& a) {
         a.Emit("ADDQ", {Imm(1), Imm(2), Imm(3), Imm(4), Imm(5)});
       },
       "invalid operands"},
      {"operands the instruction lacks",
       [](BaseAssembler& a) {
         a.Emit("MOVQ", {Reg("AX"), Imm(1)});
       },
       "assemble MOVQ fail: InvalidInstruction"},
  };
  for (const Case& c : cases) {
    Built b(c.emit);
    kit::Result<std::vector<uint8_t>> code = b.Code();
    // Successful cases stop here, since the check below that a failure is kept makes sense only
    // after a failed build.
    if (c.want.empty()) {
      EXPECT_TRUE(code) << c.what << ": " << code.error().Message();
      continue;
    }
    ASSERT_FALSE(code) << c.what;
    EXPECT_EQ(code.error().Message(), c.want) << c.what;
    // The assembler is spent: Load gives the same failure and builds nothing.
    kit::Result<loader::Function> f = b.a.Load("encode_T", 0, 0, {}, {});
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().Message(), c.want) << c.what;
  }
}

// Each case emits one instruction and expects exactly one disassembled line, so stray extra bytes
// fail the test as surely as a wrong operand. The disassembly puts the destination first, the
// reverse of the order written in Emit.
TEST(AssemblerTest, MnemonicsTakeSourceFirst) {
  struct Case {
    std::function<void(BaseAssembler&)> emit;
    const char* want;
  };
  const Operand ax = Reg("AX"), bx = Reg("BX"), cx = Reg("CX"), sp = Reg("SP");
  const Case cases[] = {
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Ptr(ax, 8), Reg("SI")});
       },
       "mov rsi,QWORD PTR [rax+0x8]"},
      {[&](BaseAssembler& a) {
         // Neither a constant nor an address tells the operand's width, so the DWORD in the result
         // can come only from the L suffix.
         a.Emit("MOVL", {Imm(1), Ptr(sp, 8)});
       },
       "mov DWORD PTR [rsp+0x8],0x1"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Sib(ax, bx, 8, 16), cx});
       },
       "mov rcx,QWORD PTR [rax+rbx*8+0x10]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVBQZX", {Ptr(ax, 0), cx});
       },
       "movzx rcx,BYTE PTR [rax]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVLQSX", {bx, ax});
       },
       "movsxd rax,ebx"},
      {[&](BaseAssembler& a) {
         // The count is given as CX but must be encoded as CL, because x86 shifts take a variable
         // count from that byte register. SETNE below likewise turns AX into AL.
         a.Emit("SHLQ", {cx, ax});
       },
       "shl rax,cl"},
      {[&](BaseAssembler& a) {
         a.Emit("SUBQ", {Imm(136), sp});
       },
       "sub rsp,0x88"},
      {[&](BaseAssembler& a) {
         a.Emit("CMOVQEQ", {bx, ax});
       },
       "cmove rax,rbx"},
      {[&](BaseAssembler& a) { a.Emit("SETNE", {ax}); }, "setne al"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Reg("X0"), ax});
       },
       "movq rax,xmm0"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVSD", {Reg("X1"), Ptr(sp, 16)});
       },
       "movsd QWORD PTR [rsp+0x10],xmm1"},
      // four operands: the fourth first, the first two in the middle, the
      // third as destination
      {[&](BaseAssembler& a) {
         a.Emit("VPALIGNR", {Reg("Y1"), Reg("Y2"), Reg("Y3"), Imm(4)});
       },
       "vpalignr ymm3,ymm2,ymm1,0x4"},
      {[&](BaseAssembler& a) { a.Rjmp("CALL", Reg("R9")); }, "call r9"},
      {[&](BaseAssembler& a) { a.Emit("RET"); }, "ret"},
  };
  for (const Case& c : cases) {
    Built b(c.emit);
    kit::Result<std::vector<uint8_t>> code = b.Code();
    ASSERT_TRUE(code) << c.want << ": " << code.error().Message();
    std::vector<std::string> got = Disassemble(*code);
    ASSERT_EQ(got.size(), 1u) << c.want;
    EXPECT_EQ(got[0], c.want);
  }
}

// A routine with a forward jump, per-instruction labels and a RIP-relative
// reference made by Sref: R9 gets the address of an 8-byte constant behind
// the code, AX the constant.
void EmitLabelled(BaseAssembler& a) {
  // Registers are looked up once and reused. Sref's d of 4 below is the size of the displacement
  // field itself: x86 counts a RIP-relative displacement from the end of the instruction, and the
  // field is the last part of the lea.
  const Operand ax = Reg("AX"), r9 = Reg("R9");
  a.Mark(0);
  a.Byte("\x4C\x8D\x0D");  // lea r9, [rip + disp32]
  a.Sref("_data", 4);
  a.Sjmp("JMP", "_skip_{n}");  // forward, to "_skip_1"
  a.Emit("MOVQ", {Imm(-1), ax});
  a.Link("_skip_{n}");
  a.Emit("MOVQ", {Ptr(r9, 0), ax});
  a.Mark(1);
  // Aims at the label that Mark(2) links, by the number given to Mark and not by the counter.
  // Falling through instead would hit UD2, which raises an invalid-opcode fault.
  a.Xjmp("JMP", 2);
  a.Emit("UD2");
  a.Mark(2);
  a.Emit("RET");
  a.Link("_data");
  // The constant sits behind RET so that it is never executed, and it is the last thing emitted,
  // which lets the test find it at code size - 8.
  a.Byte(std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
}

// A long routine whose every instruction names labels of its own, by "{n}"
// names and by the same names written out: the same bytes either way, with
// jumps both ways and references waiting for their labels while more are
// made.
TEST(AssemblerTest, NumberedLabelsEncodeAsTheirWrittenNames) {
  constexpr int kInstrs = 3000;
  auto emit = [](bool numbered) {
    return [numbered](BaseAssembler& a) {
      // Mark(n) has already raised the counter to n + 1 when a name is used, so the written form
      // ends in n + 1: for n = 0 both forms mean _top_1.
      auto name = [&](const char* stem, int n) {
        return numbered ? std::string(stem) + "{n}" : std::string(stem) + std::to_string(n + 1);
      };
      for (int n = 0; n < kInstrs; n++) {
        a.Mark(n);
        a.Link(name("_top_", n));
        a.Emit("ADDQ", {Imm(n), Reg("AX")});
        a.Sjmp("JNE", name("_out_", n));
        a.Sjmp("JMP", name("_top_", n));
        // Four bytes of data between the jump and _out_, so _out_ has two references waiting when
        // it is linked. The value is 4 each time, the distance from the field to the label right
        // behind it.
        a.Sref(name("_out_", n), 0);
        a.Link(name("_out_", n));
      }
      a.Emit("RET");
    };
  };
  Built numbered(emit(true)), written(emit(false));
  kit::Result<std::vector<uint8_t>> a = numbered.Code(), b = written.Code();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  std::vector<std::string> dis = Disassemble(*a);
  // Only the first instructions are compared as text, since the data that Sref writes after the
  // second jump would be decoded as if it were code. This routine is never run.
  ASSERT_GE(dis.size(), 3u);
  EXPECT_EQ(dis[1].substr(0, 4), "jne ");
  // _top_1 is at offset 0, so the first backward jump must show 0 as its target.
  EXPECT_EQ(dis[2], "jmp 0x0");
}

TEST(AssemblerTest, LabelsAndReferencesRunThroughTheBridge) {
  Built b(EmitLabelled);
  kit::Result<loader::Function> f = b.a.Load("encode_labels", 0, 0, {}, {});
  ASSERT_TRUE(f) << f.error().Message();
  // Three Mark calls, each raising the counter by one from 0.
  EXPECT_EQ(b.a.Counter(), 3);
  std::vector<uint8_t> code = *b.Code();
  const size_t data = code.size() - 8;

  Regs regs;
  ASSERT_FALSE(Call(*f, &regs));
  EXPECT_EQ(regs.i[0], 0x8877665544332211u);
  // R9 must point into the loaded copy, at its entry plus the constant's offset. This works at
  // whatever address the loader picks because the lea is relative to the code.
  EXPECT_EQ(regs.i[6], f->Entry() + data);

  std::vector<std::string> dis = Disassemble(code);
  ASSERT_FALSE(dis.empty());
  // The lea takes 3 opcode bytes and 4 displacement bytes, so it ends at offset 7 and the
  // displacement is data - 7.
  EXPECT_EQ(dis[0], fmt::format("lea r9,[rip+0x{:x}]", data - 7));
  EXPECT_EQ(dis[1].substr(0, 4), "jmp ");
}

TEST(AssemblerTest, EveryLoadIsAFreshCopyOfOneBuild) {
  int builds = 0;
  BaseAssembler a;
  // The callback uses a by reference, so a must outlive the first Load, which is the one that runs
  // it.
  a.Init([&] {
    builds++;
    a.Emit("MOVQ", {Imm(77), Reg("AX")});
    a.Emit("RET");
  });
  kit::Result<loader::Function> f1 = a.Load("encode_twice", 0, 0, {}, {});
  kit::Result<loader::Function> f2 = a.Load("encode_twice", 0, 0, {}, {});
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(builds, 1);
  // f1 is still held while f2 is loaded, so the two copies have to lie at different addresses.
  EXPECT_NE(f1->Entry(), f2->Entry());
  const size_t n = a.Code()->size();
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(f1->Entry()), reinterpret_cast<const void*>(f2->Entry()), n), 0);
  // Looks up an address one byte past the entry, so the loader must find the function by its range
  // and not just by its first byte.
  std::optional<loader::FoundFunc> found = loader::FindFunc(f2->Entry() + 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ModuleName, "brisa.jit.encode_twice");
  Regs regs;
  ASSERT_FALSE(Call(*f2, &regs));
  EXPECT_EQ(regs.i[0], 77u);
}

// Instructions that differ from one another in a single operand field, or
// in the width a mnemonic gives: written twice in one build and again in a
// second, each keeps its own encoding.
TEST(AssemblerTest, RepeatedInstructionsKeepTheirOwnEncodings) {
  const Operand ax = Reg("AX"), bx = Reg("BX"), cx = Reg("CX"), si = Reg("SI"), di = Reg("DI");
  const std::pair<std::function<void(BaseAssembler&)>, const char*> cases[] = {
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Ptr(bx, 8), cx});
       },
       "mov rcx,QWORD PTR [rbx+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Ptr(bx, 16), cx});
       },
       "mov rcx,QWORD PTR [rbx+0x10]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Ptr(ax, 8), cx});
       },
       "mov rcx,QWORD PTR [rax+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Ptr(bx, 8), Reg("DX")});
       },
       "mov rdx,QWORD PTR [rbx+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVL", {Ptr(bx, 8), cx});
       },
       "mov ecx,DWORD PTR [rbx+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Sib(bx, si, 8, 8), cx});
       },
       "mov rcx,QWORD PTR [rbx+rsi*8+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Sib(bx, si, 4, 8), cx});
       },
       "mov rcx,QWORD PTR [rbx+rsi*4+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Sib(bx, di, 4, 8), cx});
       },
       "mov rcx,QWORD PTR [rbx+rdi*4+0x8]"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Imm(1), cx});
       },
       "mov rcx,0x1"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {Imm(2), cx});
       },
       "mov rcx,0x2"},
      {[&](BaseAssembler& a) {
         a.Emit("MOVQ", {cx, ax});
       },
       "mov rax,rcx"},
      {[&](BaseAssembler& a) {
         // Same mnemonic and destination as the case above, but an X register as source selects a
         // different instruction, so the mnemonic alone does not settle the encoding.
         a.Emit("MOVQ", {Reg("X1"), ax});
       },
       "movq rax,xmm1"},
      {[&](BaseAssembler& a) {
         a.Emit("ADDQ", {cx, ax});
       },
       "add rax,rcx"},
      {[&](BaseAssembler& a) { a.Emit("INCQ", {ax}); }, "inc rax"},
      {[&](BaseAssembler& a) { a.Emit("INCL", {ax}); }, "inc eax"},
      {[&](BaseAssembler& a) {
         a.Emit("VPALIGNR", {Reg("Y1"), Reg("Y2"), Reg("Y3"), Imm(4)});
       },
       "vpalignr ymm3,ymm2,ymm1,0x4"},
      {[&](BaseAssembler& a) {
         // Differs from the case before only in the fourth operand, so an encoding table that left
         // that operand out of its key would return the wrong constant here.
         a.Emit("VPALIGNR", {Reg("Y1"), Reg("Y2"), Reg("Y3"), Imm(5)});
       },
       "vpalignr ymm3,ymm2,ymm1,0x5"},
      {[&](BaseAssembler& a) { a.Emit("RET"); }, "ret"},
  };
  // Round one meets the instructions and round two repeats them after all the others have been
  // seen, so a mix-up between similar entries shows as wrong text. The second build starts with
  // the table already filled by the first.
  auto emit_all = [&](BaseAssembler& a) {
    for (int round = 0; round < 2; round++) {
      for (const auto& [emit, text] : cases) emit(a);
    }
  };
  Built first(emit_all), second(emit_all);
  kit::Result<std::vector<uint8_t>> a = first.Code(), b = second.Code();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::vector<std::string> want;
  for (int round = 0; round < 2; round++) {
    for (const auto& [emit, text] : cases) want.push_back(text);
  }
  // Comparing the two builds is not enough, as both could share the same wrong encoding; the text
  // pins down what each instruction really is.
  EXPECT_EQ(Disassemble(*a), want);
}

// Every jump mnemonic, backward within and past the reach of a short
// displacement, forward, and to a program instruction, gives the bytes the
// assembler underneath gives for the same layout.
TEST(AssemblerTest, JumpsEncodeAsTheAssemblerUnderneath) {
  namespace I = asmjit::x86::Inst;
  const std::pair<const char*, asmjit::InstId> jumps[] = {
      {"JMP", I::kIdJmp}, {"CALL", I::kIdCall}, {"JEQ", I::kIdJz}, {"JNE", I::kIdJnz},
      {"JCS", I::kIdJb},  {"JCC", I::kIdJae},   {"JHI", I::kIdJa}, {"JLS", I::kIdJbe},
      {"JLT", I::kIdJl},  {"JGE", I::kIdJge},   {"JGT", I::kIdJg}, {"JLE", I::kIdJle},
      {"JMI", I::kIdJs},  {"JPL", I::kIdJns},   {"JOS", I::kIdJo}, {"JOC", I::kIdJno},
  };
  // 124 bytes place the second jump at the edge of a signed byte: a short jump takes 2, so the
  // next one starts at 126 and ends at 128, and its displacement to offset 0 is -128. The third
  // ends further on and needs the long form.
  const std::string pad(124, '\x90');
  for (const auto& [op, id] : jumps) {
    // op is a structured binding, which a lambda cannot capture by plain reference in C++17, so it
    // is copied under the same name.
    Built b([&, op = op](BaseAssembler& a) {
      a.Link("_back");
      a.Sjmp(op, "_back");  // -2
      a.Byte(pad);
      a.Sjmp(op, "_back");  // -128 for the short forms: still short
      a.Sjmp(op, "_back");  // past the reach
      // The label is only 3 bytes ahead, but it is not linked yet, so the size of the jump has to
      // be chosen before the distance is known. The comparison shows whether that choice matches
      // asmjit's.
      a.Sjmp(op, "_ahead");
      a.Byte("\x90\x90\x90");
      a.Link("_ahead");
      a.Mark(0);
      a.Byte("\x90");
      a.Xjmp(op, 0);
      a.Xjmp(op, 1);
      a.Mark(1);
    });
    kit::Result<std::vector<uint8_t>> got = b.Code();
    ASSERT_TRUE(got) << op << ": " << got.error().Message();

    asmjit::CodeHolder code;
    code.init(asmjit::Environment(asmjit::Arch::kX64));
    asmjit::x86::Assembler a(&code);
    // pc0 and pc1 stand for the labels that Mark(0) and Mark(1) link. The sequence below must
    // mirror the emit function above step for step, so a change to one layout needs the same
    // change in the other.
    const asmjit::Label back = a.newLabel(), ahead = a.newLabel(), pc0 = a.newLabel(), pc1 = a.newLabel();
    a.bind(back);
    a.emit(id, back);
    a.embed(pad.data(), pad.size());
    a.emit(id, back);
    a.emit(id, back);
    a.emit(id, ahead);
    a.embed("\x90\x90\x90", 3);
    a.bind(ahead);
    // Bound at the same offset as ahead, because Mark writes no bytes of its own.
    a.bind(pc0);
    a.embed("\x90", 1);
    a.emit(id, pc0);
    a.emit(id, pc1);
    a.bind(pc1);
    code.flatten();
    code.resolveUnresolvedLinks();
    const asmjit::CodeBuffer& buf = code.textSection()->buffer();
    EXPECT_EQ(*got, std::vector<uint8_t>(buf.data(), buf.data() + buf.size())) << op;
  }
}

// References to labels linked before them are written at once, those to
// later labels when the label is linked; both hold (label offset) -
// (their own offset) - d.
TEST(AssemblerTest, ReferencesBothWays) {
  Built b([](BaseAssembler& a) {
    a.Link("_a");        // 0
    a.Byte("\x90\x90");  // 0, 1
    a.Sref("_a", 4);     // 2: 0 - 2 - 4
    a.Mark(0);           // 6
    a.Xref(0, 0);        // 6: 0
    a.Sref("_b", -1);    // 10: 18 - 10 + 1
    a.Xref(1, 4);        // 14: 18 - 14 - 4
    a.Link("_b");        // 18
    a.Mark(1);           // 18
  });
  kit::Result<std::vector<uint8_t>> code = b.Code();
  ASSERT_TRUE(code) << code.error().Message();
  // Two filler bytes and four references of 4 bytes each; labels and marks add nothing.
  ASSERT_EQ(code->size(), 18u);
  auto long_at = [&](size_t at) {
    // The fields lie at offsets 2, 6, 10 and 14, not aligned for an int32_t, hence the memcpy. The
    // type is signed because a backward reference is negative: 0 - 2 - 4 = -6 at offset 2.
    int32_t v;
    std::memcpy(&v, code->data() + at, 4);
    return v;
  };
  EXPECT_EQ(long_at(2), -6);
  EXPECT_EQ(long_at(6), 0);
  // A negative d adds to the distance: 18 - 10 + 1 = 9.
  EXPECT_EQ(long_at(10), 9);
  EXPECT_EQ(long_at(14), 0);
}

}  // namespace
}  // namespace brisa::jit
