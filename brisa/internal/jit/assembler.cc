#include "brisa/internal/jit/assembler.h"

#include <asmjit/x86.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace brisa::jit {

namespace {

namespace x86 = asmjit::x86;
using asmjit::InstId;

// An emitter fault; it ends the build and becomes Load's error.
struct Failure {
  std::string text;
};

enum FormFlags : uint8_t {
  kShiftCount = 1,  // a register count operand is CL
  kJump = 2,        // may name a label (Sjmp)
};

// The opcodes of a jump to a label, as asmjit encodes them: the short
// form takes an 8-bit displacement (none for CALL), the long form a 32-bit
// one.
struct JumpCodes {
  uint8_t short_op = 0;
  uint8_t long_len = 0;
  uint8_t long_op[2] = {};
};

// One mnemonic: the instruction, the width of its source operands and of
// its destination (registers and memory take these sizes; vector registers
// keep their own).
struct Form {
  InstId id;
  uint8_t w;
  uint8_t wd;
  uint8_t flags = 0;
  JumpCodes jump = {};  // for kJump
};

// The jump opcodes of id, read off asmjit's encodings of a backward jump
// (short where it has one) and a forward one (always long).
JumpCodes JumpCodesOf(InstId id) {
  asmjit::CodeHolder code;
  code.init(asmjit::Environment(asmjit::Arch::kX64));
  x86::Assembler a(&code);
  const asmjit::Label back = a.newLabel(), ahead = a.newLabel();
  a.bind(back);
  a.emit(id, back);
  const size_t short_len = a.offset();
  a.emit(id, ahead);
  const size_t long_len = a.offset() - short_len - 4;
  a.bind(ahead);
  const uint8_t* bytes = code.textSection()->buffer().data();
  JumpCodes j;
  if (short_len == 2) j.short_op = bytes[0];
  j.long_len = static_cast<uint8_t>(long_len);
  std::memcpy(j.long_op, bytes + short_len, std::min<size_t>(long_len, 2));
  return j;
}

// Names looked up without making a string of the key.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// Mnemonic with a size suffix, for one instruction in four sizes.
void AddSized(NameMap<Form>& m, const char* stem, InstId id, const char* sizes = "QLWB", uint8_t flags = 0) {
  for (const char* s = sizes; *s != '\0'; s++) {
    const uint8_t w = *s == 'Q' ? 8 : *s == 'L' ? 4 : *s == 'W' ? 2 : 1;
    m.emplace(std::string(stem) + *s, Form{id, w, w, flags});
  }
}

const NameMap<Form>& Forms() {
  static const auto* forms = [] {
    auto* m = new NameMap<Form>;
    namespace I = asmjit::x86::Inst;
    AddSized(*m, "MOV", I::kIdMov);
    AddSized(*m, "ADD", I::kIdAdd);
    AddSized(*m, "SUB", I::kIdSub);
    AddSized(*m, "AND", I::kIdAnd);
    AddSized(*m, "OR", I::kIdOr);
    AddSized(*m, "XOR", I::kIdXor);
    AddSized(*m, "CMP", I::kIdCmp);
    AddSized(*m, "TEST", I::kIdTest);
    AddSized(*m, "INC", I::kIdInc);
    AddSized(*m, "DEC", I::kIdDec);
    AddSized(*m, "NEG", I::kIdNeg);
    AddSized(*m, "NOT", I::kIdNot);
    AddSized(*m, "XCHG", I::kIdXchg);
    AddSized(*m, "SHL", I::kIdShl, "QLWB", kShiftCount);
    AddSized(*m, "SHR", I::kIdShr, "QLWB", kShiftCount);
    AddSized(*m, "SAR", I::kIdSar, "QLWB", kShiftCount);
    AddSized(*m, "LEA", I::kIdLea, "QL");
    AddSized(*m, "IMUL", I::kIdImul, "QL");
    AddSized(*m, "MUL", I::kIdMul, "QL");
    AddSized(*m, "DIV", I::kIdDiv, "QL");
    AddSized(*m, "IDIV", I::kIdIdiv, "QL");
    AddSized(*m, "BT", I::kIdBt, "QL");
    AddSized(*m, "BTS", I::kIdBts, "QL");
    AddSized(*m, "BTR", I::kIdBtr, "QL");
    AddSized(*m, "BSF", I::kIdBsf, "QL");
    AddSized(*m, "BSR", I::kIdBsr, "QL");
    AddSized(*m, "TZCNT", I::kIdTzcnt, "QL");
    AddSized(*m, "PUSH", I::kIdPush, "Q");
    AddSized(*m, "POP", I::kIdPop, "Q");
    // Widening moves: source width, then destination width.
    const std::pair<const char*, Form> widening[] = {
        {"MOVBLZX", {I::kIdMovzx, 1, 4}},  {"MOVBQZX", {I::kIdMovzx, 1, 8}}, {"MOVWLZX", {I::kIdMovzx, 2, 4}},
        {"MOVWQZX", {I::kIdMovzx, 2, 8}},  {"MOVLQZX", {I::kIdMov, 4, 4}},   {"MOVBLSX", {I::kIdMovsx, 1, 4}},
        {"MOVBQSX", {I::kIdMovsx, 1, 8}},  {"MOVWLSX", {I::kIdMovsx, 2, 4}}, {"MOVWQSX", {I::kIdMovsx, 2, 8}},
        {"MOVLQSX", {I::kIdMovsxd, 4, 8}},
    };
    for (const auto& [name, form] : widening) m->emplace(name, form);
    // Conditions by their suffixes: EQ/NE, unsigned CS/CC/HI/LS, signed
    // LT/GE/GT/LE, sign MI/PL, overflow OS/OC.
    struct Cond {
      const char* suffix;
      InstId j, set, cmov;
    };
    const Cond conds[] = {
        {"EQ", I::kIdJz, I::kIdSetz, I::kIdCmovz}, {"NE", I::kIdJnz, I::kIdSetnz, I::kIdCmovnz},
        {"CS", I::kIdJb, I::kIdSetb, I::kIdCmovb}, {"CC", I::kIdJae, I::kIdSetae, I::kIdCmovae},
        {"HI", I::kIdJa, I::kIdSeta, I::kIdCmova}, {"LS", I::kIdJbe, I::kIdSetbe, I::kIdCmovbe},
        {"LT", I::kIdJl, I::kIdSetl, I::kIdCmovl}, {"GE", I::kIdJge, I::kIdSetge, I::kIdCmovge},
        {"GT", I::kIdJg, I::kIdSetg, I::kIdCmovg}, {"LE", I::kIdJle, I::kIdSetle, I::kIdCmovle},
        {"MI", I::kIdJs, I::kIdSets, I::kIdCmovs}, {"PL", I::kIdJns, I::kIdSetns, I::kIdCmovns},
        {"OS", I::kIdJo, I::kIdSeto, I::kIdCmovo}, {"OC", I::kIdJno, I::kIdSetno, I::kIdCmovno},
    };
    for (const Cond& c : conds) {
      m->emplace(std::string("J") + c.suffix, Form{c.j, 8, 8, kJump, JumpCodesOf(c.j)});
      m->emplace(std::string("SET") + c.suffix, Form{c.set, 1, 1});
      m->emplace(std::string("CMOVQ") + c.suffix, Form{c.cmov, 8, 8});
      m->emplace(std::string("CMOVL") + c.suffix, Form{c.cmov, 4, 4});
    }
    const std::pair<const char*, Form> others[] = {
        {"JMP", {I::kIdJmp, 8, 8, kJump, JumpCodesOf(I::kIdJmp)}},
        {"CALL", {I::kIdCall, 8, 8, kJump, JumpCodesOf(I::kIdCall)}},
        {"RET", {I::kIdRet, 8, 8}},
        {"CQO", {I::kIdCqo, 8, 8}},
        {"UD2", {I::kIdUd2, 8, 8}},
        {"MOVSD", {I::kIdMovsd, 8, 8}},
        {"MOVSS", {I::kIdMovss, 4, 4}},
        {"MOVOU", {I::kIdMovdqu, 16, 16}},
        {"XORPS", {I::kIdXorps, 16, 16}},
        {"PXOR", {I::kIdPxor, 16, 16}},
        {"PCMPEQB", {I::kIdPcmpeqb, 16, 16}},
        {"PMINUB", {I::kIdPminub, 16, 16}},
        {"POR", {I::kIdPor, 16, 16}},
        {"PMOVMSKB", {I::kIdPmovmskb, 16, 4}},
        {"UCOMISD", {I::kIdUcomisd, 8, 8}},
        {"UCOMISS", {I::kIdUcomiss, 4, 4}},
        {"CVTSQ2SD", {I::kIdCvtsi2sd, 8, 8}},
        {"CVTSL2SD", {I::kIdCvtsi2sd, 4, 4}},
        {"CVTTSD2SQ", {I::kIdCvttsd2si, 8, 8}},
        {"CVTSD2SS", {I::kIdCvtsd2ss, 8, 8}},
        {"CVTSS2SD", {I::kIdCvtss2sd, 4, 4}},
        {"VMOVDQU", {I::kIdVmovdqu, 32, 32}},
        {"VPCMPEQB", {I::kIdVpcmpeqb, 32, 32}},
        {"VPMOVMSKB", {I::kIdVpmovmskb, 32, 4}},
        {"VPALIGNR", {I::kIdVpalignr, 32, 32}},
        {"VZEROUPPER", {I::kIdVzeroupper, 8, 8}},
    };
    for (const auto& [name, form] : others) m->emplace(name, form);
    return m;
  }();
  return *forms;
}

[[gnu::noinline]] const NameMap<Form>::value_type& FormOfSlow(std::string_view op) {
  auto it = Forms().find(op);
  if (it == Forms().end()) throw Failure{"invalid instruction: " + std::string(op)};
  return *it;
}

// Equal texts, compared in line: the cached names below are a few bytes
// long, where a library call costs more than the comparison. Texts of 4 to
// 16 bytes are compared by two overlapping words from each end, shorter
// ones by their first, middle and last bytes (all of them), longer ones by
// the library.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto word4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  auto word8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    return word8(a.data()) == word8(b.data()) && word8(a.data() + n - 8) == word8(b.data() + n - 8);
  }
  if (n >= 4) {
    return word4(a.data()) == word4(b.data()) && word4(a.data() + n - 4) == word4(b.data() + n - 4);
  }
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Emitters name mnemonics by string literals, so the text's address finds
// its form again without hashing: a small direct-mapped cache per thread,
// whose hits are confirmed by the text itself (the table's own key).
[[gnu::always_inline]] inline const Form& FormOf(std::string_view op) {
  thread_local const NameMap<Form>::value_type* cache[64] = {};
  const auto*& slot = cache[(reinterpret_cast<uintptr_t>(op.data()) * 0x9E3779B97F4A7C15u) >> 58];
  if (slot == nullptr || !SameText(slot->first, op)) slot = &FormOfSlow(op);
  return slot->second;
}

bool IsGp(int16_t r) { return r >= kRegAX && r < kRegX0; }
bool IsVec(int16_t r) { return r >= kRegX0 && r < kRegY0 + 16; }

x86::Gp GpOf(int16_t r, int width) {
  const auto id = static_cast<uint32_t>(r - kRegAX);
  switch (width) {
    case 1:
      return x86::gpb(id);
    case 2:
      return x86::gpw(id);
    case 4:
      return x86::gpd(id);
    default:
      return x86::gpq(id);
  }
}

asmjit::Operand ToAsm(const Operand& o, int width) {
  switch (o.kind) {
    case OpKind::kReg:
      if (IsGp(o.reg)) return GpOf(o.reg, width);
      if (o.reg < kRegY0) return x86::xmm(static_cast<uint32_t>(o.reg - kRegX0));
      return x86::ymm(static_cast<uint32_t>(o.reg - kRegY0));
    case OpKind::kConst:
      return asmjit::Imm(o.offset);
    case OpKind::kMem: {
      const auto disp = static_cast<int32_t>(o.offset);
      if (o.index == 0) return x86::ptr(GpOf(o.reg, 8), disp, static_cast<uint32_t>(width));
      const uint32_t shift = o.scale == 8 ? 3 : o.scale == 4 ? 2 : o.scale == 2 ? 1 : 0;
      return x86::ptr(GpOf(o.reg, 8), GpOf(o.index, 8), shift, disp, static_cast<uint32_t>(width));
    }
    default:
      throw Failure{"invalid operands"};
  }
}

std::string PcName(uint64_t n) { return "_jump_pc_" + std::to_string(n); }

// n for its plain decimal text (no sign, no leading zeros, at most 9 digits).
std::optional<size_t> Decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// n for a name "_jump_pc_" + n (n in plain decimal).
std::optional<size_t> PcNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "_jump_pc_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  return Decimal(name.substr(kPrefix.size()));
}

// A label name with each "{n}" replaced by the instruction counter, made in
// place: label names are short, so most are built without allocating.
class LabelText {
 public:
  LabelText(std::string_view name, int64_t counter) {
    if (name.find('{') == std::string_view::npos) {
      view_ = name;
      return;
    }
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), counter);
    const std::string_view n(digits, static_cast<size_t>(end - digits));
    constexpr std::string_view kHole = "{n}";
    for (size_t at = 0;;) {
      const size_t hole = name.find(kHole, at);
      Append(name.substr(at, hole - at));
      if (hole == std::string_view::npos) break;
      Append(n);
      at = hole + kHole.size();
    }
    view_ = heap_.empty() ? std::string_view(buf_, len_) : std::string_view(heap_);
  }
  LabelText(const LabelText&) = delete;
  LabelText& operator=(const LabelText&) = delete;

  std::string_view view() const { return view_; }

 private:
  void Append(std::string_view part) {
    if (heap_.empty() && len_ + part.size() <= sizeof(buf_)) {
      std::memcpy(buf_ + len_, part.data(), part.size());
      len_ += part.size();
      return;
    }
    if (heap_.empty()) heap_.assign(buf_, len_);
    heap_ += part;
  }

  std::string_view view_;
  char buf_[64];
  size_t len_ = 0;
  std::string heap_;
};

// Instructions already encoded, by mnemonic form and operands. An
// instruction that names no label encodes to the same bytes wherever it
// stands, and generated routines repeat most of theirs many times over
// (the same frame slots, registers and constants), so a repeat is copied
// instead of encoded again. Direct-mapped; a hit is confirmed by the whole
// key.
class Encodings {
 public:
  struct Key {
    const Form* form;
    const Operand* ops;
    size_t n;
    size_t slot;
  };
  static constexpr size_t kMaxBytes = 15;  // the longest x86 instruction
  struct Entry {
    const Form* form = nullptr;
    uint8_t n = 0;
    uint8_t len = 0;
    uint8_t bytes[16] = {};  // kMaxBytes used; copied whole
    Operand ops[4];
  };

  // The key of an instruction with N operands (N at most 4).
  template <size_t N>
  static Key KeyOf(const Form& form, const Operand* ops) {
    uint64_t h = reinterpret_cast<uintptr_t>(&form);
    for (size_t i = 0; i < N; i++) {
      uint64_t w[2];
      std::memcpy(w, &ops[i], sizeof(w));
      h += (w[0] + i) * kMul ^ w[1] * kMul2;
    }
    return Key{&form, ops, N, static_cast<size_t>((h * kMul) >> (64 - kSlotBits))};
  }
  template <size_t N>
  const Entry* Find(const Key& k) const {
    const Entry& e = entries_[k.slot];
    if (e.form != k.form || e.n != N || std::memcmp(e.ops, k.ops, N * sizeof(Operand)) != 0) return nullptr;
    return &e;
  }
  void Put(const Key& k, const uint8_t* bytes, size_t len) {
    if (len == 0 || len > kMaxBytes) return;
    Entry& e = entries_[k.slot];
    e.form = k.form;
    e.n = static_cast<uint8_t>(k.n);
    e.len = static_cast<uint8_t>(len);
    std::memcpy(e.bytes, bytes, len);
    std::copy(k.ops, k.ops + k.n, e.ops);
  }

 private:
  static_assert(sizeof(Operand) == 16 && std::has_unique_object_representations_v<Operand>,
                "operands are compared and hashed by their bytes");
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
  static constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Fu;
  static constexpr int kSlotBits = 10;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  std::array<Entry, kSlots> entries_;
};

const char* kRegNames[] = {"AX", "CX", "DX",  "BX",  "SP",  "BP",  "SI",  "DI",
                           "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"};

}  // namespace

Operand Reg(std::string_view name) {
  for (int16_t i = 0; i < 16; i++) {
    if (name == kRegNames[i]) return Operand{.kind = OpKind::kReg, .reg = static_cast<int16_t>(kRegAX + i)};
  }
  if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'X' || name[0] == 'Y')) {
    int n = 0;
    bool digits = true;
    for (char c : name.substr(1)) {
      digits = digits && c >= '0' && c <= '9';
      n = n * 10 + (c - '0');
    }
    if (digits && n < 16 && (name.size() == 2 || name[1] != '0')) {
      return Operand{.kind = OpKind::kReg, .reg = static_cast<int16_t>((name[0] == 'X' ? kRegX0 : kRegY0) + n)};
    }
  }
  throw Failure{"invalid register name: " + std::string(name)};
}

Operand Imm(int64_t v) { return Operand{.kind = OpKind::kConst, .offset = v}; }

Operand Ptr(const Operand& base, int64_t disp) {
  return Operand{.kind = OpKind::kMem, .reg = base.reg, .offset = disp};
}

Operand Sib(const Operand& base, const Operand& index, int16_t scale, int64_t disp) {
  return Operand{.kind = OpKind::kMem, .reg = base.reg, .index = index.reg, .scale = scale, .offset = disp};
}

std::vector<std::pair<std::string, uint64_t>> SplitBytes(std::string_view data) {
  std::vector<std::pair<std::string, uint64_t>> out;
  const std::pair<const char*, size_t> sizes[] = {{"QUAD", 8}, {"LONG", 4}, {"WORD", 2}, {"BYTE", 1}};
  size_t i = 0;
  for (const auto& [name, n] : sizes) {
    for (; data.size() - i >= n; i += n) {
      uint64_t v = 0;
      std::memcpy(&v, data.data() + i, n);
      out.emplace_back(name, v);
    }
  }
  return out;
}

const loader::Loader& JitLoader() {
  static const loader::Loader l{"brisa.jit.", "brisa/jit", true};
  return l;
}

// The routine's bytes as they are written. Writes may store up to 16 bytes
// past the end (a copied encoding), so room for them is kept.
class CodeBytes {
 public:
  size_t size() const { return len_; }
  uint8_t* data() { return buf_.data(); }
  void clear() { len_ = 0; }
  void Append(const void* p, size_t n) {
    Reserve(n);
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }
  // The first n bytes (at most 8) of w, lowest first.
  void AppendWord(uint64_t w, size_t n) {
    Reserve(8);
    std::memcpy(buf_.data() + len_, &w, 8);
    len_ += n;
  }
  // The first n bytes of a 16-byte block.
  void AppendOf16(const uint8_t* block, size_t n) {
    Reserve(16);
    std::memcpy(buf_.data() + len_, block, 16);
    len_ += n;
  }

 private:
  void Reserve(size_t n) {
    if (buf_.size() - len_ < n + 16) [[unlikely]] {
      Grow(n);
    }
  }
  [[gnu::noinline]] void Grow(size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n + 16)); }
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(8192);
  size_t len_ = 0;
};

struct BaseAssembler::Build {
  // asmjit writes each instruction met for the first time at the start of
  // its own buffer, from where it is copied (Encode).
  Build() {
    code.init(asmjit::Environment(asmjit::Arch::kX64));
    code.attach(&a);
    labels.reserve(1024);
  }
  void Clear() {
    // Clearing an empty hash map still wipes its buckets.
    if (!labels.empty()) labels.clear();
    pcs.clear();
    families.clear();
    if (!family_index.empty()) family_index.clear();
    std::fill(std::begin(family_cache), std::end(family_cache), nullptr);
    std::fill(std::begin(plain_cache), std::end(plain_cache), nullptr);
    numbered.NewBuild();
    refs.clear();
    out.clear();
  }
  // A label of the routine. Jumps and references to it are encoded with
  // their displacements: at once when it is already linked, otherwise
  // when it is (its pending list).
  struct LabelState {
    uint32_t offset = 0;   // where it was linked
    int32_t pending = -1;  // the last reference waiting for it, in refs
    bool made = false;
    bool linked = false;
  };
  // A reference waiting for its label: the 4 bytes at `at` become value +
  // (label offset) - at.
  struct Ref {
    uint32_t at;
    int32_t value;
    int32_t next;  // the reference before it to the same label
  };
  // The labels of one name written with a single "{n}" (prefix, counter,
  // suffix), kept by counter (in Numbered) so that the name is formatted
  // only for errors. Such a family is "direct" when no other direct family
  // can spell the same name; the rest go by their formatted names.
  struct Family {
    std::string text;
    std::string_view prefix, suffix;  // in text
    bool direct = false;
    uint32_t index = 0;  // in families

    // The counter n for which this family spells name.
    std::optional<size_t> Match(std::string_view name) const {
      if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
      }
      return Decimal(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
  };
  // Whether names of two families, p1{n}s1 and p2{n}s2, may be equal: only
  // where one prefix extends the other by digits, and likewise the suffixes.
  static bool MayMeet(const Family& f, std::string_view prefix, std::string_view suffix) {
    auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    const auto [p_short, p_long] = std::minmax(f.prefix, prefix, [](auto x, auto y) { return x.size() < y.size(); });
    const auto [s_short, s_long] = std::minmax(f.suffix, suffix, [](auto x, auto y) { return x.size() < y.size(); });
    return p_long.starts_with(p_short) && digits(p_long.substr(p_short.size())) && s_long.ends_with(s_short) &&
           digits(s_long.substr(0, s_long.size() - s_short.size()));
  }
  // The labels of the direct families by (family, counter): one table for
  // all, holding only the labels made. A family's labels spread over the
  // whole program (its counters are the instructions that name it), so a
  // list per family indexed by counter would cost every family the length
  // of the program. Open addressing; entries of an earlier build are free
  // (their build number is old), so a kept table is not wiped.
  class Numbered {
   public:
    struct Entry {
      uint32_t build = 0;
      uint32_t family = 0;
      uint32_t n = 0;
      LabelState label;
    };
    void NewBuild() {
      build_++;
      used_ = 0;
    }
    // The label (family, n), made when missing. Valid until the next Get.
    LabelState& Get(uint32_t family, uint32_t n) {
      if (2 * (used_ + 1) > slots_.size()) [[unlikely]] {
        Grow();
      }
      const size_t mask = slots_.size() - 1;
      for (size_t i = SlotOf(family, n) & mask;; i = (i + 1) & mask) {
        Entry& e = slots_[i];
        if (e.build != build_) {
          e = Entry{build_, family, n, LabelState{}};
          used_++;
          return e.label;
        }
        if (e.family == family && e.n == n) return e.label;
      }
    }
    // The labels of this build, in no order.
    template <class F>
    void ForEach(F&& f) const {
      for (const Entry& e : slots_) {
        if (e.build == build_) f(e);
      }
    }

   private:
    static size_t SlotOf(uint32_t family, uint32_t n) {
      return static_cast<size_t>(((uint64_t{family} << 32 | n) * 0x9E3779B97F4A7C15u) >> 32);
    }
    [[gnu::noinline]] void Grow() {
      std::vector<Entry> old = std::exchange(slots_, std::vector<Entry>(std::max<size_t>(1024, 2 * slots_.size())));
      const uint32_t build = build_;
      // The table starts again at build 1, every old entry free.
      for (Entry& e : slots_) e.build = 0;
      build_ = 1;
      used_ = 0;
      for (const Entry& e : old) {
        if (e.build == build) Get(e.family, e.n) = e.label;
      }
    }
    std::vector<Entry> slots_;
    uint32_t build_ = 1;
    size_t used_ = 0;
  };
  LabelState& ByNumber(const Family& f, size_t n) {
    LabelState& l = numbered.Get(f.index, static_cast<uint32_t>(n));
    l.made = true;
    return l;
  }
  // Grows labels by number geometrically; unmade slots stay unmade.
  LabelState& Slot(std::vector<LabelState>& v, size_t n) {
    if (n >= v.size()) v.resize(std::max(n + 1, 2 * v.size()));
    LabelState& l = v[n];
    l.made = true;
    return l;
  }
  // The label of program instruction n ("_jump_pc_" + n), kept by number.
  LabelState& PcLabel(size_t n) { return Slot(pcs, n); }
  // The label of a whole name.
  LabelState& Label(std::string_view name) {
    if (std::optional<size_t> n = PcNumber(name)) return PcLabel(*n);
    for (const auto& f : families) {
      if (!f->direct) continue;
      if (std::optional<size_t> n = f->Match(name)) return ByNumber(*f, *n);
    }
    auto it = labels.find(name);
    if (it == labels.end()) it = labels.emplace(name, LabelState{}).first;
    it->second.made = true;
    // Only labels kept by name are remembered: their entries stay put while
    // the map grows, where those kept by number move.
    plain_cache[FamilySlot(name)] = &*it;
    return it->second;
  }
  Family& NewFamily(std::string_view name) {
    auto f = std::make_unique<Family>();
    f->text = name;
    const std::string_view text = f->text;
    const size_t hole = text.find("{n}");
    f->prefix = text.substr(0, hole);
    f->suffix = text.substr(hole + 3);
    f->direct = f->suffix.find("{n}") == std::string_view::npos && !f->prefix.starts_with("_jump_pc_");
    for (const auto& g : families) f->direct = f->direct && !(g->direct && MayMeet(*g, f->prefix, f->suffix));
    if (f->direct) {
      // Labels already made under names this family spells join it (and
      // leave the map, so no remembered entry may stay).
      std::fill(std::begin(plain_cache), std::end(plain_cache), nullptr);
      for (auto it = labels.begin(); it != labels.end();) {
        std::optional<size_t> n = f->Match(it->first);
        if (!n) {
          ++it;
          continue;
        }
        numbered.Get(f->index, static_cast<uint32_t>(*n)) = it->second;
        it = labels.erase(it);
      }
    }
    f->index = static_cast<uint32_t>(families.size());
    families.push_back(std::move(f));
    family_index.emplace(name, families.back().get());
    return *families.back();
  }
  // The label that name stands for at counter. Emitters pass literals, so
  // the text's address finds the family of a name holding "{n}" again
  // (confirmed by the text).
  LabelState& Named(std::string_view name, int64_t counter) {
    Family* f = family_cache[FamilySlot(name)];
    if (f != nullptr && f->direct && counter >= 0 && counter <= 999999999 && SameText(f->text, name)) [[likely]] {
      return ByNumber(*f, static_cast<size_t>(counter));
    }
    return NamedSlow(name, counter);
  }
  static size_t FamilySlot(std::string_view name) {
    return (reinterpret_cast<uintptr_t>(name.data()) * 0x9E3779B97F4A7C15u) >> 58;
  }
  [[gnu::noinline]] LabelState& NamedSlow(std::string_view name, int64_t counter) {
    Family*& slot = family_cache[FamilySlot(name)];
    if (slot == nullptr || !SameText(slot->text, name)) {
      // A name without "{n}" met before finds its label again the same way
      // (most are the literals of shared exits, named at every call-out).
      if (auto* plain = plain_cache[FamilySlot(name)]; plain != nullptr && SameText(plain->first, name)) {
        plain->second.made = true;
        return plain->second;
      }
      if (name.find("{n}") == std::string_view::npos) return Label(name);
      auto it = family_index.find(name);
      slot = it == family_index.end() ? &NewFamily(name) : it->second;
    }
    // Counters past Decimal's reach go by name, as the names they spell do.
    if (!slot->direct || counter > 999999999) return Label(LabelText(name, counter).view());
    return ByNumber(*slot, static_cast<size_t>(counter));
  }
  void Patch(size_t at, int64_t v) {
    const auto x = static_cast<int32_t>(v);
    std::memcpy(out.data() + at, &x, 4);
  }
  // Makes the 4 bytes at `at` value + (offset of l) - at.
  void Refer(LabelState& l, size_t at, int32_t value) {
    if (l.linked) {
      Patch(at, value + static_cast<int64_t>(l.offset) - static_cast<int64_t>(at));
      return;
    }
    refs.push_back(Ref{static_cast<uint32_t>(at), value, l.pending});
    l.pending = static_cast<int32_t>(refs.size() - 1);
  }
  // Links l here and completes the references waiting for it.
  void Bind(LabelState& l) {
    l.linked = true;
    l.offset = static_cast<uint32_t>(out.size());
    for (int32_t k = l.pending; k >= 0; k = refs[k].next) {
      Patch(refs[k].at, refs[k].value + static_cast<int64_t>(l.offset) - static_cast<int64_t>(refs[k].at));
    }
    l.pending = -1;
  }
  // A jump to l: short when l lies behind within reach, else long. The
  // bytes are put together in a word (byte stores read back as a word
  // would stall).
  void Jump(const Form& form, LabelState& l) {
    const JumpCodes& j = form.jump;
    const size_t at = out.size();
    if (l.linked && j.short_op != 0) {
      const int64_t rel = static_cast<int64_t>(l.offset) - static_cast<int64_t>(at + 2);
      if (rel >= -128) {
        out.AppendWord(j.short_op | uint64_t{static_cast<uint8_t>(static_cast<int8_t>(rel))} << 8, 2);
        return;
      }
    }
    // The displacement is completed by Refer.
    out.AppendWord(j.long_op[0] | uint64_t{j.long_op[1]} << 8, j.long_len + 4u);
    Refer(l, at + j.long_len, -4);
  }
  void Check(asmjit::Error err, std::string_view op) {
    if (err != asmjit::kErrorOk) {
      throw Failure{"assemble " + std::string(op) + " fail: " + asmjit::DebugUtils::errorAsString(err)};
    }
  }
  // Encodes one instruction through asmjit and appends it; returns where
  // it starts in out.
  size_t Encode(InstId id, const asmjit::Operand* ops, size_t n, std::string_view op) {
    const asmjit::Error err = a.emitOpArray(id, ops, n);
    const size_t len = a.offset();
    Check(a.setOffset(0), op);
    Check(err, op);
    const size_t at = out.size();
    out.Append(a.bufferData(), len);
    return at;
  }

  asmjit::CodeHolder code;
  x86::Assembler a;
  NameMap<LabelState> labels;
  std::vector<LabelState> pcs;
  std::vector<std::unique_ptr<Family>> families;
  Numbered numbered;
  NameMap<Family*> family_index;
  Family* family_cache[64] = {};
  // Labels kept by name, found again by their text's address as families
  // are (confirmed by the text).
  NameMap<LabelState>::value_type* plain_cache[64] = {};
  std::vector<Ref> refs;
  CodeBytes out;
  Encodings encoded;  // kept from build to build
};

namespace {

// One spare Build per thread: most of a build's cost is memory its
// assembler would otherwise allocate and fault in again.
thread_local std::unique_ptr<BaseAssembler::Build> spare_build;

}  // namespace

BaseAssembler::BaseAssembler() : o_(std::make_unique<std::once_flag>()) {}
BaseAssembler::~BaseAssembler() = default;

void BaseAssembler::Init(std::function<void()> build) {
  i_ = 0;
  f_ = std::move(build);
  c_.clear();
  err_ = {};
  o_ = std::make_unique<std::once_flag>();
}

namespace {

[[noreturn, gnu::noinline]] void NotBuilding() { throw Failure{"emission outside a build"}; }

}  // namespace

inline BaseAssembler::Build& BaseAssembler::Building() {
  if (!pb_) [[unlikely]] {
    NotBuilding();
  }
  return *pb_;
}

void BaseAssembler::NOP() { Building(); }

void BaseAssembler::Fail(std::string text) { throw Failure{std::move(text)}; }

namespace {

// Encodes an instruction not met before through asmjit and keeps its bytes.
[[gnu::noinline]] void EncodeNew(BaseAssembler::Build& b, std::string_view op, const Form& form, const Operand* in,
                                 const Encodings::Key& key) {
  // Intel order: destination first, the rest reversed; a fourth operand (an
  // immediate) goes last.
  static constexpr uint8_t kOrder[5][4] = {{}, {0}, {1, 0}, {2, 1, 0}, {2, 1, 0, 3}};
  const size_t n = key.n;
  InstId id = form.id;
  if (id == x86::Inst::kIdMov) {
    for (size_t k = 0; k < n; k++) {
      if (in[k].kind == OpKind::kReg && IsVec(in[k].reg)) {
        id = form.w == 8 ? x86::Inst::kIdMovq : x86::Inst::kIdMovd;
        break;
      }
    }
  }
  asmjit::Operand ops[4];
  for (size_t k = 0; k < n; k++) {
    const Operand& o = in[kOrder[n][k]];
    int width = k == 0 ? form.wd : form.w;
    if (k == 1 && (form.flags & kShiftCount) && o.kind == OpKind::kReg) width = 1;
    ops[k] = ToAsm(o, width);
  }
  const size_t at = b.Encode(id, ops, n, op);
  b.encoded.Put(key, b.out.data() + at, b.out.size() - at);
}

template <size_t N>
void EmitOf(BaseAssembler::Build& b, std::string_view op, const Form& form, const Operand* in) {
  const Encodings::Key key = Encodings::KeyOf<N>(form, in);
  if (const Encodings::Entry* e = b.encoded.Find<N>(key)) {
    b.out.AppendOf16(e->bytes, e->len);
    return;
  }
  EncodeNew(b, op, form, in, key);
}

}  // namespace

void BaseAssembler::Emit(std::string_view op, std::initializer_list<Operand> args) {
  Build& b = Building();
  const Form& form = FormOf(op);
  switch (args.size()) {
    case 0:
      return EmitOf<0>(b, op, form, args.begin());
    case 1:
      return EmitOf<1>(b, op, form, args.begin());
    case 2:
      return EmitOf<2>(b, op, form, args.begin());
    case 3:
      return EmitOf<3>(b, op, form, args.begin());
    case 4:
      return EmitOf<4>(b, op, form, args.begin());
    default:
      throw Failure{"invalid operands"};
  }
}

void BaseAssembler::From(std::string_view op, const Operand& v) {
  Build& b = Building();
  // Little-endian, as the host.
  const auto x = static_cast<uint64_t>(v.offset);
  const size_t size = op == "QUAD" ? 8 : op == "LONG" ? 4 : op == "WORD" ? 2 : op == "BYTE" ? 1 : 0;
  if (size == 0) throw Failure{"invalid instruction: " + std::string(op)};
  b.out.Append(&x, size);
}

void BaseAssembler::Rjmp(std::string_view op, const Operand& reg) {
  Build& b = Building();
  const Form& form = FormOf(op);
  if (reg.kind != OpKind::kReg || !IsGp(reg.reg)) throw Failure{"invalid operands"};
  const asmjit::Operand target = GpOf(reg.reg, 8);
  b.Encode(form.id, &target, 1, op);
}

namespace {

void LinkHere(BaseAssembler::Build& b, BaseAssembler::Build::LabelState& l, std::string_view name, int64_t counter) {
  if (l.linked) throw Failure{"label " + std::string(LabelText(name, counter).view()) + " has already been linked"};
  b.Bind(l);
}

}  // namespace

void BaseAssembler::Link(std::string_view name) {
  Build& b = Building();
  LinkHere(b, b.Named(name, i_), name, i_);
}

void BaseAssembler::AtCounter(int64_t n, const std::function<void()>& emit) {
  const int64_t kept = i_;
  i_ = n;
  emit();
  i_ = kept;
}

void BaseAssembler::Mark(int64_t n) {
  Build& b = Building();
  i_++;
  Build::LabelState& l = b.PcLabel(static_cast<size_t>(n));
  if (l.linked) throw Failure{"label " + PcName(n) + " has already been linked"};
  LinkHere(b, l, "", 0);
}

namespace {

[[gnu::always_inline]] inline const Form& JumpFormOf(std::string_view op) {
  const Form& form = FormOf(op);
  if (!(form.flags & kJump)) throw Failure{"invalid instruction: " + std::string(op)};
  return form;
}

// 4 bytes that become (offset of l) - (their own offset) - d.
void Reference(BaseAssembler::Build& b, BaseAssembler::Build::LabelState& l, int64_t d) {
  const size_t at = b.out.size();
  const auto value = static_cast<int32_t>(-d);
  b.out.Append(&value, 4);
  b.Refer(l, at, value);
}

}  // namespace

void BaseAssembler::Sjmp(std::string_view op, std::string_view name) {
  Build& b = Building();
  const Form& form = JumpFormOf(op);
  b.Jump(form, b.Named(name, i_));
}

void BaseAssembler::Xjmp(std::string_view op, int64_t n) {
  Build& b = Building();
  const Form& form = JumpFormOf(op);
  b.Jump(form, b.PcLabel(static_cast<size_t>(n)));
}

void BaseAssembler::Sref(std::string_view name, int64_t d) {
  Build& b = Building();
  Reference(b, b.Named(name, i_), d);
}

void BaseAssembler::Xref(int64_t n, int64_t d) {
  Build& b = Building();
  Reference(b, b.PcLabel(static_cast<size_t>(n)), d);
}

void BaseAssembler::Byte(std::string_view data) {
  for (const auto& [op, v] : SplitBytes(data)) From(op, Imm(static_cast<int64_t>(v)));
}

kit::Error BaseAssembler::RunBuild() {
  try {
    if (spare_build) {
      pb_ = std::move(spare_build);
    } else {
      pb_ = std::make_unique<Build>();
    }
    f_();
    Build& b = *pb_;
    for (const auto& [name, l] : b.labels) {
      if (!l.linked) throw Failure{"links are not fully resolved: " + name};
    }
    // The first unresolved numbered label, by family and counter, is named.
    std::optional<std::pair<uint32_t, uint32_t>> unresolved;
    b.numbered.ForEach([&](const Build::Numbered::Entry& e) {
      if (e.label.made && !e.label.linked)
        unresolved = std::min(unresolved.value_or(std::pair{e.family, e.n}), std::pair{e.family, e.n});
    });
    if (unresolved) {
      throw Failure{"links are not fully resolved: " +
                    std::string(LabelText(b.families[unresolved->first]->text, unresolved->second).view())};
    }
    for (size_t k = 0; k < b.pcs.size(); k++) {
      if (b.pcs[k].made && !b.pcs[k].linked) throw Failure{"links are not fully resolved: " + PcName(k)};
    }
    // Every jump and reference holds its displacement by now.
    c_.assign(b.out.data(), b.out.data() + b.out.size());
    pb_->Clear();
    spare_build = std::move(pb_);
    return {};
  } catch (const Failure& f) {
    pb_.reset();
    c_.clear();
    return kit::Error::New(f.text);
  }
}

kit::Result<std::vector<uint8_t>> BaseAssembler::Code() {
  std::call_once(*o_, [this] { err_ = RunBuild(); });
  if (err_) return err_;
  return c_;
}

kit::Result<loader::Function> BaseAssembler::Load(const std::string& name, int32_t frame_size, int32_t arg_size,
                                                  const std::optional<std::vector<bool>>& arg_ptrs,
                                                  const std::optional<std::vector<bool>>& local_ptrs) {
  std::call_once(*o_, [this] { err_ = RunBuild(); });
  if (err_) return err_;
  return JitLoader().LoadOne(c_, name, frame_size, arg_size, arg_ptrs, local_ptrs);
}

}  // namespace brisa::jit
