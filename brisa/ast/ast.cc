#include "brisa/ast/ast.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "brisa/internal/caching/field_map.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/rt/any.h"
#include "brisa/unquote/unquote.h"
#include "kit/quote.h"
#include "kit/tasks.h"

namespace brisa::ast {

const kit::Error& ErrNotFound() {
  static const kit::Error& e = kit::Sentinel("value not exists");
  return e;
}
const kit::Error& ErrUnsupported() {
  static const kit::Error& e = kit::Sentinel("unsupported type");
  return e;
}

uint64_t KeyHash(std::string_view key) { return caching::KeyHash(key); }

kit::Error ExportError(std::string_view src, int64_t pos, types::ParsingError code) {
  if (code == kCodeNotFound) return ErrNotFound();
  return kit::Error::Make<errors::SyntaxError>(errors::SyntaxError::Windowed(src, pos, code));
}

// ---------------------------------------------------------------------------
// Shared objects

namespace {

// The bytes of a text that nodes point into: a source text given as a
// shared string, or a text of the tree's own (an unescaped string or key, a
// string or number made by a constructor, a copied source).
class SharedText final : public Counted {
 public:
  explicit SharedText(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<const std::string> s_;
};

class OwnText final : public Counted {
 public:
  explicit OwnText(std::string s) : s(std::move(s)) {}
  const std::string s;
};

struct ErrorBox final : Counted {
  explicit ErrorBox(kit::Error e) : err(std::move(e)) {}
  const kit::Error err;
};

struct AnyBox final : Counted {
  explicit AnyBox(brisa::Value v) : v(std::move(v)) {}
  const brisa::Value v;
};

// The lock of a node that several tasks may read (kFlagLocked): the parse
// of its raw text in place, and every read of its words while it is still
// raw, hold one of a few process-wide mutexes, chosen by the node's address.
// Once parsed, its words never change again, and the kind word (stored last,
// with release) tells readers so.
std::mutex& NodeLock(const void* n) {
  static std::array<std::mutex, 256> locks;
  return locks[(reinterpret_cast<uintptr_t>(n) >> 5) % locks.size()];
}

// Where one container of a loaded text begins and ends, as offsets into the
// text: its opening bracket, the byte after its closing bracket, and the
// first container after it (past those nested in it), in the order of the
// opening brackets.
struct Extent {
  uint32_t start;
  uint32_t end;
  uint32_t next;
};

// The text of a loaded container and the extents of every container in it,
// found by one pass at Load: a parse of any container below steps over each
// nested container at once, instead of scanning its text again at every
// level. It owns nothing but the table; the bytes stay the owner's.
//
// It also holds the memory of the containers parsed from the text, given
// back all at once when the last of them is gone (each keeps the text, and
// so this, alive): a loaded tree makes and frees its containers without a
// heap call each.
class LoadedText final : public Counted {
 public:
  LoadedText(CountedRef<const Counted> owner, const char* base) : base(base), owner_(std::move(owner)) {}
  ~LoadedText() override {
    for (void* b : blocks_) ::operator delete(b);
  }

  // n bytes aligned as the heap aligns them; the readers of a loaded tree
  // parse its containers on several threads.
  void* Allocate(size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    std::lock_guard<std::mutex> g(mu_);
    if (n > left_) {
      if (n > kBlockMax / 4) return Block(n);
      cur_ = static_cast<char*>(Block(block_));
      left_ = block_;
      block_ = std::min(block_ * 2, kBlockMax);
    }
    void* r = cur_;
    cur_ += n;
    left_ -= n;
    return r;
  }

  const char* const base;
  std::vector<Extent> extents;

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kBlockMax = size_t{1} << 20;

  void* Block(size_t n) {
    blocks_.reserve(blocks_.size() + 1);
    void* b = ::operator new(n);
    blocks_.push_back(b);
    return b;
  }

  CountedRef<const Counted> owner_;
  std::mutex mu_;
  std::vector<void*> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t block_ = size_t{64} << 10;
};

// The bits of the 64 bytes at p that equal c (the low bit is p[0]).
inline uint64_t MaskOf(const __m128i (&v)[4], __m128i c) {
  uint64_t m = 0;
  for (int i = 0; i < 4; ++i) {
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], c)))) << (16 * i);
  }
  return m;
}

// Fills *out with the extents of the container that s starts with and of
// every container in it. The text is read as the fast skip reads it
// (strings honour backslashes; brackets of either kind nest), so the ends
// are those the skip would find. False, and no table to use, when the
// container does not close within s, when s is too long for the offsets,
// or when a backslash stands outside a string (invalid text, left to the
// skip).
bool ScanExtents(std::string_view s, std::vector<Extent>* out) {
  const size_t n = s.size();
  out->clear();
  if (n == 0 || n >= UINT32_MAX || (s[0] != '[' && s[0] != '{')) return false;
  std::vector<uint32_t> open;  // the containers not closed yet, innermost last
  uint64_t escaped_next = 0;   // 1: the next block's first byte is escaped
  uint64_t in_string = 0;      // all ones: the next block starts in a string
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  // '[' and '{', ']' and '}' differ only in bit 5.
  const __m128i opener = _mm_set1_epi8('{');
  const __m128i closer = _mm_set1_epi8('}');
  char last[64];
  for (size_t b = 0; b < n; b += 64) {
    const char* p = s.data() + b;
    if (n - b < 64) {
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, p, n - b);
      p = last;
    }
    __m128i v[4];
    __m128i folded[4];
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      folded[i] = _mm_or_si128(v[i], bit5);
    }
    const uint64_t quotes = MaskOf(v, quote);
    const uint64_t backslashes = MaskOf(v, backslash);
    const uint64_t opens = MaskOf(folded, opener);
    const uint64_t closes = MaskOf(folded, closer);
    // A backslash that is not itself escaped escapes the byte after it.
    uint64_t escaped = escaped_next;
    escaped_next = 0;
    for (uint64_t m = backslashes; m != 0; m &= m - 1) {
      const int i = __builtin_ctzll(m);
      if (((escaped >> i) & 1) != 0) continue;
      if (i == 63) {
        escaped_next = 1;
      } else {
        escaped |= uint64_t{2} << i;
      }
    }
    // In a string: from an opening quote up to the byte before its closing
    // one (the running parity of the quotes that are not escaped).
    uint64_t inside = quotes & ~escaped;
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    inside ^= inside << 32;
    inside ^= in_string;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    if ((backslashes & ~inside) != 0) return false;
    for (uint64_t m = (opens | closes) & ~inside; m != 0; m &= m - 1) {
      const int i = __builtin_ctzll(m);
      const auto pos = static_cast<uint32_t>(b + static_cast<size_t>(i));
      if (((opens >> i) & 1) != 0) {
        open.push_back(static_cast<uint32_t>(out->size()));
        out->push_back(Extent{pos, 0, 0});
        continue;
      }
      if (open.empty()) return false;
      Extent& e = (*out)[open.back()];
      open.pop_back();
      e.end = pos + 1;
      e.next = static_cast<uint32_t>(out->size());
      if (open.empty()) {
        out->shrink_to_fit();
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Containers

template <class T>
Chunked<T>::~Chunked() {
  if (head_inline_) {
    for (int64_t i = 0; i < head_cap_; ++i) head_[i].~T();
  } else {
    delete[] head_;
  }
}

LinkedPairs::~LinkedPairs() { delete index_; }

template <class T>
void Chunked<T>::Dispose() const noexcept {
  if (!in_text_memory_) {
    delete this;
    return;
  }
  // The memory is the loaded text's: the text goes after the container.
  CountedRef<const Counted> text = std::move(const_cast<Chunked*>(this)->src_);
  this->~Chunked();
}

template <class T>
T* Chunked<T>::TailAt(int64_t i) {
  const int64_t j = i - head_cap_;
  const size_t c = static_cast<size_t>(j / kChunk);
  if (!tail_ || c >= tail_->size() || (*tail_)[c] == nullptr) return nullptr;
  return &(*(*tail_)[c])[static_cast<size_t>(j % kChunk)];
}

template <class T>
void Chunked<T>::GrowTailLength(int64_t n) {
  if (!tail_) tail_ = std::make_unique<std::vector<std::unique_ptr<TailChunk>>>();
  if (static_cast<int64_t>(tail_->size()) >= n) return;
  int64_t old = static_cast<int64_t>(tail_->capacity());
  int64_t c = old;
  while (c < n) c += c / 2 + 1;
  if (c != old) tail_->reserve(static_cast<size_t>(c));
  tail_->resize(static_cast<size_t>(n));
}

template <class T>
T* Chunked<T>::PlaceSlow(int64_t i) {
  // The first chunk is made with the first write anywhere: positions below
  // size_ always lie in a made chunk or in a tail entry At can tell apart.
  if (head_ == nullptr) head_ = new T[static_cast<size_t>(head_cap_)]();
  if (i < head_cap_) return head_ + i;
  const int64_t j = i - head_cap_;
  const size_t c = static_cast<size_t>(j / kChunk);
  if (!tail_ || c >= tail_->size()) GrowTailLength(j / kChunk + 1);
  auto& chunk = (*tail_)[c];
  if (chunk == nullptr) chunk = std::make_unique<TailChunk>();
  return &(*chunk)[static_cast<size_t>(j % kChunk)];
}

template <class T>
void Chunked<T>::Set(int64_t i, T&& v) {
  if (i < 0) return;
  *Place(i) = std::move(v);
  if (i >= size_) size_ = i + 1;
}

template <class T>
T* Chunked<T>::Append() {
  T* slot = Place(size_);
  ++size_;
  return slot;
}

template <class T>
void Chunked<T>::Pop() {
  if (size_ == 0) return;
  *At(size_ - 1) = T{};
  --size_;
}

template <class T>
void Chunked<T>::FromSlice(std::vector<T> list) {
  const int64_t n = static_cast<int64_t>(list.size());
  for (int64_t i = 0; i < n; ++i) Set(i, std::move(list[static_cast<size_t>(i)]));
}

template <class T>
void Chunked<T>::ToSlice(std::vector<T>* target) const {
  if (static_cast<int64_t>(target->size()) < size_) return;
  for (int64_t i = 0; i < size_; ++i) (*target)[static_cast<size_t>(i)] = *At(i);
}

template <class T>
void Chunked<T>::MoveOne(int64_t src, int64_t dst) {
  if (src == dst || src < 0 || dst < 0 || src >= size_ || dst >= size_) return;
  T taken = std::move(*At(src));
  if (src < dst) {
    for (int64_t i = src; i < dst; ++i) *At(i) = std::move(*At(i + 1));
  } else {
    for (int64_t i = src; i > dst; --i) *At(i) = std::move(*At(i - 1));
  }
  *At(dst) = std::move(taken);
}

template class Chunked<Node>;
template class Chunked<Pair>;

LinkedPairs::Slot* LinkedPairs::Probe(uint64_t hash) {
  const size_t mask = index_->slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = index_->slots[i];
    if (s.hash == hash || s.hash == 0) return &s;
  }
}

void LinkedPairs::Rehash(size_t slots) {
  std::vector<Slot> old = std::move(index_->slots);
  index_->slots.assign(slots, Slot{});
  index_->used = 0;
  for (const Slot& s : old) {
    if (s.hash != 0 && s.pos >= 0) MapHash(s.hash, s.pos);
  }
}

void LinkedPairs::MapHash(uint64_t hash, int64_t pos) {
  if (hash == 0) return;
  if ((index_->used + 1) * 2 > index_->slots.size()) Rehash(std::max<size_t>(index_->slots.size() * 2, 32));
  Slot* s = Probe(hash);
  if (s->hash == 0) {
    s->hash = hash;
    ++index_->used;
  }
  s->pos = pos;
}

// Parsed pairs are hashed when an index first needs them.
static uint64_t HashOf(Pair* p) {
  if (p->hash == 0 && p->Value.Exists()) p->hash = KeyHash(p->Key);
  return p->hash;
}

void LinkedPairs::Set(int64_t i, Pair&& p) {
  Chunked<Pair>::Set(i, std::move(p));
  MapAt(i);
}

void LinkedPairs::MapAt(int64_t i) {
  if (HasIndex() && i >= 0 && i < size_) MapHash(HashOf(At(i)), i);
}

void LinkedPairs::Unset(int64_t i) {
  Pair* p = At(i);
  if (p == nullptr) return;
  if (HasIndex() && p->hash != 0) {
    Slot* s = Probe(p->hash);
    if (s->hash == p->hash && s->pos == i) s->pos = -1;
  }
  *p = Pair{};
}

void LinkedPairs::Pop() {
  if (size_ == 0) return;
  Unset(size_ - 1);
  --size_;
}

LinkedPairs::Found LinkedPairs::Get(std::string_view key) {
  if (index_wanted_ && !HasIndex()) BuildIndex();
  if (HasIndex()) {
    const uint64_t h = KeyHash(key);
    Slot* s = Probe(h);
    if (s->hash != h || s->pos < 0) return {nullptr, -1};
    Pair* p = At(s->pos);
    if (p != nullptr && p->Key == key) return {p, s->pos};
  }
  for (int64_t i = 0; i < size_; ++i) {
    Pair* p = At(i);
    if (p->Key == key) return {p, i};
  }
  return {nullptr, -1};
}

void LinkedPairs::BuildIndex() {
  if (!HasIndex()) {
    size_t slots = 32;
    while (slots < static_cast<size_t>(size_) * 2 + 2) slots *= 2;
    index_ = new Index;
    index_->slots.assign(slots, Slot{});
  }
  for (int64_t i = 0; i < size_; ++i) MapHash(HashOf(At(i)), i);
}

bool LinkedPairs::Less(int64_t i, int64_t j) const { return At(i)->Key < At(j)->Key; }

void LinkedPairs::Swap(int64_t i, int64_t j) {
  Pair* a = At(i);
  Pair* b = At(j);
  if (HasIndex()) {
    MapHash(HashOf(a), j);
    MapHash(HashOf(b), i);
  }
  std::swap(*a, *b);
}

void LinkedPairs::Sort() {
  // Insertion sort with Less and Swap: stable, and the index follows.
  for (int64_t i = 1; i < size_; ++i) {
    for (int64_t j = i; j > 0 && Less(j, j - 1); --j) Swap(j, j - 1);
  }
}

Pair Pair::New(std::string key, Node value) {
  auto* own = new OwnText(std::move(key));
  Pair p;
  p.hash = KeyHash(own->s);
  p.Key = own->s;
  p.key_own = CountedRef<const Counted>(own);
  p.Value = std::move(value);
  return p;
}

// ---------------------------------------------------------------------------
// Parser

static int64_t SwitchRawType(char c) {
  switch (c) {
    case '"':
      return KindString;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return KindNumber;
    case '[':
      return KindArray;
    case '{':
      return KindObject;
    case 't':
      return KindTrue;
    case 'f':
      return KindFalse;
    case 'n':
      return KindNull;
    default:
      return KindNone;
  }
}

std::atomic<uint64_t> g_container_scans{0};
uint64_t ContainerScans() { return g_container_scans.load(std::memory_order_relaxed); }

namespace {

// A node's four words, held by the parser while it reads a container's
// children and moved bit for bit into the container at its end. It holds
// the counts a node would, except that a text child's anchor is the
// parser's source, borrowed (the container keeps the source).
struct Loose {
  int64_t t = 0;
  uint64_t l = 0;
  const void* p = nullptr;
  const Counted* m = nullptr;
};

struct LoosePair {
  uint64_t hash;
  const char* key;
  size_t key_len;
  const Counted* key_own;  // a count, or null for a key in the source
  Loose value;
};

// The children read so far by the containers being parsed on this thread,
// innermost last.
thread_local std::vector<Loose> t_nodes;
thread_local std::vector<LoosePair> t_pairs;

}  // namespace

class Parser {
 public:
  Parser(CountedRef<const Counted> own, std::string_view s) : own_(std::move(own)), s_(s) {}

  struct Parsed {
    Node node;
    uint64_t code = 0;
  };

  // The value at p as a node of its own.
  Parsed Parse(int depth);
  // The same into *out (code or 0); a text node borrows the source.
  uint64_t ParseLoose(Loose* out, int depth);
  // Reads the children after '[' (or after the last child and its ','):
  // appended to into, or, without into, into a new container of exactly
  // their number. *out is the array node.
  uint64_t DecodeArray(LinkedNodes* into, Loose* out, int depth);
  uint64_t DecodeObject(LinkedPairs* into, Loose* out, int depth);
  // Validates one value from p; its start or -code.
  int64_t Skip();
  // The next child of a lazy container as a raw node (no lock): code or 0.
  uint64_t SkipRaw(Loose* out);
  // The key of an object at p (after white space): code or 0. *own gets a
  // count of the key's own bytes, or null for a key in the source.
  uint64_t DecodeKey(std::string_view* key, const Counted** own);
  // In a validated text (valid_), the string whose opening quote is at p:
  // the index of its closing quote and, in *esc, of its first backslash
  // (-1: none). p_ moves past the closing quote.
  int64_t ValidStringEnd(int64_t* esc);
  // The body [start, end) of a string whose first backslash is at esc
  // (-1: none) as a text node: the source's bytes, or its own unescaped
  // ones.
  uint64_t StringLoose(Loose* out, int64_t start, int64_t end, int64_t esc);

  void SkipBlank() {
    // Compact text has no blanks between tokens: no scan (nor call) for it.
    if (p_ < static_cast<int64_t>(s_.size()) && static_cast<unsigned char>(s_[static_cast<size_t>(p_)]) > ' ') return;
    ScanBlank();
  }
  void ScanBlank();
  bool AtEnd() const { return p_ >= static_cast<int64_t>(s_.size()); }
  char Peek() const { return s_[static_cast<size_t>(p_)]; }

  // A text node over [start, end) of the source, borrowing it.
  Loose TextLoose(int64_t kind, int64_t start, int64_t end) const {
    return Loose{kind | Node::kFlagBorrowed, static_cast<uint64_t>(end - start), s_.data() + start, own_.get()};
  }
  Node ErrorNode(uint64_t code) const;

  // Reads the containers of a loaded tree with the extents of its text
  // (LoadedText): those of n's tree when n is a container below its top
  // (n's kind word holds its entry), else new ones of n's text, which the
  // nodes made from here on then keep.
  void UseExtents(const Node& n);
  // The end of the container whose opening bracket is at open, when the
  // extents know it (*entry gets its entry): the parse of one level meets
  // the nested containers in their order, so the cursor only moves on.
  bool KnownEnd(int64_t open, int64_t* end, uint32_t* entry) {
    const auto at = static_cast<uint64_t>(ext_off_ + open);
    while (ext_cur_ < ext_lim_ && ext_[ext_cur_].start < at) ext_cur_ = ext_[ext_cur_].next;
    if (ext_cur_ >= ext_lim_ || ext_[ext_cur_].start != at) return false;
    *entry = ext_cur_;
    *end = static_cast<int64_t>(ext_[ext_cur_].end) - ext_off_;
    ext_cur_ = ext_[ext_cur_].next;
    return true;
  }

  CountedRef<const Counted> own_;
  std::string_view s_;
  int64_t p_ = 0;
  bool no_lazy_ = false;
  bool load_once_ = false;
  bool skip_value_ = false;
  // s_ is part of a text validated whole (Node::kFlagValid).
  bool valid_ = false;
  // The extents of the text (null: none), the offset of s_ in their text,
  // and the entries of the containers still to meet at this level.
  const Extent* ext_ = nullptr;
  // The loaded text that own_ is, whose memory the containers parsed take.
  LoadedText* text_ = nullptr;
  int64_t ext_off_ = 0;
  uint32_t ext_cur_ = 0;
  uint32_t ext_lim_ = 0;
};

struct ArrayStack final : Counted {
  ArrayStack(Parser p, LinkedNodes* v) : parser(std::move(p)), v(v) {}
  Parser parser;
  CountedRef<LinkedNodes> v;
  Node err;  // the walk's last error node
};
struct ObjectStack final : Counted {
  ObjectStack(Parser p, LinkedPairs* v) : parser(std::move(p)), v(v) {}
  Parser parser;
  CountedRef<LinkedPairs> v;
  Pair err;
};

// Access to the node's fields for the parts of this file.
struct Internal {
  static std::string_view Text(const Node& n) { return {static_cast<const char*>(n.p_), n.l_}; }
  static const Counted* Payload(const Node& n) { return static_cast<const Counted*>(n.p_); }
  static LinkedNodes* Nodes(const Node& n) {
    return static_cast<LinkedNodes*>(const_cast<Chunked<Node>*>(static_cast<const Chunked<Node>*>(Payload(n))));
  }
  static LinkedPairs* Pairs(const Node& n) {
    return static_cast<LinkedPairs*>(const_cast<Chunked<Pair>*>(static_cast<const Chunked<Pair>*>(Payload(n))));
  }
  static ArrayStack* AStack(const Node& n) {
    return const_cast<ArrayStack*>(static_cast<const ArrayStack*>(Payload(n)));
  }
  static ObjectStack* OStack(const Node& n) {
    return const_cast<ObjectStack*>(static_cast<const ObjectStack*>(Payload(n)));
  }
  static const brisa::Value& Any(const Node& n) { return static_cast<const AnyBox*>(Payload(n))->v; }
  static const kit::Error& Err(const Node& n) { return static_cast<const ErrorBox*>(Payload(n))->err; }
  static bool Locked(const Node& n) { return (n.LoadT() & Node::kFlagLocked) != 0; }
  // Whether reading n's words needs its lock: it has one and is still raw.
  static bool LockedRaw(const Node& n) {
    const int64_t t = n.LoadT();
    return (t & Node::kFlagLocked) != 0 && (t & FlagRaw) != 0;
  }
  // The owner of a text node's bytes (counted by the node or its container).
  static CountedRef<const Counted> TextOwner(const Node& n) {
    if (n.m_ != nullptr) n.m_->Ref();
    return CountedRef<const Counted>(n.m_);
  }

  // A node over the given words, taking over the counts they carry.
  static Node Make(int64_t t, uint64_t l, const void* p, const Counted* m) {
    Node n;
    n.t_ = t;
    n.l_ = l;
    n.p_ = p;
    n.m_ = m;
    return n;
  }
  static Node FromLoose(const Loose& x) { return Make(x.t, x.l, x.p, x.m); }
  // A node of its own: a borrowed anchor gets a count.
  static Node OwnLoose(Loose x) {
    if ((x.t & Node::kFlagBorrowed) != 0) {
      x.m->Ref();
      x.t &= ~Node::kFlagBorrowed;
    }
    return FromLoose(x);
  }
  // Gives back the counts of a node that never became one.
  static void Drop(const Loose& x) { Node dropped = FromLoose(x); }
  static Node Array(LinkedNodes* v) { return Make(KindArray, static_cast<uint64_t>(v->Len()), AsCounted(v), nullptr); }
  static Node Object(LinkedPairs* v) {
    if (v->Len() > 16) v->BuildIndexOnFirstGet();
    return Make(KindObject, static_cast<uint64_t>(v->Len()), AsCounted(v), nullptr);
  }
  static const Counted* AsCounted(const Chunked<Node>* v) { return v; }
  static const Counted* AsCounted(const Chunked<Pair>* v) { return v; }
  static Node FromErr(uint64_t code, const kit::Error& e) { return Make(KindError, code, new ErrorBox(e), nullptr); }

  // A container whose first chunk of exactly n elements (n > 0) lies behind
  // it in the same allocation; the elements are not made yet.
  // With text, in its memory; the container then keeps text as its
  // source.
  template <class C, class T>
  static C* Sized(int64_t n, LoadedText* text = nullptr) {
    static_assert(sizeof(C) % alignof(T) == 0);
    const size_t size = sizeof(C) + static_cast<size_t>(n) * sizeof(T);
    void* room = text != nullptr ? text->Allocate(size) : ::operator new(size);
    C* c = new (room) C();
    c->head_ = reinterpret_cast<T*>(static_cast<char*>(room) + sizeof(C));
    c->head_cap_ = n;
    c->head_inline_ = true;
    if (text != nullptr) {
      text->Ref();
      c->src_ = CountedRef<const Counted>(text);
      c->in_text_memory_ = true;
    }
    return c;
  }
  // A new container for a lazy node: a first chunk of 16 behind it.
  static LinkedNodes* LazyNodes() {
    LinkedNodes* v = Sized<LinkedNodes, Node>(Chunked<Node>::kChunk);
    for (int64_t i = 0; i < Chunked<Node>::kChunk; ++i) new (v->head_ + i) Node();
    return v;
  }
  static LinkedPairs* LazyPairs() {
    LinkedPairs* v = Sized<LinkedPairs, Pair>(Chunked<Pair>::kChunk);
    for (int64_t i = 0; i < Chunked<Pair>::kChunk; ++i) new (v->head_ + i) Pair();
    return v;
  }
  // The children [base, end) of t_nodes as a new container of their number.
  // The parser's source is the loaded text when there is one.
  static LinkedNodes* NodesFrom(size_t base, const CountedRef<const Counted>& src, LoadedText* text) {
    std::vector<Loose>& nodes = t_nodes;
    const size_t n = nodes.size() - base;
    LinkedNodes* v = Sized<LinkedNodes, Node>(static_cast<int64_t>(n), text);
    const Loose* from = nodes.data() + base;
    for (size_t i = 0; i < n; ++i) new (v->head_ + i) Node(FromLoose(from[i]));
    v->size_ = static_cast<int64_t>(n);
    if (text == nullptr) v->src_ = src;
    nodes.resize(base);
    return v;
  }
  static LinkedPairs* PairsFrom(size_t base, const CountedRef<const Counted>& src, LoadedText* text) {
    std::vector<LoosePair>& pairs = t_pairs;
    const size_t n = pairs.size() - base;
    LinkedPairs* v = Sized<LinkedPairs, Pair>(static_cast<int64_t>(n), text);
    const LoosePair* from = pairs.data() + base;
    for (size_t i = 0; i < n; ++i) {
      new (v->head_ + i) Pair{from[i].hash, std::string_view(from[i].key, from[i].key_len), FromLoose(from[i].value),
                              CountedRef<const Counted>(from[i].key_own)};
    }
    v->size_ = static_cast<int64_t>(n);
    if (text == nullptr) v->src_ = src;
    pairs.resize(base);
    return v;
  }
  // Puts x into the container slot *slot (an empty node) of a container
  // that keeps the parser's source; a borrowed anchor of another source gets
  // a count.
  static void Adopt(Node* slot, const Loose& x, const Counted* kept) {
    Node n = ((x.t & Node::kFlagBorrowed) != 0 && x.m != kept) ? OwnLoose(x) : FromLoose(x);
    slot->t_ = n.t_;
    slot->l_ = n.l_;
    slot->p_ = n.p_;
    slot->m_ = n.m_;
    n.t_ = 0;
    n.p_ = nullptr;
    n.m_ = nullptr;
  }

  // Replaces n's words by v's, keeping its lock.
  static void Assign(Node* n, Node&& v);
  // Gives n a lock of its own.
  static void GiveLock(Node* n);

  // Builds a parsed object's key index now: a node that several tasks read
  // must not build it on their first lookup.
  static void IndexNow(const Node& n) {
    if (n.RawType() == KindObject && n.p_ != nullptr && Pairs(n)->Len() > 16 && !Pairs(n)->HasIndex()) {
      Pairs(n)->BuildIndex();
    }
  }
  static kit::Error CheckRaw(Node* n);
  static kit::Error Should(Node* n, int64_t kind);
  static void ParseRaw(Node* n);
  static Node* SkipNextNode(Node* n);
  static Pair* SkipNextPair(Node* n);
  static kit::Error SkipAll(Node* n, bool load, bool once);
  static int64_t NodePos(Node* n, int64_t i);
  static int64_t PairPos(Node* n, int64_t i);
  static Node* NodeAt(Node* n, int64_t i);
  static Pair* PairAt(Node* n, int64_t i);
  // The container of n's children, lazy or parsed (null: none), walked by
  // position: removed children are holes the walk steps over.
  static LinkedNodes* NodeList(const Node& n) {
    return n.IsLazy() ? AStack(n)->v.get() : n.p_ != nullptr ? Nodes(n) : nullptr;
  }
  static LinkedPairs* PairList(const Node& n) {
    return n.IsLazy() ? OStack(n)->v.get() : n.p_ != nullptr ? Pairs(n) : nullptr;
  }
  static Node* SkipIndex(Node* n, int64_t i);
  static Pair* SkipIndexPair(Node* n, int64_t i);
  struct KeyFound {
    Node* value;
    int64_t pos;
  };
  static KeyFound SkipKey(Node* n, std::string_view key);
  static kit::Error Encode(const Node& n, types::Bytes* buf);
  static kit::Error EncodeRaw(const Node& n, types::Bytes* buf);
  static kit::Result<LinkedNodes*> UnsafeArray(Node* n);
  static kit::Result<LinkedPairs*> UnsafeMap(Node* n);
};

void Parser::UseExtents(const Node& n) {
  const auto entry = static_cast<uint32_t>(static_cast<uint64_t>(n.t_) >> Node::kEntryShift);
  if (entry != 0) {
    auto* text = const_cast<LoadedText*>(static_cast<const LoadedText*>(n.m_));
    const int64_t off = s_.data() - text->base;
    if (entry < text->extents.size() && text->extents[entry].start == static_cast<uint64_t>(off)) {
      text_ = text;
      ext_ = text->extents.data();
      ext_off_ = off;
      ext_cur_ = entry + 1;
      ext_lim_ = text->extents[entry].next;
    }
    return;
  }
  const int64_t kind = n.Type();
  if (kind != KindArray && kind != KindObject) return;
  auto* text = new LoadedText(own_, s_.data());
  CountedRef<const Counted> held(text);
  // A container with none nested in it needs no table.
  if (!ScanExtents(s_, &text->extents) || text->extents.size() < 2) return;
  own_ = std::move(held);
  text_ = text;
  ext_ = text->extents.data();
  ext_off_ = 0;
  ext_cur_ = 1;
  ext_lim_ = text->extents[0].next;
}

void Parser::ScanBlank() { p_ = native::Lspace(s_.data(), static_cast<int64_t>(s_.size()), p_); }

Node Parser::ErrorNode(uint64_t code) const {
  return Node::NewError(code,
                        errors::SyntaxError::Windowed(s_, p_, static_cast<types::ParsingError>(code)).Description());
}

int64_t Parser::Skip() {
  types::StateMachine* sm = types::NewStateMachine();
  types::Text t(s_);
  int64_t r = native::SkipOne(&t, &p_, sm, 0);
  types::FreeStateMachine(sm);
  return r;
}

int64_t Parser::ValidStringEnd(int64_t* esc) {
  const char* s = s_.data();
  const auto n = static_cast<int64_t>(s_.size());
  int64_t i = p_ + 1;
  *esc = -1;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;;) {
    // Sixteen bytes at a time while they lie in the text, then byte by byte.
    int at = 16;
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (m != 0) {
        at = __builtin_ctz(static_cast<unsigned>(m));
        break;
      }
      i += 16;
    }
    if (at == 16) {
      while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    } else {
      i += at;
    }
    // A validated string closes within the text.
    if (i >= n || s[i] == '"') break;
    if (*esc < 0) *esc = i;
    i += 2;  // the backslash and the byte it escapes
  }
  p_ = std::min(i + 1, n);
  return std::min(i, n);
}

uint64_t Parser::StringLoose(Loose* out, int64_t start, int64_t end, int64_t esc) {
  if (esc < 0) {
    *out = TextLoose(KindString, start, end);
    return 0;
  }
  std::string_view body = s_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  unquote::Result r = unquote::String(body, types::kUnquoteReplaceBad);
  if (r.err != types::kErrOK) return r.err;
  auto* own = new OwnText(std::move(r.text));
  *out = Loose{KindString, own->s.size(), own->s.data(), own};
  return 0;
}

uint64_t Parser::DecodeKey(std::string_view* key, const Counted** own) {
  SkipBlank();
  if (AtEnd() || Peek() != '"') return types::kErrInvalidChar;
  if (valid_) {
    const int64_t start = p_ + 1;
    int64_t esc = 0;
    const int64_t end = ValidStringEnd(&esc);
    *own = nullptr;
    if (esc < 0) {
      *key = s_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
      return 0;
    }
    Loose k;
    if (uint64_t c = StringLoose(&k, start, end, esc); c != 0) return c;
    *key = std::string_view(static_cast<const char*>(k.p), k.l);
    *own = k.m;
    return 0;
  }
  types::ValueRecord v;
  types::Text t(s_);
  ++p_;
  native::Vstring(&t, &p_, &v, 0);
  if (v.Vt < 0) {
    p_ = v.Ep;
    return static_cast<uint64_t>(-v.Vt);
  }
  std::string_view body = s_.substr(static_cast<size_t>(v.Iv), static_cast<size_t>(p_ - 1 - v.Iv));
  if (v.Ep < 0) {
    *key = body;  // kept alive by the container (KeepSource)
    *own = nullptr;
    return 0;
  }
  unquote::Result r = unquote::String(body, types::kUnquoteReplaceBad);
  if (r.err != types::kErrOK) return r.err;
  auto* s = new OwnText(std::move(r.text));
  *key = s->s;
  *own = s;
  return 0;
}

Parser::Parsed Parser::Parse(int depth) {
  Loose x;
  const uint64_t code = ParseLoose(&x, depth);
  if (code != 0) return {{}, code};
  return {Internal::OwnLoose(x), 0};
}

uint64_t Parser::ParseLoose(Loose* out, int depth) {
  // The depth and the stack are checked where the recursion is: by the
  // containers (DecodeArray, DecodeObject), for the children at their depth.
  types::ValueRecord v;
  const int64_t n = static_cast<int64_t>(s_.size());
  if (valid_) {
    // A validated text: each scalar is only delimited, here, without a call
    // per value; containers go on below.
    SkipBlank();
    if (AtEnd()) return types::kErrEOF;
    const int64_t start = p_;
    switch (Peek()) {
      case '"': {
        int64_t esc = 0;
        const int64_t end = ValidStringEnd(&esc);
        return StringLoose(out, start + 1, end, esc);
      }
      case 't':
        p_ += 4;
        *out = Loose{KindTrue};
        return 0;
      case 'f':
        p_ += 5;
        *out = Loose{KindFalse};
        return 0;
      case 'n':
        p_ += 4;
        *out = Loose{KindNull};
        return 0;
      case '[':
        v.Vt = types::kVArray;
        ++p_;
        break;
      case '{':
        v.Vt = types::kVObject;
        ++p_;
        break;
      default: {
        // A number: its bytes are digits, signs, a point and an exponent.
        const char* s = s_.data();
        int64_t i = p_ + 1;
        while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '-' ||
                         s[i] == '+')) {
          ++i;
        }
        p_ = i;
        *out = TextLoose(KindNumber, start, i);
        return 0;
      }
    }
  } else {
    // Numbers are never converted while parsing: their text is kept, and
    // the typed readers convert it.
    p_ = native::Value(s_.data(), n, p_, &v, types::kFlagRawNumber);
  }
  switch (v.Vt) {
    case types::kVEOF:
      return types::kErrEOF;
    case types::kVNull:
      *out = Loose{KindNull};
      return 0;
    case types::kVTrue:
      *out = Loose{KindTrue};
      return 0;
    case types::kVFalse:
      *out = Loose{KindFalse};
      return 0;
    case types::kVDouble:
    case types::kVInteger:
      *out = TextLoose(KindNumber, v.Ep, p_);
      return 0;
    case types::kVString:
      return StringLoose(out, v.Iv, p_ - 1, v.Ep);
    case types::kVArray:
    case types::kVObject: {
      const bool array = v.Vt == types::kVArray;
      const int64_t open = p_ - 1;
      SkipBlank();
      if (!AtEnd() && Peek() == (array ? ']' : '}')) {
        ++p_;
        *out = Loose{array ? KindArray : KindObject};
        return 0;
      }
      if (no_lazy_) {
        if (load_once_) no_lazy_ = false;
        return array ? DecodeArray(nullptr, out, depth + 1) : DecodeObject(nullptr, out, depth + 1);
      }
      if (load_once_) {
        int64_t end = 0;
        uint32_t entry = 0;
        if (ext_ == nullptr || !KnownEnd(open, &end, &entry)) {
          g_container_scans.fetch_add(1, std::memory_order_relaxed);
          p_ = open;
          types::Text t(s_);
          const int64_t r = native::SkipOneFast(&t, &p_);
          if (r < 0) return static_cast<uint64_t>(-r);
          end = p_;
        }
        p_ = end;
        // A raw container with a lock of its own (and its entry in the
        // extents, which its anchor then holds).
        *out =
            TextLoose((array ? KindArray : KindObject) | FlagRaw | Node::kFlagLocked | (valid_ ? Node::kFlagValid : 0),
                      open, end);
        out->t |= static_cast<int64_t>(entry) << Node::kEntryShift;
        return 0;
      }
      Parser sub = *this;
      sub.ext_ = nullptr;
      sub.text_ = nullptr;
      if (array) {
        auto* st = new ArrayStack(std::move(sub), Internal::LazyNodes());
        st->v->KeepSource(own_);
        *out = Loose{KindArray | FlagLazy, 0, static_cast<const Counted*>(st), nullptr};
        return 0;
      }
      auto* st = new ObjectStack(std::move(sub), Internal::LazyPairs());
      st->v->KeepSource(own_);
      *out = Loose{KindObject | FlagLazy, 0, static_cast<const Counted*>(st), nullptr};
      return 0;
    }
    default:
      if (v.Vt < 0) return static_cast<uint64_t>(-v.Vt);
      return types::kErrInvalidChar;
  }
}

uint64_t Parser::SkipRaw(Loose* out) {
  types::Text t(s_);
  int64_t r = native::SkipOneFast(&t, &p_);
  if (r < 0) return static_cast<uint64_t>(-r);
  if (p_ > static_cast<int64_t>(s_.size())) return types::kErrEOF;
  int64_t kind = SwitchRawType(s_[static_cast<size_t>(r)]);
  if (kind == KindNone) return types::kErrInvalidChar;
  *out = TextLoose(kind | FlagRaw | (valid_ ? Node::kFlagValid : 0), r, p_);
  return 0;
}

uint64_t Parser::DecodeArray(LinkedNodes* into, Loose* out, int depth) {
  if (depth > types::kMaxStack || kit::StackLeft() < types::kStackReserve) return types::kErrRecurseExceedMax;
  SkipBlank();
  if (AtEnd()) return types::kErrEOF;
  if (Peek() == ']') {
    ++p_;
    *out = Loose{KindArray};
    return 0;
  }
  // One look-up of the thread's list per container.
  std::vector<Loose>& nodes = t_nodes;
  const size_t base = nodes.size();
  auto fail = [&](uint64_t code) {
    for (size_t i = base; i < nodes.size(); ++i) Internal::Drop(nodes[i]);
    nodes.resize(base);
    return code;
  };
  if (into != nullptr) into->KeepSource(own_);
  for (;;) {
    Loose child;
    const uint64_t c = skip_value_ ? SkipRaw(&child) : ParseLoose(&child, depth);
    if (c != 0) return fail(c);
    if (into != nullptr) {
      Internal::Adopt(into->Append(), child, into->Source());
    } else {
      nodes.push_back(child);
    }
    SkipBlank();
    if (AtEnd()) return fail(types::kErrEOF);
    char sep = Peek();
    ++p_;
    if (sep == ']') break;
    if (sep != ',') {
      --p_;
      return fail(types::kErrInvalidChar);
    }
  }
  if (into == nullptr) into = Internal::NodesFrom(base, own_, text_);
  else into->Ref();
  Node done = Internal::Array(into);
  *out = Loose{done.t_, done.l_, done.p_, nullptr};
  done.p_ = nullptr;
  return 0;
}

uint64_t Parser::DecodeObject(LinkedPairs* into, Loose* out, int depth) {
  if (depth > types::kMaxStack || kit::StackLeft() < types::kStackReserve) return types::kErrRecurseExceedMax;
  SkipBlank();
  if (AtEnd()) return types::kErrEOF;
  if (Peek() == '}') {
    ++p_;
    *out = Loose{KindObject};
    return 0;
  }
  std::vector<LoosePair>& pairs = t_pairs;
  const size_t base = pairs.size();
  auto fail = [&](uint64_t code) {
    for (size_t i = base; i < pairs.size(); ++i) {
      Internal::Drop(pairs[i].value);
      if (pairs[i].key_own != nullptr) pairs[i].key_own->Unref();
    }
    pairs.resize(base);
    return code;
  };
  if (into != nullptr) into->KeepSource(own_);
  for (;;) {
    std::string_view key;
    const Counted* key_own = nullptr;
    if (uint64_t c = DecodeKey(&key, &key_own); c != 0) return fail(c);
    // Until the pair is listed its key's count is the caller's.
    CountedRef<const Counted> key_ref(key_own);
    SkipBlank();
    if (AtEnd()) return fail(types::kErrEOF);
    if (Peek() != ':') return fail(types::kErrInvalidChar);
    ++p_;
    Loose value;
    const uint64_t c = skip_value_ ? SkipRaw(&value) : ParseLoose(&value, depth);
    if (c != 0) return fail(c);
    if (into != nullptr) {
      Pair* slot = into->Append();
      slot->Key = key;
      slot->key_own = std::move(key_ref);
      Internal::Adopt(&slot->Value, value, into->Source());
      into->MapAt(into->Len() - 1);
    } else {
      pairs.push_back(LoosePair{0, key.data(), key.size(), key_ref.release(), value});
    }
    SkipBlank();
    if (AtEnd()) return fail(types::kErrEOF);
    char sep = Peek();
    ++p_;
    if (sep == '}') break;
    if (sep != ',') {
      --p_;
      return fail(types::kErrInvalidChar);
    }
  }
  if (into == nullptr) into = Internal::PairsFrom(base, own_, text_);
  else into->Ref();
  Node done = Internal::Object(into);
  *out = Loose{done.t_, done.l_, done.p_, nullptr};
  done.p_ = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Node basics

void Node::Release() {
  if (m_ != nullptr && (t_ & kFlagBorrowed) == 0) m_->Unref();
  if (p_ != nullptr && OwnsPayload(t_)) static_cast<const Counted*>(p_)->Unref();
}

// A raw node with a lock may be parsed by another reader meanwhile: it is
// copied under its lock, whole.
Node::Node(const Node& o) {
  std::unique_lock<std::mutex> lk;
  if (Internal::LockedRaw(o)) lk = std::unique_lock<std::mutex>(NodeLock(&o));
  t_ = o.LoadT() & ~kFlagBorrowed;
  l_ = o.l_;
  p_ = o.p_;
  m_ = o.m_;
  if (m_ != nullptr) m_->Ref();
  if (p_ != nullptr && OwnsPayload(t_)) static_cast<const Counted*>(p_)->Ref();
}

Node& Node::operator=(const Node& o) {
  if (this == &o) return *this;
  Node copy(o);
  *this = std::move(copy);
  return *this;
}

Node::Node(Node&& o) noexcept : t_(o.LoadT()), l_(o.l_), p_(o.p_), m_(o.m_) {
  if ((t_ & kFlagBorrowed) != 0) {
    // Out of its container the node counts its anchor itself.
    m_->Ref();
    t_ &= ~kFlagBorrowed;
  }
  o.t_ = 0;
  o.l_ = 0;
  o.p_ = nullptr;
  o.m_ = nullptr;
}

Node& Node::operator=(Node&& o) noexcept {
  if (this == &o) return *this;
  Node old(std::move(*this));
  int64_t t = o.LoadT();
  if ((t & kFlagBorrowed) != 0) {
    o.m_->Ref();
    t &= ~kFlagBorrowed;
  }
  l_ = o.l_;
  p_ = o.p_;
  m_ = o.m_;
  StoreT(t);
  o.t_ = 0;
  o.l_ = 0;
  o.p_ = nullptr;
  o.m_ = nullptr;
  return *this;
}

void Internal::Assign(Node* n, Node&& v) {
  const int64_t old_t = n->t_;
  const void* old_p = n->p_;
  const Counted* old_m = n->m_;
  int64_t t = (v.LoadT() & ~Node::kFlagBorrowed & ~Node::kFlagLocked) | (old_t & Node::kFlagLocked);
  if ((v.t_ & Node::kFlagBorrowed) != 0 && v.m_ != nullptr) v.m_->Ref();
  // Readers that find the new kind word find the other words in place.
  n->l_ = v.l_;
  n->p_ = v.p_;
  n->m_ = v.m_;
  n->StoreT(t);
  v.t_ = 0;
  v.l_ = 0;
  v.p_ = nullptr;
  v.m_ = nullptr;
  if (old_m != nullptr && (old_t & Node::kFlagBorrowed) == 0) old_m->Unref();
  if (old_p != nullptr && Node::OwnsPayload(old_t)) static_cast<const Counted*>(old_p)->Unref();
}

void Internal::GiveLock(Node* n) {
  if ((n->t_ & Node::kFlagBorrowed) != 0) n->m_->Ref();
  n->StoreT((n->t_ & ~Node::kFlagBorrowed) | Node::kFlagLocked);
}

Node Node::NewRaw(std::string text) { return NewRaw(std::make_shared<const std::string>(std::move(text))); }

Node Node::NewRaw(std::shared_ptr<const std::string> text) {
  std::string_view s = *text;
  Parser ps(CountedRef<const Counted>(new SharedText(std::move(text))), s);
  int64_t start = ps.Skip();
  if (start < 0) {
    const uint64_t code = static_cast<uint64_t>(-start);
    return NewError(code, types::ParsingErrorMessage(code));
  }
  int64_t kind = SwitchRawType(s[static_cast<size_t>(start)]);
  if (kind == KindNone) return Node();
  return Internal::OwnLoose(ps.TextLoose(kind | FlagRaw | kFlagValid, start, ps.p_));
}

Node Node::NewLazy(std::string text) { return NewLazy(std::make_shared<const std::string>(std::move(text))); }

Node Node::NewLazy(std::shared_ptr<const std::string> text) {
  std::string_view s = *text;
  Parser ps(CountedRef<const Counted>(new SharedText(std::move(text))), s);
  Parser::Parsed r = ps.Parse(0);
  if (r.code != 0) return ps.ErrorNode(r.code);
  return std::move(r.node);
}

Node Node::NewNull() { return Internal::Make(KindNull, 0, nullptr, nullptr); }
Node Node::NewBool(bool v) { return Internal::Make(v ? KindTrue : KindFalse, 0, nullptr, nullptr); }

Node Node::NewString(std::string text) {
  auto* own = new OwnText(std::move(text));
  return Internal::Make(KindString, own->s.size(), own->s.data(), own);
}

Node Node::NewNumber(std::string text) {
  Node n = NewString(std::move(text));
  n.t_ = KindNumber;
  return n;
}

Node Node::NewArray(std::vector<Node> children) {
  auto* v = new LinkedNodes();
  v->FromSlice(std::move(children));
  return Internal::Array(v);
}

Node Node::NewObject(std::vector<Pair> pairs) {
  auto* v = new LinkedPairs();
  for (Pair& p : pairs) v->Chunked<Pair>::Push(std::move(p));
  return Internal::Object(v);
}

Node Node::NewAny(brisa::Value v) { return Internal::Make(KindAny, 0, new AnyBox(std::move(v)), nullptr); }

Node Node::NewError(uint64_t code, std::string message) {
  return Internal::FromErr(code, kit::Error::New(std::move(message)));
}

Node Node::FromError(const kit::Error& err) {
  if (kit::Is(err, ErrNotFound())) return Internal::FromErr(kCodeNotFound, ErrNotFound());
  if (kit::Is(err, ErrUnsupported())) return Internal::FromErr(kCodeUnsupported, ErrUnsupported());
  return Internal::FromErr(0, err);
}

kit::Error Node::Check() const {
  if (Type() == KindError) return Internal::Err(*this);
  return {};
}

std::string Node::Error() const { return Type() == KindError ? Internal::Err(*this).Message() : std::string(); }

kit::Result<std::string> Node::Raw() const { return const_cast<Node*>(this)->MarshalJSON(); }

// Errors of a null reference or an error node.
kit::Error Internal::CheckRaw(Node* n) {
  if (n == nullptr) return ErrNotFound();
  if (n->IsRaw()) ParseRaw(n);
  return n->Check();
}

kit::Error Internal::Should(Node* n, int64_t kind) {
  if (kit::Error e = CheckRaw(n)) return e;
  if (n->Type() != kind) return ErrUnsupported();
  return {};
}

void Internal::ParseRaw(Node* n) {
  std::unique_lock<std::mutex> lk;
  const bool locked = Locked(*n);
  if (locked) lk = std::unique_lock<std::mutex>(NodeLock(n));
  if (!n->IsRaw()) return;
  // A raw container below the top of a loaded tree is parsed with its
  // tree's loaded text, which the node (or its container) keeps alive all
  // the while: the parser borrows it instead of taking a count.
  const bool borrowed = locked && (static_cast<uint64_t>(n->t_) >> Node::kEntryShift) != 0;
  Parser ps(borrowed ? CountedRef<const Counted>(n->m_) : TextOwner(*n), Text(*n));
  // However the parse ends, the borrowed text goes back without a count.
  struct Unborrow {
    Parser* ps;
    ~Unborrow() {
      if (ps != nullptr) (void)ps->own_.release();
    }
  } unborrow{borrowed ? &ps : nullptr};
  ps.valid_ = (n->LoadT() & Node::kFlagValid) != 0;
  if (locked) {
    ps.no_lazy_ = true;
    ps.load_once_ = true;
    ps.UseExtents(*n);
  }
  Parser::Parsed r = ps.Parse(0);
  if (locked) IndexNow(r.node);
  // The lock stays until the writer is done; an error node no longer needs
  // it.
  Assign(n, r.code != 0 ? ps.ErrorNode(r.code) : std::move(r.node));
}

kit::Error Node::UnmarshalJSON(std::string_view data) {
  *this = NewRaw(std::string(data));
  return Check();
}

// ---------------------------------------------------------------------------
// The lazy walk

Node* Internal::SkipNextNode(Node* n) {
  if (!n->IsLazy() || n->Type() != KindArray) return nullptr;
  ArrayStack* st = AStack(*n);
  // After a syntax error the walk never resumes past it.
  if (st->err.Type() == KindError) return &st->err;
  Parser& ps = st->parser;
  // The stack lives until the walk is done with it.
  CountedRef<const Counted> stack;
  auto complete = [&] {
    Payload(*n)->Ref();
    stack = CountedRef<const Counted>(Payload(*n));
    st->v->Ref();
    Assign(n, Array(st->v.get()));
  };
  ps.SkipBlank();
  if (ps.AtEnd()) return &(st->err = ps.ErrorNode(types::kErrEOF));
  if (ps.Peek() == ']') {
    ++ps.p_;
    complete();
    return nullptr;
  }
  Loose child;
  if (uint64_t c = ps.SkipRaw(&child); c != 0) return &(st->err = ps.ErrorNode(c));
  Node* got = st->v->Append();
  Adopt(got, child, st->v->Source());
  n->l_++;
  ps.SkipBlank();
  if (ps.AtEnd()) return &(st->err = ps.ErrorNode(types::kErrEOF));
  char c = ps.Peek();
  if (c == ',') {
    ++ps.p_;
  } else if (c == ']') {
    ++ps.p_;
    complete();
  } else {
    return &(st->err = ps.ErrorNode(types::kErrInvalidChar));
  }
  return got;
}

Pair* Internal::SkipNextPair(Node* n) {
  if (!n->IsLazy() || n->Type() != KindObject) return nullptr;
  ObjectStack* st = OStack(*n);
  if (st->err.Value.Type() == KindError) return &st->err;
  Parser& ps = st->parser;
  CountedRef<const Counted> stack;
  auto complete = [&] {
    Payload(*n)->Ref();
    stack = CountedRef<const Counted>(Payload(*n));
    st->v->Ref();
    Assign(n, Object(st->v.get()));
  };
  auto fail = [&](uint64_t code) {
    st->err = Pair{};
    st->err.Value = ps.ErrorNode(code);
    return &st->err;
  };
  ps.SkipBlank();
  if (ps.AtEnd()) return fail(types::kErrEOF);
  if (ps.Peek() == '}') {
    ++ps.p_;
    complete();
    return nullptr;
  }
  std::string_view key;
  const Counted* key_own = nullptr;
  if (uint64_t c = ps.DecodeKey(&key, &key_own); c != 0) return fail(c);
  CountedRef<const Counted> key_ref(key_own);
  ps.SkipBlank();
  if (ps.AtEnd()) return fail(types::kErrEOF);
  if (ps.Peek() != ':') return fail(types::kErrInvalidChar);
  ++ps.p_;
  Loose value;
  if (uint64_t c = ps.SkipRaw(&value); c != 0) return fail(c);
  // The pair is read into its place in the container (no temporary to
  // clear and move: this runs once per pair of a walked object).
  Pair* got = st->v->Append();
  got->Key = key;
  got->key_own = std::move(key_ref);
  Adopt(&got->Value, value, st->v->Source());
  st->v->MapAt(st->v->Len() - 1);
  n->l_++;
  ps.SkipBlank();
  if (ps.AtEnd()) return fail(types::kErrEOF);
  char c = ps.Peek();
  if (c == ',') {
    ++ps.p_;
  } else if (c == '}') {
    ++ps.p_;
    complete();
  } else {
    return fail(types::kErrInvalidChar);
  }
  return got;
}

// Reads the rest of a lazy node: its children raw (load false), parsed in
// full (load, !once) or with containers raw under locks (load, once).
kit::Error Internal::SkipAll(Node* n, bool load, bool once) {
  if (!n->IsLazy()) return {};
  const bool array = n->Type() == KindArray;
  // The stack lives until the reading is done with it.
  Payload(*n)->Ref();
  CountedRef<const Counted> stack(Payload(*n));
  Parser* ps = array ? &AStack(*n)->parser : &OStack(*n)->parser;
  const Node& walk_err = array ? AStack(*n)->err : OStack(*n)->err.Value;
  if (walk_err.Type() == KindError) {
    // The walk stopped at a syntax error: reading on from there would skip it.
    kit::Error e = ExportError(ps->s_, ps->p_, static_cast<types::ParsingError>(walk_err.ErrorCode()));
    Assign(n, Node());
    return e;
  }
  if (!load) {
    ps->skip_value_ = true;
    ps->no_lazy_ = true;
  } else if (once) {
    ps->load_once_ = true;
  } else {
    ps->no_lazy_ = true;
  }
  Loose done;
  const uint64_t code =
      array ? ps->DecodeArray(AStack(*n)->v.get(), &done, 1) : ps->DecodeObject(OStack(*n)->v.get(), &done, 1);
  if (code != 0) {
    kit::Error e = ExportError(ps->s_, ps->p_, static_cast<types::ParsingError>(code));
    Assign(n, Node());
    return e;
  }
  // An empty result means no child at all was left: keep those read.
  Node r = FromLoose(done);
  if (r.p_ == nullptr) {
    if (array) {
      AStack(*n)->v->Ref();
      r = Array(AStack(*n)->v.get());
    } else {
      OStack(*n)->v->Ref();
      r = Object(OStack(*n)->v.get());
    }
  }
  Assign(n, std::move(r));
  return {};
}

namespace {

// Load may be called by every reader of a tree at once, the first time
// too, when the node has no lock of its own yet: the loads of one node are
// serialised by one of a few process-wide locks, chosen by its address.
std::mutex& LoadLock(const Node* n) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<uintptr_t>(n) >> 4) % locks.size()];
}

}  // namespace

kit::Error Node::Load() {
  std::lock_guard<std::mutex> once(LoadLock(this));
  if (Type() == KindNone) return {};
  if (Type() == KindError) return Check();
  if (IsLazy()) {
    if (kit::Error e = Internal::SkipAll(this, true, true)) return e;
  }
  if (!HasLock()) Internal::GiveLock(this);
  kit::Error e = Internal::CheckRaw(this);
  Internal::IndexNow(*this);
  return e;
}

// ---------------------------------------------------------------------------
// Lookup

// Position of the existing element with logical index i (-1: none).
std::atomic<uint64_t> g_position_scans{0};

template <class T, class Exists>
static int64_t LogicalPos(const Chunked<T>* v, uint64_t l, int64_t i, Exists exists) {
  if (v == nullptr || i < 0) return -1;
  if (v->Len() == static_cast<int64_t>(l)) return i < v->Len() ? i : -1;
  int64_t k = 0;
  for (int64_t seen = 0; k < v->Len(); ++k) {
    if (!exists(*v->At(k))) continue;
    if (seen++ == i) break;
  }
  g_position_scans.fetch_add(static_cast<uint64_t>(k + 1), std::memory_order_relaxed);
  return k < v->Len() ? k : -1;
}

uint64_t PositionScans() { return g_position_scans.load(std::memory_order_relaxed); }

int64_t Internal::NodePos(Node* n, int64_t i) {
  if (n->IsLazy()) return i >= 0 && i < AStack(*n)->v->Len() ? i : -1;
  return LogicalPos<Node>(Nodes(*n), n->l_, i, [](const Node& c) { return c.Exists(); });
}

int64_t Internal::PairPos(Node* n, int64_t i) {
  if (n->IsLazy()) return i >= 0 && i < OStack(*n)->v->Len() ? i : -1;
  return LogicalPos<Pair>(Pairs(*n), n->l_, i, [](const Pair& c) { return c.Value.Exists(); });
}

Node* Internal::NodeAt(Node* n, int64_t i) {
  const int64_t pos = NodePos(n, i);
  if (pos < 0) return nullptr;
  return n->IsLazy() ? AStack(*n)->v->At(pos) : Nodes(*n)->At(pos);
}

Pair* Internal::PairAt(Node* n, int64_t i) {
  const int64_t pos = PairPos(n, i);
  if (pos < 0) return nullptr;
  return n->IsLazy() ? OStack(*n)->v->At(pos) : Pairs(*n)->At(pos);
}

Node* Internal::SkipIndex(Node* n, int64_t i) {
  if (i < static_cast<int64_t>(n->l_)) return NodeAt(n, i);
  if (!n->IsLazy()) return nullptr;
  for (;;) {
    Node* c = SkipNextNode(n);
    if (c == nullptr) return nullptr;
    if (c->Type() == KindError) return c;
    if (i < static_cast<int64_t>(n->l_)) return c;
  }
}

Pair* Internal::SkipIndexPair(Node* n, int64_t i) {
  if (i < static_cast<int64_t>(n->l_)) return PairAt(n, i);
  if (!n->IsLazy()) return nullptr;
  for (;;) {
    Pair* c = SkipNextPair(n);
    if (c == nullptr) return nullptr;
    if (c->Value.Type() == KindError) return c;
    if (i < static_cast<int64_t>(n->l_)) return c;
  }
}

Internal::KeyFound Internal::SkipKey(Node* n, std::string_view key) {
  const bool lazy = n->IsLazy();
  if (n->l_ > 0) {
    LinkedPairs* v = lazy ? OStack(*n)->v.get() : Pairs(*n);
    if (v != nullptr) {
      LinkedPairs::Found f = v->Get(key);
      if (f.pair != nullptr) return {&f.pair->Value, f.pos};
    }
  }
  if (!lazy) return {nullptr, -1};
  for (int64_t pos = static_cast<int64_t>(n->l_);; ++pos) {
    Pair* p = SkipNextPair(n);
    if (p == nullptr) return {nullptr, -1};
    if (p->Value.Type() == KindError) return {&p->Value, -1};
    if (p->Key == key) return {&p->Value, pos};
  }
}

// An error as a node that lives on: one per thread, made afresh for each
// result, so that writing through a pointer handed out changes no later
// result (nor another thread's).
static Node* ErrorHolder(const kit::Error& e) {
  thread_local Node holder;
  if (e == ErrNotFound()) {
    holder = Internal::FromErr(kCodeNotFound, ErrNotFound());
  } else if (e == ErrUnsupported()) {
    holder = Internal::FromErr(kCodeUnsupported, ErrUnsupported());
  } else {
    return nullptr;
  }
  return &holder;
}

// The error node of Index on a node of another kind (its kind code in the
// message), made as ErrorHolder's are.
static Node* UnsupportedKind(int64_t kind) {
  static const std::array<kit::Error, 128>* table = [] {
    auto* t = new std::array<kit::Error, 128>;
    for (size_t k = 0; k < t->size(); ++k) (*t)[k] = kit::Error::New(fmt::format("unsupported type: {}", k));
    return t;
  }();
  thread_local Node holder;
  holder = Internal::FromErr(kCodeUnsupported, (*table)[static_cast<size_t>(kind & 0x7f)]);
  return &holder;
}

Node* Node::Get(std::string_view key) {
  if (kit::Error e = Internal::Should(this, KindObject)) {
    if (Type() == KindError) return this;
    return ErrorHolder(e);
  }
  return Internal::SkipKey(this, key).value;
}

Node* Node::Index(int64_t i) {
  if (kit::Error e = Internal::CheckRaw(this)) return Type() == KindError ? this : ErrorHolder(e);
  switch (Type()) {
    case KindArray:
      return Internal::SkipIndex(this, i);
    case KindObject: {
      Pair* p = Internal::SkipIndexPair(this, i);
      return p != nullptr ? &p->Value : ErrorHolder(ErrNotFound());
    }
    default:
      return UnsupportedKind(Type());
  }
}

Pair* Node::IndexPair(int64_t i) {
  if (kit::Error e = Internal::Should(this, KindObject)) return nullptr;
  return Internal::SkipIndexPair(this, i);
}

Node* Node::IndexOrGet(int64_t i, std::string_view key) { return IndexOrGetWithIdx(i, key).node; }

Node::Located Node::IndexOrGetWithIdx(int64_t i, std::string_view key) {
  if (kit::Error e = Internal::Should(this, KindObject)) return {Type() == KindError ? this : ErrorHolder(e), i};
  Pair* p = Internal::SkipIndexPair(this, i);
  if (p != nullptr && p->Value.Exists() && p->Key == key) return {&p->Value, i};
  Internal::KeyFound f = Internal::SkipKey(this, key);
  return {f.value, f.pos};
}

Node* Node::GetByPath(std::initializer_list<PathElem> path) {
  Node* n = this;
  if (n->Type() == KindError) return n;
  for (const PathElem& e : path) {
    if (std::holds_alternative<std::string_view>(e.v)) {
      n = n->Get(std::get<std::string_view>(e.v));
    } else if (std::holds_alternative<int64_t>(e.v)) {
      n = n->Index(std::get<int64_t>(e.v));
    } else {
      throw std::invalid_argument("path must be either int or string");
    }
    if (n == nullptr || n->Type() == KindError) return n;
  }
  return n;
}

kit::Result<int64_t> Node::Len() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (Type()) {
    case KindNone:
    case KindNull:
      return int64_t{0};
    case KindArray:
    case KindObject:
    case KindString:
      return static_cast<int64_t>(l_);
    default:
      return ErrUnsupported();
  }
}

kit::Result<int64_t> Node::Cap() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (Type()) {
    case KindNone:
    case KindNull:
      return int64_t{0};
    case KindArray:
      if (IsLazy()) return Internal::AStack(*this)->v->Cap();
      return p_ == nullptr ? 0 : Internal::Nodes(*this)->Cap();
    case KindObject:
      if (IsLazy()) return Internal::OStack(*this)->v->Cap();
      return p_ == nullptr ? 0 : Internal::Pairs(*this)->Cap();
    default:
      return ErrUnsupported();
  }
}

std::string Node::Sequence::String() const {
  return fmt::format("Sequence({}, {})", Index, kit::Quote(Key != nullptr ? *Key : std::string_view()));
}

bool Iterator::HasNext() {
  if (n_ == nullptr || n_->Type() == KindError) return false;
  if (i_ < static_cast<int64_t>(n_->l_)) return true;
  if (!n_->IsLazy()) return false;
  // A child read just before a syntax error still counts; the error then
  // ends the walk.
  if (n_->Type() == KindArray) {
    Internal::SkipNextNode(n_);
  } else {
    Internal::SkipNextPair(n_);
  }
  return i_ < static_cast<int64_t>(n_->l_);
}

int64_t Iterator::Len() const { return n_ == nullptr || n_->Type() == KindError ? 0 : static_cast<int64_t>(n_->l_); }

Node* ListIterator::NextRef() {
  if (!HasNext()) return nullptr;
  LinkedNodes* v = Internal::NodeList(*n_);
  for (; v != nullptr && k_ < v->Len(); ++k_) {
    Node* c = v->At(k_);
    if (!c->Exists()) continue;
    ++k_;
    ++i_;
    return c;
  }
  return nullptr;
}

bool ListIterator::Next(Node* out) {
  Node* c = NextRef();
  if (c == nullptr) return false;
  *out = *c;
  return true;
}

Pair* ObjectIterator::NextRef() {
  if (!HasNext()) return nullptr;
  LinkedPairs* v = Internal::PairList(*n_);
  for (; v != nullptr && k_ < v->Len(); ++k_) {
    Pair* p = v->At(k_);
    if (!p->Value.Exists()) continue;
    ++k_;
    ++i_;
    return p;
  }
  return nullptr;
}

bool ObjectIterator::Next(Pair* out) {
  Pair* p = NextRef();
  if (p == nullptr) return false;
  *out = *p;
  return true;
}

kit::Result<ListIterator> Node::Values() {
  if (kit::Error e = Internal::Should(this, KindArray)) return e;
  return ListIterator(this);
}

kit::Result<ObjectIterator> Node::Properties() {
  if (kit::Error e = Internal::Should(this, KindObject)) return e;
  return ObjectIterator(this);
}

kit::Error Node::ForEach(const Scanner& sc) {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindArray || RawType() == KindObject) {
    // A parsed container: its positions in order, holes stepped over, as
    // the iterators walk them.
    const bool array = RawType() == KindArray;
    int64_t index = 0;
    for (int64_t k = 0;; ++k) {
      if (p_ == nullptr || RawType() != (array ? KindArray : KindObject)) break;
      if (array) {
        LinkedNodes* v = Internal::Nodes(*this);
        if (k >= v->Len()) break;
        Node* c = v->At(k);
        if (c->Exists() && !sc(Sequence{index++, nullptr}, c)) break;
      } else {
        LinkedPairs* v = Internal::Pairs(*this);
        if (k >= v->Len()) break;
        Pair* c = v->At(k);
        if (c->Value.Exists() && !sc(Sequence{index++, &c->Key}, &c->Value)) break;
      }
    }
    return {};
  }
  if (Type() == KindArray) {
    ListIterator it(this);
    while (Node* c = it.NextRef()) {
      if (!sc(Sequence{it.Pos() - 1, nullptr}, c)) break;
    }
    return {};
  }
  if (Type() == KindObject) {
    ObjectIterator it(this);
    while (Pair* p = it.NextRef()) {
      if (!sc(Sequence{it.Pos() - 1, &p->Key}, &p->Value)) break;
    }
    return {};
  }
  sc(Sequence{-1, nullptr}, this);
  return {};
}

// ---------------------------------------------------------------------------
// Encoding

kit::Error Internal::EncodeRaw(const Node& n, types::Bytes* buf) {
  {
    std::unique_lock<std::mutex> lk;
    if (LockedRaw(n)) lk = std::unique_lock<std::mutex>(NodeLock(&n));
    if (n.IsRaw()) {
      buf->Append(Text(n));
      return {};
    }
  }
  return Encode(n, buf);
}

static void QuoteInto(types::Bytes* buf, std::string_view s) {
  buf->Push('"');
  const char* src = s.data();
  int64_t left = static_cast<int64_t>(s.size());
  for (;;) {
    int64_t room = buf->Free();
    int64_t r = native::Quote(src, left, buf->End(), &room, 0);
    buf->len += room;
    if (r >= 0) break;
    const int64_t consumed = ~r;
    src += consumed;
    left -= consumed;
    buf->GrowTo(buf->cap * 2 + 8);
  }
  buf->Push('"');
}

kit::Error Internal::Encode(const Node& n, types::Bytes* buf) {
  if (n.IsRaw()) return EncodeRaw(n, buf);
  switch (n.Type()) {
    case KindNone:
      return ErrNotFound();
    case KindError:
      return Err(n);
    case KindNull:
      buf->Append("null");
      return {};
    case KindTrue:
      buf->Append("true");
      return {};
    case KindFalse:
      buf->Append("false");
      return {};
    case KindString:
      QuoteInto(buf, Text(n));
      return {};
    case KindNumber:
      buf->Append(Text(n));
      return {};
    case KindAny:
      return encoder::EncodeInto(buf, rt::AnyValue::Of(Any(n)), encoder::NoEncoderNewline);
    case KindArray: {
      Node* self = const_cast<Node*>(&n);
      if (kit::Error e = SkipAll(self, false, false)) return e;
      buf->Push('[');
      bool first = true;
      LinkedNodes* v = NodeList(n);
      for (int64_t k = 0; v != nullptr && k < v->Len(); ++k) {
        Node* c = v->At(k);
        if (!c->Exists()) continue;
        if (!first) buf->Push(',');
        first = false;
        if (kit::Error e = Encode(*c, buf)) return e;
      }
      buf->Push(']');
      return {};
    }
    case KindObject: {
      Node* self = const_cast<Node*>(&n);
      if (kit::Error e = SkipAll(self, false, false)) return e;
      buf->Push('{');
      bool first = true;
      LinkedPairs* v = PairList(n);
      for (int64_t k = 0; v != nullptr && k < v->Len(); ++k) {
        Pair* p = v->At(k);
        if (!p->Value.Exists()) continue;
        if (!first) buf->Push(',');
        first = false;
        QuoteInto(buf, p->Key);
        buf->Push(':');
        if (kit::Error e = Encode(p->Value, buf)) return e;
      }
      buf->Push('}');
      return {};
    }
    default:
      return ErrUnsupported();
  }
}

kit::Result<std::string> Node::MarshalJSON() {
  if (IsRaw()) {
    // An untouched value is its own text: one copy, no buffer.
    std::unique_lock<std::mutex> lk;
    if (Internal::LockedRaw(*this)) lk = std::unique_lock<std::mutex>(NodeLock(this));
    if (IsRaw()) return std::string(Internal::Text(*this));
  }
  types::Bytes buf = vars::NewBuffer();
  if (kit::Error e = Internal::Encode(*this, &buf)) {
    vars::FreeBuffer(std::move(buf));
    return e;
  }
  std::string out(buf.View());
  vars::FreeBuffer(std::move(buf));
  return out;
}

// ---------------------------------------------------------------------------
// Typed reading

const kit::Error& ErrSyntax() {
  static const kit::Error& e = kit::Sentinel("invalid syntax");
  return e;
}
const kit::Error& ErrRange() {
  static const kit::Error& e = kit::Sentinel("value out of range");
  return e;
}

static kit::Result<int64_t> ToInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parse integer {} fail: {}", kit::Quote(s), ErrRange());
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return kit::Errorf("parse integer {} fail: {}", kit::Quote(s), ErrSyntax());
  }
  return v;
}

static kit::Result<double> ToFloat64(std::string_view s) {
  double v = 0;
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range && end == body.data() + body.size()) {
    // Too small for a double is 0 of its sign, as every reader takes it;
    // only too large is out of range.
    const double d = std::strtod(std::string(body).c_str(), nullptr);
    if (std::fabs(d) < 1) return d;
  }
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parse float {} fail: {}", kit::Quote(s), ErrRange());
  if (ec != std::errc() || end != body.data() + body.size() || body.empty()) {
    return kit::Errorf("parse float {} fail: {}", kit::Quote(s), ErrSyntax());
  }
  return v;
}

// A float truncated towards zero; outside the signed 64-bit range the
// conversion's range error.
static kit::Result<int64_t> Truncate(double f, std::string_view text) {
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return kit::Errorf("parse integer {} fail: {}", kit::Quote(text), ErrRange());
  }
  return static_cast<int64_t>(f);
}

// Integer text, else the truncation of float text, else the float error.
static kit::Result<int64_t> TextToInt64(std::string_view s) {
  if (auto i = ToInt64(s); i.ok()) return *i;
  kit::Result<double> f = ToFloat64(s);
  if (!f.ok()) return f.error();
  return Truncate(*f, s);
}

static kit::Result<bool> ToBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return kit::Errorf("parse boolean {} fail: {}", kit::Quote(s), ErrSyntax());
}

// The shortest text that reads back as f: exponent form when the decimal
// exponent is below -4 or at least 21... at least 6 here, as %g chooses.
static std::string FloatForm(double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string shortest(buf, end);
  // Digits and decimal exponent of the shortest form.
  auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, e2);
  const size_t epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    // Mantissa as the shortest scientific form gives, exponent with a sign
    // and at least two digits.
    std::string mant = sci.substr(0, epos);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  auto [e3, ec3] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, e3);
}

namespace {

struct AnyView {
  const brisa::Value& v;

  kit::Result<bool> Bool() const {
    switch (v.type()) {
      case brisa::Value::Type::kBool:
        return *v.if_bool();
      case brisa::Value::Type::kInt64:
        return *v.if_int64() != 0;
      case brisa::Value::Type::kUint64:
        return *v.if_uint64() != 0;
      case brisa::Value::Type::kDouble:
        return *v.if_double() != 0;
      case brisa::Value::Type::kString:
        return ToBool(*v.if_string());
      case brisa::Value::Type::kNumber:
        return NumberTextBool(v.if_number()->text);
      default:
        return ErrUnsupported();
    }
  }
  static kit::Result<bool> NumberTextBool(std::string_view s) {
    if (auto i = ToInt64(s); i.ok()) return *i != 0;
    kit::Result<double> f = ToFloat64(s);
    if (!f.ok()) return f.error();
    return *f != 0;
  }
  kit::Result<int64_t> Int64() const {
    switch (v.type()) {
      case brisa::Value::Type::kBool:
        return int64_t{*v.if_bool() ? 1 : 0};
      case brisa::Value::Type::kInt64:
        return *v.if_int64();
      case brisa::Value::Type::kUint64:
        return static_cast<int64_t>(*v.if_uint64());
      case brisa::Value::Type::kDouble:
        return Truncate(*v.if_double(), FloatForm(*v.if_double()));
      case brisa::Value::Type::kString:
        return TextToInt64(*v.if_string());
      case brisa::Value::Type::kNumber:
        return TextToInt64(v.if_number()->text);
      default:
        return ErrUnsupported();
    }
  }
  kit::Result<double> Float64() const {
    switch (v.type()) {
      case brisa::Value::Type::kBool:
        return *v.if_bool() ? 1.0 : 0.0;
      case brisa::Value::Type::kInt64:
      case brisa::Value::Type::kUint64:
      case brisa::Value::Type::kDouble:
        return v.AsDouble();
      case brisa::Value::Type::kString:
        return ToFloat64(*v.if_string());
      case brisa::Value::Type::kNumber:
        return ToFloat64(v.if_number()->text);
      default:
        return ErrUnsupported();
    }
  }
  kit::Result<std::string> Text(bool number) const {
    switch (v.type()) {
      case brisa::Value::Type::kBool:
        if (number) return std::string(*v.if_bool() ? "1" : "0");
        return std::string(*v.if_bool() ? "true" : "false");
      case brisa::Value::Type::kInt64:
        return std::to_string(*v.if_int64());
      case brisa::Value::Type::kUint64:
        return std::to_string(*v.if_uint64());
      case brisa::Value::Type::kDouble:
        return FloatForm(*v.if_double());
      case brisa::Value::Type::kString:
        if (number) {
          if (kit::Result<double> f = ToFloat64(*v.if_string()); !f.ok()) return f.error();
        }
        return *v.if_string();
      case brisa::Value::Type::kNumber:
        return v.if_number()->text;
      default:
        return ErrUnsupported();
    }
  }
};

}  // namespace

kit::Result<bool> Node::Bool() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (RawType()) {
    case KindNull:
    case KindFalse:
      return false;
    case KindTrue:
      return true;
    case KindString:
      return ToBool(Internal::Text(*this));
    case KindNumber:
      return AnyView::NumberTextBool(Internal::Text(*this));
    case KindAny:
      return AnyView{Internal::Any(*this)}.Bool();
    default:
      return ErrUnsupported();
  }
}

kit::Result<int64_t> Node::Int64() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (RawType()) {
    case KindNull:
    case KindFalse:
      return int64_t{0};
    case KindTrue:
      return int64_t{1};
    case KindString:
    case KindNumber:
      return TextToInt64(Internal::Text(*this));
    case KindAny:
      return AnyView{Internal::Any(*this)}.Int64();
    default:
      return ErrUnsupported();
  }
}

kit::Result<double> Node::Float64() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (RawType()) {
    case KindNull:
    case KindFalse:
      return 0.0;
    case KindTrue:
      return 1.0;
    case KindString:
    case KindNumber:
      return ToFloat64(Internal::Text(*this));
    case KindAny:
      return AnyView{Internal::Any(*this)}.Float64();
    default:
      return ErrUnsupported();
  }
}

kit::Result<std::string> Node::Number() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (RawType()) {
    case KindNull:
    case KindFalse:
      return std::string("0");
    case KindTrue:
      return std::string("1");
    case KindString: {
      std::string_view s = Internal::Text(*this);
      if (ToInt64(s).ok()) return std::string(s);
      if (kit::Result<double> f = ToFloat64(s); !f.ok()) return f.error();
      return std::string(s);
    }
    case KindNumber:
      return std::string(Internal::Text(*this));
    case KindAny:
      return AnyView{Internal::Any(*this)}.Text(true);
    default:
      return ErrUnsupported();
  }
}

kit::Result<std::string> Node::String() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  switch (RawType()) {
    case KindNull:
      return std::string();
    case KindTrue:
      return std::string("true");
    case KindFalse:
      return std::string("false");
    case KindString:
    case KindNumber:
      return std::string(Internal::Text(*this));
    case KindAny:
      return AnyView{Internal::Any(*this)}.Text(false);
    default:
      return ErrUnsupported();
  }
}

kit::Result<int64_t> Node::StrictInt64() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindNumber) return ToInt64(Internal::Text(*this));
  if (RawType() == KindAny) {
    const brisa::Value& v = Internal::Any(*this);
    if (v.is_int64() || v.is_uint64()) return AnyView{v}.Int64();
    if (v.is_number()) return ToInt64(v.if_number()->text);
  }
  return ErrUnsupported();
}

kit::Result<double> Node::StrictFloat64() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindNumber) return ToFloat64(Internal::Text(*this));
  if (RawType() == KindAny && Internal::Any(*this).is_double()) return *Internal::Any(*this).if_double();
  return ErrUnsupported();
}

kit::Result<std::string> Node::StrictNumber() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindNumber) return std::string(Internal::Text(*this));
  if (RawType() == KindAny && Internal::Any(*this).is_number()) return Internal::Any(*this).if_number()->text;
  return ErrUnsupported();
}

kit::Result<std::string> Node::StrictString() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindString) return std::string(Internal::Text(*this));
  if (RawType() == KindAny && Internal::Any(*this).is_string()) return *Internal::Any(*this).if_string();
  return ErrUnsupported();
}

namespace {

kit::Result<brisa::Value> ToValue(Node* n, bool use_number, int depth);

}  // namespace

kit::Result<brisa::Value> Node::Interface(bool use_number) { return ToValue(this, use_number, 0); }

namespace {

kit::Result<brisa::Value> ToValue(Node* n, bool use_number, int depth) {
  if (depth > types::kMaxStack || kit::StackLeft() < types::kStackReserve) {
    return ExportError("", 0, types::kErrRecurseExceedMax);
  }
  if (kit::Error e = Internal::CheckRaw(n)) return e;
  switch (n->Type()) {
    case KindNull:
      return brisa::Value();
    case KindTrue:
      return brisa::Value(true);
    case KindFalse:
      return brisa::Value(false);
    case KindString:
      return brisa::Value(std::string(*n->String()));
    case KindNumber: {
      std::string text = *n->Number();
      if (use_number) return brisa::Value(brisa::Number{std::move(text)});
      kit::Result<double> f = ToFloat64(text);
      if (!f.ok()) return f.error();
      return brisa::Value(*f);
    }
    case KindAny:
      return Internal::Any(*n);
    case KindArray: {
      if (kit::Error e = Internal::SkipAll(n, true, false)) return e;
      brisa::Value::Array out;
      out.reserve(static_cast<size_t>(*n->Len()));
      kit::Error err;
      if (kit::Error fe = n->ForEach([&](Node::Sequence, Node* c) {
            kit::Result<brisa::Value> v = ToValue(c, use_number, depth + 1);
            if (!v.ok()) {
              err = v.error();
              return false;
            }
            out.push_back(std::move(*v));
            return true;
          }))
        return fe;
      if (err) return err;
      return brisa::Value(std::move(out));
    }
    case KindObject: {
      if (kit::Error e = Internal::SkipAll(n, true, false)) return e;
      brisa::Value::Object out;
      kit::Error err;
      if (kit::Error fe = n->ForEach([&](Node::Sequence seq, Node* c) {
            kit::Result<brisa::Value> v = ToValue(c, use_number, depth + 1);
            if (!v.ok()) {
              err = v.error();
              return false;
            }
            out.insert_or_assign(std::string(*seq.Key), std::move(*v));
            return true;
          }))
        return fe;
      if (err) return err;
      return brisa::Value(std::move(out));
    }
    default:
      return ErrUnsupported();
  }
}

}  // namespace

kit::Result<brisa::Value::Object> Node::Map(bool use_number) {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindAny && !Internal::Any(*this).is_object()) return ErrUnsupported();
  if (RawType() != KindAny && Type() != KindObject) return ErrUnsupported();
  kit::Result<brisa::Value> v = ToValue(this, use_number, 0);
  if (!v.ok()) return v.error();
  return std::move(*v->if_object());
}

kit::Result<brisa::Value::Array> Node::Array(bool use_number) {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (RawType() == KindAny && !Internal::Any(*this).is_array()) return ErrUnsupported();
  if (RawType() != KindAny && Type() != KindArray) return ErrUnsupported();
  kit::Result<brisa::Value> v = ToValue(this, use_number, 0);
  if (!v.ok()) return v.error();
  return std::move(*v->if_array());
}

kit::Result<std::vector<Node>> Node::ArrayUseNode() {
  if (kit::Error e = Internal::Should(this, KindArray)) return e;
  if (kit::Error e = Internal::SkipAll(this, false, false)) return e;
  std::vector<Node> out;
  if (kit::Error fe = ForEach([&](Sequence, Node* c) {
        out.push_back(*c);
        return true;
      }))
    return fe;
  return out;
}

kit::Result<std::map<std::string, Node, std::less<>>> Node::MapUseNode() {
  if (kit::Error e = Internal::Should(this, KindObject)) return e;
  if (kit::Error e = Internal::SkipAll(this, false, false)) return e;
  std::map<std::string, Node, std::less<>> out;
  if (kit::Error fe = ForEach([&](Sequence seq, Node* c) {
        out.insert_or_assign(std::string(*seq.Key), *c);
        return true;
      }))
    return fe;
  return out;
}

kit::Result<Node::NodeForm> Node::InterfaceUseNode() {
  // A raw node is parsed first; whatever it is then, a node that is not a
  // container is handed back as itself, its error included.
  if (IsRaw()) (void)Internal::CheckRaw(this);
  switch (Type()) {
    case KindArray: {
      kit::Result<std::vector<Node>> a = ArrayUseNode();
      if (!a.ok()) return a.error();
      return NodeForm(std::move(*a));
    }
    case KindObject: {
      kit::Result<std::map<std::string, Node, std::less<>>> m = MapUseNode();
      if (!m.ok()) return m.error();
      return NodeForm(std::move(*m));
    }
    default:
      return NodeForm(*this);
  }
}

// ---------------------------------------------------------------------------
// Editing

kit::Result<LinkedNodes*> Internal::UnsafeArray(Node* n) {
  if (kit::Error e = SkipAll(n, false, false)) return e;
  if (n->p_ == nullptr) Assign(n, Array(new LinkedNodes()));
  return Nodes(*n);
}

kit::Result<LinkedPairs*> Internal::UnsafeMap(Node* n) {
  if (kit::Error e = SkipAll(n, false, false)) return e;
  if (n->p_ == nullptr) Assign(n, Object(new LinkedPairs()));
  return Pairs(*n);
}

kit::Result<bool> Node::Set(std::string_view key, Node node) {
  if (kit::Error e = node.Check()) return e;
  if (Type() == KindNone || Type() == KindNull) {
    *this = NewObject({Pair::New(std::string(key), std::move(node))});
    return false;
  }
  if (kit::Error e = Internal::Should(this, KindObject)) return e;
  Node* found = Get(key);
  if (found != nullptr && found->Exists()) {
    *found = std::move(node);
    return true;
  }
  if (found != nullptr && found->Type() == KindError) return found->Check();
  kit::Result<LinkedPairs*> v = Internal::UnsafeMap(this);
  if (!v.ok()) return v.error();
  (*v)->Push(Pair::New(std::string(key), std::move(node)));
  l_++;
  return false;
}

kit::Result<bool> Node::Unset(std::string_view key) {
  if (kit::Error e = Internal::Should(this, KindObject)) return e;
  if (kit::Error e = Internal::SkipAll(this, false, false)) return e;
  Internal::KeyFound f = Internal::SkipKey(this, key);
  if (f.value == nullptr || !f.value->Exists()) return false;
  Internal::Pairs(*this)->Unset(f.pos);
  l_--;
  return true;
}

kit::Result<bool> Node::SetByIndex(int64_t index, Node node) {
  if (kit::Error e = node.Check()) return e;
  if (index == 0 && (Type() == KindNone || Type() == KindNull)) {
    *this = NewArray({std::move(node)});
    return false;
  }
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  Node* c = Index(index);
  if (c == nullptr || !c->Exists()) return ErrNotFound();
  *c = std::move(node);
  return true;
}

kit::Result<bool> Node::UnsetByIndex(int64_t index) {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (Type() == KindArray) {
    if (kit::Error e = Internal::SkipAll(this, false, false)) return e;
    Node* c = Internal::NodeAt(this, index);
    if (c == nullptr || !c->Exists()) return ErrNotFound();
    if (index + 1 == static_cast<int64_t>(l_)) {
      if (kit::Error e = Pop()) return e;
      return true;
    }
    *c = Node();
  } else if (Type() == KindObject) {
    if (kit::Error e = Internal::SkipAll(this, false, false)) return e;
    Pair* p = Internal::PairAt(this, index);
    if (p == nullptr || !p->Value.Exists()) return ErrNotFound();
    if (index + 1 == static_cast<int64_t>(l_)) {
      if (kit::Error e = Pop()) return e;
      return true;
    }
    LinkedPairs* v = Internal::Pairs(*this);
    v->Unset(Internal::PairPos(this, index));
  } else {
    return ErrUnsupported();
  }
  l_--;
  return true;
}

kit::Error Node::Add(Node node) {
  if (Type() == KindNone || Type() == KindNull) {
    *this = NewArray({std::move(node)});
    return {};
  }
  if (kit::Error e = Internal::Should(this, KindArray)) return e;
  kit::Result<LinkedNodes*> v = Internal::UnsafeArray(this);
  if (!v.ok()) return v.error();
  (*v)->Push(std::move(node));
  l_++;
  return {};
}

kit::Error Node::Pop() {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (Type() == KindArray) {
    kit::Result<LinkedNodes*> v = Internal::UnsafeArray(this);
    if (!v.ok()) return v.error();
    while ((*v)->Len() > 0) {
      const bool existed = (*v)->At((*v)->Len() - 1)->Exists();
      (*v)->Pop();
      if (existed) {
        l_--;
        break;
      }
    }
    return {};
  }
  if (Type() == KindObject) {
    kit::Result<LinkedPairs*> v = Internal::UnsafeMap(this);
    if (!v.ok()) return v.error();
    while ((*v)->Len() > 0) {
      const bool existed = (*v)->At((*v)->Len() - 1)->Value.Exists();
      (*v)->Pop();
      if (existed) {
        l_--;
        break;
      }
    }
    return {};
  }
  return ErrUnsupported();
}

kit::Error Node::Move(int64_t dst, int64_t src) {
  if (kit::Error e = Internal::Should(this, KindArray)) return e;
  kit::Result<LinkedNodes*> v = Internal::UnsafeArray(this);
  if (!v.ok()) return v.error();
  if ((*v)->Len() != static_cast<int64_t>(l_)) {
    const int64_t d = Internal::NodePos(this, dst);
    const int64_t s = Internal::NodePos(this, src);
    if (d >= 0) dst = d;
    if (s >= 0) src = s;
  }
  (*v)->MoveOne(src, dst);
  return {};
}

namespace {

kit::Error SortKeysIn(Node* n, bool recurse, int depth);

kit::Error SortChildren(Node* n, bool recurse, int depth) {
  kit::Error err;
  if (kit::Error fe = n->ForEach([&](Node::Sequence, Node* c) {
        if (c->Type() == KindArray || c->Type() == KindObject) err = SortKeysIn(c, recurse, depth + 1);
        return !err;
      }))
    return fe;
  return err;
}

kit::Error SortKeysIn(Node* n, bool recurse, int depth) {
  if (depth > types::kMaxStack || kit::StackLeft() < types::kStackReserve)
    return ExportError("", 0, types::kErrRecurseExceedMax);
  if (kit::Error e = Internal::CheckRaw(n)) return e;
  if (n->Type() == KindArray) return SortChildren(n, recurse, depth);
  if (n->Type() != KindObject) return {};
  kit::Result<LinkedPairs*> v = Internal::UnsafeMap(n);
  if (!v.ok()) return v.error();
  (*v)->Sort();
  if (!recurse) return {};
  return SortChildren(n, recurse, depth);
}

}  // namespace

kit::Error Node::SortKeys(bool recurse) {
  if (kit::Error e = Internal::CheckRaw(this)) return e;
  if (Type() == KindArray) return SortChildren(this, recurse, 0);
  return SortKeysIn(this, recurse, 0);
}

}  // namespace brisa::ast
