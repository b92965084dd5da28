/*
 * Builds the instruction list of a decoder program and prints it as a labelled listing. An
 * instruction is one packed 64-bit word plus a raw pointer, whose meaning depends on the opcode.
 * Branch targets are instruction indexes: a forward jump is appended first and pinned once the
 * code it skips has been added. Field maps and switch tables belong to the Program while
 * instructions merely point at them, so the Program has to outlive their use. Operands or nesting
 * beyond the limits throw ProgramFault.
 */
#include "brisa/internal/decoder/jitdec/program.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>

namespace brisa::jitdec {
namespace {

// Entries 40 and 41 stay empty, as do 0 and 67 to 255.
constexpr std::array<std::string_view, 256> kNames = [] {
  std::array<std::string_view, 256> n{};
  // The position in this list is the opcode's number (i64 is 10, lspace is 51), so a name inserted
  // or removed in the middle shifts all those after it.
  constexpr std::string_view kListed[] = {
      "",
      "any",
      "dyn",
      "str",
      "bin",
      "bool",
      "num",
      "i8",
      "i16",
      "i32",
      "i64",
      "u8",
      "u16",
      "u32",
      "u64",
      "f32",
      "f64",
      "unquote",
      "nil_1",
      "nil_2",
      "nil_3",
      "deref",
      "index",
      "is_null",
      "is_null_quote",
      "map_init",
      "map_key_i8",
      "map_key_i16",
      "map_key_i32",
      "map_key_i64",
      "map_key_u8",
      "map_key_u16",
      "map_key_u32",
      "map_key_u64",
      "map_key_f32",
      "map_key_f64",
      "map_key_str",
      "map_key_utext",
      "map_key_utext_p",
      "array_skip",
      "",
      "",
      "slice_init",
      "slice_append",
      "object_skip",
      "object_next",
      "struct_field",
      "unmarshal",
      "unmarshal_p",
      "unmarshal_text",
      "unmarshal_text_p",
      "lspace",
      "match_char",
      "check_char",
      "load",
      "save",
      "drop",
      "drop_2",
      "recurse",
      "goto",
      "switch",
      "check_char_0",
      "dismatch_err",
      "go_skip",
      "add",
      "check_empty",
      "debug",
      "str_scalar",
      "slice_end",
  };
  for (size_t i = 0; i < std::size(kListed); ++i) n[i] = kListed[i];
  return n;
}();

// The spelling of a byte operand in a listing.
std::string CharText(uint8_t c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

std::string TypeName(const void* p) {
  return p ? std::string(static_cast<const rt::TypeRecord*>(p)->String()) : std::string("<nil>");
}

// The field names of a field map, in field-number order.
std::string StructFields(const caching::FieldMap* m) {
  std::vector<const caching::FieldEntry*> by_id;
  for (size_t i = 0; i < m->N(); ++i) {
    const caching::FieldEntry& e = m->At(i);
    // A zero hash marks an unused slot of the table.
    if (e.Hash == 0) continue;
    by_id.push_back(&e);
  }
  // Slots do not follow field numbers, hence the sort.
  std::sort(by_id.begin(), by_id.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
  std::string out = "{";
  for (const caching::FieldEntry* e : by_id) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", e->ID, e->Name);
  }
  return out + "}";
}

// The key is the field number and the value the index of the instruction that handles it, as in
// {0: L_3, 1: L_5}.
std::string SwitchLabels(std::span<const int64_t> table) {
  std::string out = "{";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: L_{}", i, table[i]);
  }
  return out + "}";
}

}  // namespace

// The table covers all 256 byte values, so an unknown opcode needs no bounds check.
std::string_view OpName(uint8_t op) {
  std::string_view n = kNames[op];
  return n.empty() ? std::string_view("<invalid>") : n;
}

std::string_view OpName(Op op) { return OpName(static_cast<uint8_t>(op)); }

// Packs the opcode into bits 56 to 63, b into 48 to 55 and i into the low 48 as two's complement.
// The mask keeps the sign bits of a negative i out of the two upper fields. Opcode 0x35 with b '}'
// and i 2 gives 0x357D000000000002.
Instr Instr::New(Op op, int64_t i, uint8_t b, const void* p) {
  if (i < kMinInt48 || i > kMaxInt48) throw ProgramFault("int48 out of range");
  uint64_t u = (static_cast<uint64_t>(op) << 56) | (static_cast<uint64_t>(b) << 48) |
               (static_cast<uint64_t>(i) & ((uint64_t{1} << 48) - 1));
  return Instr{u, p};
}

// True where the integer operand is a jump target. kSwitch is left out because its integer is the
// table's length and its targets sit in the table.
bool Instr::IsBranch() const {
  switch (op()) {
    case Op::kIsNull:
    case Op::kIsNullQuote:
    case Op::kMapKeyI8:
    case Op::kMapKeyI16:
    case Op::kMapKeyI32:
    case Op::kMapKeyI64:
    case Op::kMapKeyU8:
    case Op::kMapKeyU16:
    case Op::kMapKeyU32:
    case Op::kMapKeyU64:
    case Op::kMapKeyF32:
    case Op::kMapKeyF64:
    case Op::kMapKeyStr:
    case Op::kMapKeyUtext:
    case Op::kMapKeyUtextP:
    case Op::kCheckChar:
    case Op::kGoto:
    case Op::kCheckChar0:
    case Op::kGoSkip:
    case Op::kCheckEmpty:
      return true;
    default:
      return false;
  }
}

std::string Instr::Disassemble() const {
  std::string name = fmt::format("{:<18}", OpName(op()));
  std::vector<std::string> args;
  if (IsBranch()) args.push_back(fmt::format("L_{}", Vi()));
  if (Vb() != 0) args.push_back(CharText(Vb()));
  switch (op()) {
    case Op::kStructField:
      args.push_back(StructFields(Vf()));
      break;
    case Op::kSwitch:
      args.push_back(SwitchLabels(Vs()));
      break;
    default:
      // A zero integer is left out here, whereas a branch to instruction 0 still prints L_0.
      if (!IsBranch() && Vi() != 0) args.push_back(fmt::format("{}", Vi()));
      if (p != nullptr) args.push_back(TypeName(p));
  }
  if (args.empty()) return std::string(OpName(op()));
  return fmt::format("{}{}", name, fmt::join(args, ", "));
}

// Returns the new instruction's index, which a caller keeps to pin a branch later.
int64_t Program::Append(Op op, int64_t i, uint8_t b, const void* p) {
  ins_.push_back(Instr::New(op, i, b, p));
  return PC() - 1;
}

// Points instruction i at the next one to be appended, keeping its opcode, byte and pointer. An
// index outside the program throws from at().
void Program::Pin(int64_t i) {
  Instr& in = ins_.at(static_cast<size_t>(i));
  in = Instr::New(in.op(), PC(), in.Vb(), in.p);
}

void Program::Tag(int64_t n) {
  // Depth kMaxStackDepth - 1 is the last one accepted.
  if (n >= kMaxStackDepth) throw ProgramFault("type nesting too deep");
}

caching::FieldMap* Program::NewFieldMap(size_t n) {
  maps_.push_back(std::make_shared<caching::FieldMap>(n));
  return maps_.back().get();
}

int64_t* Program::NewTable(size_t n) {
  // Entries start as 0, which is itself a valid target, so the caller has to fill each one.
  tables_.emplace_back(n, 0);
  return tables_.back().data();
}

std::string Program::Disassemble() const {
  // Labels are gathered in a first pass because a jump may lead backwards to a line already
  // printed.
  std::set<int64_t> labels;
  for (const Instr& in : ins_) {
    if (in.IsBranch()) labels.insert(in.Vi());
    if (in.op() == Op::kSwitch) labels.insert(in.Vs().begin(), in.Vs().end());
  }
  std::string out;
  for (size_t i = 0; i < ins_.size(); ++i) {
    if (labels.count(static_cast<int64_t>(i))) out += fmt::format("L_{}:\n", i);
    out += "\t" + ins_[i].Disassemble() + "\n";
  }
  // A branch may target the position just past the last instruction, as a check_char to 2 does in
  // a program of two.
  if (labels.count(PC())) out += fmt::format("L_{}:\n", PC());
  return out + "\tend";
}

}  // namespace brisa::jitdec
