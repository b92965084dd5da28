// The stack of saved encoder states that the interpreter and generated
// encoders use for nesting, instead of one native call frame per level.
//
// A Stack is taken from the pool (pools.h) by one encoding, passed down to
// every nested program, and given back when the encoding ends. Not
// thread-safe: it belongs to one encoding at a time. Layout is fixed
// ({sp, sb[4096]}, 32-byte states) because generated code works on it
// directly.
#pragma once

#include <cstdint>
#include <cstring>

namespace brisa::alg {
struct MapIterator;
}

namespace brisa::vars {

// One saved encoder state.
struct State {
  int64_t x = 0;                  // remaining elements of the list being written
  uint64_t f = 0;                 // interpreter flags (kFlagFirstMember, kFlagFirstElem)
  const void* p = nullptr;        // value pointer
  alg::MapIterator* q = nullptr;  // map iterator in use
};
static_assert(sizeof(State) == 32);

// Interpreter flags kept in State::f.
inline constexpr uint64_t kFlagFirstMember = 0x1;  // no member of the record written yet
inline constexpr uint64_t kFlagFirstElem = 0x2;    // the current list element is the first

inline constexpr uint64_t kMaxStack = 4096;
inline constexpr uint64_t kStateSize = sizeof(State);

struct Stack {
  uint64_t sp = 0;  // bytes in use, a multiple of 32
  State sb[kMaxStack];

  // Number of states held.
  uint64_t Depth() const { return sp / kStateSize; }

  // Stores a state above the top; false (storing nothing) when full.
  bool Push(const State& s) {
    if (sp >= kMaxStack * kStateSize) return false;
    sb[sp / kStateSize] = s;
    sp += kStateSize;
    return true;
  }
  bool Save(int64_t x, uint64_t f, const void* p, alg::MapIterator* q) { return Push(State{x, f, p, q}); }
  // Removes the top state, returns it and zeroes its slot. The stack must
  // not be empty.
  State Pop() {
    sp -= kStateSize;
    State s = sb[sp / kStateSize];
    sb[sp / kStateSize] = State{};
    return s;
  }
  void Drop(int64_t* x, uint64_t* f, const void** p, alg::MapIterator** q) {
    State s = Pop();
    *x = s.x;
    *f = s.f;
    *p = s.p;
    *q = s.q;
  }
  // Reads the top state without removing it. The stack must not be empty.
  void Load(int64_t* x, uint64_t* f, const void** p, alg::MapIterator** q) const {
    const State& s = *Cur();
    *x = s.x;
    *f = s.f;
    *p = s.p;
    *q = s.q;
  }
  // The top state.
  State* Cur() { return &sb[sp / kStateSize - 1]; }
  const State* Cur() const { return &sb[sp / kStateSize - 1]; }
  // The free slot above the top (only valid when not full).
  State* Top() { return &sb[sp / kStateSize]; }

  // Zeroes every state and empties the stack (after a failed encoding, so
  // that nothing of it survives into the next one).
  void Reset() {
    std::memset(static_cast<void*>(sb), 0, sizeof(sb));
    sp = 0;
  }
};

}  // namespace brisa::vars
