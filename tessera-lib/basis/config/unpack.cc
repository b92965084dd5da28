// Typed unpack of trees into described values, and trees made from them.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "basis/config/config.h"
#include "basis/config/internal.h"
#include "brisa/value.h"
#include "kit/duration.h"

namespace config {

namespace rt = brisa::rt;
using internal::JoinPath;

namespace {

// Bounds the recursion on trees that refer into themselves (a key holding a
// reference to a dictionary above it) and on absurdly deep targets.
constexpr int kMaxDepth = 128;

// How one record field maps to a configuration key. Unpacker::Record and TypedBuilder::Fields both
// get it from KeyOf, so a value written to a tree goes under the same key it is read from.
struct FieldKey {
  std::string name;
  // Set by the `ignore` option or by the name "-"; the field is then neither read nor written.
  bool ignore = false;
  // The record's own fields sit at the level of the enclosing record, so `name` is not used.
  bool inline_ = false;
  // Checked on reading only, and only for an absent key: a key that is present with a null value
  // passes.
  bool required = false;
};

// Splits the `config` tag at its commas: the first piece is the name, the others are options. For
// "port,required" the comma is at 4, so the name is "port", the one option is "required", and the
// loop ends because no further comma is found. Options it does not know are skipped without an
// error.
FieldKey KeyOf(const rt::FieldRecord& f) {
  FieldKey k;
  std::string tag = rt::TagGet(f.Tag, "config");
  size_t comma = tag.find(',');
  // Without a comma, `comma` is npos, so substr takes the whole tag and the loop below does not
  // run.
  k.name = tag.substr(0, comma);
  while (comma != std::string::npos) {
    size_t next = tag.find(',', comma + 1);
    std::string opt = tag.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    if (opt == "ignore") k.ignore = true;
    if (opt == "inline" || opt == "squash") k.inline_ = true;
    if (opt == "required") k.required = true;
    comma = next;
  }
  if (k.name == "-") k.ignore = true;
  // Runs after the options are read, so a tag such as ",required" still gets a usable name. Only
  // ASCII letters are lowered and no separators are added: a field MaxSize is read from "maxsize".
  if (k.name.empty()) {
    k.name = std::string(f.Name);
    for (char& c : k.name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return k;
}

bool IsIntKind(rt::Kind k) {
  return k == rt::Kind::kInt || k == rt::Kind::kInt8 || k == rt::Kind::kInt16 || k == rt::Kind::kInt32 ||
         k == rt::Kind::kInt64;
}

bool IsUintKind(rt::Kind k) {
  return k == rt::Kind::kUint || k == rt::Kind::kUint8 || k == rt::Kind::kUint16 || k == rt::Kind::kUint32 ||
         k == rt::Kind::kUint64 || k == rt::Kind::kUintptr;
}

// Storage for one value of a described type, for own-unpack hooks that take
// something other than text or a tree.
class Temp {
 public:
  // Allocates nothing; Init must succeed before get() is used.
  explicit Temp(const rt::TypeRecord* t) : t_(t) {}
  // The two steps are separate because Init can fail between them: when construct fails there is
  // memory to free but no object to destroy. The delete must pass the same alignment as the
  // aligned new in Init.
  ~Temp() {
    if (live_) t_->ops().destroy(p_);
    if (p_) ::operator delete(p_, std::align_val_t(Align()));
  }
  // A copy would destroy and free the same storage a second time.
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;

  kit::Error Init() {
    // Both operations are needed up front, since a value that was constructed but could not be
    // destroyed would leak whatever it owns.
    if (!t_->ops().construct || !t_->ops().destroy) {
      return kit::Errorf("can not make a value of type {}", t_->String());
    }
    try {
      // A described size of 0 still gets one byte, so that p_ is a real address.
      p_ = ::operator new(t_->Size == 0 ? 1 : t_->Size, std::align_val_t(Align()));
    } catch (const std::bad_alloc&) {
      return kit::Error::New("out of memory");
    }
    if (auto st = t_->ops().construct(p_); st != rt::OpStatus::kOk) {
      return rt::OpError(st, t_, "construct");
    }
    // Set only after construct has succeeded; from here on the destructor also destroys the value.
    live_ = true;
    return {};
  }
  void* get() const { return p_; }

 private:
  size_t Align() const { return t_->Align == 0 ? 1 : t_->Align; }
  const rt::TypeRecord* t_;
  void* p_ = nullptr;
  bool live_ = false;
};

// Walks the type description and the tree together, writing straight into the target. Value_ picks
// the conversion for a type, and the methods for records, pointers, lists, arrays and maps call it
// back for their parts with depth + 1. The first error ends the walk, and what was written before
// it is not rolled back.
class Unpacker {
 public:
  explicit Unpacker(const ResolveOptions& opts) : opts_(opts) {}

  // Fills `target` from the value `raw`, stored in `holder` (the tree whose
  // dictionary or list part holds it; references resolve from there).
  kit::Error Value_(const Value& raw, const C& holder, const rt::TypeRecord* t, void* target, const std::string& path,
                    int depth) {
    // Depth starts at 0 in UnpackTyped, so 128 is still accepted and 129 fails. Pointers count as
    // a level too, although they add nothing to the path.
    if (depth > kMaxDepth) {
      return kit::Errorf("configuration nested too deeply accessing '{}'", path);
    }
    // `v` refers into `resolved`, which therefore has to stay alive until the end of this method.
    auto resolved = C::Resolve(raw, holder, opts_);
    if (!resolved) return resolved.error();
    const Value& v = *resolved;
    // Stands before the hook and the pointer case, so a null neither calls a type's own unpack,
    // nor runs its Validate, nor allocates a pointee.
    if (v.is_null()) return {};

    // A type's own unpack takes precedence over everything below, including the field-by-field
    // reading of a record. Validate is called here because this route does not pass through
    // Record, which otherwise does it.
    if (const auto& hook = t->OwnUnpack(); hook.fn != nullptr) {
      if (auto err = OwnUnpack(v, t, target, path, depth)) return err;
      return RunValidate(t, target);
    }

    // This type and the next two are matched by identity before the switch on kind; otherwise they
    // would be filled by the general rules for whatever kind they are described as.
    if (t == rt::TypeOf<std::shared_ptr<C>>()) {
      if (!v.is_tree()) return internal::Mismatch(v, "object", path);
      *static_cast<std::shared_ptr<C>*>(target) = v.tree()->Handle();
      return {};
    }
    if (t == rt::TypeOf<kit::Duration>()) return Duration(v, target, path);
    if (t == rt::TypeOf<brisa::Value>()) {
      auto dyn = Dynamic(v, path, depth);
      if (!dyn) return dyn.error();
      *static_cast<brisa::Value*>(target) = std::move(*dyn);
      return {};
    }

    rt::Kind k = t->Kind();
    if (k == rt::Kind::kBool) {
      auto b = internal::ToBool(v, path);
      if (!b) return b.error();
      *static_cast<bool*>(target) = *b;
      return {};
    }
    if (IsIntKind(k)) return Int(v, t, target, path);
    if (IsUintKind(k)) return Uint(v, t, target, path);
    if (k == rt::Kind::kFloat32 || k == rt::Kind::kFloat64) {
      auto f = internal::ToFloat(v, path);
      if (!f) return f.error();
      if (k == rt::Kind::kFloat32) {
        *static_cast<float*>(target) = static_cast<float>(*f);
      } else {
        *static_cast<double*>(target) = *f;
      }
      return {};
    }
    switch (k) {
      case rt::Kind::kString: {
        auto text = internal::ToText(v, path);
        if (!text) return text.error();
        const rt::StringOps* ops = t->string_ops();
        if (auto st = ops->assign(target, text->data(), text->size()); st != rt::OpStatus::kOk) {
          return rt::OpError(st, t, "assign");
        }
        return {};
      }
      case rt::Kind::kRecord:
        if (t->IsOpaque()) {
          return kit::Errorf("can not unpack into {} accessing '{}'", t->String(), path);
        }
        // Only a tree that has a list part and no dictionary part is refused. An empty tree
        // passes, and a tree with both parts is read through its dictionary.
        if (!v.is_tree() || (v.tree()->IsArray() && !v.tree()->IsDict())) {
          return internal::Mismatch(v, "object", path);
        }
        return Record(*v.tree(), t, target, path, depth);
      case rt::Kind::kPointer:
        return Pointer(v, holder, t, target, path, depth);
      case rt::Kind::kList:
        return List(v, holder, t, target, path, depth);
      case rt::Kind::kArray:
        return Array(v, holder, t, target, path, depth);
      case rt::Kind::kMap:
        return Map(v, t, target, path, depth);
      default:
        break;
    }
    return kit::Errorf("can not unpack into a value of type {} accessing '{}'", t->String(), path);
  }

  // The fields of a record from the dictionary part of `tree`.
  kit::Error Record(const C& tree, const rt::TypeRecord* t, void* target, const std::string& path, int depth) {
    // Fields are filled in the order of the description, so when one fails, the fields before it
    // already hold their new values.
    for (size_t i = 0; i < t->NumField(); ++i) {
      const rt::FieldRecord& f = t->Field(i);
      if (!f.Exported) continue;
      FieldKey key = KeyOf(f);
      if (key.ignore) continue;
      void* field = static_cast<char*>(target) + f.Offset;
      // An embedded record is merged into this level only while it has no `config` tag. With a tag
      // such as "base" it is read from the key "base" like other fields, unless the tag also says
      // inline.
      if ((f.Embedded && rt::TagGet(f.Tag, "config").empty()) || key.inline_) {
        if (f.Type->Kind() != rt::Kind::kRecord || f.Type->IsOpaque()) {
          return kit::Errorf("inline field {} of {} is not a record", f.Name, t->String());
        }
        // The same tree and path are passed on, since the inner fields are keys of this level. The
        // inner call also runs the inner record's Validate, before that of the outer one.
        if (auto err = Record(tree, f.Type, field, path, depth + 1)) return err;
        continue;
      }
      const C* holder = nullptr;
      // Lookup also reports the tree that holds the value, and that tree, not necessarily `tree`,
      // is where references in the value must resolve from.
      const Value* raw = tree.Lookup(key.name, &holder);
      std::string field_path = JoinPath(path, key.name);
      if (raw == nullptr) {
        if (key.required) return internal::Missing(field_path);
        continue;
      }
      if (auto err = Value_(*raw, *holder, f.Type, field, field_path, depth + 1)) return err;
    }
    // Comes last, so Validate sees all fields filled and nested records already validated.
    return RunValidate(t, target);
  }

 private:
  static kit::Error RunValidate(const rt::TypeRecord* t, void* target) {
    if (rt::ValidateFn validate = t->Validate()) return validate(target);
    return {};
  }

  // Adds the key to errors from code that does not know it, such as hooks and the duration parser:
  // "bad level" at log.level becomes "bad level accessing 'log.level'". Errors from Value_ carry
  // their path already and must not be wrapped again.
  static kit::Error Wrap(const kit::Error& err, const std::string& path) {
    return kit::Errorf("{} accessing '{}'", err, path);
  }

  // Converts the value to the argument type the hook declares, then calls the hook with a pointer
  // to it. `v` has been resolved and is not null, as Value_ checks both first.
  kit::Error OwnUnpack(const Value& v, const rt::TypeRecord* t, void* target, const std::string& path, int depth) {
    const rt::UnpackHook& hook = t->OwnUnpack();
    if (hook.arg_type == rt::TypeOf<std::string>()) {
      if (v.is_tree()) return internal::Mismatch(v, "string", path);
      // The text lives only for the duration of the call, so a hook has to copy what it wants to
      // keep.
      std::string text = v.ScalarText();
      if (auto err = hook.fn(target, &text)) return Wrap(err, path);
      return {};
    }
    if (hook.arg_type == rt::TypeOf<C>()) {
      if (!v.is_tree()) return internal::Mismatch(v, "object", path);
      if (auto err = hook.fn(target, v.tree().get())) return Wrap(err, path);
      return {};
    }
    // Any other argument type: unpack into a temporary of it first.
    Temp arg(hook.arg_type);
    if (auto err = arg.Init()) return Wrap(err, path);
    // The value has left its original place in the tree, so an empty tree stands in as its holder.
    // Elements of a list or dictionary are not affected, because they resolve from the tree that
    // `v` itself refers to.
    auto holder = C::New();
    // If the argument type is a record with a Validate, that runs here, before the hook sees the
    // value.
    if (auto err = Value_(v, *holder, hook.arg_type, arg.get(), path, depth + 1)) return err;
    if (auto err = hook.fn(target, arg.get())) return Wrap(err, path);
    return {};
  }

  static kit::Error Duration(const Value& v, void* target, const std::string& path) {
    constexpr double kNanos = 1e9;
    // This is 9223372036, the largest whole number of seconds whose nanoseconds fit int64_t. The
    // check against it has to come before the multiplication, as signed overflow is undefined.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t nanos = 0;
    switch (v.kind()) {
      case Value::Kind::kInt:
        if (v.int_value() > kMaxSeconds || v.int_value() < -kMaxSeconds) {
          return kit::Errorf("duration of {} seconds out of range accessing '{}'", v.int_value(), path);
        }
        nanos = v.int_value() * 1'000'000'000;
        break;
      case Value::Kind::kUint:
        return kit::Errorf("duration of {} seconds out of range accessing '{}'", v.uint_value(), path);
      case Value::Kind::kFloat: {
        double n = v.float_value() * kNanos;
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. Both bounds are 2^63 in magnitude; casting a double outside the int64_t range would
        // be undefined.
        if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) {
          return kit::Errorf("duration of {} seconds out of range accessing '{}'", v.float_value(), path);
        }
        // Drops any part below a nanosecond, rounding toward zero; 1.5 seconds gives 1500000000.
        nanos = static_cast<int64_t>(n);
        break;
      }
      case Value::Kind::kString: {
        auto d = kit::ParseDuration(v.string_value());
        if (!d) return Wrap(d.error(), path);
        nanos = d->count();
        break;
      }
      default:
        return internal::Mismatch(v, "duration", path);
    }
    *static_cast<kit::Duration*>(target) = kit::Duration(nanos);
    return {};
  }

  static kit::Error Int(const Value& v, const rt::TypeRecord* t, void* target, const std::string& path) {
    auto i = internal::ToInt(v, path);
    if (!i) return i.error();
    return StoreInteger(*i, t, target, path);
  }

  static kit::Error Uint(const Value& v, const rt::TypeRecord* t, void* target, const std::string& path) {
    auto u = internal::ToUint(v, path);
    if (!u) return u.error();
    return StoreInteger(*u, t, target, path);
  }

  // Stores x (int64_t or uint64_t) into the integer of t's size at target,
  // of the same signedness; an error when x does not fit.
  template <class I>
  static kit::Error StoreInteger(I x, const rt::TypeRecord* t, void* target, const std::string& path) {
    constexpr bool kSigned = std::is_signed_v<I>;
    // Goes by size rather than kind, since the width of kinds such as kInt and kUintptr depends on
    // the platform.
    switch (t->Size) {
      case 1:
        return StoreNarrow<std::conditional_t<kSigned, int8_t, uint8_t>>(x, t, target, path);
      case 2:
        return StoreNarrow<std::conditional_t<kSigned, int16_t, uint16_t>>(x, t, target, path);
      case 4:
        return StoreNarrow<std::conditional_t<kSigned, int32_t, uint32_t>>(x, t, target, path);
      case 8:
        // A copy of bytes instead of a typed store, because an 8-byte target may be long or long
        // long, which are distinct types even where they have the same size.
        std::memcpy(target, &x, sizeof x);
        return {};
      default:
        break;
    }
    return kit::Errorf("unsupported integer size {} accessing '{}'", t->Size, path);
  }

  template <class N, class I>
  static kit::Error StoreNarrow(I x, const rt::TypeRecord* t, void* target, const std::string& path) {
    // in_range compares the mathematical values, so nothing is wrapped or cut off: 300 for a
    // one-byte unsigned target is an error, not 44.
    if (!std::in_range<N>(x)) {
      return kit::Errorf("value {} out of range of {} accessing '{}'", x, t->String(), path);
    }
    *static_cast<N*>(target) = static_cast<N>(x);
    return {};
  }

  kit::Error Pointer(const Value& v, const C& holder, const rt::TypeRecord* t, void* target, const std::string& path,
                     int depth) {
    const rt::PointerOps* ops = t->pointer_ops();
    if (ops == nullptr || ops->ensure == nullptr) {
      return kit::Errorf("can not unpack into {} accessing '{}'", t->String(), path);
    }
    // Unpack into a fresh pointee first when there is none, so that a failed
    // unpack leaves an absent value absent.
    bool was_null = ops->is_null(target);
    void* pointee = ops->ensure(target);
    if (pointee == nullptr) return kit::Errorf("out of memory accessing '{}'", path);
    if (auto err = Value_(v, holder, t->Elem(), pointee, path, depth + 1)) {
      // Only a pointee made by this call is dropped. One that existed before stays, with whatever
      // the failed unpack had already changed in it.
      if (was_null) ops->reset(target);
      return err;
    }
    return {};
  }

  // Elements of a list value: the list part of a tree, or a single value as a
  // list of one.
  static kit::Result<std::pair<const std::vector<Value>*, const C*>> Elements(const Value& v, const C& holder,
                                                                              std::vector<Value>* single,
                                                                              const std::string& path) {
    // A tree with both parts is used through its list part, and an empty tree gives no elements;
    // only a pure dictionary is refused.
    if (v.is_tree()) {
      const C& tree = *v.tree();
      if (tree.IsDict() && !tree.IsArray()) return internal::Mismatch(v, "array", path);
      return std::make_pair(&tree.list(), &tree);
    }
    // The result points into `single`, so the caller owns that vector and must keep it alive while
    // it uses the elements. The holder stays the caller's, as the value has no tree of its own.
    single->push_back(v);
    return std::make_pair(static_cast<const std::vector<Value>*>(single), &holder);
  }

  kit::Error List(const Value& v, const C& holder, const rt::TypeRecord* t, void* target, const std::string& path,
                  int depth) {
    std::vector<Value> single;
    auto elems = Elements(v, holder, &single, path);
    if (!elems) return elems.error();
    const auto& [items, items_holder] = *elems;
    const rt::ListOps* ops = t->list_ops();
    const rt::TypeRecord* et = t->Elem();
    size_t have = ops->size(target);
    // The target only grows. With [1, 2, 3] in the target and [9] in the tree, nothing is resized
    // and the result is [9, 2, 3].
    if (items->size() > have) {
      if (ops->resize == nullptr) {
        return kit::Errorf("can not grow {} accessing '{}'", t->String(), path);
      }
      if (auto st = ops->resize(target, items->size()); st != rt::OpStatus::kOk) {
        return rt::OpError(st, t, "resize");
      }
    }
    // Fetched after the resize, which may have moved the elements to new storage.
    char* data = static_cast<char*>(ops->data(target));
    for (size_t i = 0; i < items->size(); ++i) {
      void* elem = data + i * et->Size;
      // Elements are named by position in errors, as in "hosts.0". A null element leaves the one
      // at its position unchanged.
      if (auto err = Value_((*items)[i], *items_holder, et, elem, JoinPath(path, std::to_string(i)), depth + 1)) {
        return err;
      }
    }
    return {};
  }

  kit::Error Array(const Value& v, const C& holder, const rt::TypeRecord* t, void* target, const std::string& path,
                   int depth) {
    std::vector<Value> single;
    auto elems = Elements(v, holder, &single, path);
    if (!elems) return elems.error();
    const auto& [items, items_holder] = *elems;
    // A fixed array can not grow, so extra elements are an error instead of being cut off. With
    // fewer elements than the array holds, the rest of the array keeps its values.
    if (items->size() > t->Len()) {
      return kit::Errorf("{} elements do not fit {} accessing '{}'", items->size(), t->String(), path);
    }
    const rt::TypeRecord* et = t->Elem();
    for (size_t i = 0; i < items->size(); ++i) {
      void* elem = static_cast<char*>(target) + i * et->Size;
      if (auto err = Value_((*items)[i], *items_holder, et, elem, JoinPath(path, std::to_string(i)), depth + 1)) {
        return err;
      }
    }
    return {};
  }

  kit::Error Map(const Value& v, const rt::TypeRecord* t, void* target, const std::string& path, int depth) {
    if (!v.is_tree() || (v.tree()->IsArray() && !v.tree()->IsDict())) {
      return internal::Mismatch(v, "object", path);
    }
    // The address of a std::string key is handed to insert_or_assign as an untyped pointer, so the
    // map's key type must be exactly that.
    if (t->Key() != rt::TypeOf<std::string>()) {
      return kit::Errorf("can not unpack into {} (keys must be strings) accessing '{}'", t->String(), path);
    }
    const rt::MapOps* ops = t->map_ops();
    if (ops->insert_or_assign == nullptr) {
      return kit::Errorf("can not unpack into {} accessing '{}'", t->String(), path);
    }
    const C& tree = *v.tree();
    for (const auto& [key, raw] : tree.dict()) {
      // Each slot is filled before the next insert, so it does not matter if a later insert moves
      // the entries. The key is in the map even if its value is null or fails to unpack.
      void* slot = ops->insert_or_assign(target, &key);
      if (slot == nullptr) return kit::Errorf("out of memory accessing '{}'", path);
      if (auto err = Value_(raw, tree, t->Elem(), slot, JoinPath(path, key), depth + 1)) {
        return err;
      }
    }
    return {};
  }

  // Builds a dynamic value that follows the shape of the tree. `v` must already be resolved; the
  // children are resolved one by one on the way down. This recursion bypasses Value_, hence the
  // depth check of its own.
  kit::Result<brisa::Value> Dynamic(const Value& v, const std::string& path, int depth) {
    if (depth > kMaxDepth) {
      return kit::Errorf("configuration nested too deeply accessing '{}'", path);
    }
    switch (v.kind()) {
      case Value::Kind::kNull:
        return brisa::Value();
      case Value::Kind::kBool:
        return brisa::Value(v.bool_value());
      case Value::Kind::kInt:
        return brisa::Value(v.int_value());
      case Value::Kind::kUint:
        return brisa::Value(v.uint_value());
      case Value::Kind::kFloat:
        return brisa::Value(v.float_value());
      case Value::Kind::kString:
        return brisa::Value(v.string_value());
      case Value::Kind::kTree:
        break;
    }
    const C& tree = *v.tree();
    // Children resolve from the tree that directly holds them, not from the one where the walk
    // began.
    auto element = [&](const Value& raw, const std::string& sub) -> kit::Result<brisa::Value> {
      auto r = C::Resolve(raw, tree, opts_);
      if (!r) return r.error();
      return Dynamic(*r, sub, depth + 1);
    };
    // Only a pure list becomes an array. A tree with both parts, or an empty one, becomes an
    // object made from its dictionary.
    if (tree.IsArray() && !tree.IsDict()) {
      brisa::Value::Array out;
      out.reserve(tree.list().size());
      for (size_t i = 0; i < tree.list().size(); ++i) {
        auto e = element(tree.list()[i], JoinPath(path, std::to_string(i)));
        if (!e) return e.error();
        out.push_back(std::move(*e));
      }
      return brisa::Value(std::move(out));
    }
    brisa::Value::Object out;
    for (const auto& [key, raw] : tree.dict()) {
      auto e = element(raw, JoinPath(path, key));
      if (!e) return e.error();
      out.emplace(key, std::move(*e));
    }
    return brisa::Value(std::move(out));
  }

  // Held by reference, so the options must outlive the Unpacker; UnpackTyped keeps it as a local
  // for that reason.
  const ResolveOptions& opts_;
};

}  // namespace

kit::Error UnpackTyped(const C& tree, const rt::TypeRecord* type, void* target, const ResolveOptions& opts) {
  Unpacker u(opts);
  // The walk starts from the tree's own path, so errors name the full key even when a sub-tree is
  // unpacked.
  std::string path = tree.Path();
  // A record reads the tree's dictionary directly; anything else takes the
  // tree as its value (a list, a map, a dynamic value, a kept sub-tree).
  if (type->Kind() == rt::Kind::kRecord && !type->IsOpaque() && type->OwnUnpack().fn == nullptr) {
    if (tree.IsArray() && !tree.IsDict()) {
      return kit::Errorf("can not convert 'array' into 'object' accessing '{}'", path);
    }
    return u.Record(tree, type, target, path, 0);
  }
  // Needs the tree to be owned by a shared_ptr, as shared_from_this throws otherwise. The cast is
  // there because a Value holds a non-const tree.
  Value self = Value::Tree(std::const_pointer_cast<C>(tree.shared_from_this()));
  // The tree is treated as a value stored in its parent; a root has none and acts as its own
  // holder.
  auto holder = tree.parent();
  return u.Value_(self, holder ? *holder : tree, type, target, path, 0);
}

// ---------------------------------------------------------------------------
// Trees from typed values

class TypedBuilder {
 public:
  // The reverse of Value_: tests the special types first, then goes by kind. A null result means
  // "no value", and each caller decides about it: Fields leaves the key out, lists and maps keep
  // the null, and TreeFromTyped returns an empty tree.
  kit::Result<Value> Build(const rt::TypeRecord* t, const void* p, int depth) {
    // Also ends the walk over values whose pointers lead back to themselves.
    if (depth > kMaxDepth) return kit::Error::New("value nested too deeply for a tree");
    if (t == rt::TypeOf<std::shared_ptr<C>>()) {
      const auto& sub = *static_cast<const std::shared_ptr<C>*>(p);
      if (!sub) return Value();
      // Cloned, so that the caller's own sub-tree is not put into the new tree.
      return Value::Tree(sub->Clone());
    }
    if (t == rt::TypeOf<kit::Duration>()) {
      // As duration text, so that it reads back as the same duration (a bare
      // number would read back as seconds).
      return Value::String(kit::FormatDuration(*static_cast<const kit::Duration*>(p)));
    }
    if (t == rt::TypeOf<brisa::Value>()) return FromDynamic(*static_cast<const brisa::Value*>(p), depth);

    rt::Kind k = t->Kind();
    if (k == rt::Kind::kBool) return Value::Bool(*static_cast<const bool*>(p));
    if (IsIntKind(k)) {
      switch (t->Size) {
        case 1:
          return Value::Int(*static_cast<const int8_t*>(p));
        case 2:
          return Value::Int(*static_cast<const int16_t*>(p));
        case 4:
          return Value::Int(*static_cast<const int32_t*>(p));
        case 8: {
          int64_t x;
          std::memcpy(&x, p, sizeof x);
          return Value::Int(x);
        }
        default:
          break;
      }
    }
    if (IsUintKind(k)) {
      uint64_t x = 0;
      switch (t->Size) {
        case 1:
          x = *static_cast<const uint8_t*>(p);
          break;
        case 2:
          x = *static_cast<const uint16_t*>(p);
          break;
        case 4:
          x = *static_cast<const uint32_t*>(p);
          break;
        case 8:
          std::memcpy(&x, p, sizeof x);
          break;
        default:
          return Unsupported(t);
      }
      // Unsigned values that fit int64_t are stored as Int, so 5 gives the same kind of value
      // whether its field was signed or not. Only numbers from 9223372036854775808 up stay Uint.
      if (x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Int(static_cast<int64_t>(x));
      }
      return Value::Uint(x);
    }
    // Widened to double exactly, which can show digits that the float's short form hides: 0.1f
    // becomes about 0.100000001490116.
    if (k == rt::Kind::kFloat32) return Value::Float(*static_cast<const float*>(p));
    if (k == rt::Kind::kFloat64) return Value::Float(*static_cast<const double*>(p));

    switch (k) {
      case rt::Kind::kString: {
        const rt::StringOps* ops = t->string_ops();
        // Built from data and size, so zero bytes inside the string are kept.
        return Value::String(std::string(ops->data(p), ops->size(p)));
      }
      case rt::Kind::kRecord: {
        if (t->IsOpaque()) return Unsupported(t);
        auto tree = C::New();
        // Set even if no field is written, so that a record with only absent values still gives an
        // empty dictionary.
        tree->has_dict_ = true;
        if (auto err = Fields(*tree, t, p, depth)) return err;
        return Value::Tree(std::move(tree));
      }
      case rt::Kind::kPointer: {
        const rt::PointerOps* ops = t->pointer_ops();
        if (ops == nullptr || ops->is_null(p)) return Value();
        return Build(t->Elem(), ops->deref(p), depth + 1);
      }
      case rt::Kind::kList:
      case rt::Kind::kArray: {
        const rt::TypeRecord* et = t->Elem();
        size_t n = k == rt::Kind::kList ? t->list_ops()->size(p) : t->Len();
        const char* data =
            k == rt::Kind::kList ? static_cast<const char*>(t->list_ops()->data(p)) : static_cast<const char*>(p);
        auto tree = C::New();
        tree->has_list_ = true;
        for (size_t i = 0; i < n; ++i) {
          // Null elements are kept, unlike null fields of a record, because leaving one out would
          // shift the positions of those after it.
          auto e = Build(et, data + i * et->Size, depth + 1);
          if (!e) return e.error();
          tree->list_.push_back(std::move(*e));
          // Adopt gets the element as stored in the list; `e` has been moved from by now.
          tree->Adopt(tree->list_.back(), std::to_string(i));
        }
        return Value::Tree(std::move(tree));
      }
      case rt::Kind::kMap: {
        const rt::MapOps* ops = t->map_ops();
        const rt::TypeRecord* kt = t->Key();
        auto tree = C::New();
        tree->has_dict_ = true;
        rt::MapIterator it;
        for (ops->begin(p, &it); it.Key != nullptr; ops->next(&it)) {
          // Keys are built like values and then turned into text, so an integer key 8080 becomes
          // "8080". Keys that give a tree or a null have no such text and are refused.
          // Unpacker::Map accepts only std::string keys, so a map with other keys can be written
          // but not read back into its own type.
          auto key = Build(kt, it.Key, depth + 1);
          if (!key) return key.error();
          if (key->is_tree() || key->is_null()) return Unsupported(t);
          auto e = Build(t->Elem(), it.Value, depth + 1);
          if (!e) return e.error();
          std::string name = key->ScalarText();
          // The name is used whole, without the SplitPath that Fields applies to a record's keys.
          // If two keys give the same text, the later entry replaces the earlier one.
          Value& slot = tree->dict_[name];
          slot = std::move(*e);
          tree->Adopt(slot, name);
        }
        return Value::Tree(std::move(tree));
      }
      default:
        break;
    }
    return Unsupported(t);
  }

 private:
  static kit::Error Unsupported(const rt::TypeRecord* t) {
    return kit::Errorf("can not make a configuration value of type {}", t->String());
  }

  // Mirrors Unpacker::Record: the same KeyOf and the same test for inline fields, so the two must
  // be changed together. Inline records write into the same `tree`.
  kit::Error Fields(C& tree, const rt::TypeRecord* t, const void* p, int depth) {
    for (size_t i = 0; i < t->NumField(); ++i) {
      const rt::FieldRecord& f = t->Field(i);
      if (!f.Exported) continue;
      FieldKey key = KeyOf(f);
      if (key.ignore) continue;
      const void* field = static_cast<const char*>(p) + f.Offset;
      if ((f.Embedded && rt::TagGet(f.Tag, "config").empty()) || key.inline_) {
        if (f.Type->Kind() != rt::Kind::kRecord || f.Type->IsOpaque()) return Unsupported(f.Type);
        if (auto err = Fields(tree, f.Type, field, depth + 1)) return err;
        continue;
      }
      auto v = Build(f.Type, field, depth + 1);
      if (!v) return v.error();
      if (v->is_null()) continue;  // absent optional values stay absent
      // A tag name may be a path of several segments. An empty result is refused here because
      // Insert takes the last segment.
      auto segs = internal::SplitPath(key.name);
      if (!segs || segs->empty()) return kit::Errorf("invalid key '{}' of {}", key.name, t->String());
      Insert(tree, *segs, std::move(*v));
    }
    return {};
  }

  static void Insert(C& tree, const std::vector<std::string>& segs, Value v) {
    // For the segments log and level, the node is the dictionary under "log" and the value goes
    // into its "level" entry. A value already there is replaced, so of two fields with the same
    // key the later one wins.
    C* node = tree.MakeDictPath(segs);
    Value& slot = node->dict_[segs.back()];
    slot = std::move(v);
    node->Adopt(slot, segs.back());
  }

  // Takes over the depth of its caller, so a dynamic value deep inside a record shares the one
  // limit with everything around it.
  kit::Result<Value> FromDynamic(const brisa::Value& d, int depth) {
    if (depth > kMaxDepth) return kit::Error::New("value nested too deeply for a tree");
    switch (d.type()) {
      case brisa::Value::Type::kNull:
        return Value();
      case brisa::Value::Type::kBool:
        return Value::Bool(*d.if_bool());
      case brisa::Value::Type::kInt64:
        return Value::Int(*d.if_int64());
      case brisa::Value::Type::kUint64:
        return Value::Uint(*d.if_uint64());
      case brisa::Value::Type::kDouble:
        return Value::Float(*d.if_double());
      case brisa::Value::Type::kNumber: {
        // This number is held as text, so its type comes from parsing it as a plain scalar. If
        // that gives null, the text is kept as a string instead of losing the value.
        Value typed = ParsePlainScalar(d.if_number()->text);
        if (typed.is_null()) return Value::String(d.if_number()->text);
        return typed;
      }
      case brisa::Value::Type::kString:
        return Value::String(*d.if_string());
      case brisa::Value::Type::kArray: {
        auto tree = C::New();
        tree->has_list_ = true;
        for (const brisa::Value& e : *d.if_array()) {
          auto v = FromDynamic(e, depth + 1);
          if (!v) return v.error();
          tree->list_.push_back(std::move(*v));
          // The element has already been appended, so its index is the size less one.
          tree->Adopt(tree->list_.back(), std::to_string(tree->list_.size() - 1));
        }
        return Value::Tree(std::move(tree));
      }
      case brisa::Value::Type::kObject: {
        auto tree = C::New();
        tree->has_dict_ = true;
        for (const auto& [k, e] : *d.if_object()) {
          auto v = FromDynamic(e, depth + 1);
          if (!v) return v.error();
          Value& slot = tree->dict_[k];
          slot = std::move(*v);
          tree->Adopt(slot, k);
        }
        return Value::Tree(std::move(tree));
      }
    }
    return Value();
  }
};

// Only values that build into a tree are accepted: records, lists, arrays, maps and the like. A
// plain number, a string, or a duration, which builds into text, is an error.
kit::Result<std::shared_ptr<C>> TreeFromTyped(const rt::TypeRecord* type, const void* value) {
  auto v = TypedBuilder().Build(type, value, 0);
  if (!v) return v.error();
  // A null at the top, such as an empty pointer, counts as an empty configuration, not as an
  // error.
  if (v->is_null()) return C::New();
  if (!v->is_tree()) {
    return kit::Errorf("can not make a tree of a value of type {}", type->String());
  }
  return v->tree();
}

// The overload for a tree itself, which the template in the header excludes; it copies the tree
// without going through type descriptions.
kit::Result<std::shared_ptr<C>> NewConfigFrom(const C& tree) { return tree.Clone(); }

}  // namespace config
