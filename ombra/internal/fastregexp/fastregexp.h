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
// States live in an arena owned by the Regexp; each has a transition slot
// per byte class (bytes that every test of the program treats alike),
// filled by whichever call first needs them. The number of states is
// capped: past the cap the arena is emptied and the automaton starts over,
// so hostile text cannot grow memory for ever. Every matching call holds a
// shared lock for its walk and the reset an exclusive one, so no state is
// freed while a call may still stand on it; a single call that alone needs
// more states than the cap finishes with states of its own that it frees.
//
// CompileAnchored makes the other kind: an automaton for matches that
// start at the beginning of a text read as a whole (a line feed is a byte
// like any other), which picks the match a backtracking engine would take
// first, or the longest; compiled reversed, it reads the text from its end.
// Its states are ordered by the threads' priority. They are rows of one
// table, numbered, with a slot per byte class holding the number of the
// row it leads to, in chunks that never move, so that a walk reads a few
// small rows. The table is never emptied: once full it stays as it is, and
// a call that needs a state past the cap walks again with states of its
// own (as many at most, started over when it holds that many) that it
// frees, so that a walk over transitions already built takes no lock and
// writes nothing shared. A new transition looks its state up by key under
// the table's lock before adding it, so that walks on several threads that
// reach one state at once share its row. Its cap is bounded further so
// that the table holds at most 2^29 transition slots.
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
class Table;

// Which of the matches starting at the text's beginning an anchored
// automaton answers with.
enum class Pick : uint8_t {
  kFirst,    // the first by priority: alternatives in order, greedy
             // repetition preferring more (leftmost-first)
  kLongest,  // the longest
};

// What MatchAnchored answers when its walk had to read a byte above 0x7F
// that the pattern may match: this automaton reads UTF-8 strictly, and
// another engine may read an invalid sequence otherwise, so the caller that
// must agree with one asks it instead.
inline constexpr int kNotAscii = -3;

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

  // For an automaton of CompileAnchored (Match and MatchIndex are for those
  // of Compile; either on the other kind ends the process): the length of
  // the picked match among those starting at the text's beginning
  // (reversed: ending at its end, read backward), -1 when there is none, or
  // kNotAscii. The walk stops once no match can grow, so bytes beyond are
  // never read.
  int MatchAnchored(std::string_view text) const;

  // The pattern text.
  const std::string& String() const { return expr_; }
  // The parsed expression.
  const resyntax::Regexp& Syntax() const { return *syntax_; }
  // The byte program.
  const resyntax::Prog& Program() const { return prog_; }
  // The states now held: in the arena, or in the anchored kind's table (for
  // tests and diagnostics).
  size_t NumStates() const;

 private:
  friend kit::Result<std::unique_ptr<Regexp>> Compile(std::string_view pattern, size_t max_states);
  friend kit::Result<std::unique_ptr<Regexp>> CompileAnchored(std::string_view pattern, Pick pick, bool reversed,
                                                              size_t max_states);
  friend class Walker;
  Regexp() = default;
  // The parts both kinds share: the program, the arena and the scratch
  // states.
  static kit::Result<std::unique_ptr<Regexp>> Build(std::string_view pattern, bool reversed, size_t max_states);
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
  // Made by CompileAnchored: how it picks, whether it reads backward, and
  // whether no byte above 0x7F can match (such a byte then ends every
  // thread, as in any engine).
  bool anchored_kind_ = false;
  Pick pick_ = Pick::kFirst;
  bool reversed_ = false;
  bool ascii_only_ = false;
  // Anchored kind, set once when compiled and kept beside the fields a
  // walk reads first: the start state's entry, and the slots of the
  // table's first chunk, read without looking the chunk up.
  uint32_t start_entry_ = 0;
  uint32_t first_slot_count_ = 0;
  const std::atomic<uint32_t>* first_slots_ = nullptr;
  // The byte class of each byte, and how many there are.
  std::array<uint8_t, 256> class_{};
  size_t num_classes_ = 0;
  // The state entered once a match has been seen (line-by-line kind).
  mutable std::unique_ptr<DState> match_state_;

  // Guards the arena of the line-by-line kind against a reset while calls
  // walk it: calls hold it shared, Reset exclusive (the anchored kind is
  // never reset and walks without it). start_, start_line_ and generation_ change only
  // under the exclusive lock.
  mutable ReaderSlots walk_mu_;
  mutable DState* start_ = nullptr;
  mutable DState* start_line_ = nullptr;
  mutable uint64_t generation_ = 0;

  mutable std::mutex arena_mu_;
  mutable std::vector<std::unique_ptr<DState>> arena_;  // guarded by arena_mu_
  // The anchored kind's states (it has no arena), made when compiled.
  std::unique_ptr<Table> table_;

  mutable std::mutex queue_mu_;
  mutable std::vector<std::unique_ptr<Scratch>> queue_;  // guarded by queue_mu_
};

// Compiles a pattern; the front end's parse or compile error is returned
// unchanged.
kit::Result<std::unique_ptr<Regexp>> Compile(std::string_view pattern, size_t max_states = kDefaultMaxStates);

// An anchored automaton (see Regexp::MatchAnchored). Reversed, the pattern
// is matched backward from the text's end, and only kLongest may be
// reversed. The one assertion it takes is that of the end where matching
// begins: \A and ^ forward, \z and $ reversed. Besides the front end's
// errors: "unsupported assertion" for any other (\b, \B, multi-line ^ and
// $, the far end's), "a reversed pattern picks the longest match", and
// "letters matched both in any case and in the case given" for a pattern
// with literal letters of both kinds (RE2, whose answers these automata
// stand for, reads some of them otherwise: a|(?i:A) as a alone).
kit::Result<std::unique_ptr<Regexp>> CompileAnchored(std::string_view pattern, Pick pick, bool reversed = false,
                                                     size_t max_states = kDefaultMaxStates);

// The byte program of a compiled program: every rune instruction rewritten
// into byte-range instructions in place (exposed for tests); reversed, each
// rune's bytes are tested last byte first.
resyntax::Prog ToByteProg(resyntax::Prog prog, bool reversed = false);

}  // namespace fastregexp
