// Dynamic JSON values.
//
// brisa::Value holds one value of any JSON type: null, a boolean, a signed or
// unsigned 64-bit integer, a double, a number kept as its text, a string, an
// array or an object. It is what the decoder produces for a destination of
// "any" type, and what configuration and rules use for free-form maps.
//
// Values own everything they hold (copies are deep). Objects keep their keys
// sorted (std::map), which is also the order the encoder writes them in. A
// Value is a plain value type: not safe for concurrent writes, safe for
// concurrent reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brisa {

// The text of a JSON number kept as written (e.g. "12.50", "1e400"), so that
// no precision is lost on the way through. Its type description is a named
// string type, "brisa.Number".
struct Number {
  std::string text;

  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  enum class Type : uint8_t {
    kNull,
    kBool,
    kInt64,
    kUint64,
    kDouble,
    kNumber,
    kString,
    kArray,
    kObject,
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i)
      : v_(static_cast<int64_t>(i)) {}
  template <class U>
  requires(std::is_integral_v<U>&& std::is_unsigned_v<U> && !std::is_same_v<U, bool>) Value(U u)
      : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Destruction takes constant stack however deeply the value nests: the
  // arrays and objects below are taken apart one at a time.
  ~Value() {
    if (HoldsNested()) DestroyNested();
  }
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_int64() const { return type() == Type::kInt64; }
  bool is_uint64() const { return type() == Type::kUint64; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Pointers to the held value, null when the value is of another type.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* if_int64() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* if_uint64() const { return std::get_if<uint64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Object member lookup; null when this is not an object or has no such key.
  const Value* Find(std::string_view key) const {
    const Object* o = if_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }

  // Turns a null value into an empty array / object (other types are
  // replaced) and returns it, for building values.
  Array& MakeArray() {
    if (!is_array()) v_ = Array();
    return std::get<Array>(v_);
  }
  Object& MakeObject() {
    if (!is_object()) v_ = Object();
    return std::get<Object>(v_);
  }
  // Object member, inserted as null when absent (the value becomes an
  // object first).
  Value& operator[](std::string_view key) {
    Object& o = MakeObject();
    auto it = o.find(key);
    if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
    return it->second;
  }

  // Numbers of any of the three integer/float types as double; 0 otherwise.
  double AsDouble() const {
    switch (type()) {
      case Type::kInt64:
        return static_cast<double>(std::get<int64_t>(v_));
      case Type::kUint64:
        return static_cast<double>(std::get<uint64_t>(v_));
      case Type::kDouble:
        return std::get<double>(v_);
      default:
        return 0;
    }
  }

  // The underlying variant, in the order of Type.
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, Number, std::string, Array, Object>;
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Structural equality: same type and equal contents (an int64 1 and a
  // uint64 1 differ; doubles compare with ==).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // Whether an array or object of this value holds an array or object that
  // is not empty.
  bool HoldsNested() const noexcept;
  void DestroyNested() noexcept;

  Storage v_;
};

inline bool Value::HoldsNested() const noexcept {
  auto nested = [](const Value& v) {
    if (const Array* a = v.if_array()) return !a->empty();
    if (const Object* o = v.if_object()) return !o->empty();
    return false;
  };
  if (const Array* a = if_array()) {
    for (const Value& e : *a) {
      if (nested(e)) return true;
    }
  } else if (const Object* o = if_object()) {
    for (const auto& [k, e] : *o) {
      if (nested(e)) return true;
    }
  }
  return false;
}

}  // namespace brisa
