/*
 * Builds and finishes type descriptions, turns exceptions into statuses or errors, and parses
 * annotation text. Nested BuildSessions share one recursive lock and one pending list: a record is
 * claimed, filled in, and becomes complete when the outermost session ends, which first composes
 * the missing names. PtrTo follows that path to make pointer descriptions on demand, and its
 * lock-free read relies on the release stores made there. Composed names and field tables sit in
 * an arena that outlives every description, so records can hold plain views and pointers into it.
 */
#include "brisa/internal/rt/type.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "brisa/internal/rt/describe.h"
#include "kit/unicode.h"

namespace brisa::rt {

std::string_view KindName(Kind k) {
  // Indexed by the numeric Kind, so the order must follow the enum exactly.
  static constexpr std::string_view kNames[] = {
      "invalid", "bool",     "int",       "int8",    "int16",   "int32",   "int64",     "uint",       "uint8",
      "uint16",  "uint32",   "uint64",    "uintptr", "float32", "float64", "complex64", "complex128", "array",
      "queue",   "function", "interface", "map",     "pointer", "list",    "string",    "record",     "raw pointer",
  };
  auto i = static_cast<size_t>(k);
  // The kind mask lets through values up to 31 while the table ends at 26; 27 to 31 read as
  // "invalid".
  return i < std::size(kNames) ? kNames[i] : std::string_view("invalid");
}

kit::Error OpError(OpStatus status, const TypeRecord* type, std::string_view op) {
  std::string_view name = type ? type->String() : std::string_view("<nil>");
  switch (status) {
    case OpStatus::kOk:
      return {};
    case OpStatus::kNoMemory:
      return kit::Errorf("brisa: {} {}: out of memory", op, name);
    case OpStatus::kTooLong:
      return kit::Errorf("brisa: {} {}: size exceeds the maximum", op, name);
    // Leaves the switch so that a status value outside the enum gets the same general message.
    case OpStatus::kFailed:
      break;
  }
  return kit::Errorf("brisa: {} {}: failed", op, name);
}

kit::Error TypeRecord::CallMarshal(rt::Form f, const void* self, std::string* out) const {
  const FormRecord& fr = FormOf(f);
  // Both tests count: passing an Unmarshal form here can find an offer whose marshal pointer is
  // null.
  if (fr.offer == Offer::kNone || fr.marshal == nullptr) {
    return kit::Errorf("brisa: {} does not offer a marshal form", String());
  }
  return fr.marshal(this, self, out);
}

kit::Error TypeRecord::CallUnmarshal(rt::Form f, void* self, std::string_view data) const {
  const FormRecord& fr = FormOf(f);
  if (fr.offer == Offer::kNone || fr.unmarshal == nullptr) {
    return kit::Errorf("brisa: {} does not offer an unmarshal form", String());
  }
  return fr.unmarshal(this, self, data);
}

namespace detail {
namespace {

// Guards every description under construction and the session bookkeeping.
// Leaked on purpose: descriptions may be asked for from static destructors.
std::recursive_mutex& BuildMutex() {
  // Recursive because a thread already building a description may open another session, for
  // instance by calling PtrTo.
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

struct SessionState {
  // Number of live sessions on the thread holding the lock; names and completion wait until it
  // returns to 0.
  int depth = 0;
  // Records claimed since the outermost session opened, still to be named and marked complete.
  std::vector<TypeRecord*> pending;
};

SessionState& Session() {  // guarded by BuildMutex
  static auto* s = new SessionState;
  return *s;
}

// Process-lifetime storage for composed names and field tables.
struct Arena {
  // Separate from BuildMutex, so interning does not require an open session.
  std::mutex mu;
  // A deque does not move its elements when it grows at the end. A vector would, and views into
  // short strings stored inside the string object would then dangle.
  std::deque<std::string> strings;
  std::deque<std::vector<FieldRecord>> fields;
};

Arena& TheArena() {
  static auto* a = new Arena;
  return *a;
}

uint32_t HashOf(const TypeRecord* r) {
  // A 64-bit finaliser over the address: fixed for the process, and spread
  // well for the program caches' linear probing.
  uint64_t x = reinterpret_cast<uintptr_t>(r);
  // Alignment leaves the low address bits zero; the shifts fold high bits down into the low half
  // that is returned.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// Spelled names of unnamed types, built once every element is known. A
// cycle of types always passes through a named record, so this ends.
std::string_view ComposeName(TypeRecord* r) {
  // Ends the recursion for named types and for names composed earlier.
  if (!r->name.empty()) return r->name;
  auto sub = [](const TypeRecord* t) {
    // The cast leads to a write only where the name is still empty; a record finished by an
    // earlier session returns at the top.
    return t ? ComposeName(const_cast<TypeRecord*>(t)) : std::string_view("<nil>");
  };
  std::string n;
  switch (r->Kind()) {
    case Kind::kList:
      n = fmt::format("[]{}", sub(r->elem));
      break;
    case Kind::kArray:
      n = fmt::format("[{}]{}", r->len, sub(r->elem));
      break;
    case Kind::kMap:
      n = fmt::format("map[{}]{}", sub(r->key), sub(r->elem));
      break;
    case Kind::kPointer:
      // Prefixes nest from the outside in: a pointer to a list of string becomes "*[]string".
      n = fmt::format("*{}", sub(r->elem));
      break;
    default:
      n = std::string(KindName(r->Kind()));
      break;
  }
  r->name = Intern(std::move(n));
  return r->name;
}

// ---- Raw pointers (T*), built at run time by PtrTo ----

OpStatus RawConstruct(void* p) noexcept {
  *static_cast<void**>(p) = nullptr;
  return OpStatus::kOk;
}
// A raw pointer does not own its pointee, so ending its life frees nothing.
void RawDestroy(void*) noexcept {}
OpStatus RawCopy(void* dst, const void* src) noexcept {
  std::memcpy(dst, src, sizeof(void*));
  return OpStatus::kOk;
}
bool RawIsNull(const void* p) noexcept { return *static_cast<void* const*>(p) == nullptr; }
void* RawDeref(const void* p) noexcept { return *static_cast<void* const*>(p); }
void RawReset(void* p) noexcept { *static_cast<void**>(p) = nullptr; }

const PointerOps* RawPointerOps() {
  // One table serves every T*, since none of these operations depends on the pointee type.
  static const PointerOps ops = [] {
    PointerOps o;
    o.form = PointerForm::kRaw;
    o.is_null = &RawIsNull;
    o.deref = &RawDeref;
    o.reset = &RawReset;
    return o;
  }();
  return &ops;
}

// Names follow the numbering of Form; f must be 0 to 3, as there is no bounds check.
std::string_view FormName(int f) {
  static constexpr std::string_view kNames[] = {"MarshalJSON", "UnmarshalJSON", "MarshalText", "UnmarshalText"};
  return kNames[f];
}

// A pointer offers its element's forms by value: dereference and forward.
template <int F>
kit::Error PtrMarshal(const TypeRecord* t, const void* self, std::string* out) noexcept {
  // The element's thunk is itself noexcept, so this guards the building of the null error, which
  // can run out of memory.
  try {
    const void* p = *static_cast<const void* const*>(self);
    if (p == nullptr) return kit::Errorf("brisa: {} through a null {}", FormName(F), t->String());
    const TypeRecord* e = t->Elem();
    // Called without a null check: PtrTo installs this thunk only when the element has a marshal
    // function.
    return e->forms[F].marshal(e, p, out);
  } catch (...) {
    return HookError(t, FormName(F), std::current_exception());
  }
}

template <int F>
kit::Error PtrUnmarshal(const TypeRecord* t, void* self, std::string_view data) noexcept {
  try {
    void* p = *static_cast<void* const*>(self);
    if (p == nullptr) return kit::Errorf("brisa: {} through a null {}", FormName(F), t->String());
    const TypeRecord* e = t->Elem();
    return e->forms[F].unmarshal(e, p, data);
  } catch (...) {
    return HookError(t, FormName(F), std::current_exception());
  }
}

// ---- std::string ----

const char* StrData(const void* s) noexcept { return static_cast<const std::string*>(s)->data(); }
size_t StrSize(const void* s) noexcept { return static_cast<const std::string*>(s)->size(); }
// assign can throw bad_alloc or length_error, and an exception leaving a noexcept function would
// end the process.
OpStatus StrAssign(void* s, const char* data, size_t n) noexcept {
  return Guarded([&] { static_cast<std::string*>(s)->assign(data, n); });
}
OpStatus StrAppend(void* s, const char* data, size_t n) noexcept {
  return Guarded([&] { static_cast<std::string*>(s)->append(data, n); });
}

}  // namespace

BuildSession::BuildSession() {
  // Held until the destructor, so a session must end on the thread that opened it.
  BuildMutex().lock();
  ++Session().depth;
}

BuildSession::~BuildSession() {
  SessionState& s = Session();
  if (--s.depth == 0) {
    // All names come before any completion: once a record is marked complete, other threads may
    // read its name without the lock.
    for (TypeRecord* r : s.pending) ComposeName(r);
    // Pairs with the acquire load of state in PtrTo, making every earlier write to the record
    // visible there.
    for (TypeRecord* r : s.pending) r->state.store(kStateComplete, std::memory_order_release);
    s.pending.clear();
  }
  BuildMutex().unlock();
}

// False means the record is finished or is already being filled further up this thread's stack.
// Relaxed access is enough because BuildMutex is held.
bool BuildSession::Claim(TypeRecord* r) {
  if (r->state.load(std::memory_order_relaxed) != kStateEmpty) return false;
  r->state.store(kStateBuilding, std::memory_order_relaxed);
  r->Hash = HashOf(r);
  Session().pending.push_back(r);
  return true;
}

// Equal strings are not merged, so two results with the same text may have different addresses.
std::string_view Intern(std::string s) {
  Arena& a = TheArena();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.strings.emplace_back(std::move(s));
}

// The copy is shallow: the text behind Name and Tag must itself live as long as the description.
const FieldRecord* InternFields(const FieldRecord* f, size_t n) {
  if (n == 0) return nullptr;
  Arena& a = TheArena();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.fields.emplace_back(f, f + n).data();
}

const StringOps* StdStringOps() {
  static const StringOps ops{&StrData, &StrSize, &StrAssign, &StrAppend};
  return &ops;
}

// Rethrowing is how the type behind an exception_ptr is found; e must not be null. Types derived
// from bad_alloc, such as bad_array_new_length, also give kNoMemory.
OpStatus StatusOf(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return OpStatus::kNoMemory;
  } catch (const std::length_error&) {
    return OpStatus::kTooLong;
  } catch (...) {
    return OpStatus::kFailed;
  }
}

namespace {
// Made at start-up, so that reporting a failed allocation allocates nothing.
const kit::Error& kHookNoMemory = kit::Sentinel("brisa: out of memory in a hook");
}  // namespace

kit::Error HookError(const TypeRecord* t, std::string_view hook, std::exception_ptr e) noexcept {
  std::string_view name = t ? t->String() : std::string_view("<nil>");
  try {
    // An exception thrown inside one of these handlers skips its sibling handlers and reaches the
    // outer catch, hence the two levels.
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      return kit::Errorf("brisa: {} {}: out of memory", name, hook);
    } catch (const std::exception& ex) {
      return kit::Errorf("brisa: {} {}: {}", name, hook, ex.what());
    } catch (...) {
      return kit::Errorf("brisa: {} {}: unknown exception", name, hook);
    }
  } catch (...) {
    // Formatting itself failed (out of memory): a fixed error still tells.
    return kHookNoMemory;
  }
}

// Alignment is kept in 8 bits, so it must be below 256. PtrData is cleared, so a type holding
// references has to set it after this call.
void SetBase(TypeRecord* r, size_t size, size_t align) {
  r->Size = size;
  r->Align = static_cast<uint8_t>(align);
  r->FieldAlign = static_cast<uint8_t>(align);
  r->PtrData = 0;
}

// The name is stored as a view without interning, so the caller's text must last as long as the
// record. Having a name also keeps ComposeName from spelling one.
void SetScalar(TypeRecord* r, Kind k, std::string_view name) {
  r->KindFlags = static_cast<uint8_t>(k);
  r->Flags |= kFlagNamed;
  r->name = name;
  r->PtrData = 0;
}

}  // namespace detail

const TypeRecord* TypeRecord::PtrTo() const {
  const TypeRecord* p = ptr_to.load(std::memory_order_acquire);
  // A non-null pointer alone is not enough: the record is published before it has a name, so an
  // unfinished one sends the reader to the lock.
  if (p != nullptr && p->state.load(std::memory_order_acquire) == detail::kStateComplete) return p;

  detail::BuildSession session;
  // Either another thread finished it (it is complete now that we hold the
  // lock), or this thread is building it further up the stack.
  p = ptr_to.load(std::memory_order_acquire);
  if (p != nullptr) return p;

  auto* n = new TypeRecord;  // lives for the process, like every description
  // Puts the record on the pending list, where the outermost session's destructor will name it and
  // complete it.
  session.Claim(n);
  detail::SetBase(n, sizeof(void*), alignof(void*));
  n->KindFlags = static_cast<uint8_t>(rt::Kind::kPointer) | kKindDirect;
  // Must follow SetBase, which clears it.
  n->PtrData = sizeof(void*);
  n->elem = this;
  n->value_ops.construct = &detail::RawConstruct;
  n->value_ops.destroy = &detail::RawDestroy;
  n->value_ops.copy = &detail::RawCopy;
  n->value_ops.assign_default = [](void* q) noexcept {
    detail::RawReset(q);
    return OpStatus::kOk;
  };
  n->ptr_ops = detail::RawPointerOps();
  // Copies what this type offers at this moment, so its forms must be filled in before PtrTo is
  // called. A form offered kByAddress becomes kByValue here, because the pointer's value is that
  // address. F is a template parameter since each thunk is a separate instantiation.
  auto forward = [&]<int F>() {
    if (forms[F].offer == Offer::kNone) return;
    n->forms[F].offer = Offer::kByValue;
    if (forms[F].marshal) n->forms[F].marshal = &detail::PtrMarshal<F>;
    if (forms[F].unmarshal) n->forms[F].unmarshal = &detail::PtrUnmarshal<F>;
  };
  forward.template operator()<0>();
  forward.template operator()<1>();
  forward.template operator()<2>();
  forward.template operator()<3>();
  n->state.store(detail::kStateFilled, std::memory_order_relaxed);
  // Stored before the session ends so that a nested PtrTo on this thread finds n instead of making
  // a second record and breaking identity by address.
  ptr_to.store(n, std::memory_order_release);
  // If this session is the outermost, its destructor completes n before the caller receives it;
  // inside another session, n is returned still unnamed.
  return n;
}

// ---- Annotation text ----

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unquotes a double-quoted literal (quotes included); absent when malformed.
std::optional<std::string> Unquote(std::string_view q) {
  // The length test rejects a lone quote, which would pass as both front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  // An upper bound: an escape takes at least as many characters as the bytes it yields.
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    c = q[i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        // i is on the letter, so the last digit is at i + n. For \x41 that is 1 + 2 = 3, inside a
        // length of 4; \x4 has length 3 and is refused.
        if (i + n >= q.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = HexVal(q[i + k]);
          if (h < 0) return std::nullopt;
          // Eight hex digits fill 32 bits exactly, so v cannot overflow.
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (c == 'x') {
          // \x gives one raw byte, not a code point.
          out.push_back(static_cast<char>(v));
        } else {
          // Refuses values above the Unicode range and the surrogate halves, which are not
          // characters by themselves.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          kit::AppendRune(&out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Exactly three octal digits are required, the first at i: \101 gives 1*64 + 0*8 + 1 = 65,
        // while \7 alone is malformed.
        if (i + 2 >= q.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = q[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three digits reach 511, more than a byte holds; \400 is 256 and is refused.
        if (v > 255) return std::nullopt;
        i += 2;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Scans pairs from left to right and the first match wins. With key json, `config:"a" json:"b"`
// drops the config pair, then returns b. A malformed pair stops the scan, but pairs before it can
// still be found.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;

    // A key is a run of printable characters other than space, quote and
    // colon, followed by a colon and a quoted value.
    i = 0;
    // Without the unsigned cast, bytes above 0x7f could compare as negative where char is signed
    // and end the key early.
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);

    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Steps over the escaped character so that \" does not close the value. This can carry i
      // past the end, which the >= test below covers.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    // Only the wanted value is unquoted, so a bad escape in another pair does no harm; in this one
    // it gives absent, without trying later duplicates.
    if (name == key) return Unquote(quoted);
  }
  return std::nullopt;
}

// A key with an empty value and a missing key look the same here; TagLookup tells them apart.
std::string TagGet(std::string_view tag, std::string_view key) { return TagLookup(tag, key).value_or(std::string()); }

}  // namespace brisa::rt
