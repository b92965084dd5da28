/*
 * Places the words of a signature and assembles the stub that carries them to a native function.
 * NewFunctionLayout hands the values to Alloc, which splits them into words for Valloc; one
 * StackAlloc cursor runs through arguments, results and spill slots, so that order decides the
 * offsets. CallC needs a Frame built on such a layout and refuses what it cannot pass before it
 * emits anything. The Emitter keeps the first assembler error, which CallC tests once, after the
 * last instruction.
 */
#include "brisa/loader/internal/abi/abi.h"

#include <asmjit/x86.h>

#include <algorithm>
#include <string>

namespace brisa::abi {

namespace {

namespace x86 = asmjit::x86;

// A word's type: pointer or not, float kind, size.
struct WordType {
  bool ptr = false;
  uint8_t fl = 0;
  uint32_t size = 8;
};

constexpr WordType kIntWord{false, 0, 8};
constexpr WordType kPtrWord{true, 0, 8};

struct StackAlloc {
  uint32_t offset = 0;
  size_t next_int = 0;
  int next_float = 0;
};

uint32_t AlignUp8(uint32_t n) { return (n + 7) & ~uint32_t{7}; }

// Places one word in the next register of its class, or on the stack once that class has run out.
// Words are placed singly, so a string can be split, its pointer in R11 and its length in memory.
// Register words leave here with Mem 0.
void Valloc(StackAlloc& s, const WordType& w, std::vector<Parameter>& out) {
  Parameter p;
  p.IsFloat = w.fl;
  p.Size = w.size;
  if (w.fl != 0 && s.next_float < kNumFloatArgRegs) {
    p.InRegister = true;
    // X0 is 16, so the fifteenth register, X14, is numbered 30, and X15 is never given out.
    p.Reg = static_cast<uint8_t>(X0 + s.next_float++);
  } else if (w.fl == 0 && s.next_int < std::size(kIntArgRegs)) {
    p.InRegister = true;
    p.IsPointer = w.ptr;
    p.Reg = kIntArgRegs[s.next_int++];
  } else {
    p.IsPointer = w.ptr;
    p.Mem = s.offset;
    s.offset += w.size;
  }
  out.push_back(p);
}

kit::Error Alloc(StackAlloc& s, const ArgType& t, std::vector<Parameter>& out) {
  // A value of no size, even a struct, is recorded at the current offset without advancing it.
  if (t.size == 0) {
    Parameter p;
    p.Mem = s.offset;
    out.push_back(p);
    return {};
  }
  switch (t.kind) {
    case Kind::kBool:
    case Kind::kInt:
      Valloc(s, WordType{false, 0, t.size}, out);
      return {};
    case Kind::kFloat32:
      Valloc(s, WordType{false, 1, 4}, out);
      return {};
    case Kind::kFloat64:
      Valloc(s, WordType{false, 2, 8}, out);
      return {};
    case Kind::kPointer:
      Valloc(s, kPtrWord, out);
      return {};
    case Kind::kInterface:
      Valloc(s, kPtrWord, out);
      Valloc(s, kPtrWord, out);
      return {};
    case Kind::kString:
      Valloc(s, kPtrWord, out);
      Valloc(s, kIntWord, out);
      return {};
    case Kind::kSlice:
      Valloc(s, kPtrWord, out);
      Valloc(s, kIntWord, out);
      Valloc(s, kIntWord, out);
      return {};
    case Kind::kComplex64:
      return kit::Error::New("abi: kio117: not implemented: complex64");
    case Kind::kComplex128:
      return kit::Error::New("abi: kio117: not implemented: complex128");
    case Kind::kArray:
      return kit::Error::New("abi: kio117: not implemented: arrays");
    case Kind::kStruct:
      return kit::Error::New("abi: kio117: not implemented: structs");
  }
  return kit::Error::New("abi: invalid value type");
}

x86::Gp Gp(uint8_t r) { return x86::gpq(r); }

// Emits into a CodeHolder, keeping the first failure.
struct Emitter {
  Emitter() {
    code.init(asmjit::Environment(asmjit::Arch::kX64));
    code.attach(&a);
  }
  void Ok(asmjit::Error e) {
    if (e != asmjit::kErrorOk && err == asmjit::kErrorOk) err = e;
  }
  asmjit::CodeHolder code;
  x86::Assembler a;
  asmjit::Error err = asmjit::kErrorOk;
};

}  // namespace

// Register arguments take part through their spill slots; register results have no slot and are
// left out. The sort is needed because a stack word that follows register words in Args lies below
// their spill slots.
std::vector<bool> FunctionLayout::ArgPtrs() const {
  std::vector<std::pair<uint32_t, bool>> slots;
  for (const Parameter& p : Args) slots.emplace_back(p.Mem, p.IsPointer);
  for (const Parameter& p : Rets) {
    if (!p.InRegister) slots.emplace_back(p.Mem, p.IsPointer);
  }
  std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> bits;
  for (const auto& s : slots) bits.push_back(s.second);
  return bits;
}

// No padding is counted: a pointer and a bool give 9, while their spill slots take 16.
int32_t FunctionLayout::ArgSize() const {
  int32_t n = 0;
  for (const Parameter& p : Args) n += static_cast<int32_t>(p.Size);
  return n;
}

kit::Result<FunctionLayout> NewFunctionLayout(const FuncType& ft) {
  FunctionLayout l;
  StackAlloc s;
  for (const ArgType& t : ft.in) {
    if (kit::Error err = Alloc(s, t, l.Args)) return err;
  }
  // Results start again at AX and X0, where System V returns them too, so CallC can leave a
  // register result alone. The offset is not reset, so stack results lie after stack arguments.
  s.next_int = 0;
  s.next_float = 0;
  for (const ArgType& t : ft.out) {
    if (kit::Error err = Alloc(s, t, l.Rets)) return err;
  }
  s.offset = AlignUp8(s.offset);
  // Register arguments get spill slots that the caller reserves.
  for (Parameter& p : l.Args) {
    if (!p.InRegister) continue;
    // A spill slot takes 8 bytes whatever the word's size, since CallC stores whole registers.
    // Three register words and no stack words get 0, 8 and 16, and the area is 24.
    p.Mem = AlignUp8(s.offset);
    s.offset = p.Mem + 8;
  }
  l.AreaSize = AlignUp8(s.offset);
  return l;
}

// The sum of frame.Size() and max_stack becomes a signed 32-bit displacement, so it must fit in
// one.
kit::Result<Stub> CallC(uintptr_t entry, const Frame& frame, uint64_t max_stack) {
  const FunctionLayout& l = frame.layout();
  std::vector<const Parameter*> ints;
  int floats = 0;
  for (const Parameter& p : l.Args) {
    if (!p.InRegister) return kit::Error::New("not support stack-assgined arguments now");
    if (p.IsFloat != 0) {
      floats++;
    } else {
      ints.push_back(&p);
    }
  }
  // Both conventions number float words from X0, so up to eight of them need no move.
  if (floats > kNumNativeFloatArgRegs) {
    return kit::Error::New("too many arguments, only support at most 8 integer register arguments now");
  }
  if (ints.size() > std::size(kNativeIntArgRegs)) {
    return kit::Error::New("too many arguments, only support at most 6 integer register arguments now");
  }
  if (l.Rets.size() > 1) return kit::Error::New("too many results, only support one result now");

  Emitter e;
  x86::Assembler& a = e.a;
  const x86::Gp sp = x86::rsp;
  // Valid only once RSP has moved down: Prev() skips the frame and the return address.
  const auto argv = [&](const Parameter& p) { return x86::qword_ptr(sp, static_cast<int32_t>(frame.Prev() + p.Mem)); };
  asmjit::Label grow = a.newLabel();
  asmjit::Label entry_label = a.newLabel();
  e.Ok(a.bind(entry_label));

  // Stack check: the frame and the callee's need must stay above the limit.
  e.Ok(a.lea(x86::r12, x86::ptr(sp, -static_cast<int32_t>(frame.Size() + max_stack))));
  e.Ok(a.cmp(x86::r12, x86::qword_ptr(x86::r14, 16)));
  // An unsigned test that also refuses an exact hit on the limit. RSP has not moved yet, so the
  // growth path can return without an epilogue.
  e.Ok(a.jbe(grow));
  const size_t check_size = a.offset();

  // Prologue.
  e.Ok(a.sub(sp, frame.Size()));
  e.Ok(a.mov(x86::qword_ptr(sp, static_cast<int32_t>(frame.Offs())), x86::rbp));
  e.Ok(a.lea(x86::rbp, x86::ptr(sp, static_cast<int32_t>(frame.Offs()))));

  // Pointer arguments stay visible in the caller's spill slots.
  for (const Parameter* p : ints) {
    if (p->IsPointer) e.Ok(a.mov(argv(*p), Gp(p->Reg)));
  }
  // Arguments into the System V registers; float words are in place already.
  if (ints.size() > 3) {
    for (size_t k = 3; k < ints.size(); k++) {
      // Counted from 0, integer words 3 to 5 arrive in DI, SI and R8, which the moves below
      // overwrite with words 0, 1 and 4. They therefore go through memory; pointers among them
      // were stored above.
      if (!ints[k]->IsPointer) e.Ok(a.mov(argv(*ints[k]), Gp(ints[k]->Reg)));
    }
  }
  for (size_t k = 0; k < ints.size() && k < 3; k++) e.Ok(a.mov(Gp(kNativeIntArgRegs[k]), Gp(ints[k]->Reg)));
  for (size_t k = 3; k < ints.size(); k++) e.Ok(a.mov(Gp(kNativeIntArgRegs[k]), argv(*ints[k])));

  // AX carried the first integer word, so it is free only after the moves.
  e.Ok(a.mov(x86::rax, static_cast<uint64_t>(entry)));
  e.Ok(a.call(x86::rax));

  // A result in a stack slot is stored; one in a register is in place.
  if (l.Rets.size() == 1 && !l.Rets[0].InRegister) {
    const Parameter& r = l.Rets[0];
    const x86::Mem slot = x86::ptr(sp, static_cast<int32_t>(frame.Prev() + r.Mem));
    if (r.IsFloat == 1) {
      e.Ok(a.movss(slot, x86::xmm0));
    } else if (r.IsFloat == 2) {
      e.Ok(a.movsd(slot, x86::xmm0));
    } else {
      e.Ok(a.mov(slot, x86::rax));
    }
  }
  // Native code may leave X15 non-zero.
  e.Ok(a.xorps(x86::xmm15, x86::xmm15));

  // Epilogue.
  e.Ok(a.mov(x86::rbp, x86::qword_ptr(sp, static_cast<int32_t>(frame.Offs()))));
  e.Ok(a.add(sp, frame.Size()));
  e.Ok(a.ret());

  // Growth path: the stack cannot grow, so the task is marked exhausted and
  // the call is refused.
  e.Ok(a.bind(grow));
  const size_t grow_start = a.offset();
  e.Ok(a.mov(x86::qword_ptr(x86::r14, 24), 1));
  e.Ok(a.mov(x86::rax, -7));
  e.Ok(a.ret());

  if (e.err != asmjit::kErrorOk) {
    return kit::Errorf("assemble call stub fail: {}", asmjit::DebugUtils::errorAsString(e.err));
  }
  e.Ok(e.code.flatten());
  e.Ok(e.code.resolveUnresolvedLinks());
  const asmjit::CodeBuffer& buf = e.code.textSection()->buffer();
  Stub s;
  s.code.assign(buf.data(), buf.data() + buf.size());
  s.stack_check_size = static_cast<uint32_t>(check_size);
  // The growth path is the last code emitted, so it reaches to the end.
  s.grow_stack_size = static_cast<uint32_t>(s.code.size() - grow_start);
  return s;
}

}  // namespace brisa::abi
