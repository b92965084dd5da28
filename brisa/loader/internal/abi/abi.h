// Register-convention layouts and call stubs.
//
// Generated code calls everything through its own register convention
// (integer words in AX, BX, CX, DI, SI, R8 to R11, floating-point ones in
// X0 to X14, R14 the task record, X15 zero; brisa/internal/jit/bridge.h).
// C++ functions and the native routines follow System V. From a function's
// signature NewFunctionLayout computes where each word travels under the
// register convention, and CallC emits a stub that generated code calls
// like any routine of its own: it checks the stack against the task's
// limit, keeps pointer arguments visible in the caller's spill slots, moves
// the arguments into the System V registers, calls the function, and clears
// X15 again.
//
// C++ stacks do not grow: where a runtime would grow the stack, the stub's
// growth path marks the task record exhausted (its word at offset 24) and
// returns -7 (the native routines' "nesting too deep" code) without
// calling; the entry bridge turns the mark into the nesting error.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kit/result.h"

namespace brisa::abi {

// The kinds of value a signature names.
enum class Kind : uint8_t {
  kBool,
  kInt,  // every integer kind, sized by ArgType::size
  kFloat32,
  kFloat64,
  kPointer,    // pointers, channels, functions, maps
  kInterface,  // two pointer words
  kString,     // pointer and length
  kSlice,      // pointer, length, capacity
  kComplex64,
  kComplex128,
  kArray,
  kStruct,
};

struct ArgType {
  Kind kind = Kind::kInt;
  uint32_t size = 8;  // 0: a value of no size
};

// A function signature: its parameters and results.
struct FuncType {
  std::vector<ArgType> in;
  std::vector<ArgType> out;

  // The signature of a C++ function pointer type of scalars and pointers.
  template <class Fn>
  static FuncType Of() {
    return Sig<Fn>::Get();
  }

 private:
  template <class T>
  static ArgType TypeOf() {
    if constexpr (std::is_same_v<T, bool>) {
      return {Kind::kBool, 1};
    } else if constexpr (std::is_pointer_v<T>) {
      return {Kind::kPointer, 8};
    } else if constexpr (std::is_integral_v<T>) {
      return {Kind::kInt, sizeof(T)};
    } else if constexpr (std::is_same_v<T, float>) {
      return {Kind::kFloat32, 4};
    } else {
      static_assert(std::is_same_v<T, double>, "only scalars and pointers");
      return {Kind::kFloat64, 8};
    }
  }
  template <class Fn>
  struct Sig;
  template <class R, class... A>
  struct Sig<R (*)(A...)> {
    static FuncType Get() {
      FuncType t;
      (t.in.push_back(TypeOf<A>()), ...);
      if constexpr (!std::is_void_v<R>) t.out.push_back(TypeOf<R>());
      return t;
    }
  };
  // Call-outs of generated code are noexcept; the signature is the same.
  template <class R, class... A>
  struct Sig<R (*)(A...) noexcept> : Sig<R (*)(A...)> {};
};

// Registers by hardware number: AX, CX, DX, BX, SP, BP, SI, DI, R8-R15, then
// X0-X15 from 16.
enum Reg : uint8_t { AX, CX, DX, BX, SP, BP, SI, DI, R8, R9, R10, R11, R12, R13, R14, R15, X0 };

inline constexpr Reg kIntArgRegs[] = {AX, BX, CX, DI, SI, R8, R9, R10, R11};
inline constexpr Reg kNativeIntArgRegs[] = {DI, SI, DX, CX, R8, R9};
constexpr int kNumFloatArgRegs = 15;
constexpr int kNumNativeFloatArgRegs = 8;

// One machine word of an argument or result.
struct Parameter {
  bool InRegister = false;
  bool IsPointer = false;
  uint8_t IsFloat = 0;  // 0 not a float, 1 float32, 2 float64
  uint8_t Reg = 0;      // when InRegister
  uint32_t Mem = 0;     // its slot in the argument area (spill slot for register words)
  uint32_t Size = 8;
};

struct FunctionLayout {
  uint32_t AreaSize = 0;
  std::vector<Parameter> Args;
  std::vector<Parameter> Rets;

  // One bit per argument slot (and stack result), by slot order.
  std::vector<bool> ArgPtrs() const;
  // The sum of the argument words' sizes.
  int32_t ArgSize() const;
};

// Fails for kinds that travel in more than machine words ("abi: kio117: not
// implemented: structs" and the like).
kit::Result<FunctionLayout> NewFunctionLayout(const FuncType& ft);

// The frame of a stub: its local words (pointer flags) below the saved BP.
class Frame {
 public:
  Frame(FunctionLayout layout, std::vector<bool> locals, bool calls_native)
      : layout_(std::move(layout)), locals_(std::move(locals)), calls_native_(calls_native) {}

  const FunctionLayout& layout() const { return layout_; }
  int ReservedRegs() const { return calls_native_ ? 0 : 2; }
  uint32_t Offs() const { return 8 * static_cast<uint32_t>(locals_.size() + ReservedRegs()); }
  uint32_t Size() const { return Offs() + 8; }
  uint32_t Prev() const { return Size() + 8; }
  std::vector<bool> ArgPtrs() const { return layout_.ArgPtrs(); }
  std::vector<bool> LocalPtrs() const { return std::vector<bool>(locals_.size(), false); }

 private:
  FunctionLayout layout_;
  std::vector<bool> locals_;
  bool calls_native_;
};

// The stub's code (position independent) and the lengths of its stack check
// (from the start to the prologue) and of its growth path (to the end).
struct Stub {
  std::vector<uint8_t> code;
  uint32_t stack_check_size = 0;
  uint32_t grow_stack_size = 0;
};

// A stub calling the System V function at entry that needs max_stack bytes
// of stack. Fails for stack-assigned arguments, more than six integer or
// eight float argument words, and more than one result word.
kit::Result<Stub> CallC(uintptr_t entry, const Frame& frame, uint64_t max_stack);

}  // namespace brisa::abi
