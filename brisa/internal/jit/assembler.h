// The assembler facade through which every generated routine of the JSON
// back ends is written and loaded.
//
// A back end derives from (or holds) a BaseAssembler, gives Init a build
// callback that emits the whole routine, and calls Load. The first Load runs
// the callback once (concurrent callers wait for it), which writes the
// routine's bytes, and keeps them; every Load then hands a fresh copy to the
// code loader under "brisa.jit." + the routine's name.
//
// Instructions are written by mnemonic with the size suffixes Q, L, W, B and
// operands source first, destination last ("MOVQ", Ptr(AX, 8), Reg("SI")
// loads SI). One table (assembler.cc, Forms) maps each mnemonic to the asmjit
// instruction and operand widths it stands for. asmjit encodes each
// instruction the first time it is met; a per-thread table of encodings
// (by mnemonic and operand bytes) copies repeats, as an instruction without
// labels encodes alike wherever it stands. Jumps name labels; a label name
// containing "{n}" stands for one label per program instruction (the
// counter that Mark raises). The facade completes jumps and Sref
// references itself: at once for a label already linked (a jump short where
// the distance allows), otherwise when the label is linked; jumps take the
// opcodes asmjit gives them.
//
// Emitter faults (an unknown mnemonic or register, a relinked or unresolved
// label, operands the instruction does not take) end the build: Load
// returns them as errors with fixed texts, and the assembler is spent.
//
// Thread safety: one assembler is built by one task; Load may be called from
// several at once. The operand helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisa/loader/loader.h"
#include "kit/result.h"

namespace brisa::jit {

enum class OpKind : uint8_t { kNone = 0, kBranch = 1, kMem = 3, kConst = 4, kReg = 7 };

// One operand as the emitters fill it. The record has no padding (the
// spare byte is always 0), so equal operands have equal bytes.
struct Operand {
  OpKind kind = OpKind::kNone;
  uint8_t spare = 0;
  int16_t reg = 0;    // register number; the base of a memory operand
  int16_t index = 0;  // index register of a memory operand (0: none)
  int16_t scale = 0;
  int64_t offset = 0;  // displacement, or the constant's value
};

// Register numbers: the 64-bit registers AX 2064, CX, DX, BX, SP, BP, SI,
// DI, R8 to R15 (2079); X0 to X15 from 2080; Y0 to Y15 from 2096. Role
// checks compare these numbers.
constexpr int16_t kRegAX = 2064;
constexpr int16_t kRegX0 = 2080;
constexpr int16_t kRegY0 = 2096;

// A register by name ("AX", "R9", "X0", "Y0"); an unknown name fails with
// "invalid register name: " + name.
Operand Reg(std::string_view name);
Operand Imm(int64_t v);
// [base + disp] and [base + index * scale + disp].
Operand Ptr(const Operand& base, int64_t disp);
Operand Sib(const Operand& base, const Operand& index, int16_t scale, int64_t disp);
// The entry address of a C++ function or routine as a constant.
template <class R, class... A>
Operand FuncAddr(R (*fn)(A...)) {
  return Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(fn)));
}

// Byte's data directives for a byte string: QUAD while 8 bytes remain, then
// LONG, WORD and BYTE; values little-endian.
std::vector<std::pair<std::string, uint64_t>> SplitBytes(std::string_view data);

// The loader settings of every generated routine.
const loader::Loader& JitLoader();

class BaseAssembler {
 public:
  BaseAssembler();
  virtual ~BaseAssembler();
  BaseAssembler(const BaseAssembler&) = delete;
  BaseAssembler& operator=(const BaseAssembler&) = delete;

  // Prepares for a new routine emitted by build.
  void Init(std::function<void()> build);

  // The emitting operations, valid only inside the build callback.
  void NOP();
  void Emit(std::string_view op, std::initializer_list<Operand> args = {});
  // A data directive ("QUAD", "LONG", "WORD", "BYTE") with a constant.
  void From(std::string_view op, const Operand& v);
  // An indirect "CALL" or "JMP" through a register.
  void Rjmp(std::string_view op, const Operand& reg);
  void Link(std::string_view name);
  // Raises the instruction counter and links "_jump_pc_" + n.
  void Mark(int64_t n);
  void Sjmp(std::string_view op, std::string_view name);
  void Xjmp(std::string_view op, int64_t n);
  // 4 bytes that become (label offset) - (their own offset) - d.
  void Sref(std::string_view name, int64_t d);
  void Xref(int64_t n, int64_t d);
  void Byte(std::string_view data);

  // Builds on first use, then loads a fresh copy.
  kit::Result<loader::Function> Load(const std::string& name, int32_t frame_size, int32_t arg_size,
                                     const std::optional<std::vector<bool>>& arg_ptrs,
                                     const std::optional<std::vector<bool>>& local_ptrs);
  // The assembled bytes (built on first use).
  kit::Result<std::vector<uint8_t>> Code();

  int64_t Counter() const { return i_; }
  // Runs emit with the instruction counter at n and puts it back after:
  // for code placed away from the instruction it belongs to, whose "{n}"
  // labels are that instruction's.
  void AtCounter(int64_t n, const std::function<void()>& emit);

  // Ends the build with text as Load's error: for faults that the emitters
  // of a back end find themselves (an opcode with no handler, a register
  // list too long).
  [[noreturn]] static void Fail(std::string text);

  struct Build;  // the assembler's state while building (assembler.cc)

 private:
  Build& Building();
  kit::Error RunBuild();

  int64_t i_ = 0;
  std::function<void()> f_;
  std::vector<uint8_t> c_;
  kit::Error err_;
  std::unique_ptr<std::once_flag> o_;
  std::unique_ptr<Build> pb_;  // only while building
};

}  // namespace brisa::jit
