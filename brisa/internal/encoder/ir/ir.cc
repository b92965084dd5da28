/*
 * Appends the instructions whose operands need storage or several steps, and prints programs as
 * listings for debugging. Operand text and marshal tables live in the program's deques and
 * instructions point into them, so those pointers are valid only as long as the program's storage.
 * A listing is made in two passes: jump targets first, then one line per instruction.
 */
#include "brisa/internal/encoder/ir/ir.h"

#include <fmt/format.h>

#include <set>

namespace brisa::ir {
namespace {

// Indexed by opcode number, so the order must follow Op; entry 0 stands for the number no opcode
// uses.
constexpr std::string_view kNames[kNumOps] = {
    "<invalid>",
    "null",
    "empty_arr",
    "empty_obj",
    "bool",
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
    "str",
    "bin",
    "quote",
    "number",
    "eface",
    "iface",
    "byte",
    "text",
    "deref",
    "index",
    "load",
    "save",
    "drop",
    "drop_2",
    "recurse",
    "is_nil",
    "is_nil_p1",
    "is_zero_1",
    "is_zero_2",
    "is_zero_4",
    "is_zero_8",
    "is_zero_map",
    "goto",
    "map_iter",
    "map_stop",
    "map_check_key",
    "map_write_key",
    "map_value_next",
    "slice_len",
    "slice_next",
    "marshal",
    "marshal_p",
    "marshal_text",
    "marshal_text_p",
    "cond_set",
    "cond_testc",
};

std::string EscapeText(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, are not taken for control
  // characters below 0x20 and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string_view TypeName(const void* p) {
  return p ? static_cast<const rt::TypeRecord*>(p)->String() : std::string_view("<nil>");
}

}  // namespace

std::string_view OpName(uint8_t op) { return op < kNumOps ? kNames[op] : kNames[0]; }
std::string_view OpName(Op op) { return OpName(static_cast<uint8_t>(op)); }

// Program::Disassemble places its labels by this list, so a new opcode that jumps through u must
// be added here.
bool Instr::IsBranch() const {
  switch (o) {
    case Op::kIsNil:
    case Op::kIsNilP1:
    case Op::kIsZero1:
    case Op::kIsZero2:
    case Op::kIsZero4:
    case Op::kIsZero8:
    case Op::kIsZeroMap:
    case Op::kGoto:
    case Op::kMapCheckKey:
    case Op::kMapWriteKey:
    case Op::kSliceNext:
    case Op::kCondTestc:
      return true;
    default:
      return false;
  }
}

std::string Instr::Disassemble() const {
  std::string name = fmt::format("{:<18}", OpName(o));
  switch (o) {
    case Op::kByte:
      return name + fmt::format("'{}'", EscapeText(std::string_view(reinterpret_cast<const char*>(&u), 1)));
    case Op::kText:
      return name + fmt::format("\"{}\"", EscapeText(Vs()));
    case Op::kIndex:
      return name + fmt::format("{}", u);
    case Op::kRecurse:
    case Op::kMapIter:
      return name + std::string(TypeName(p));
    case Op::kMarshal:
    case Op::kMarshalP:
    case Op::kMarshalText:
    case Op::kMarshalTextP:
      return name + std::string(TypeName(p ? Vtab().vt : nullptr));
    case Op::kSliceNext:
      // slice_next is a branch as well, but is handled before the general case so that its type is
      // printed too.
      return name + fmt::format("L_{}, {}", u, TypeName(p));
    default:
      break;
  }
  if (IsBranch()) return name + fmt::format("L_{}", u);
  if (u == 0 && p == nullptr) return std::string(OpName(o));
  return name + fmt::format("{{{} {} {}}}", static_cast<int>(o), u, p);
}

void Program::Key(Op op) {
  Int(Op::kByte, '"');
  Add(op);
  Int(Op::kByte, '"');
}

void Program::Str(Op op, std::string_view text) {
  // The padding is appended before data() is taken, because growing the string may move its
  // characters. u keeps the unpadded length: "null" gives u = 4 with 36 bytes stored.
  std::string& s = texts_.emplace_back(text);
  s.append(kTextPadding, '\0');
  ins_.push_back({op, static_cast<int64_t>(text.size()), s.data()});
}

void Program::Vtab(Op op, const rt::TypeRecord* vt, const rt::FormRecord* tab) {
  const TypAndTab& t = tabs_.emplace_back(TypAndTab{vt, tab});
  ins_.push_back({op, 0, &t});
}

std::string Program::Disassemble() const {
  std::set<int64_t> targets;
  for (const Instr& i : ins_) {
    if (i.IsBranch()) targets.insert(i.u);
  }
  std::string out;
  for (size_t pc = 0; pc < ins_.size(); ++pc) {
    if (targets.count(static_cast<int64_t>(pc))) out += fmt::format("L_{}:\n", pc);
    out += '\t';
    out += ins_[pc].Disassemble();
    out += '\n';
  }
  // A branch pinned after the last instruction targets size(): with 3 instructions, L_3 is printed
  // just before the end line.
  if (targets.count(static_cast<int64_t>(ins_.size()))) out += fmt::format("L_{}:\n", ins_.size());
  out += "\tend";
  return out;
}

}  // namespace brisa::ir
