/*
 * Builds Value trees for generated code, one small function per step. The setters put a new
 * alternative into the slot's variant, which destroys what it held; the array and key functions
 * return the address of a null element for the next value. That address goes into the following
 * call, so a tree grows from the outside in. GetValueCallOuts wraps the functions in call stubs
 * once and hands out the same table from then on.
 */
#include "brisa/internal/decoder/jitdec/values.h"

#include <bit>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brisa/internal/jit/natives.h"
#include "brisa/unquote/unquote.h"
#include "kit/fatal.h"

namespace brisa::jitdec {

namespace {

// A new array's first capacity.
constexpr size_t kFirstCapacity = 16;

// The stack a call-out may use below its stub: a std::map insert and a
// string copy.
constexpr uint64_t kValueCallOutStack = 4 << 10;

// len must not be negative, as the cast would turn it into a huge size.
std::string_view Bytes(const char* text, int64_t len) { return std::string_view(text, static_cast<size_t>(len)); }

}  // namespace

// Like its neighbours it is noexcept, so an exception would end the process instead of unwinding
// into generated code.
void SetNull(Value* slot) noexcept { slot->storage().emplace<std::monostate>(); }

void SetBool(Value* slot, bool b) noexcept { slot->storage().emplace<bool>(b); }

void SetInt64(Value* slot, int64_t v) noexcept { slot->storage().emplace<int64_t>(v); }

// Takes the bit pattern unchanged: 0x3ff8000000000000 is 1.5, and the sign of -0.0 survives.
void SetFloat64(Value* slot, uint64_t bits) noexcept { slot->storage().emplace<double>(std::bit_cast<double>(bits)); }

void SetNumber(Value* slot, const char* text, int64_t len) noexcept {
  slot->storage().emplace<Number>(Number{std::string(Bytes(text, len))});
}

// The old content is destroyed before the copy is made, so text must not point into the string
// that slot holds.
void SetString(Value* slot, const char* text, int64_t len) noexcept {
  slot->storage().emplace<std::string>(text, static_cast<size_t>(len));
}

// Unescapes into a local string first, which is why a failure leaves the slot untouched. The
// offset reported by IntoBytes is dropped; the caller learns the error code alone.
int64_t SetEscaped(Value* slot, const char* body, int64_t len, uint64_t flags) noexcept {
  std::string out;
  int64_t pos = -1;
  const types::ParsingError err = unquote::IntoBytes(&out, Bytes(body, len), flags, &pos);
  if (err != types::kErrOK) return -static_cast<int64_t>(err);
  slot->storage().emplace<std::string>(std::move(out));
  return 0;
}

// The placeholder takes the first of 16 places, so 15 more elements fit before the array moves its
// storage and earlier element addresses become invalid.
Value* NewArray(Value* slot) noexcept {
  Value::Array& a = slot->storage().emplace<Value::Array>();
  a.reserve(kFirstCapacity);
  return &a.emplace_back();
}

// array must hold an array, since the pointer from if_array is used unchecked.
Value* AppendElement(Value* array) noexcept { return &array->if_array()->emplace_back(); }

void EmptyArray(Value* array) noexcept { array->if_array()->clear(); }

void NewObject(Value* slot) noexcept { slot->storage().emplace<Value::Object>(); }

// For {"k": 1, "k": [2]} the second call finds the member and returns its slot still holding 1,
// which the caller's next write replaces. The std::string is built for a new key only.
Value* Key(Value* object, const char* text, int64_t len) noexcept {
  Value::Object& o = *object->if_object();
  const std::string_view k = Bytes(text, len);
  // One search: the insertion point doubles as the hint.
  auto it = o.lower_bound(k);
  if (it == o.end() || it->first != k) it = o.emplace_hint(it, std::string(k), Value());
  return &it->second;
}

// Once unescaped, a key meets the same member as its plain spelling. After a failure the object
// has gained no member.
Value* EscapedKey(Value* object, const char* body, int64_t len, uint64_t flags, int64_t* code) noexcept {
  std::string k;
  int64_t pos = -1;
  const types::ParsingError err = unquote::IntoBytes(&k, Bytes(body, len), flags, &pos);
  if (err != types::kErrOK) {
    *code = -static_cast<int64_t>(err);
    return nullptr;
  }
  *code = 0;
  return Key(object, k.data(), static_cast<int64_t>(k.size()));
}

void InvalidValueType(int64_t kind) noexcept { kit::Fatal(fmt::format("invalid value type: {}", kind)); }

kit::Result<const ValueCallOuts*> GetValueCallOuts() {
  static std::once_flag once;
  static kit::Result<const ValueCallOuts*>* made = nullptr;
  // Runs once even with several threads calling. A failure is kept as well, so later calls return
  // the same error without another attempt.
  std::call_once(once, [] {
    auto* c = new ValueCallOuts;  // read by generated code for the life of the process
    jit::StubSet s;
    s.Add("_value_set_null", &SetNull, kValueCallOutStack, &c->set_null);
    s.Add("_value_set_bool", &SetBool, kValueCallOutStack, &c->set_bool);
    s.Add("_value_set_int64", &SetInt64, kValueCallOutStack, &c->set_int64);
    s.Add("_value_set_float64", &SetFloat64, kValueCallOutStack, &c->set_float64);
    s.Add("_value_set_number", &SetNumber, kValueCallOutStack, &c->set_number);
    s.Add("_value_set_string", &SetString, kValueCallOutStack, &c->set_string);
    s.Add("_value_set_escaped", &SetEscaped, kValueCallOutStack, &c->set_escaped);
    s.Add("_value_new_array", &NewArray, kValueCallOutStack, &c->new_array);
    s.Add("_value_append_element", &AppendElement, kValueCallOutStack, &c->append_element);
    s.Add("_value_empty_array", &EmptyArray, kValueCallOutStack, &c->empty_array);
    s.Add("_value_new_object", &NewObject, kValueCallOutStack, &c->new_object);
    s.Add("_value_key", &Key, kValueCallOutStack, &c->key);
    s.Add("_value_escaped_key", &EscapedKey, kValueCallOutStack, &c->escaped_key);
    s.Add("_value_invalid_type", &InvalidValueType, kValueCallOutStack, &c->invalid_value_type);
    kit::Error err = s.Wrap("brisa.jitdec.value", "brisa/jitdec/value");
    made = err ? new kit::Result<const ValueCallOuts*>(err) : new kit::Result<const ValueCallOuts*>(c);
  });
  return *made;
}

}  // namespace brisa::jitdec
