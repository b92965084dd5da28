// A regular-expression matcher over raw bytes with a deterministic automaton
// built lazily, state by state and byte by byte, while text is scanned. It
// reports where matches end (no submatches, no start offsets) and works
// line by line: a line feed ends every partial match.
//
// Patterns are parsed and compiled by the pattern front end (resyntax), and
// the program is rewritten so that every rune test becomes byte-range tests
// along the UTF-8 encoding: ASCII classes become one byte range each, other
// classes chains of ranges with shared continuation tails. A text that is
// not valid UTF-8 is matched byte by byte; a stray byte matches no rune.
//
// States live in an arena owned by the Regexp; each has 256 transition
// slots, filled by whichever call first needs them. The number of states is
// capped: past the cap the arena is emptied and the automaton starts over,
// so hostile text cannot grow memory for ever. Every matching call holds a
// shared lock for its walk and the reset an exclusive one, so no state is
// freed while a call may still stand on it; a single call that alone needs
// more states than the cap finishes with states of its own that it frees.
//
// Matching methods are safe from any number of threads at once on one
// Regexp; results never depend on what other calls have cached.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "resyntax/prog.h"
#include "resyntax/regexp.h"

namespace fastregexp {

// The local instruction kind of the byte program: arg holds lo in bits
// 8-15, hi in bits 0-7 and kByteFold; successor out.
inline constexpr uint8_t kInstByteRange = 0x87;
inline constexpr uint32_t kByteFold = 0x10000;

// The states a Regexp keeps before it starts over.
inline constexpr size_t kDefaultMaxStates = 4096;

struct DState;
struct Scratch;

// A reader-writer lock whose readers write only a counter of their own
// slot (threads take the slots in turn), so that walks on many threads
// share no written cache line; a writer raises its flag and waits until
// every slot is empty, and readers that see the flag wait for it to end.
// Readers meeting a writer in progress block on its mutex; the lock is
// not reentrant.
class ReaderSlots {
  struct alignas(64) Slot {
    std::atomic<int64_t> readers{0};
  };

 public:
  // Holds the lock shared for its life, on the slot it counted in.
  class Shared {
   public:
    explicit Shared(ReaderSlots& lock) : slot_(lock.LockShared()) {}
    ~Shared() { slot_->readers.fetch_sub(1, std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    Slot* slot_;
  };
  void lock();
  void unlock();

 private:
  static constexpr size_t kSlots = 32;
  Slot* LockShared();
  static size_t MySlot();
  std::array<Slot, kSlots> slots_;
  std::atomic<bool> writer_{false};
  std::mutex writer_mu_;
};

class Regexp {
 public:
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // The end of the first line that contains a match: the offset of the line
  // feed that ends it, the text's length when the last, unterminated line
  // matches, or -1. `start` says the text begins at the beginning of the
  // whole text (\A and ^ can hold at offset 0); `end` that its end is the
  // whole text's end (\z and $ can hold there).
  int Match(std::string_view text, bool start, bool end) const { return Run(text, start, end, false); }
  // The end of the earliest-ending match, or -1. A match ending in a word
  // boundary or end assertion counts as complete where a line feed (or,
  // with `end`, the text's end) following would satisfy it.
  int MatchIndex(std::string_view text, bool start, bool end) const { return Run(text, start, end, true); }

  // The pattern text.
  const std::string& String() const { return expr_; }
  // The parsed expression.
  const resyntax::Regexp& Syntax() const { return *syntax_; }
  // The byte program.
  const resyntax::Prog& Program() const { return prog_; }
  // The states now in the arena (for tests and diagnostics).
  size_t NumStates() const;

 private:
  friend kit::Result<std::unique_ptr<Regexp>> Compile(std::string_view pattern, size_t max_states);
  friend class Walker;
  Regexp() = default;

  int Run(std::string_view text, bool start, bool end, bool index) const;
  // One walk over the text under the shared lock, its scratch state given
  // back before the lock is released; kFull when the arena filled up.
  static constexpr int kFull = -2;
  int Walk(std::string_view text, bool start, bool end, bool index, bool private_mode, uint64_t* generation) const;
  // Empties the arena and builds the start states again, unless another
  // call did so since `generation` was read.
  void Reset(uint64_t generation) const;
  void InitStarts() const;
  std::unique_ptr<Scratch> NewScratch() const;
  std::unique_ptr<Scratch> TakeScratch() const;
  void GiveScratch(std::unique_ptr<Scratch> s) const;

  resyntax::RegexpPtr syntax_;
  std::string expr_;
  resyntax::Prog prog_;
  size_t max_states_ = kDefaultMaxStates;
  // Whether every match must start at the beginning of the text, so that a
  // scan may stop once no thread that started there is left.
  bool anchored_ = false;

  // Guards the arena against a reset while calls walk it: calls hold it
  // shared, Reset exclusive. start_, start_line_ and generation_ change only
  // under the exclusive lock.
  mutable ReaderSlots walk_mu_;
  mutable DState* start_ = nullptr;
  mutable DState* start_line_ = nullptr;
  mutable uint64_t generation_ = 0;

  mutable std::mutex arena_mu_;
  mutable std::vector<std::unique_ptr<DState>> arena_;  // guarded by arena_mu_

  mutable std::mutex queue_mu_;
  mutable std::vector<std::unique_ptr<Scratch>> queue_;  // guarded by queue_mu_
};

// Compiles a pattern; the front end's parse or compile error is returned
// unchanged.
kit::Result<std::unique_ptr<Regexp>> Compile(std::string_view pattern, size_t max_states = kDefaultMaxStates);

// The byte program of a compiled program: every rune instruction rewritten
// into byte-range instructions in place (exposed for tests).
resyntax::Prog ToByteProg(resyntax::Prog prog);

}  // namespace fastregexp
