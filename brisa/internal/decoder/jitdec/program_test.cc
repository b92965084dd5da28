/*
 * Pins down the instruction encoding and the program builders. The opcode names and operand
 * packing are tested on their own, then whole programs are built the way a compiler would: append
 * instructions, keep the numbers of forward jumps, and pin those jumps once the code they skip is
 * in place. The listing test combines branches, a field map and a switch table.
 */
#include "brisa/internal/decoder/jitdec/program.h"

#include <gtest/gtest.h>

#include <set>

#include "brisa/internal/rt/describe.h"

namespace brisa::jitdec {
namespace {

TEST(OpNameTest, NameTable) {
  struct Case {
    int op;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "<invalid>"},   {1, "any"},         {38, "map_key_utext_p"}, {39, "array_skip"},  {40, "<invalid>"},
      {41, "<invalid>"},  {42, "slice_init"}, {60, "switch"},          {65, "check_empty"}, {66, "debug"},
      {67, "str_scalar"}, {68, "slice_end"},  {69, "<invalid>"},       {255, "<invalid>"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpName(static_cast<uint8_t>(c.op)), c.name) << c.op;

  // Every other opcode of 1 to 68 has a name of its own.
  std::set<std::string_view> seen;
  for (int op = 1; op <= 68; ++op) {
    if (op == 40 || op == 41) continue;
    std::string_view n = OpName(static_cast<uint8_t>(op));
    EXPECT_NE(n, "<invalid>") << op;
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
}

TEST(InstrTest, Int48Operands) {
  const int64_t p47 = int64_t{1} << 47;
  struct Case {
    int64_t v;
    bool ok;
  };
  // Both ends of the signed 48-bit range and the first value beyond each: -2^47 fits although
  // +2^47 does not.
  const Case cases[] = {
      {0, true}, {-1, true}, {1, true}, {-p47, true}, {p47 - 1, true}, {p47, false}, {-p47 - 1, false},
  };
  // Only its address matters; it is compared below and never read through.
  int anchor = 0;
  for (const Case& c : cases) {
    if (!c.ok) {
      try {
        Instr::New(Op::kCheckChar, c.v, ']', &anchor);
        ADD_FAILURE() << c.v << " packed";
      } catch (const ProgramFault& f) {
        EXPECT_STREQ(f.what(), "int48 out of range");
      }
      continue;
    }
    // The integer operand never spills into the byte operand or opcode.
    Instr in = Instr::New(Op::kCheckChar, c.v, ']', &anchor);
    EXPECT_EQ(in.Vi(), c.v);
    EXPECT_EQ(in.Vb(), ']');
    EXPECT_EQ(in.op(), Op::kCheckChar);
    EXPECT_EQ(in.p, &anchor);
  }
}

TEST(ProgramTest, PinKeepsOpcodeAndCharacter) {
  Program p;
  // Pinning has to replace the old operand: merging 12 into the bits of -1 would still read back
  // as -1.
  int64_t back = p.Int(Op::kGoto, -1);  // all 48 operand bits set
  int64_t fwd = p.Branch(Op::kCheckChar, ']');
  for (int i = 0; i < 10; ++i) p.Add(Op::kLspace);
  // Two jumps plus ten fillers, so both jumps get pinned to 12, one past the last instruction.
  ASSERT_EQ(p.PC(), 12);
  p.Rel({back, fwd});
  for (int64_t i : {back, fwd}) EXPECT_EQ(p[i].Vi(), 12) << i;
  EXPECT_EQ(p[fwd].op(), Op::kCheckChar);
  EXPECT_EQ(p[fwd].Vb(), ']');
  EXPECT_EQ(p[back].op(), Op::kGoto);
  EXPECT_EQ(p[back].Vb(), 0);
}

TEST(ProgramTest, TagDepths) {
  EXPECT_NO_THROW(Program::Tag(4095));
  try {
    Program::Tag(4096);
    ADD_FAILURE() << "4096 accepted";
  } catch (const ProgramFault& f) {
    EXPECT_STREQ(f.what(), "type nesting too deep");
  }
}

TEST(ProgramTest, Listing) {
  Program p;
  int64_t i = p.Branch(Op::kIsNull);
  p.Rtt(Op::kDismatchErr, rt::TypeOf<std::string>());
  int64_t* table = p.NewTable(2);
  caching::FieldMap* m = p.NewFieldMap(2);
  m->Set("a", 0);
  m->Set("b", 1);
  p.Append(Op::kStructField, 0, 0, m);
  p.Append(Op::kSwitch, 2, 0, table);
  p.Pin(i);
  // The switch holds the table's address, so targets filled in after it was appended still show in
  // the listing.
  table[0] = 0;
  table[1] = 4;
  // L_0 is labelled only because the switch table names it; L_4 is the program's end, a valid
  // target.
  EXPECT_EQ(p.Disassemble(),
            "L_0:\n"
            "\tis_null           L_4\n"
            "\tdismatch_err      string\n"
            "\tstruct_field      {0: a, 1: b}\n"
            "\tswitch            {0: L_0, 1: L_4}\n"
            "L_4:\n"
            "\tend");
  EXPECT_EQ(p.FieldMaps().size(), 1u);
}

}  // namespace
}  // namespace brisa::jitdec
