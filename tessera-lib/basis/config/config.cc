/*
 * Implements a configuration tree whose nodes may hold a dictionary part, a list part or both,
 * with typed scalars as leaves. Reads find a value with Locate, pass it through Resolve together
 * with the node holding it, and convert it with the helpers in internal. Writes go through
 * SetValue, Remove or the merge functions. A parent owns its subtrees, while a child keeps only a
 * weak link upward and its own key, from which Path and Environment work. Code that changes a slot
 * must therefore Detach the old tree and Adopt the new one, and renumber list children that move.
 */
#include "basis/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "basis/config/internal.h"

namespace config {

// ---------------------------------------------------------------------------
// Value

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

// A null pointer becomes a null value, so code that sees a tree value made here can follow its
// pointer without a check.
Value Value::Tree(std::shared_ptr<C> t) {
  if (!t) return Value();
  Value v;
  v.kind_ = Kind::kTree;
  v.tree_ = std::move(t);
  return v;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kTree:
      // A node with both parts, or with neither, counts as an object; only a pure list is an
      // array.
      return tree_->IsArray() && !tree_->IsDict() ? "array" : "object";
  }
  return "unknown";
}

std::string Value::ScalarText() const {
  switch (kind_) {
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return fmt::format("{}", i_);
    case Kind::kUint:
      return fmt::format("{}", u_);
    case Kind::kFloat:
      // The format gives the shortest text that reads back as the same double, so 0.1 prints as
      // "0.1".
      return fmt::format("{}", f_);
    case Kind::kString:
      return s_;
    case Kind::kNull:
    case Kind::kTree:
      break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Scalars and paths

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Matches by hand and succeeds only when the whole text is used up. "1." and ".5" match; "1e" does
// not, as an exponent needs digits.
bool IsYamlFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Types an unquoted scalar by trying null, bool, integer, float and the special floats in turn;
// whatever matches none, such as "yes", stays a string. Integers must come before floats, because
// IsYamlFloat accepts "12" as well.
Value ParsePlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Value();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Value::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value::Bool(false);

  // Integers.
  {
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '-' || digits.front() == '+') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    // At least one character must follow the prefix, so a bare "0x" is no number and ends up a
    // string.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      prefixed = true;
    } else if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'o') {
      base = 8;
      prefixed = true;
    }
    if (prefixed) digits.remove_prefix(2);
    // A leading zero marks an octal number (0644), as file modes are written.
    if (!prefixed && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
      // "0644" becomes the digits 644 in base 8, which is 6*64 + 4*8 + 4 = 420. "089" has digits
      // that are not octal and stays decimal 89.
      base = 8;
      digits.remove_prefix(1);
    }
    bool valid = !digits.empty();
    for (char c : digits) {
      bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c < static_cast<char>('0' + base));
      if (!ok) valid = false;
    }
    if (valid) {
      // The magnitude is read unsigned and the sign applied afterwards, which lets one parse cover
      // both the upper half of uint64 and the lowest int64.
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (!negative) {
          if (magnitude <= kMaxPos) return Value::Int(static_cast<int64_t>(magnitude));
          return Value::Uint(magnitude);
        }
        if (magnitude <= kMaxPos) return Value::Int(-static_cast<int64_t>(magnitude));
        // 2^63 has no positive int64 to negate, so the minimum needs its own case.
        if (magnitude == kMaxPos + 1) return Value::Int(std::numeric_limits<int64_t>::min());
      }
      // Out of every integer range: keep the text as written.
      if (base != 10) return Value::String(std::string(text));
    }
  }

  if (IsYamlFloat(text)) {
    std::string_view s = text;
    // std::from_chars takes a leading minus but not a plus.
    if (s.front() == '+') s.remove_prefix(1);
    double f = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (ec == std::errc() && ptr == s.data() + s.size()) return Value::Float(f);
    if (ec == std::errc::result_out_of_range) {
      return Value::Float(s.front() == '-' ? -HUGE_VAL : HUGE_VAL);
    }
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF") {
    return Value::Float(std::numeric_limits<double>::infinity());
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return Value::Float(-std::numeric_limits<double>::infinity());
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Value::Float(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::String(std::string(text));
}

namespace internal {

// Splits "a.b" into its segments. An empty name gives none and stands for the node itself, while
// "a..b", ".a" and "a." are errors.
kit::Result<std::vector<std::string>> SplitPath(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view seg = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return kit::Errorf("invalid key '{}': empty path segment", name);
    out.emplace_back(seg);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (name.empty()) return std::string(base);
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  out += '.';
  out.append(name);
  return out;
}

// Nine digits at most keep the number within size_t, so the conversion can't overflow and its
// result needs no check. Signs and other characters give no index.
std::optional<size_t> ParseIndex(std::string_view seg) {
  if (!AllDigits(seg) || seg.size() > 9) return std::nullopt;
  size_t idx = 0;
  std::from_chars(seg.data(), seg.data() + seg.size(), idx);
  return idx;
}

kit::Error Mismatch(const Value& have, std::string_view want, std::string_view path) {
  return kit::Errorf("can not convert '{}' into '{}' accessing '{}'", have.TypeName(), want, path);
}

// The distinct error type lets Has and Remove tell an absent key from a malformed path.
kit::Error Missing(std::string path) { return kit::Error::Make<MissingFieldError>(std::move(path)); }

// Accepts more spellings than ParsePlainScalar does: the text "1" or "t" is true here.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
    return false;
  }
  return std::nullopt;
}

// Numbers are not converted: the string "1" reads as true, but the integer 1 is a mismatch.
kit::Result<bool> ToBool(const Value& v, std::string_view path) {
  if (v.kind() == Value::Kind::kBool) return v.bool_value();
  if (v.kind() == Value::Kind::kString) {
    if (auto b = ParseBoolText(v.string_value())) return *b;
  }
  return Mismatch(v, "bool", path);
}

kit::Result<int64_t> ToInt(const Value& v, std::string_view path) {
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.int_value();
    case Value::Kind::kUint:
      if (v.uint_value() <= kMaxPos) return static_cast<int64_t>(v.uint_value());
      return kit::Errorf("value {} out of range of int64 accessing '{}'", v.uint_value(), path);
    case Value::Kind::kFloat: {
      double f = v.float_value();
      // NaN differs from itself and fails the first test; infinities fail the range. The bounds
      // are uneven because -2^63 fits int64 and 2^63 does not, and the largest int64 has no exact
      // double to compare with.
      if (std::trunc(f) != f || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return kit::Errorf("value {} is not a whole number in the range of int64 accessing '{}'", f, path);
      }
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kString: {
      Value typed = ParsePlainScalar(v.string_value());
      if (typed.kind() == Value::Kind::kInt || typed.kind() == Value::Kind::kUint) {
        return ToInt(typed, path);
      }
      break;
    }
    default:
      break;
  }
  return Mismatch(v, "int", path);
}

kit::Result<uint64_t> ToUint(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.int_value() >= 0) return static_cast<uint64_t>(v.int_value());
      return kit::Errorf("negative value {} for an unsigned field accessing '{}'", v.int_value(), path);
    case Value::Kind::kUint:
      return v.uint_value();
    case Value::Kind::kFloat: {
      double f = v.float_value();
      // The upper bound is 2^64, excluded for the same reason as in ToInt.
      if (std::trunc(f) != f || f < 0 || f >= 18446744073709551616.0) {
        return kit::Errorf("value {} is not a whole number in the range of uint64 accessing '{}'", f, path);
      }
      return static_cast<uint64_t>(f);
    }
    case Value::Kind::kString: {
      Value typed = ParsePlainScalar(v.string_value());
      if (typed.kind() == Value::Kind::kInt || typed.kind() == Value::Kind::kUint) {
        return ToUint(typed, path);
      }
      break;
    }
    default:
      break;
  }
  return Mismatch(v, "uint", path);
}

// Strings may hold integers or floats here, unlike in ToInt. Integers beyond 2^53 are rounded to
// the nearest double.
kit::Result<double> ToFloat(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.int_value());
    case Value::Kind::kUint:
      return static_cast<double>(v.uint_value());
    case Value::Kind::kFloat:
      return v.float_value();
    case Value::Kind::kString: {
      Value typed = ParsePlainScalar(v.string_value());
      if (typed.kind() == Value::Kind::kInt || typed.kind() == Value::Kind::kUint ||
          typed.kind() == Value::Kind::kFloat) {
        return ToFloat(typed, path);
      }
      break;
    }
    default:
      break;
  }
  return Mismatch(v, "float", path);
}

// Bools and numbers read as text, but in their normal form: an integer that ParsePlainScalar made
// from "0644" gives "420".
kit::Result<std::string> ToText(const Value& v, std::string_view path) {
  if (v.is_null() || v.is_tree()) return Mismatch(v, "string", path);
  return v.ScalarText();
}

}  // namespace internal

using internal::JoinPath;
using internal::Missing;
using internal::ParseIndex;
using internal::SplitPath;

// ---------------------------------------------------------------------------
// Tree structure

C::~C() = default;

// Nodes must be owned by a shared_ptr, since Adopt and Handle ask the node for pointers to itself.
std::shared_ptr<C> C::New() { return std::make_shared<C>(Private{}); }

// A tree has room for one parent and one key, so sharing it between two nodes would break the
// paths of one; it is copied in depth and adopted by this node. Copy calls back here for the
// levels below.
Value C::CopyValue(const Value& v, std::string key) {
  if (!v.is_tree()) return v;
  Value copy = Value::Tree(v.tree()->Copy());
  Adopt(copy, std::move(key));
  return copy;
}

// The copy has no parent to climb to, so the environment in effect here is stored in it directly.
std::shared_ptr<C> C::Clone() const {
  std::shared_ptr<C> out = Copy();
  out->env_ = Environment();
  return out;
}

// The nearest environment on the way to the root wins; null means that none was set.
osenv::Env* C::Environment() const {
  std::shared_ptr<const C> keep;
  for (const C* t = this; t != nullptr;) {
    if (t->env_ != nullptr) return t->env_;
    // The parent link is weak, so the strong pointer keeps the parent alive while t points at it.
    keep = t->parent_.lock();
    t = keep.get();
  }
  return nullptr;
}

// Only the address is kept, and Clone passes it on, so env must outlive this tree and its clones.
void C::SetEnvironment(osenv::Env& env) { env_ = &env; }

// Copies structure and values but neither the parent link nor the environment; Clone adds the
// latter.
std::shared_ptr<C> C::Copy() const {
  auto out = New();
  out->has_dict_ = has_dict_;
  out->has_list_ = has_list_;
  for (const auto& [k, v] : dict_) out->dict_.emplace(k, out->CopyValue(v, k));
  out->list_.reserve(list_.size());
  for (size_t i = 0; i < list_.size(); ++i) {
    out->list_.push_back(out->CopyValue(list_[i], std::to_string(i)));
  }
  return out;
}

// The upward link is weak because the parent already owns the child; a strong one would make a
// cycle that is never freed.
void C::Adopt(Value& v, std::string key) {
  if (!v.is_tree()) return;
  v.tree()->parent_ = weak_from_this();
  v.tree()->key_ = std::move(key);
}

// A tree that another node has adopted since then keeps its new parent and key.
void C::Detach(Value& v) {
  if (!v.is_tree()) return;
  if (v.tree()->parent_.lock().get() == this) {
    v.tree()->parent_.reset();
    v.tree()->key_.clear();
  }
}

// Creates the nodes for all segments but the last and returns the one that should hold the last
// key. A scalar or null on the way is replaced by an empty tree. With one segment or none, that
// node is this one.
C* C::MakeDictPath(const std::vector<std::string>& segs) {
  C* node = this;
  std::shared_ptr<C> keep;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    node->has_dict_ = true;
    Value& slot = node->dict_[segs[i]];
    if (!slot.is_tree()) {
      slot = Value::Tree(C::New());
      node->Adopt(slot, segs[i]);
    }
    keep = slot.tree();
    // The raw pointer outlives keep because the slot in the parent owns the node too.
    node = keep.get();
  }
  node->has_dict_ = true;
  return node;
}

// A list child's key is its position, so Path would name the wrong element after an erase or a
// prepend without this.
void C::ReindexList(size_t from) {
  for (size_t i = from; i < list_.size(); ++i) {
    if (list_[i].is_tree()) list_[i].tree()->key_ = std::to_string(i);
  }
}

std::shared_ptr<C> C::Handle() const {
  auto self = std::const_pointer_cast<C>(shared_from_this());
  std::shared_ptr<C> root = self;
  while (auto up = root->parent_.lock()) root = std::move(up);
  if (root == self) return self;
  // Keep the root (and with it every tree between) alive for as long as the
  // handle lives, so that references to keys above still resolve.
  struct Holder {
    std::shared_ptr<C> root;
    std::shared_ptr<C> node;
  };
  auto holder = std::make_shared<Holder>(Holder{std::move(root), self});
  // The returned pointer shares ownership of the holder but points at the node. Holding the node
  // as well keeps it alive after it has been removed from its parent.
  return std::shared_ptr<C>(holder, self.get());
}

// Collects keys from this node upward and joins them in reverse. The root adds nothing, so the
// third element of list "a" is "a.2" and the root's own path is empty.
std::string C::Path() const {
  std::vector<std::string> parts;
  std::shared_ptr<const C> keep;
  const C* cur = this;
  while (auto up = cur->parent_.lock()) {
    parts.push_back(cur->key_);
    // Without this the parent could be freed when up goes out of scope, leaving cur dangling.
    keep = std::move(up);
    cur = keep.get();
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

std::string C::PathOf(std::string_view name) const { return JoinPath(Path(), name); }

// ---------------------------------------------------------------------------
// Lookup

namespace {

// The value under one path segment of `node`: a dictionary key, else an
// index into the list part.
const Value* Step(const C& node, std::string_view seg) {
  auto it = node.dict().find(std::string(seg));
  if (it != node.dict().end()) return &it->second;
  if (node.IsArray()) {
    if (auto idx = ParseIndex(seg); idx && *idx < node.list().size()) return &node.list()[*idx];
  }
  return nullptr;
}

}  // namespace

// Gives null alike for a malformed, empty or absent path. The value is returned as stored, without
// Resolve, and holder is written only on success.
const Value* C::Lookup(std::string_view path, const C** holder) const {
  auto segs = SplitPath(path);
  if (!segs || segs->empty()) return nullptr;
  const C* node = this;
  const Value* v = nullptr;
  for (size_t i = 0; i < segs->size(); ++i) {
    if (i > 0) {
      if (!v->is_tree()) return nullptr;
      node = v->tree().get();
    }
    v = Step(*node, (*segs)[i]);
    if (v == nullptr) return nullptr;
  }
  if (holder) *holder = node;
  return v;
}

// Works like Lookup but says what went wrong, and takes a list index after the name; a negative
// idx means none. An empty name with an index addresses this node's own list.
kit::Result<C::Located> C::Locate(std::string_view name, int idx) const {
  auto segs = SplitPath(name);
  if (!segs) return segs.error();
  Located out;
  std::string rel;
  const C* node = this;
  const Value* v = nullptr;
  for (size_t i = 0; i < segs->size(); ++i) {
    // The path grows with the walk, so the error names the first segment that fails: with "b"
    // absent, "a.b.c" reports "a.b".
    rel = JoinPath(rel, (*segs)[i]);
    if (i > 0) {
      if (!v->is_tree()) return Missing(PathOf(rel));
      node = v->tree().get();
    }
    v = Step(*node, (*segs)[i]);
    if (v == nullptr) return Missing(PathOf(rel));
  }
  if (idx >= 0) {
    rel = JoinPath(rel, std::to_string(idx));
    if (v != nullptr) {
      if (!v->is_tree()) return Missing(PathOf(rel));
      node = v->tree().get();
    }
    // An explicit index looks at the list part only, whereas a numeric path segment tries a
    // dictionary key first.
    if (!node->has_list_ || static_cast<size_t>(idx) >= node->list_.size()) {
      return Missing(PathOf(rel));
    }
    v = &node->list_[static_cast<size_t>(idx)];
  }
  // This is no MissingFieldError, so Has passes it on as an error instead of answering false.
  if (v == nullptr) return kit::Error::New("empty key");
  out.value = v;
  out.holder = node;
  out.path = PathOf(rel);
  return out;
}

// Shared first half of the typed getters. The location is handed back through where, which must
// not be null, because the conversion that follows needs the full path for its message.
kit::Result<Value> C::ReadResolved(std::string_view name, int idx, Located* where) const {
  auto loc = Locate(name, idx);
  if (!loc) return loc.error();
  *where = *loc;
  return Resolve(*loc->value, *loc->holder, kStandardOptions);
}

// Nothing is resolved, so a key holding null, or a value that Resolve would fail on, still counts
// as present.
kit::Result<bool> C::Has(std::string_view name, int idx) const {
  auto loc = Locate(name, idx);
  if (loc) return true;
  if (kit::As<MissingFieldError>(loc.error())) return false;
  return loc.error();
}

// The name is one key of this node, not a path: a dot in it is not split.
bool C::HasField(std::string_view name) const { return dict_.count(std::string(name)) > 0; }

// An empty name counts the entries of both parts of this node. Otherwise a list gives its length,
// and anything else counts as 1, including null and a pure dictionary.
kit::Result<int> C::CountField(std::string_view name) const {
  if (name.empty()) return static_cast<int>(dict_.size() + list_.size());
  auto it = dict_.find(std::string(name));
  if (it == dict_.end()) return Missing(PathOf(name));
  const Value& v = it->second;
  if (v.is_tree() && v.tree()->has_list_) return static_cast<int>(v.tree()->list_.size());
  return 1;
}

kit::Result<bool> C::Bool(std::string_view name, int idx) const {
  Located where;
  auto v = ReadResolved(name, idx, &where);
  if (!v) return v.error();
  return internal::ToBool(*v, where.path);
}

kit::Result<std::string> C::String(std::string_view name, int idx) const {
  Located where;
  auto v = ReadResolved(name, idx, &where);
  if (!v) return v.error();
  return internal::ToText(*v, where.path);
}

kit::Result<int64_t> C::Int(std::string_view name, int idx) const {
  Located where;
  auto v = ReadResolved(name, idx, &where);
  if (!v) return v.error();
  return internal::ToInt(*v, where.path);
}

kit::Result<double> C::Float(std::string_view name, int idx) const {
  Located where;
  auto v = ReadResolved(name, idx, &where);
  if (!v) return v.error();
  return internal::ToFloat(*v, where.path);
}

// Returns a Handle rather than the stored pointer, so the trees above stay alive while the caller
// holds only the child. A null value is a mismatch, not an empty tree.
kit::Result<std::shared_ptr<C>> C::Child(std::string_view name, int idx) const {
  if (name.empty() && idx < 0) return Handle();
  Located where;
  auto v = ReadResolved(name, idx, &where);
  if (!v) return v.error();
  if (!v->is_tree()) return internal::Mismatch(*v, "object", where.path);
  return v->tree()->Handle();
}

// Only a value that reads as false turns a tree off. A missing or null key, a failed Resolve and
// text that is no bool all leave it on.
bool C::Enabled() const {
  auto it = dict_.find("enabled");
  if (it == dict_.end()) return true;
  auto v = Resolve(it->second, *this, kStandardOptions);
  if (!v || v->is_null()) return true;
  auto b = internal::ToBool(*v, "enabled");
  return b ? *b : true;
}

// An absent tree is disabled, while a tree without the key is enabled.
bool Enabled(const C* tree) { return tree != nullptr && tree->Enabled(); }
bool Enabled(const std::shared_ptr<C>& tree) { return Enabled(tree.get()); }

std::vector<std::string> C::GetFields() const {
  std::vector<std::string> out;
  out.reserve(dict_.size());
  for (const auto& [k, v] : dict_) out.push_back(k);
  return out;
}

namespace {

// Records leaves only, with list positions as segments: a list "a" of x and {b: y} gives "a.0" and
// "a.1.b". An empty tree adds nothing.
void Flatten(const C& c, const std::string& prefix, std::vector<std::string>& out) {
  auto visit = [&](const std::string& key, const Value& v) {
    std::string path = JoinPath(prefix, key);
    if (v.is_tree()) {
      Flatten(*v.tree(), path, out);
    } else {
      out.push_back(std::move(path));
    }
  };
  for (const auto& [k, v] : c.dict()) visit(k, v);
  for (size_t i = 0; i < c.list().size(); ++i) visit(std::to_string(i), c.list()[i]);
}

}  // namespace

std::vector<std::string> C::FlattenedKeys() const {
  std::vector<std::string> out;
  Flatten(*this, "", out);
  // The order is that of text, so "a.10" comes before "a.2".
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Changes

namespace {

// Lists grow to the index set; refuse indices that would make a list of
// absurd size out of one typo.
constexpr size_t kMaxSetIndex = size_t{1} << 20;

}  // namespace

// Walks the path, creating what is missing, then replaces the final slot with v. A negative idx
// means that the last segment names the slot; otherwise the whole name leads to a node whose list
// gets the value.
kit::Error C::SetValue(std::string_view name, int idx, Value v) {
  auto segs = SplitPath(name);
  if (!segs) return segs.error();
  if (segs->empty() && idx < 0) return kit::Error::New("can not set a value without a name");

  // Walks one segment, giving the slot and its key. A numeric segment
  // addresses a list element unless the node is already a dictionary.
  auto slot = [](C& node, const std::string& seg) -> std::pair<Value*, std::string> {
    if (!node.has_dict_) {
      // A number at or above the limit, such as 1048576, becomes a dictionary key here, while the
      // same number passed as idx is an error.
      if (auto i = ParseIndex(seg); i && *i < kMaxSetIndex) {
        node.has_list_ = true;
        // New elements in the gap are null. Growing may move the list, so pointers to earlier
        // slots of this node must not be used afterwards.
        if (node.list_.size() <= *i) node.list_.resize(*i + 1);
        return {&node.list_[*i], std::to_string(*i)};
      }
    }
    node.has_dict_ = true;
    return {&node.dict_[seg], seg};
  };

  // Create the path; a scalar in the way is replaced, the setter's value wins.
  C* node = this;
  std::shared_ptr<C> keep;
  // Without an index the last segment is left for the final step. The check above rules out an
  // empty path there, so the subtraction can't wrap.
  size_t walk = idx >= 0 ? segs->size() : segs->size() - 1;
  for (size_t i = 0; i < walk; ++i) {
    auto [s, key] = slot(*node, (*segs)[i]);
    if (!s->is_tree()) {
      node->Detach(*s);
      *s = Value::Tree(New());
      node->Adopt(*s, key);
    }
    keep = s->tree();
    node = keep.get();
  }
  Value* dst = nullptr;
  std::string key;
  if (idx >= 0) {
    if (static_cast<size_t>(idx) >= kMaxSetIndex) {
      return kit::Errorf("index {} too large setting '{}'", idx, PathOf(name));
    }
    node->has_list_ = true;
    if (node->list_.size() <= static_cast<size_t>(idx)) {
      node->list_.resize(static_cast<size_t>(idx) + 1);
    }
    dst = &node->list_[static_cast<size_t>(idx)];
    key = std::to_string(idx);
  } else {
    std::tie(dst, key) = slot(*node, segs->back());
  }
  // The old tree must be detached while the slot still reaches it; a handle to it may live on and
  // would otherwise report a path that now belongs to the new value.
  node->Detach(*dst);
  *dst = std::move(v);
  node->Adopt(*dst, std::move(key));
  return {};
}

kit::Error C::SetBool(std::string_view name, int idx, bool value) { return SetValue(name, idx, Value::Bool(value)); }
kit::Error C::SetInt(std::string_view name, int idx, int64_t value) { return SetValue(name, idx, Value::Int(value)); }
kit::Error C::SetUint(std::string_view name, int idx, uint64_t value) {
  return SetValue(name, idx, Value::Uint(value));
}
kit::Error C::SetFloat(std::string_view name, int idx, double value) {
  return SetValue(name, idx, Value::Float(value));
}
kit::Error C::SetString(std::string_view name, int idx, std::string value) {
  return SetValue(name, idx, Value::String(std::move(value)));
}
// Stores a clone, so the caller's tree keeps its own parent and later changes to it don't show
// here. It also lets a tree be set beneath itself without forming a cycle.
kit::Error C::SetChild(std::string_view name, int idx, const C& tree) {
  return SetValue(name, idx, Value::Tree(tree.Clone()));
}

kit::Result<bool> C::Remove(std::string_view name, int idx) {
  auto loc = Locate(name, idx);
  if (!loc) {
    if (kit::As<MissingFieldError>(loc.error())) return false;
    return loc.error();
  }
  // Locate is const but points into this tree, which this non-const method may change.
  C* holder = const_cast<C*>(loc->holder);
  for (auto it = holder->dict_.begin(); it != holder->dict_.end(); ++it) {
    // Compares addresses because Locate doesn't say which part the value came from: segment "0"
    // may be a key or a position. The part flags stay set, so an emptied dictionary is still one.
    if (&it->second == loc->value) {
      holder->Detach(it->second);
      holder->dict_.erase(it);
      return true;
    }
  }
  for (size_t i = 0; i < holder->list_.size(); ++i) {
    if (&holder->list_[i] == loc->value) {
      holder->Detach(holder->list_[i]);
      holder->list_.erase(holder->list_.begin() + static_cast<std::ptrdiff_t>(i));
      // The elements behind the gap moved down: after removing 1, the former 2 has key "1".
      holder->ReindexList(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Merge

void C::MergeValue(Value& dst, const Value& src, std::string key, const MergeOptions& opts, const std::string& rel) {
  if (src.is_null()) return;  // an empty key does not erase what is there
  if (src.is_tree() && dst.is_tree()) {
    const C& s = *src.tree();
    C& d = *dst.tree();
    // A source tree with neither part changes nothing, just like null.
    if (!s.has_dict_ && !s.has_list_) return;
    bool d_empty = !d.has_dict_ && !d.has_list_;
    // Trees merge in place when they share a kind of part or the target is empty, which keeps
    // existing handles to the target attached. A pure dictionary against a pure list falls through
    // and is replaced.
    if (d_empty || (s.has_dict_ && d.has_dict_) || (s.has_list_ && d.has_list_)) {
      d.MergeTree(s, opts, rel);
      return;
    }
  }
  Detach(dst);
  dst = CopyValue(src, std::move(key));
}

// Merges the dictionary part first, then the list part. The path rel starts at the tree on which
// the merge was called, not at the root, and is what field_lists is matched against.
void C::MergeTree(const C& src, const MergeOptions& opts, const std::string& rel) {
  if (src.has_dict_) {
    has_dict_ = true;
    for (const auto& [k, v] : src.dict_) {
      auto it = dict_.find(k);
      if (it == dict_.end()) {
        dict_.emplace(k, CopyValue(v, k));
      } else {
        MergeValue(it->second, v, k, opts, JoinPath(rel, k));
      }
    }
  }
  if (!src.has_list_) return;
  ListMerge how = opts.lists;
  // Only the exact path matches; lists further down go back to the general setting unless they
  // have an entry of their own.
  if (auto it = opts.field_lists.find(rel); it != opts.field_lists.end()) how = it->second;
  has_list_ = true;
  switch (how) {
    // Target [1, 2, 3] with source [9] gives [9, 2, 3]. A null source element keeps the target's
    // element, but past the target's end it is added as null.
    case ListMerge::kByIndex:
      for (size_t i = 0; i < src.list_.size(); ++i) {
        if (i < list_.size()) {
          MergeValue(list_[i], src.list_[i], std::to_string(i), opts, JoinPath(rel, std::to_string(i)));
        } else {
          list_.push_back(CopyValue(src.list_[i], std::to_string(i)));
        }
      }
      break;
    case ListMerge::kReplace:
      // Trees still held through handles must stop naming this node as their parent.
      for (Value& v : list_) Detach(v);
      list_.clear();
      for (size_t i = 0; i < src.list_.size(); ++i) {
        list_.push_back(CopyValue(src.list_[i], std::to_string(i)));
      }
      break;
    case ListMerge::kAppend:
      // The size is read before the element goes in, so it is the new element's own index.
      for (const Value& v : src.list_) list_.push_back(CopyValue(v, std::to_string(list_.size())));
      break;
    case ListMerge::kPrepend: {
      std::vector<Value> merged;
      merged.reserve(src.list_.size() + list_.size());
      // The key can stay empty because the reindexing below sets the keys of the whole list: with
      // [a, b] put before [c], tree c changes from "0" to "2".
      for (const Value& v : src.list_) merged.push_back(CopyValue(v, ""));
      for (Value& v : list_) merged.push_back(std::move(v));
      list_ = std::move(merged);
      ReindexList(0);
      break;
    }
  }
}

kit::Error C::Merge(const C& other) { return MergeWithOpts(other, MergeOptions{}); }

kit::Error C::MergeWithOpts(const C& other, const MergeOptions& opts) {
  // Merging a tree into itself would walk a list while adding to it, so the source is copied
  // first.
  if (&other == this) {
    auto copy = other.Clone();
    MergeTree(*copy, opts, "");
    return {};
  }
  MergeTree(other, opts, "");
  return {};
}

kit::Error C::Merge(std::string_view yaml_text) { return MergeWithOpts(yaml_text, MergeOptions{}); }

// The text is parsed completely before the merge starts, so bad input leaves this tree as it was.
kit::Error C::MergeWithOpts(std::string_view yaml_text, const MergeOptions& opts) {
  auto tree = NewConfigFrom(yaml_text);
  if (!tree) return tree.error();
  return MergeWithOpts(**tree, opts);
}

kit::Error C::Merge(const YAML::Node& node) {
  auto tree = NewConfigFrom(node);
  if (!tree) return tree.error();
  return Merge(**tree);
}

}  // namespace config
