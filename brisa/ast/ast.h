// A JSON document held as a tree of nodes that is parsed only as far as it
// is read.
//
// A Node is a small value of four words (kind word, length, payload, anchor)
// copied freely; copies share what the payload points to. A node is either
// parsed, lazy (a container whose children are read one at a time as lookups
// ask for them) or raw (the unparsed JSON text of one value). Strings without
// escapes, numbers and raw values point into the source text. What nodes
// point to is shared by a count kept in the object itself (Counted): a
// container, parse state, boxed value or error through the payload word; the
// bytes of a text node, or the node's lock (which keeps the source text
// alive), through the anchor word. A text child that the parser put in a
// container leaves the count of the source to the container and is marked
// so; a copy of it takes a count of its own. No node or pair handed out can
// dangle.
//
// Load reads its text once to find where every container in it ends; the
// parse of each level below then steps over nested containers by those
// ends, and the containers it makes live in memory held with that table,
// given back when the last of them is gone. A text NewRaw validated is not
// checked again: those parses only find where each scalar ends.
//
// Containers keep children in chunks that never move, so a pointer to a
// child stays valid while children are appended; removal leaves a hole. A
// container made whole by the parser has a first chunk of exactly its
// children, in the same allocation; a container grown one child at a time
// starts with a chunk of 16, and every further chunk holds 16.
//
// Thread safety: a tree belongs to one task, except a tree made by NewRaw
// (or UnmarshalJSON) and then loaded with Load, which any number of tasks
// may read at once: each raw container below is parsed once, in place, under
// its lock, and read (copied, encoded) under it while still raw. A node's
// lock is a mark in its kind word; the mutex is one of a few process-wide
// ones chosen by the node's address, so a loaded tree allocates nothing for
// its locks. Lazy nodes and every editing operation are never protected.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/value.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::ast {

// Kind codes: Type() of a node.
inline constexpr int64_t KindNone = 0;
inline constexpr int64_t KindError = 1;
inline constexpr int64_t KindNull = 2;
inline constexpr int64_t KindTrue = 3;
inline constexpr int64_t KindFalse = 4;
inline constexpr int64_t KindArray = 5;
inline constexpr int64_t KindObject = 6;
inline constexpr int64_t KindString = 7;
inline constexpr int64_t KindNumber = 33;
inline constexpr int64_t KindAny = 34;
inline constexpr int64_t FlagLazy = 0x80;
inline constexpr int64_t FlagRaw = 0x100;

// Error codes of the tree's own errors (below 11: types::ParsingError).
inline constexpr uint64_t kCodeNotFound = 33;
inline constexpr uint64_t kCodeUnsupported = 34;

// "value not exists" and "unsupported type", made once.
const kit::Error& ErrNotFound();
const kit::Error& ErrUnsupported();
// Causes of the conversion errors of the typed getters: a text that is no
// number (boolean), and a number outside the target's range.
const kit::Error& ErrSyntax();
const kit::Error& ErrRange();

class Node;
struct Pair;
class ListIterator;
class ObjectIterator;
struct Internal;

// An object shared by the nodes that point to it, with its count inside: a
// new one has a count of 1, the last Unref destroys it.
class Counted {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void Ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Dispose();
  }

 protected:
  Counted() = default;
  virtual ~Counted() = default;
  // Ends the object at its last count: deletes it, or, for one that lives
  // in memory another object owns, only destroys it.
  virtual void Dispose() const noexcept { delete this; }

 private:
  mutable std::atomic<int64_t> refs_{1};
};

// One count of a Counted object, or none.
template <class T>
class CountedRef {
 public:
  CountedRef() = default;
  // Takes over a count the caller holds.
  explicit CountedRef(T* p) noexcept : p_(p) {}
  CountedRef(const CountedRef& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->Ref();
  }
  CountedRef(CountedRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CountedRef& operator=(CountedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CountedRef() {
    if (p_ != nullptr) p_->Unref();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  // Gives the count to the caller.
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const CountedRef& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

// Chunks of elements that never move: the first one (of 16, or, in a
// container the parser made whole, of exactly its children) and then chunks
// of 16 reached through a list of chunk references that grows by c / 2 + 1.
template <class T>
class Chunked : public Counted {
 public:
  static constexpr int64_t kChunk = 16;

  Chunked() = default;
  ~Chunked() override;
  // The parser's containers are allocated with their first chunk behind
  // them (Internal); they go back the same way, or, made in the memory of a
  // loaded text, with it.
  static void operator delete(void* p) { ::operator delete(p); }

  T* At(int64_t i) {
    if (i < 0 || i >= size_) return nullptr;
    if (i < head_cap_) return head_ + i;
    return TailAt(i);
  }
  const T* At(int64_t i) const { return const_cast<Chunked*>(this)->At(i); }
  void Set(int64_t i, T&& v);
  void Push(T&& v) { Set(size_, std::move(v)); }
  // Makes position Len() part of the container and returns its element, to
  // be filled in place: every position at or past Len() holds a default
  // element (Pop resets the one it drops).
  T* Append();
  void Pop();
  int64_t Len() const { return size_; }
  int64_t Cap() const { return head_cap_ + (tail_ ? static_cast<int64_t>(tail_->size()) : 0) * kChunk; }
  // Capacity of the list of chunk references.
  int64_t TailCap() const { return tail_ ? static_cast<int64_t>(tail_->capacity()) : 0; }
  // Fills an empty container from the list.
  void FromSlice(std::vector<T> list);
  // Copies positions 0 to Len()-1 to the front of *target when it holds
  // at least Len() elements; otherwise copies nothing.
  void ToSlice(std::vector<T>* target) const;
  // Takes the element at src out and puts it at dst, shifting those between.
  void MoveOne(int64_t src, int64_t dst);
  // Keeps the source text that parsed children and keys point into alive
  // with the container.
  void KeepSource(const CountedRef<const Counted>& src) {
    if (!src_) src_ = src;
  }
  const Counted* Source() const { return src_.get(); }

 protected:
  friend struct Internal;
  using TailChunk = std::array<T, kChunk>;

  void Dispose() const noexcept override;
  void GrowTailLength(int64_t n);
  T* TailAt(int64_t i);
  // The element at position i (i >= 0), its chunk made when missing.
  T* Place(int64_t i) {
    if (i < head_cap_ && head_ != nullptr) return head_ + i;
    return PlaceSlow(i);
  }
  T* PlaceSlow(int64_t i);

  // The first chunk: head_cap_ elements, behind the container (head_inline_)
  // or allocated on the first write.
  T* head_ = nullptr;
  int64_t size_ = 0;
  int64_t head_cap_ = kChunk;
  bool head_inline_ = false;
  bool index_wanted_ = false;    // LinkedPairs: build the index on the first Get
  bool in_text_memory_ = false;  // made in the memory of src_ (a loaded text)
  std::unique_ptr<std::vector<std::unique_ptr<TailChunk>>> tail_;
  CountedRef<const Counted> src_;
};

// A node of the tree. See the file comment.
class Node {
 public:
  Node() = default;
  Node(const Node& o);
  Node& operator=(const Node& o);
  Node(Node&& o) noexcept;
  Node& operator=(Node&& o) noexcept;
  ~Node() {
    if ((m_ != nullptr && (t_ & kFlagBorrowed) == 0) || (p_ != nullptr && OwnsPayload(t_))) Release();
  }

  // Constructors.
  // The first JSON value of text (validated), as a raw node without lock;
  // an error node with the scanner's code when the text holds no valid value.
  static Node NewRaw(std::string text);
  static Node NewRaw(std::shared_ptr<const std::string> text);
  // The first JSON value of text parsed one level, without validating the
  // rest: a container is lazy, and a syntax error inside it shows when the
  // walk reaches it. An error node when the value cannot even start.
  static Node NewLazy(std::string text);
  static Node NewLazy(std::shared_ptr<const std::string> text);
  static Node NewNull();
  static Node NewBool(bool v);
  static Node NewString(std::string text);
  static Node NewNumber(std::string text);
  static Node NewArray(std::vector<Node> children);
  static Node NewObject(std::vector<Pair> pairs);
  // A boxed host value.
  static Node NewAny(brisa::Value v);
  static Node NewError(uint64_t code, std::string message);
  // An error node for err: its own node when err came from one, else code 0
  // with err's text.
  static Node FromError(const kit::Error& err);

  // Predicates and accessors.
  int64_t Type() const { return LoadT() & 0x7f; }
  bool Exists() const { return static_cast<uint64_t>(LoadT() & kPublicBits) > 1; }
  bool Valid() const { return Type() != KindError; }
  kit::Error Check() const;
  bool IsRaw() const { return (LoadT() & FlagRaw) != 0; }
  bool IsLazy() const { return (LoadT() & FlagLazy) != 0; }
  // The kind word with its flags (FlagLazy, FlagRaw).
  int64_t RawType() const { return LoadT() & kPublicBits; }

  // An error node's message, else empty.
  std::string Error() const;
  // Error code of an error node.
  uint64_t ErrorCode() const { return Type() == KindError ? l_ : 0; }
  kit::Result<std::string> Raw() const;

  // Parsing and loading.
  kit::Error UnmarshalJSON(std::string_view data);
  // Reads a lazy node to its end and parses a raw node one level, giving it
  // a lock, so that the tree can then be read by several tasks. Idempotent,
  // and safe to call from each of those tasks at once (on a tree made by
  // NewRaw or UnmarshalJSON); a raw node with a lock is copied under it.
  kit::Error Load();
  // Load, under the name of the walk that loads everything.
  kit::Error LoadAll() { return Load(); }

  // Lookup. Absence is null; errors are error nodes. A returned child lives
  // in its container (it may be read or overwritten in place) as long as the
  // tree; a returned error node is the calling thread's, made afresh for each
  // result, and is only to be read.
  Node* Get(std::string_view key);
  Node* Index(int64_t i);
  Pair* IndexPair(int64_t i);
  Node* IndexOrGet(int64_t i, std::string_view key);
  // IndexOrGet with the position it was found at (i when the pair at i has
  // the key; the error node and i when this is not an object).
  struct Located {
    Node* node;
    int64_t index;
  };
  Located IndexOrGetWithIdx(int64_t i, std::string_view key);
  struct PathElem {
    PathElem(std::string_view s) : v(s) {}
    PathElem(const char* s) : v(std::string_view(s)) {}
    PathElem(const std::string& s) : v(std::string_view(s)) {}
    PathElem(long i) : v(static_cast<int64_t>(i)) {}
    template <class T>
    PathElem(T) {}  // any other type: refused at run time
    std::variant<std::monostate, std::string_view, int64_t> v;
  };
  // Steps by key (text) or index (long, the platform's signed width); throws std::invalid_argument
  // "path must be either int or string" for any other element.
  Node* GetByPath(std::initializer_list<PathElem> path);

  struct Sequence {
    int64_t Index = -1;
    const std::string_view* Key = nullptr;
    std::string String() const;
  };
  using Scanner = std::function<bool(Sequence, Node*)>;
  // Calls sc for each existing child in order (a lazy node is walked as far
  // as sc goes; a syntax error ends the walk quietly), or once with index -1
  // for a node that is not a container.
  kit::Error ForEach(const Scanner& sc);
  // Iterators over the existing children of an array (object); an error
  // for a node of another kind.
  kit::Result<ListIterator> Values();
  kit::Result<ObjectIterator> Properties();
  // Existing children (of a lazy node: those read so far), or a string's
  // byte length. Cap: the capacity of the children's container.
  kit::Result<int64_t> Len();
  kit::Result<int64_t> Cap();

  // Typed reading.
  kit::Result<bool> Bool();
  kit::Result<int64_t> Int64();
  kit::Result<double> Float64();
  kit::Result<std::string> Number();
  kit::Result<std::string> String();
  kit::Result<int64_t> StrictInt64();
  kit::Result<double> StrictFloat64();
  kit::Result<std::string> StrictNumber();
  kit::Result<std::string> StrictString();
  // The whole value as a dynamic value (numbers as double, or with
  // use_number as brisa::Number).
  kit::Result<brisa::Value> Interface(bool use_number = false);
  // Interface of an object or an array node (a boxed map or list as it is);
  // any other kind is unsupported.
  kit::Result<brisa::Value::Object> Map(bool use_number = false);
  kit::Result<brisa::Value::Array> Array(bool use_number = false);
  kit::Result<std::vector<Node>> ArrayUseNode();
  kit::Result<std::map<std::string, Node, std::less<>>> MapUseNode();
  // An array as its child nodes, an object as its value nodes by key, any
  // other node as a copy of itself.
  using NodeForm = std::variant<Node, std::vector<Node>, std::map<std::string, Node, std::less<>>>;
  kit::Result<NodeForm> InterfaceUseNode();

  // Editing.
  kit::Result<bool> Set(std::string_view key, Node node);
  kit::Result<bool> Unset(std::string_view key);
  kit::Result<bool> SetByIndex(int64_t index, Node node);
  kit::Result<bool> UnsetByIndex(int64_t index);
  kit::Error Add(Node node);
  // The same with a dynamic value wrapped by NewAny.
  kit::Result<bool> SetAny(std::string_view key, brisa::Value v) { return Set(key, NewAny(std::move(v))); }
  kit::Result<bool> SetAnyByIndex(int64_t index, brisa::Value v) { return SetByIndex(index, NewAny(std::move(v))); }
  kit::Error AddAny(brisa::Value v) { return Add(NewAny(std::move(v))); }
  kit::Error Pop();
  kit::Error Move(int64_t dst, int64_t src);
  kit::Error SortKeys(bool recurse);

  // Encoding: compact JSON text; raw text is copied byte for byte.
  kit::Result<std::string> MarshalJSON();

 private:
  friend class Parser;
  friend class Iterator;
  friend struct Internal;

  // Bits of the kind word beside the kind and the two public flags: the
  // anchor is the node's lock (which holds the owner of its text), or the
  // anchor is counted by the container the node lives in, not by the node.
  static constexpr int64_t kPublicBits = 0x1ff;
  static constexpr int64_t kFlagLocked = 0x200;
  static constexpr int64_t kFlagBorrowed = 0x400;
  // A raw node whose text was validated whole when the tree was made
  // (NewRaw, and the raw children parsed from such a text): its parse only
  // finds where each scalar ends instead of checking it again.
  static constexpr int64_t kFlagValid = 0x800;
  // A raw container below the top of a loaded tree keeps from here up its
  // entry in the extents of the tree's text, which its anchor holds (0:
  // none).
  static constexpr int kEntryShift = 32;
  // Whether the payload word holds a count of a Counted object: a parsed
  // container, a lazy node's parse state, a boxed value or an error.
  static constexpr bool OwnsPayload(int64_t t) {
    if ((t & FlagRaw) != 0) return false;
    const int64_t k = t & 0x7f;
    return k == KindError || k == KindArray || k == KindObject || k == KindAny;
  }
  void Release();
  // Whether the node carries a lock (Load, and the containers below a
  // loaded node).
  bool HasLock() const { return (LoadT() & kFlagLocked) != 0; }

  int64_t LoadT() const { return std::atomic_ref<int64_t>(const_cast<int64_t&>(t_)).load(std::memory_order_acquire); }
  void StoreT(int64_t t) { std::atomic_ref<int64_t>(t_).store(t, std::memory_order_release); }

  int64_t t_ = 0;
  uint64_t l_ = 0;
  const void* p_ = nullptr;
  const Counted* m_ = nullptr;
};
static_assert(sizeof(Node) == 4 * sizeof(void*), "a node is four words");

// A key and its value. hash is the key's hash with 0 replaced by 1; 0 marks
// a removed pair or an error pair, or a parsed pair that no key index has
// needed yet (the index hashes it when it takes it in).
//
// A parsed key without escapes points into the source text, which the
// container holding the pair keeps alive; other keys own their bytes
// (key_own). A Pair copied out of its container keeps a valid Key only
// while that container lives or when key_own is set.
struct Pair {
  uint64_t hash = 0;
  std::string_view Key;
  Node Value;
  CountedRef<const Counted> key_own;

  static Pair New(std::string key, Node value);
};

// Walks the existing children of a container by logical index; over a lazy
// node it reads one child ahead per HasNext, and a syntax error ends the
// walk as if the container had ended.
class Iterator {
 public:
  explicit Iterator(Node* n = nullptr) : n_(n) {}
  int64_t Pos() const { return i_; }
  // The existing children of the node (of a lazy node: those read so far).
  int64_t Len() const;
  bool HasNext();

 protected:
  Node* n_;
  int64_t i_ = 0;
  // The next position of the children's container to look at: the walk
  // steps over removed children once, instead of finding each logical
  // index from the start.
  int64_t k_ = 0;
};

class ListIterator : public Iterator {
 public:
  using Iterator::Iterator;
  // Copies the next existing child to *out; false at the end.
  bool Next(Node* out);
  // The next existing child in place, or null at the end.
  Node* NextRef();
};

class ObjectIterator : public Iterator {
 public:
  using Iterator::Iterator;
  bool Next(Pair* out);
  Pair* NextRef();
};

// Children of an array node.
class LinkedNodes : public Chunked<Node> {};

// Pairs of an object node, with an index from key hash to position above 16
// pairs. The index is a hint: lookups always compare the key.
class LinkedPairs : public Chunked<Pair> {
 public:
  LinkedPairs() = default;
  ~LinkedPairs() override;
  void Set(int64_t i, Pair&& p);
  void Push(Pair&& p) { Set(size_, std::move(p)); }
  // Enters the pair at i in the index when there is one: for a pair filled
  // in place after Append.
  void MapAt(int64_t i);
  void Unset(int64_t i);
  void Pop();
  struct Found {
    Pair* pair;
    int64_t pos;
  };
  // The pair with key (null and -1 when absent).
  Found Get(std::string_view key);
  void BuildIndex();
  bool HasIndex() const { return index_ != nullptr; }
  // Builds the index on the first lookup by key instead of now (a walked
  // object of many pairs is often read once, by position or encoding).
  void BuildIndexOnFirstGet() { index_wanted_ = true; }
  bool Less(int64_t i, int64_t j) const;
  void Swap(int64_t i, int64_t j);
  // Stable sort by key bytes; removed pairs first.
  void Sort();

 private:
  // Open addressing over a power-of-two table; a hash has at most one slot
  // (hash 0 marks a free slot, pos -1 a deleted entry).
  struct Slot {
    uint64_t hash = 0;
    int64_t pos = -1;
  };
  struct Index {
    std::vector<Slot> slots;
    size_t used = 0;
  };
  Slot* Probe(uint64_t hash);
  void MapHash(uint64_t hash, int64_t pos);
  void Rehash(size_t slots);

  // Made only for objects that are looked up by key above 16 pairs.
  Index* index_ = nullptr;
};

// How many positions of containers with removed children the lookups by
// logical index have stepped over so far in the process (for tests: the
// walks by position do not add to it).
uint64_t PositionScans();

// How many nested containers the parses of loaded trees have found the end
// of by scanning their text in the process (for tests: with the extents the
// load found, a valid text needs none).
uint64_t ContainerScans();

// The hash of a pair's key (never 0).
uint64_t KeyHash(std::string_view key);

// A syntax error: position, source, code and message; its text is the
// quoted description with a window of the source and a caret.
using SyntaxError = errors::SyntaxError;

// The error value of a parsing failure: ErrNotFound for code 33, else a
// SyntaxError.
kit::Error ExportError(std::string_view src, int64_t pos, types::ParsingError code);

}  // namespace brisa::ast
