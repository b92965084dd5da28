#include "ombra/internal/fastregexp/fastregexp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <thread>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kit/fatal.h"
#include "kit/unicode.h"
#include "ombra/internal/sparse/sparse.h"

namespace fastregexp {

using resyntax::Inst;
using resyntax::Prog;

// Context flags of an instruction set: where the position stands.
enum : uint32_t {
  kFlagBeginLine = 0x1,
  kFlagBeginText = 0x4,
  kFlagLastWord = 0x10,
};

// The end of the text, as a "byte" after the last one.
constexpr int kEndOfText = 256;
// How many scratch states a Regexp keeps for its calls; they are made as
// calls first need them, so an automaton that a few threads use holds a
// few.
constexpr size_t kScratchStates = 32;
// Anchored kind: the first chunk of a table holds 2^k rows, read by walks
// directly (the automata of detection rules need a few dozen states at
// most on realistic lines); a call's own table starts with 16.
constexpr int kFirstLog = 5;
constexpr int kOwnFirstLog = 4;

struct DState {
  bool match_nl = false;   // a match is complete if a line feed follows
  bool match_eot = false;  // a match is complete if the text ends here
  bool dead = false;       // no match can follow: the scan may stop
  bool private_ = false;   // owned by one call, never linked from a shared state
  std::string enc;         // the key: the encoded instruction set and flags

  // A state with one empty transition slot per byte class of its Regexp,
  // kept directly behind it, so that a step reads one small block.
  static DState* New(size_t classes) {
    void* mem = ::operator new(sizeof(DState) + classes * sizeof(std::atomic<DState*>));
    auto* d = new (mem) DState();
    for (size_t i = 0; i < classes; ++i) new (&d->next()[i]) std::atomic<DState*>(nullptr);
    return d;
  }
  static void operator delete(void* p) { ::operator delete(p); }
  // The transition slots by byte class.
  std::atomic<DState*>* next() { return reinterpret_cast<std::atomic<DState*>*>(this + 1); }
};
static_assert(sizeof(DState) % alignof(std::atomic<DState*>) == 0);

struct NState {
  sparse::Set q;
  uint32_t flag = 0;
};

struct Scratch {
  std::unordered_map<std::string, DState*> cache;
  NState z1;
  NState z2;
  std::vector<uint32_t> stack;
  // Anchored kind: the threads of a state in priority order (byte tests
  // and matches), and those of the next one.
  std::vector<uint32_t> order;
  std::vector<uint32_t> next_order;
};

namespace {

// The byte classes of a byte program: bytes that every byte test, the line
// feed and the word-byte test treat alike share a class.
size_t ByteClasses(const Prog& prog, std::array<uint8_t, 256>* classes) {
  std::array<bool, 257> cut{};
  auto range = [&](uint32_t lo, uint32_t hi) {
    if (lo > hi || lo > 255) return;
    cut[lo] = true;
    cut[std::min<uint32_t>(hi, 255) + 1] = true;
  };
  range('\n', '\n');
  for (auto [lo, hi] : {std::pair{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}) range(lo, hi);
  for (const Inst& in : prog.inst) {
    if (in.op != kInstByteRange) continue;
    const uint32_t lo = (in.arg >> 8) & 0xFF;
    const uint32_t hi = in.arg & 0xFF;
    range(lo, hi);
    // A folded test reads a lower-case letter as its upper case.
    if (in.arg & kByteFold) range(std::max<uint32_t>(lo, 'A') + ('a' - 'A'), std::min<uint32_t>(hi, 'Z') + ('a' - 'A'));
  }
  size_t n = 0;
  for (int b = 0; b < 256; ++b) {
    if (b > 0 && cut[b]) ++n;
    (*classes)[b] = static_cast<uint8_t>(n);
  }
  return n + 1;
}

bool ByteIn(uint32_t arg, uint32_t x) {
  if ((arg & kByteFold) && x >= 'a' && x <= 'z') x -= 'a' - 'A';
  return ((arg >> 8) & 0xFF) <= x && x <= (arg & 0xFF);
}

// The byte classes of an anchored automaton: bytes that every byte test
// treats alike share a class wherever they lie (a line feed and the word
// bytes are bytes like others here), so that a state's row has few slots.
// Tests of bytes above 0x7F alone are left out: a walk hands such a byte to
// another engine whenever the program has any (`wide`), and those bytes then
// have classes of their own, whose slots are never built, so that a walk
// over built slots meets them as an unbuilt one.
size_t AnchoredClasses(const Prog& prog, bool wide, std::array<uint8_t, 256>* classes) {
  std::vector<uint32_t> tests;
  if (wide) tests.push_back((0x80u << 8) | 0xFFu);
  for (const Inst& in : prog.inst) {
    if (in.op == kInstByteRange && ((in.arg >> 8) & 0xFF) < 0x80) tests.push_back(in.arg);
  }
  std::sort(tests.begin(), tests.end());
  tests.erase(std::unique(tests.begin(), tests.end()), tests.end());
  std::array<uint8_t, 256>& id = *classes;
  id.fill(0);
  size_t n = 1;
  for (uint32_t arg : tests) {
    // Each class splits into the bytes the test holds for and the others,
    // then the classes are numbered again in the order of their first byte.
    std::array<uint16_t, 256> split{};
    std::array<uint16_t, 512> renumber{};
    size_t m = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const size_t k = id[b] * 2 + (ByteIn(arg, b) ? 1 : 0);
      if (renumber[k] == 0) renumber[k] = static_cast<uint16_t>(++m);
      split[b] = renumber[k];
    }
    for (size_t b = 0; b < 256; ++b) id[b] = static_cast<uint8_t>(split[b] - 1);
    n = m;
  }
  return n;
}

bool IsWordByte(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void PutVarint(std::string* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

bool GetVarint(std::string_view s, size_t* pos, uint32_t* v) {
  uint32_t out = 0;
  for (int shift = 0; shift < 35 && *pos < s.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(s[(*pos)++]);
    out |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = out;
      return true;
    }
  }
  return false;
}

// The key of an instruction set: the varint of the flags, then the members
// in ascending order as varints of their differences, the first as its
// value plus one.
std::string Enc(const NState& z, std::vector<uint32_t>* sorted) {
  sorted->assign(z.q.Dense().begin(), z.q.Dense().end());
  std::sort(sorted->begin(), sorted->end());
  std::string out;
  PutVarint(&out, z.flag);
  uint32_t prev = static_cast<uint32_t>(-1);
  for (uint32_t m : *sorted) {
    PutVarint(&out, m - prev);
    prev = m;
  }
  return out;
}

void Dec(std::string_view enc, NState* z) {
  z->q.Reset();
  size_t pos = 0;
  if (!GetVarint(enc, &pos, &z->flag)) kit::Fatal("fastregexp: state key does not decode");
  uint32_t prev = static_cast<uint32_t>(-1);
  while (pos < enc.size()) {
    uint32_t d = 0;
    if (!GetVarint(enc, &pos, &d)) kit::Fatal("fastregexp: state key does not decode");
    prev += d;
    z->q.Add(prev);
  }
}

// Adds instruction i and what it reaches without consuming a byte under the
// assertions `empty`. A failed assertion leaves its instruction in the set,
// to be tested again at the next position.
void AddQ(const Prog& prog, sparse::Set* q, uint32_t i, uint32_t empty, std::vector<uint32_t>* stack) {
  stack->clear();
  stack->push_back(i);
  while (!stack->empty()) {
    const uint32_t pc = stack->back();
    stack->pop_back();
    if (q->Has(pc)) continue;
    q->Add(pc);
    const Inst& in = prog.inst[pc];
    switch (in.op) {
      case resyntax::kInstAlt:
      case resyntax::kInstAltMatch:
        stack->push_back(in.arg);
        stack->push_back(in.out);
        break;
      case resyntax::kInstCapture:
      case resyntax::kInstNop:
        stack->push_back(in.out);
        break;
      case resyntax::kInstEmptyWidth:
        if ((in.arg & ~empty & 0xFF) == 0) stack->push_back(in.out);
        break;
      default:
        break;
    }
  }
}

// Anchored kind: adds instruction i and what it reaches without consuming
// a byte to `order`, in priority order (a branch's first successor before
// its second), keeping the byte tests and matches; `seen` holds every
// instruction already reached from a thread of higher priority. The only
// assertion, the start of the text, holds `at_start`. With `cut`, a match
// ends the walk, since every thread after it has lower priority: true then.
bool AddOrdered(const Prog& prog, sparse::Set* seen, std::vector<uint32_t>* order, uint32_t i, bool at_start, bool cut,
                std::vector<uint32_t>* stack) {
  stack->clear();
  stack->push_back(i);
  while (!stack->empty()) {
    const uint32_t pc = stack->back();
    stack->pop_back();
    if (seen->Has(pc)) continue;
    seen->Add(pc);
    const Inst& in = prog.inst[pc];
    switch (in.op) {
      case resyntax::kInstAlt:
      case resyntax::kInstAltMatch:
        stack->push_back(in.arg);
        stack->push_back(in.out);
        break;
      case resyntax::kInstCapture:
      case resyntax::kInstNop:
        stack->push_back(in.out);
        break;
      case resyntax::kInstEmptyWidth:
        if (at_start) stack->push_back(in.out);
        break;
      case resyntax::kInstMatch:
        order->push_back(pc);
        if (cut) return true;
        break;
      case kInstByteRange:
        order->push_back(pc);
        break;
      default:
        break;
    }
  }
  return false;
}

bool ByteIn(const Inst& in, int c) { return ByteIn(in.arg, static_cast<uint32_t>(c)); }

// The pattern's tree read backward: concatenations and literals in reverse
// order, the assertions of either end swapped.
void Reverse(resyntax::Regexp* re) {
  using resyntax::Op;
  switch (re->op) {
    case Op::kLiteral:
      std::reverse(re->runes.begin(), re->runes.end());
      break;
    case Op::kConcat:
      std::reverse(re->sub.begin(), re->sub.end());
      break;
    case Op::kBeginText:
      re->op = Op::kEndText;
      break;
    case Op::kEndText:
      re->op = Op::kBeginText;
      break;
    case Op::kBeginLine:
      re->op = Op::kEndLine;
      break;
    case Op::kEndLine:
      re->op = Op::kBeginLine;
      break;
    default:
      break;
  }
  for (auto& sub : re->sub) Reverse(sub.get());
}

// Whether the tree holds literal letters both matched in any case and in
// the case given. RE2 reads some such patterns unlike their plain meaning
// (it takes a|(?i:A) for a alone), so an anchored automaton, which must
// give RE2's answers, leaves them to it.
void CaseUse(const resyntax::Regexp& re, bool* folded, bool* exact) {
  if (re.op == resyntax::Op::kLiteral) {
    for (char32_t r : re.runes) {
      if (resyntax::SimpleFold(r) == r) continue;
      *((re.flags & resyntax::kFoldCase) != 0 ? folded : exact) = true;
    }
  }
  for (const auto& sub : re.sub) CaseUse(*sub, folded, exact);
}

// The rune builder: rewrites one rune instruction into a tree of byte-range
// chains, sharing continuation-byte tails within the instruction; reversed,
// each chain tests the last byte of an encoding first.
class RuneBuilder {
 public:
  RuneBuilder(Prog* prog, bool reversed) : prog_(prog), reversed_(reversed) {}

  void Init(uint32_t i) {
    Inst& in = prog_->inst[i];
    in.op = resyntax::kInstFail;
    in.runes.clear();
    begin_ = i;
    exit_ = in.out;
    in.out = 0;
    in.arg = 0;
    cache_.clear();
  }

  void AddRange(uint32_t lo, uint32_t hi, bool fold) {
    if (lo > hi) return;
    for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (lo <= max && max < hi) {
        AddRange(lo, max, fold);
        AddRange(max + 1, hi, fold);
        return;
      }
    }
    if (hi < 0x80) {
      AddBranch(Suffix(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi), fold, 0));
      return;
    }
    for (uint32_t m : {0x3Fu, 0xFFFu, 0x3FFFFu}) {
      if ((lo & ~m) != (hi & ~m)) {
        if ((lo & m) != 0) {
          AddRange(lo, lo | m, fold);
          AddRange((lo | m) + 1, hi, fold);
          return;
        }
        if ((hi & m) != m) {
          AddRange(lo, (hi & ~m) - 1, fold);
          AddRange(hi & ~m, hi, fold);
          return;
        }
      }
    }
    std::string a;
    std::string b;
    kit::AppendRune(&a, lo);
    kit::AppendRune(&b, hi);
    if (a.size() != b.size()) kit::Fatal("fastregexp: range ends encode to different lengths");
    uint32_t pc = 0;
    for (size_t k = 0; k < a.size(); ++k) {
      const size_t j = reversed_ ? k : a.size() - 1 - k;
      pc = Suffix(static_cast<uint8_t>(a[j]), static_cast<uint8_t>(b[j]), false, pc);
    }
    AddBranch(pc);
  }

 private:
  uint32_t Suffix(uint8_t lo, uint8_t hi, bool fold, uint32_t next) {
    const bool continuation = lo >= 0x80 && hi <= 0xBF;
    const auto key = std::make_tuple(lo, hi, fold, next);
    if (continuation) {
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
    }
    Inst in;
    in.op = kInstByteRange;
    in.arg = (static_cast<uint32_t>(lo) << 8) | hi | (fold ? kByteFold : 0);
    in.out = next == 0 ? exit_ : next;
    prog_->inst.push_back(std::move(in));
    const auto pc = static_cast<uint32_t>(prog_->inst.size() - 1);
    if (continuation) cache_[key] = pc;
    return pc;
  }

  void AddBranch(uint32_t pc) {
    Inst& b = prog_->inst[begin_];
    if (b.op == resyntax::kInstFail) {
      b.op = resyntax::kInstNop;
      b.out = pc;
    } else if (b.op == resyntax::kInstNop) {
      b.op = resyntax::kInstAlt;
      b.arg = pc;
    } else {
      Inst alt;
      alt.op = resyntax::kInstAlt;
      alt.out = b.arg;
      alt.arg = pc;
      prog_->inst.push_back(std::move(alt));
      const auto a = static_cast<uint32_t>(prog_->inst.size() - 1);
      prog_->inst[begin_].arg = a;
      begin_ = a;
    }
  }

  Prog* prog_;
  bool reversed_;
  uint32_t begin_ = 0;
  uint32_t exit_ = 0;
  std::map<std::tuple<uint8_t, uint8_t, bool, uint32_t>, uint32_t> cache_;
};

bool AsciiFold(uint32_t r) {
  if (r >= 0x80) return false;
  const uint32_t f = resyntax::SimpleFold(r);
  if (f >= 0x80) return false;
  return f == r || resyntax::SimpleFold(f) == r;
}

struct OneByte {
  uint32_t lo;
  uint32_t hi;
  bool fold;
};

std::optional<OneByte> OneByteRange(const Inst& in) {
  const auto& r = in.runes;
  if (in.op == resyntax::kInstRune1 && !r.empty() && r[0] < 0x80) return OneByte{r[0], r[0], false};
  if (in.op != resyntax::kInstRune) return std::nullopt;
  const bool fold = (in.arg & resyntax::kFoldCase) != 0;
  if (r.size() == 1 || (r.size() == 2 && r[0] == r[1])) {
    if (r[0] < 0x80 && (!fold || AsciiFold(r[0]))) return OneByte{r[0], r[0], fold};
    return std::nullopt;
  }
  if (r.size() == 2 && r[0] < r[1] && r[1] < 0x80) {
    if (fold) {
      for (uint32_t c = r[0]; c <= r[1]; ++c) {
        if (AsciiFold(c)) return std::nullopt;
      }
    }
    return OneByte{r[0], r[1], fold};
  }
  if (r.size() == 4 && r[0] == r[1] && r[2] == r[3] && r[0] < 0x80 && r[2] < 0x80 &&
      resyntax::SimpleFold(r[0]) == r[2] && resyntax::SimpleFold(r[2]) == r[0]) {
    return OneByte{r[0], r[0], true};
  }
  return std::nullopt;
}

// Appends lo..hi to a list of pairs, widening the last or the one before
// the last pair when they overlap or touch.
void AppendRange(std::u32string* r, uint32_t lo, uint32_t hi) {
  for (size_t back = 2; back <= 4 && r->size() >= back; back += 2) {
    char32_t& plo = (*r)[r->size() - back];
    char32_t& phi = (*r)[r->size() - back + 1];
    if (lo <= phi + 1 && plo <= hi + 1) {
      plo = std::min<char32_t>(plo, lo);
      phi = std::max<char32_t>(phi, hi);
      return;
    }
  }
  r->push_back(lo);
  r->push_back(hi);
}

void AppendFoldedRange(std::u32string* r, uint32_t lo, uint32_t hi) {
  constexpr uint32_t kMinFold = 0x41;
  constexpr uint32_t kMaxFold = 0x1044F;
  if ((lo <= kMinFold && hi >= kMaxFold) || hi < kMinFold || lo > kMaxFold) {
    AppendRange(r, lo, hi);
    return;
  }
  if (lo < kMinFold) {
    AppendRange(r, lo, kMinFold - 1);
    lo = kMinFold;
  }
  if (hi > kMaxFold) {
    AppendRange(r, kMaxFold + 1, hi);
    hi = kMaxFold;
  }
  for (uint32_t c = lo; c <= hi; ++c) {
    AppendRange(r, c, c);
    for (uint32_t f = resyntax::SimpleFold(c); f != c; f = resyntax::SimpleFold(f)) AppendRange(r, f, f);
  }
}

}  // namespace

Prog ToByteProg(Prog prog, bool reversed) {
  RuneBuilder rb(&prog, reversed);
  const size_t n = prog.inst.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t op = prog.inst[i].op;
    if (op == resyntax::kInstRune || op == resyntax::kInstRune1) {
      if (auto one = OneByteRange(prog.inst[i])) {
        Inst& in = prog.inst[i];
        in.op = kInstByteRange;
        in.arg = (one->lo << 8) | one->hi | (one->fold ? kByteFold : 0);
        in.runes.clear();
        continue;
      }
      std::u32string ranges = prog.inst[i].runes;
      if (ranges.size() == 1) ranges.push_back(ranges[0]);
      if (prog.inst[i].arg & resyntax::kFoldCase) {
        std::u32string folded;
        for (size_t j = 0; j + 1 < ranges.size(); j += 2) AppendFoldedRange(&folded, ranges[j], ranges[j + 1]);
        ranges = std::move(folded);
      }
      rb.Init(static_cast<uint32_t>(i));
      for (size_t j = 0; j + 1 < ranges.size(); j += 2) rb.AddRange(ranges[j], ranges[j + 1], false);
    } else if (op == resyntax::kInstRuneAny) {
      rb.Init(static_cast<uint32_t>(i));
      rb.AddRange(0, resyntax::kMaxRune, false);
    } else if (op == resyntax::kInstRuneAnyNotNL) {
      // A line-by-line scan never steps over a line feed; an anchored walk
      // reads one as a byte that "." does not match.
      rb.Init(static_cast<uint32_t>(i));
      rb.AddRange(0, '\n' - 1, false);
      rb.AddRange('\n' + 1, resyntax::kMaxRune, false);
    }
  }
  return prog;
}

// The anchored kind's states: each a row of transition slots, one per byte
// class (rounded up to a power of two, so that a row of a few slots lies in
// one cache line), the rows numbered in one sequence. A slot holds 0 while
// its transition is unbuilt, else the entry of its target: the index of the
// target row's first slot above three tag bits, which say whether a match
// ends there, whether no byte test is left there (the walk stops), and
// whether the row is one call's own. So a step reads one slot and nothing
// of the state it leads to.
//
// Rows are kept in chunks that never move while the table lives: the first
// holds 2^first_log rows, each next one as many as all before it. A walk
// reads the first chunk's slots directly and finds later ones through the
// list of chunks; rows are looked up by key and added under the table's
// lock, so that walks on several threads that reach the same state at once
// share its one row. Row 0 is never a state, so that no entry is 0.
class Table {
 public:
  static constexpr uint32_t kMatch = 1;
  static constexpr uint32_t kFinal = 2;
  static constexpr uint32_t kPrivate = 4;
  static constexpr int kTagBits = 3;

  Table(size_t classes, int first_log, bool is_private) : private_(is_private), first_log_(first_log) {
    while ((size_t{1} << shift_) < classes) ++shift_;
    Clear();
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The rows an entry can name (the cap of states is at most one less).
  uint32_t MaxRows() const { return (uint32_t{1} << (32 - kTagBits - shift_)) - 1; }
  // The states the table holds.
  size_t States() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_ - 1;
  }

  // The first chunk's slots and how many there are, for the walk to read
  // without looking the chunk up.
  const std::atomic<uint32_t>* FirstSlots() const { return chunks_[0]->slots.get(); }
  uint32_t FirstSlotCount() const { return (1u << first_log_) << shift_; }

  // The slot of index i (a row's first slot index plus a byte class).
  std::atomic<uint32_t>& Slot(uint32_t i) const {
    const uint32_t row = i >> shift_;
    const Chunk& c = ChunkOf(row);
    return c.slots[((row - c.first) << shift_) + (i & ((1u << shift_) - 1))];
  }
  // The key of the state an entry names.
  const std::string& Key(uint32_t entry) const {
    const uint32_t row = (entry >> kTagBits) >> shift_;
    const Chunk& c = ChunkOf(row);
    return *c.keys[row - c.first];
  }

  // The entry of the state of `key`, or 0 when the table holds none.
  uint32_t Find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second;
  }

  // The entry of the state of `key`, added unless the table holds it; 0
  // when it does not and holds `cap` states already.
  uint32_t FindOrAdd(std::string key, bool match, bool final, size_t cap) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    if (rows_ - 1 >= std::min<size_t>(cap, MaxRows() - 1)) return 0;
    const uint32_t row = rows_;
    const int j = ChunkIndex(row);
    if (chunk_dir_[static_cast<size_t>(j)].load(std::memory_order_relaxed) == nullptr) {
      chunks_[static_cast<size_t>(j)] = NewChunk(j);
      chunk_dir_[static_cast<size_t>(j)].store(chunks_[static_cast<size_t>(j)].get(), std::memory_order_release);
    }
    const uint32_t entry =
        ((row << shift_) << kTagBits) | (match ? kMatch : 0) | (final ? kFinal : 0) | (private_ ? kPrivate : 0);
    // The map's nodes never move: the row names its key there.
    const auto added = entries_.emplace(std::move(key), entry).first;
    Chunk& c = *chunks_[static_cast<size_t>(j)];
    c.keys[row - c.first] = &added->first;
    ++rows_;
    return entry;
  }

  // Drops every state (a call's own table only, which no other call reads).
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t j = 1; j < chunks_.size(); ++j) {
      chunk_dir_[j].store(nullptr, std::memory_order_relaxed);
      chunks_[j].reset();
    }
    chunks_[0] = NewChunk(0);
    chunk_dir_[0].store(chunks_[0].get(), std::memory_order_release);
    entries_.clear();
    rows_ = 1;
  }

 private:
  struct Chunk {
    uint32_t first = 0;  // the number of its first row
    std::unique_ptr<std::atomic<uint32_t>[]> slots;
    std::unique_ptr<const std::string*[]> keys;  // in entries_
  };

  int ChunkIndex(uint32_t row) const { return static_cast<int>(std::bit_width(row >> first_log_)); }
  std::unique_ptr<Chunk> NewChunk(int j) const {
    auto c = std::make_unique<Chunk>();
    const uint32_t rows = j == 0 ? 1u << first_log_ : 1u << (first_log_ + j - 1);
    c->first = j == 0 ? 0 : rows;
    // Value-initialized: every slot starts unbuilt.
    c->slots = std::make_unique<std::atomic<uint32_t>[]>(size_t{rows} << shift_);
    c->keys = std::make_unique<const std::string*[]>(rows);
    return c;
  }
  const Chunk& ChunkOf(uint32_t row) const {
    return *chunk_dir_[static_cast<size_t>(ChunkIndex(row))].load(std::memory_order_acquire);
  }

  const bool private_;
  const int first_log_;
  int shift_ = 0;
  // Read by walks without the lock; set under it before a row of the
  // chunk is handed out.
  std::array<std::atomic<Chunk*>, 32> chunk_dir_{};
  mutable std::mutex mu_;
  std::array<std::unique_ptr<Chunk>, 32> chunks_;      // guarded by mu_
  std::unordered_map<std::string, uint32_t> entries_;  // by key; guarded by mu_
  uint32_t rows_ = 1;                                  // guarded by mu_
};

// One matching call's access to the automaton: takes a scratch state only
// when a transition must be computed, and in private mode keeps the states
// it makes for itself. Lives inside the call's shared lock.
class Walker {
 public:
  Walker(const Regexp* re, bool private_mode) : re_(re), private_(private_mode) {}
  ~Walker() {
    if (scratch_ && !private_) re_->GiveScratch(std::move(scratch_));
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The state after byte c (or kEndOfText) from d; null when the arena is
  // full and the call must start over.
  DState* ComputeNext(const DState* d, int c) {
    Scratch& s = Get();
    if (Step(s, d, c)) return re_->match_state_.get();
    return Cache(s);
  }

  // Stores t in d's slot for c, unless that would link a shared state to a
  // state of this call.
  void Store(DState* d, int c, DState* t) {
    if (t->private_ && !d->private_) return;
    d->next()[re_->class_[c]].store(t, std::memory_order_release);
  }

  // Builds one of the start states (under the exclusive lock).
  DState* Start(uint32_t flags) {
    Scratch& s = Get();
    s.z1.q.Reset();
    s.z1.flag = flags;
    uint32_t empty = resyntax::kEmptyBeginLine;
    if (flags & kFlagBeginText) empty |= resyntax::kEmptyBeginText;
    AddQ(re_->prog_, &s.z1.q, re_->prog_.start, empty, &s.stack);
    return Cache(s);
  }

  // Builds the start state of the anchored kind (before the automaton is
  // shared); its entry.
  uint32_t StartAnchored() {
    Scratch& s = Get();
    s.z2.q.Reset();
    s.next_order.clear();
    AddOrdered(re_->prog_, &s.z2.q, &s.next_order, re_->prog_.start, true, re_->pick_ == Pick::kFirst, &s.stack);
    return CacheAnchored(s);
  }

  // Anchored kind: the walk over the text in the automaton's reading
  // order over built transitions alone, with nothing of a call's own: the
  // bytes, the slot and the entry it holds are all a step reads. At the
  // first unbuilt transition the walk goes on in Resume, which also hands
  // a byte above 0x7F to another engine (the slots of such bytes are never
  // built where the program tests any).
  template <bool kReversed>
  static int Anchored(const Regexp& re, std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const int n = static_cast<int>(text.size());
    const std::atomic<uint32_t>* first = re.first_slots_;
    const uint32_t first_count = re.first_slot_count_;
    const uint8_t* classes = re.class_.data();
    uint32_t v = re.start_entry_;
    int last = (v & Table::kMatch) != 0 ? 0 : -1;
    if ((v & Table::kFinal) != 0) return last;
    for (int k = 0; k < n; ++k) {
      const uint8_t c = kReversed ? p[n - 1 - k] : p[k];
      const uint32_t i = (v >> Table::kTagBits) + classes[c];
      const uint32_t t = (i < first_count ? first[i] : re.table_->Slot(i)).load(std::memory_order_acquire);
      if (t == 0) return Resume(re, text, v, k, last);
      v = t;
      if ((v & (Table::kMatch | Table::kFinal)) != 0) {
        if (v & Table::kMatch) last = k + 1;
        if (v & Table::kFinal) break;
      }
    }
    return last;
  }

 private:
  // Anchored kind: the walk from the state of entry v before the k-th byte
  // in reading order, with `last` the match found so far, building the
  // transitions it needs; once the table is full and a state it needs is
  // not in it, the walk starts again from the start in private mode, with
  // states of its own past the table, freed when the call ends.
  [[gnu::noinline]] static int Resume(const Regexp& re, std::string_view text, uint32_t v, int k, int last) {
    {
      Walker w(&re, false);
      const int got = w.Walk(text, v, k, last);
      if (got != Regexp::kFull) return got;
    }
    Walker w(&re, true);
    const uint32_t start = re.start_entry_;
    return w.Walk(text, start, 0, (start & Table::kMatch) != 0 ? 0 : -1);
  }

  // The walk of Resume, in either mode; kFull when the table is full and
  // a state the walk needs is not in it (never in private mode).
  int Walk(std::string_view text, uint32_t v, int k, int last) {
    const Regexp& re = *re_;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const int n = static_cast<int>(text.size());
    const unsigned wide = re.ascii_only_ ? 0x100 : 0x80;
    for (; k < n && (v & Table::kFinal) == 0; ++k) {
      const uint8_t c = re.reversed_ ? p[n - 1 - k] : p[k];
      if (c >= wide) return kNotAscii;
      const uint32_t i = (v >> Table::kTagBits) + re.class_[c];
      uint32_t t = TableOf(v).Slot(i).load(std::memory_order_acquire);
      if (t == 0) {
        t = StepAnchored(v, c);
        if (t == 0) return Regexp::kFull;
      }
      v = t;
      if (v & Table::kMatch) last = k + 1;
    }
    return last;
  }

  Scratch& Get() {
    if (!scratch_) scratch_ = private_ ? re_->NewScratch() : re_->TakeScratch();
    return *scratch_;
  }

  // The table that holds the state of an entry.
  Table& TableOf(uint32_t entry) const { return (entry & Table::kPrivate) != 0 ? *own_ : *re_->table_; }

  // Anchored kind: the entry after byte c from the state of entry `from`,
  // stored in its slot unless that would link a shared state to one of
  // this call's (or the call's own table was emptied meanwhile); 0 when
  // the table is full.
  uint32_t StepAnchored(uint32_t from, int c) {
    Scratch& s = Get();
    NextOrder(s, TableOf(from).Key(from), c);
    const uint64_t dropped = own_dropped_;
    const uint32_t to = CacheAnchored(s);
    if (to == 0) return 0;
    const bool own_from = (from & Table::kPrivate) != 0;
    if ((to & Table::kPrivate) != 0 && !own_from) return to;
    if (own_from && dropped != own_dropped_) return to;
    const uint32_t i = (from >> Table::kTagBits) + re_->class_[static_cast<size_t>(c)];
    TableOf(from).Slot(i).store(to, std::memory_order_release);
    return to;
  }

  // Moves from d's set over c, leaving the next set in z1; whether a match
  // was complete before c.
  bool Step(Scratch& s, const DState* d, int c) {
    const Prog& prog = re_->prog_;
    Dec(d->enc, &s.z1);
    const uint32_t flag = s.z1.flag;
    uint32_t empty = 0;
    if (flag & kFlagBeginLine) empty |= resyntax::kEmptyBeginLine;
    if (flag & kFlagBeginText) empty |= resyntax::kEmptyBeginText;
    const bool last_word = (flag & kFlagLastWord) != 0;
    const bool word = c != kEndOfText && IsWordByte(c);
    empty |= last_word != word ? resyntax::kEmptyWordBoundary : resyntax::kEmptyNoWordBoundary;
    if (c == '\n') empty |= resyntax::kEmptyEndLine;
    if (c == kEndOfText) empty |= resyntax::kEmptyEndLine | resyntax::kEmptyEndText;

    s.z2.q.Reset();
    for (uint32_t pc : s.z1.q.Dense()) AddQ(prog, &s.z2.q, pc, empty, &s.stack);

    s.z1.flag = (c == '\n' ? uint32_t{kFlagBeginLine} : 0u) | (word ? uint32_t{kFlagLastWord} : 0u);
    s.z1.q.Reset();
    const uint32_t after = c == '\n' ? uint32_t{resyntax::kEmptyBeginLine} : 0u;
    AddQ(prog, &s.z1.q, prog.start, after, &s.stack);
    bool matched = false;
    for (uint32_t pc : s.z2.q.Dense()) {
      const Inst& in = prog.inst[pc];
      if (in.op == resyntax::kInstMatch) {
        matched = true;
      } else if (in.op == kInstByteRange && c != kEndOfText) {
        uint32_t x = static_cast<uint32_t>(c);
        if ((in.arg & kByteFold) && x >= 'a' && x <= 'z') x -= 'a' - 'A';
        if (((in.arg >> 8) & 0xFF) <= x && x <= (in.arg & 0xFF)) AddQ(prog, &s.z1.q, in.out, after, &s.stack);
      }
    }
    return matched;
  }

  // Whether no match can follow the set z: the program can only start at
  // the beginning of the text, which lies behind, and every thread of z
  // waits for the beginning of the text too (or has ended).
  bool Dead(const NState& z) const {
    if (!re_->anchored_ || (z.flag & kFlagBeginText)) return false;
    const Prog& prog = re_->prog_;
    for (uint32_t pc : z.q.Dense()) {
      const Inst& in = prog.inst[pc];
      if (in.op == kInstByteRange || in.op == resyntax::kInstMatch) return false;
      if (in.op == resyntax::kInstEmptyWidth && (in.arg & resyntax::kEmptyBeginText) == 0) return false;
    }
    return true;
  }

  // Anchored kind: moves from the threads of the state of key `key` over
  // c, in priority order, to next_order.
  void NextOrder(Scratch& s, std::string_view key, int c) {
    const Prog& prog = re_->prog_;
    s.order.clear();
    size_t pos = 0;
    uint32_t pc = 0;
    while (pos < key.size()) {
      if (!GetVarint(key, &pos, &pc)) kit::Fatal("fastregexp: state key does not decode");
      s.order.push_back(pc);
    }
    s.z2.q.Reset();
    s.next_order.clear();
    const bool cut = re_->pick_ == Pick::kFirst;
    for (uint32_t from : s.order) {
      const Inst& in = prog.inst[from];
      if (in.op != kInstByteRange || !ByteIn(in, c)) continue;
      if (AddOrdered(prog, &s.z2.q, &s.next_order, in.out, false, cut, &s.stack)) break;
    }
  }

  // The entry of the anchored state of next_order: found in the table or
  // added to it (in private mode: found in the shared table, else in the
  // call's own or added there); 0 when the shared table is full. For the
  // longest match the order does not matter, so the threads are sorted and
  // fewer states are made.
  uint32_t CacheAnchored(Scratch& s) {
    if (re_->pick_ == Pick::kLongest) std::sort(s.next_order.begin(), s.next_order.end());
    std::string key;
    for (uint32_t pc : s.next_order) PutVarint(&key, pc);
    bool match = false;
    bool final = true;
    for (uint32_t pc : s.next_order) {
      const uint8_t op = re_->prog_.inst[pc].op;
      if (op == resyntax::kInstMatch) match = true;
      if (op == kInstByteRange) final = false;
    }
    if (!private_) return re_->table_->FindOrAdd(std::move(key), match, final, re_->max_states_);
    if (const uint32_t shared = re_->table_->Find(key); shared != 0) return shared;
    // The call's own states are capped as the shared ones are: when the
    // call holds as many, it starts its own table over.
    if (!own_) own_ = std::make_unique<Table>(re_->num_classes_, kOwnFirstLog, true);
    const uint32_t entry = own_->FindOrAdd(key, match, final, re_->max_states_);
    if (entry != 0) return entry;
    own_->Clear();
    ++own_dropped_;
    return own_->FindOrAdd(std::move(key), match, final, re_->max_states_);
  }

  // The state of z1: found in the scratch cache or made.
  DState* Cache(Scratch& s) {
    std::string key = Enc(s.z1, &s.stack);
    auto it = s.cache.find(key);
    if (it != s.cache.end()) return it->second;
    std::unique_ptr<DState> d(DState::New(re_->num_classes_));
    d->enc = std::move(key);
    d->private_ = private_;
    d->dead = Dead(s.z1);
    d->match_nl = Step(s, d.get(), '\n');
    d->match_eot = Step(s, d.get(), kEndOfText);
    return Keep(s, std::move(d));
  }

  // Puts a new state in the arena (or, in private mode, among the call's
  // own) and in the scratch cache; null when the arena is full.
  DState* Keep(Scratch& s, std::unique_ptr<DState> d) {
    DState* raw = d.get();
    if (private_) {
      owned_.push_back(std::move(d));
    } else {
      std::lock_guard<std::mutex> lock(re_->arena_mu_);
      if (re_->arena_.size() >= re_->max_states_) return nullptr;
      re_->arena_.push_back(std::move(d));
    }
    s.cache.emplace(raw->enc, raw);
    return raw;
  }

  const Regexp* re_;
  bool private_;
  std::unique_ptr<Scratch> scratch_;
  std::vector<std::unique_ptr<DState>> owned_;
  // Anchored kind, private mode: the call's own states, and how many times
  // they were dropped.
  std::unique_ptr<Table> own_;
  uint64_t own_dropped_ = 0;
};

Regexp::~Regexp() = default;

size_t Regexp::NumStates() const {
  if (anchored_kind_) return table_->States();
  std::lock_guard<std::mutex> lock(arena_mu_);
  return arena_.size();
}

std::unique_ptr<Scratch> Regexp::NewScratch() const {
  auto s = std::make_unique<Scratch>();
  const auto n = static_cast<uint32_t>(prog_.inst.size());
  s->z1.q.Init(n);
  s->z2.q.Init(n);
  return s;
}

std::unique_ptr<Scratch> Regexp::TakeScratch() const {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (!queue_.empty()) {
      auto s = std::move(queue_.back());
      queue_.pop_back();
      return s;
    }
  }
  // More calls at once than scratch states: this one works with its own,
  // dropped afterwards (GiveScratch finds the queue full).
  return NewScratch();
}

void Regexp::GiveScratch(std::unique_ptr<Scratch> s) const {
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (queue_.size() < kScratchStates) queue_.push_back(std::move(s));
}

size_t ReaderSlots::MySlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return mine;
}

ReaderSlots::Slot* ReaderSlots::LockShared() {
  Slot& slot = slots_[MySlot()];
  for (;;) {
    // Counted first, then the flag read: a writer that raised its flag
    // before sees the count and waits, or this reader sees the flag.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return &slot;
    slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> wait(writer_mu_);  // until the writer is done
  }
}

void ReaderSlots::lock() {
  writer_mu_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void ReaderSlots::unlock() {
  writer_.store(false, std::memory_order_seq_cst);
  writer_mu_.unlock();
}

void Regexp::InitStarts() const {
  // Called with walk_mu_ held exclusively (or before the Regexp is shared).
  // The start states do not count against a full arena: the cap is checked
  // only before they are made.
  Walker w(this, false);
  start_ = w.Start(kFlagBeginLine | kFlagBeginText);
  start_line_ = w.Start(kFlagBeginLine);
}

void Regexp::Reset(uint64_t generation) const {
  std::unique_lock<ReaderSlots> lock(walk_mu_);
  if (generation != generation_) return;
  ++generation_;
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    for (auto& s : queue_) s->cache.clear();
  }
  {
    std::lock_guard<std::mutex> a(arena_mu_);
    arena_.clear();
  }
  InitStarts();
}

int Regexp::Walk(std::string_view text, bool start, bool end, bool index, bool private_mode,
                 uint64_t* generation) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int n = static_cast<int>(text.size());
  ReaderSlots::Shared lock(walk_mu_);
  *generation = generation_;
  Walker w(this, private_mode);
  DState* d = start ? start_ : start_line_;
  for (int i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    DState* t = d->next()[class_[c]].load(std::memory_order_acquire);
    if (t == nullptr) {
      if (c == '\n') {
        if (d->match_nl) return i;
        t = start_line_;
      } else {
        t = w.ComputeNext(d, c);
        if (t == nullptr) return kFull;
      }
      w.Store(d, c, t);
    }
    if (index && (d->match_nl || (end && d->match_eot))) return i;
    if (t->dead) return -1;
    d = t;
  }
  if (d->match_nl || (end && d->match_eot)) return n;
  return -1;
}

int Regexp::MatchAnchored(std::string_view text) const {
  if (!anchored_kind_) kit::Fatal("fastregexp: MatchAnchored on an automaton of Compile");
  // No lock: the table of this kind never drops a state while the
  // automaton lives, and a step over a built transition reads only its
  // slot. A full table is kept as it is; the call that needed a state past
  // the cap walks again with states of its own.
  return reversed_ ? Walker::Anchored<true>(*this, text) : Walker::Anchored<false>(*this, text);
}

int Regexp::Run(std::string_view text, bool start, bool end, bool index) const {
  if (anchored_kind_) kit::Fatal("fastregexp: Match or MatchIndex on an automaton of CompileAnchored");
  bool private_mode = false;
  for (int attempt = 0;; ++attempt) {
    uint64_t generation = 0;
    const int got = Walk(text, start, end, index, private_mode, &generation);
    if (got != kFull) return got;
    // The first time the arena is full it starts over; a call that finds
    // it full again (other calls filled it, or this text alone needs more
    // states than the cap) finishes with states of its own.
    if (attempt == 0) {
      Reset(generation);
    } else {
      private_mode = true;
    }
  }
}

kit::Result<std::unique_ptr<Regexp>> Regexp::Build(std::string_view pattern, bool reversed, size_t max_states) {
  auto syntax = resyntax::Parse(pattern);
  if (!syntax) return syntax.error();
  resyntax::RegexpPtr backward;
  if (reversed) {
    backward = (*syntax)->Clone();
    Reverse(backward.get());
  }
  auto prog = resyntax::Compile(*resyntax::Simplify(reversed ? *backward : **syntax));
  if (!prog) return prog.error();
  std::unique_ptr<Regexp> re(new Regexp());
  re->syntax_ = std::move(*syntax);
  re->expr_ = std::string(pattern);
  re->prog_ = ToByteProg(std::move(*prog), reversed);
  re->reversed_ = reversed;
  re->max_states_ = std::max<size_t>(max_states, 2);
  // Anchored at the text's start: with every assertion but that one
  // holding, the start reaches no byte test and no match.
  {
    sparse::Set q(static_cast<uint32_t>(re->prog_.inst.size()));
    std::vector<uint32_t> stack;
    AddQ(re->prog_, &q, re->prog_.start, 0xFF & ~uint32_t{resyntax::kEmptyBeginText}, &stack);
    re->anchored_ = true;
    for (uint32_t pc : q.Dense()) {
      const uint8_t op = re->prog_.inst[pc].op;
      if (op == kInstByteRange || op == resyntax::kInstMatch) re->anchored_ = false;
    }
  }
  return re;
}

kit::Result<std::unique_ptr<Regexp>> Compile(std::string_view pattern, size_t max_states) {
  auto re = Regexp::Build(pattern, false, max_states);
  if (!re) return re.error();
  Regexp& r = **re;
  r.num_classes_ = ByteClasses(r.prog_, &r.class_);
  // The state entered once a match has been seen. Its line-feed slot stays
  // empty, so a scan stops at the next line feed.
  r.match_state_.reset(DState::New(r.num_classes_));
  r.match_state_->match_nl = true;
  r.match_state_->match_eot = true;
  r.match_state_->enc = std::string(1, '\0');
  for (size_t k = 0; k < r.num_classes_; ++k) {
    if (k != r.class_['\n']) r.match_state_->next()[k].store(r.match_state_.get(), std::memory_order_relaxed);
  }
  r.InitStarts();
  return std::move(*re);
}

kit::Result<std::unique_ptr<Regexp>> CompileAnchored(std::string_view pattern, Pick pick, bool reversed,
                                                     size_t max_states) {
  if (reversed && pick != Pick::kLongest) return kit::Error::New("a reversed pattern picks the longest match");
  auto re = Regexp::Build(pattern, reversed, max_states);
  if (!re) return re.error();
  Regexp& r = **re;
  bool folded = false;
  bool exact = false;
  CaseUse(*r.syntax_, &folded, &exact);
  if (folded && exact) return kit::Error::New("letters matched both in any case and in the case given");
  r.anchored_kind_ = true;
  r.pick_ = pick;
  r.ascii_only_ = true;
  for (const Inst& in : r.prog_.inst) {
    if (in.op == resyntax::kInstEmptyWidth && in.arg != resyntax::kEmptyBeginText) {
      return kit::Error::New("unsupported assertion");
    }
    if (in.op == kInstByteRange && (in.arg & 0xFF) >= 0x80) r.ascii_only_ = false;
  }
  r.num_classes_ = AnchoredClasses(r.prog_, !r.ascii_only_, &r.class_);
  r.table_ = std::make_unique<Table>(r.num_classes_, kFirstLog, false);
  r.first_slots_ = r.table_->FirstSlots();
  r.first_slot_count_ = r.table_->FirstSlotCount();
  Walker w(&r, false);
  r.start_entry_ = w.StartAnchored();
  return std::move(*re);
}

}  // namespace fastregexp
