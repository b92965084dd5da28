#include "brisa/internal/decoder/jitdec/containers.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/optdec/decoders.h"
#include "brisa/internal/decoder/targets/targets.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/rt/layout.h"

namespace brisa::jitdec {

namespace {

// The stack a container call-out may use below its stub: an insert into a
// map, a string copy, an error's message.
constexpr uint64_t kWriteStack = kCallOutRoom;
// Own forms are the program's code and may do much more (decode JSON
// themselves, say).
constexpr uint64_t kHookStack = 64 << 10;

// The room a list without any gets when its first element comes.
constexpr size_t kFirstRoom = 4;

std::string_view Bytes(const char* p, int64_t n) { return std::string_view(p, static_cast<size_t>(n)); }

// Runs f, which gives an error; an exception on the way (out of memory
// while making the error) becomes the error of op on t.
template <class F>
kit::Error Guard(const rt::TypeRecord* t, const char* op, F f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return rt::OpError(rt::OpStatus::kNoMemory, t, op);
  } catch (...) {
    return rt::OpError(rt::OpStatus::kFailed, t, op);
  }
}

uintptr_t Box(kit::Error err) noexcept {
  if (!err) return 0;
  try {
    return BoxError(std::move(err));
  } catch (...) {
    // Not even the box could be had: the shared error of a full memory.
    static kit::Error* oom = new kit::Error(kit::Error::New("brisa: out of memory"));
    return BoxError(*oom);
  }
}

// A pointer result: p, or null with the error boxed into *err.
void* Give(void* p, kit::Error err, uintptr_t* out) noexcept {
  if (err) {
    *out = Box(std::move(err));
    return nullptr;
  }
  return p;
}

// The slot of an entry under the live key value at key.
void* Insert(const rt::TypeRecord* mt, void* m, const void* key, uintptr_t* err) noexcept {
  const rt::MapOps* ops = mt->map_ops();
  if (ops->insert_or_assign == nullptr) return Give(nullptr, errors::ErrorType(mt), err);
  void* slot = ops->insert_or_assign(m, key);
  if (slot == nullptr) return Give(nullptr, rt::OpError(rt::OpStatus::kNoMemory, mt, "insert"), err);
  return slot;
}

}  // namespace

uintptr_t ResetValue(const rt::TypeRecord* t, void* p) noexcept {
  return Box(Guard(t, "reset", [&] { return targets::Reset(t, p); }));
}

void* EnsurePointee(const rt::TypeRecord* pt, void* p, uintptr_t* err) noexcept {
  void* pointee = nullptr;
  kit::Error e = Guard(pt, "allocate", [&] { return targets::Pointee(pt, p, &pointee); });
  return Give(pointee, std::move(e), err);
}

void ClearList(const rt::TypeRecord* lt, void* v) noexcept { lt->list_ops()->clear(v); }

void StartList(const rt::TypeRecord* lt, void* v, Stack* ws) noexcept {
  const rt::ListOps* ops = lt->list_ops();
  ws->lists.push_back({v, static_cast<int64_t>(ops->size(v)), 0});
  // A list without room gets room for a few elements at once, instead of
  // growing by one, then two (lists of the agent's records are short). The
  // room is read from the list's layout; a refusal only leaves the growth
  // to the appends.
  const auto* words = static_cast<const char* const*>(v);
  if (words[rt::kVectorCapOffset / sizeof(char*)] == words[rt::kVectorBeginOffset / sizeof(char*)]) {
    (void)ops->reserve(v, kFirstRoom);
  }
}

void* AppendToList(const rt::TypeRecord* lt, void* v, uintptr_t* err, Stack* ws) noexcept {
  const rt::ListOps* ops = lt->list_ops();
  if (!ws->lists.empty() && ws->lists.back().list == v) {
    Stack::ListMark& m = ws->lists.back();
    if (m.got < m.had) {
      return static_cast<unsigned char*>(ops->data(v)) + static_cast<uintptr_t>(m.got++) * lt->Elem()->Size;
    }
    m.got++;
  }
  if (ops->append_default == nullptr) return Give(nullptr, errors::ErrorType(lt), err);
  void* e = ops->append_default(v);
  if (e == nullptr) return Give(nullptr, rt::OpError(rt::OpStatus::kNoMemory, lt, "append"), err);
  return e;
}

void EndList(const rt::TypeRecord* lt, void* v, Stack* ws) noexcept {
  if (ws->lists.empty() || ws->lists.back().list != v) return;
  const Stack::ListMark m = ws->lists.back();
  ws->lists.pop_back();
  // Shrinking cannot fail.
  if (m.got < m.had) (void)lt->list_ops()->resize(v, static_cast<size_t>(m.got));
}

void ClearBytes(void* p, int64_t n) noexcept {
  if (n > 0) std::memset(p, 0, static_cast<size_t>(n));
}

uintptr_t ResetElements(const rt::TypeRecord* elem, void* p, int64_t n) noexcept {
  auto* at = static_cast<unsigned char*>(p);
  const auto size = static_cast<int64_t>(elem->Size);
  for (int64_t off = 0; size > 0 && off < n; off += size) {
    if (uintptr_t err = ResetValue(elem, at + off)) return err;
  }
  return 0;
}

void* MapAssign(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept {
  const std::string_view content(p, static_cast<size_t>(n));
  // A null key is no number here (the document-tree decoder takes it as 0
  // for 32- and 64-bit keys, by a rule of its own).
  if (content == "null") return kNoKey;
  const rt::TypeRecord* kt = mt->Key();
  const optdec::DecKey dec = optdec::KeyDecoderFor(kt);
  alignas(8) unsigned char key[8] = {};
  if (dec == nullptr || kt->Size > sizeof key || dec(kt, content, key)) return kNoKey;
  return Insert(mt, m, key, err);
}

void* MapAssignString(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept {
  const rt::TypeRecord* kt = mt->Key();
  void* slot = nullptr;
  kit::Error e = Guard(kt, "assign", [&] {
    if (kt == rt::TypeOf<std::string>()) {
      // The common key type: one buffer per thread, whose room stays.
      thread_local std::string key;
      key.assign(p, static_cast<size_t>(n));
      slot = Insert(mt, m, &key, err);
      return kit::Error();
    }
    targets::KeySlot key(kt);
    if (!key.ok()) return rt::OpError(rt::OpStatus::kFailed, kt, "construct");
    if (kit::Error ae = rt::OpError(kt->string_ops()->assign(key.get(), p, static_cast<size_t>(n)), kt, "assign")) {
      return ae;
    }
    slot = Insert(mt, m, key.get(), err);
    return kit::Error();
  });
  return Give(slot, std::move(e), err);
}

void* MapAssignText(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept {
  const rt::TypeRecord* kt = mt->Key();
  void* slot = nullptr;
  kit::Error e = Guard(kt, "unmarshal", [&] {
    targets::KeySlot key(kt);
    if (!key.ok()) return rt::OpError(rt::OpStatus::kFailed, kt, "construct");
    // A pointer key gets a new pointee for every entry, which the form
    // fills; a value key is filled itself.
    void* self = key.get();
    const rt::TypeRecord* owner = kt;
    if (kt->Kind() == rt::Kind::kPointer) {
      if (kit::Error pe = targets::Pointee(kt, key.get(), &self)) return pe;
      owner = kt->Elem();
    }
    if (kit::Error he = owner->CallUnmarshal(rt::Form::kUnmarshalText, self, Bytes(p, n))) return he;
    slot = Insert(mt, m, key.get(), err);
    return kit::Error();
  });
  return Give(slot, std::move(e), err);
}

uintptr_t CallUnmarshal(const rt::TypeRecord* t, void* self, const char* p, int64_t n, int64_t form) noexcept {
  return Box(Guard(t, "unmarshal", [&] { return t->CallUnmarshal(static_cast<rt::Form>(form), self, Bytes(p, n)); }));
}

const rt::TypeRecord* HeldPointer(const rt::TypeRecord* t, void* v, void** slot) noexcept {
  const targets::HeldPointer held = targets::Held(t, v);
  *slot = held.Slot;
  return held.Type;
}

int64_t FieldFold(const caching::FieldMap* fm, const char* p, int64_t n) noexcept {
  try {
    return fm->GetCaseInsensitive(Bytes(p, n));
  } catch (...) {
    return -1;  // no room for the lower-case copy: no match
  }
}

kit::Result<const ContainerCallOuts*> GetContainerCallOuts() {
  static std::once_flag once;
  static kit::Result<const ContainerCallOuts*>* made = nullptr;
  std::call_once(once, [] {
    auto* c = new ContainerCallOuts;  // read by generated code for the life of the process
    jit::StubSet s;
    s.Add("_reset_value", &ResetValue, kWriteStack, &c->reset_value);
    s.Add("_ensure_pointee", &EnsurePointee, kWriteStack, &c->ensure_pointee);
    s.Add("_clear_list", &ClearList, kWriteStack, &c->clear_list);
    s.Add("_start_list", &StartList, kWriteStack, &c->start_list);
    s.Add("_append_to_list", &AppendToList, kWriteStack, &c->append_to_list);
    s.Add("_end_list", &EndList, kWriteStack, &c->end_list);
    s.Add("_clear_bytes", &ClearBytes, kWriteStack, &c->clear_bytes);
    s.Add("_reset_elements", &ResetElements, kWriteStack, &c->reset_elements);
    s.Add("_map_assign", &MapAssign, kWriteStack, &c->map_assign);
    s.Add("_map_assign_string", &MapAssignString, kWriteStack, &c->map_assign_string);
    s.Add("_map_assign_text", &MapAssignText, kHookStack, &c->map_assign_text);
    s.Add("_call_unmarshal", &CallUnmarshal, kHookStack, &c->call_unmarshal);
    s.Add("_held_pointer", &HeldPointer, kWriteStack, &c->held_pointer);
    s.Add("_field_fold", &FieldFold, kWriteStack, &c->field_fold);
    kit::Error err = s.Wrap("brisa.jitdec.containers", "brisa/jitdec/containers");
    made = err ? new kit::Result<const ContainerCallOuts*>(err) : new kit::Result<const ContainerCallOuts*>(c);
  });
  return *made;
}

}  // namespace brisa::jitdec
