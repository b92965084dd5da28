/*
 * Turns a stream of events (nil, numbers, strings, keys, starts and ends of arrays and objects)
 * into a value in memory whose layout is described by a type record. Unfolder keeps a stack of
 * ValueUnfolder objects, one for each value still being built, and hands each event to the top
 * one. That one stores the value, asks to be removed, or supplies another unfolder that then
 * receives the same event again. For picks the unfolder for a type, and containers call it once an
 * element arrives. SetTarget must succeed before the first event, and the target memory must stay
 * valid until the value is complete, because the unfolders hold raw pointers into it.
 */
#include "basis/typeconv/unfold.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "basis/typeconv/fold.h"
#include "brisa/describe.h"
#include "brisa/value.h"

namespace typeconv {

namespace rt = brisa::rt;

namespace {

kit::Error Refuse(std::string_view text) { return kit::Error::New(std::string(text)); }

// Writes exactly sizeof(T) bytes, so the type the caller casts to decides how much of the field is
// touched. Going through memcpy avoids typed access through a void pointer.
template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The number a signed field of `size` bytes can hold.
bool FitsSigned(int64_t v, size_t size) {
  // An 8-byte field holds any int64_t, and the shift below would leave no valid maximum for that
  // size.
  if (size >= 8) return true;
  // For size 1 this gives (1 << 7) - 1 = 127, and the check below accepts -128 to 127. Writing the
  // minimum as -max - 1 keeps the arithmetic in range.
  int64_t max = (int64_t{1} << (size * 8 - 1)) - 1;
  return v >= -max - 1 && v <= max;
}

bool FitsUnsigned(uint64_t v, size_t size) {
  // Shifting a 64-bit value by 64 is undefined, so eight bytes must return before the shift. For
  // size 2 the limit is 65535.
  if (size >= 8) return true;
  return v <= (uint64_t{1} << (size * 8)) - 1;
}

// Narrows without checking, so callers run FitsSigned first. The default case writes eight bytes
// and therefore suits only 8-byte fields.
void StoreSigned(void* p, size_t size, int64_t v) {
  switch (size) {
    case 1:
      Store(p, static_cast<int8_t>(v));
      break;
    case 2:
      Store(p, static_cast<int16_t>(v));
      break;
    case 4:
      Store(p, static_cast<int32_t>(v));
      break;
    default:
      Store(p, v);
  }
}

// Unsigned counterpart of StoreSigned, with the same need for a prior range check by the caller.
void StoreUnsigned(void* p, size_t size, uint64_t v) {
  switch (size) {
    case 1:
      Store(p, static_cast<uint8_t>(v));
      break;
    case 2:
      Store(p, static_cast<uint16_t>(v));
      break;
    case 4:
      Store(p, static_cast<uint32_t>(v));
      break;
    default:
      Store(p, v);
  }
}

// Used when nil arrives for a target that has no nil form of its own. A type whose operations lack
// assign_default yields an error and leaves the target untouched.
kit::Error AssignDefault(const rt::TypeRecord* t, void* p) {
  if (!t->ops().assign_default) return kit::Errorf("cannot reset a value of type {}", t->String());
  return rt::OpError(t->ops().assign_default(p), t, "reset");
}

// Numbers into integer fields, range-checked; floats must be whole.
class IntUnfolder final : public ValueUnfolder {
 public:
  IntUnfolder(const rt::TypeRecord* t, void* p, bool is_signed) : t_(t), p_(p), signed_(is_signed) {}

  kit::Error OnNil(UnfoldContext& ctx) override {
    ctx.Done();
    return AssignDefault(t_, p_);
  }
  kit::Error OnInt(UnfoldContext& ctx, int64_t v) override {
    ctx.Done();
    if (signed_) {
      if (!FitsSigned(v, t_->Size)) return OutOfRange(v);
      StoreSigned(p_, t_->Size, v);
      return {};
    }
    // The sign test has to come first: -1 cast to uint64_t becomes the largest 64-bit value, which
    // FitsUnsigned would accept for an 8-byte field.
    if (v < 0 || !FitsUnsigned(static_cast<uint64_t>(v), t_->Size)) return OutOfRange(v);
    StoreUnsigned(p_, t_->Size, static_cast<uint64_t>(v));
    return {};
  }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t v) override {
    ctx.Done();
    if (signed_) {
      // Values above the int64_t maximum are rejected before the cast. Otherwise
      // 18446744073709551615 would turn into -1 and pass FitsSigned. The || guarantees that order.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          !FitsSigned(static_cast<int64_t>(v), t_->Size)) {
        return OutOfRange(v);
      }
      StoreSigned(p_, t_->Size, static_cast<int64_t>(v));
      return {};
    }
    if (!FitsUnsigned(v, t_->Size)) return OutOfRange(v);
    StoreUnsigned(p_, t_->Size, v);
    return {};
  }
  // Converts a whole number to an integer and leaves the width check to OnInt or OnUint. For
  // example, 300.0 becomes 300 and is then refused by a 1-byte field, while 2.5 is refused here.
  kit::Error OnFloat(UnfoldContext& ctx, double v) override {
    // Infinity equals its own truncation, so the finite test is needed as well as the comparison.
    if (!std::isfinite(v) || v != std::trunc(v)) {
      ctx.Done();
      return OutOfRange(v);
    }
    // The bounds are -2^63 inclusive and 2^63 exclusive, which doubles represent exactly. Casting
    // a double outside the integer's range is undefined, so the range is settled before each cast.
    // OnInt calls Done itself, which is why it is not called here.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return OnInt(ctx, static_cast<int64_t>(v));
    // Reached by whole values from 2^63 up to, but not including, 2^64. A signed target still
    // refuses them inside OnUint.
    if (v >= 0 && v < 18446744073709551616.0) return OnUint(ctx, static_cast<uint64_t>(v));
    ctx.Done();
    return OutOfRange(v);
  }

 private:
  template <class V>
  kit::Error OutOfRange(V v) const {
    return kit::Errorf("cannot store {} in {}", v, t_->String());
  }
  const rt::TypeRecord* t_;
  void* p_;
  bool signed_;
};

// Accepts any number event without an exactness check, unlike IntUnfolder. An integer beyond 2^53
// may be rounded: 9007199254740993 is stored as 9007199254740992.
class FloatUnfolder final : public ValueUnfolder {
 public:
  FloatUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}
  kit::Error OnNil(UnfoldContext& ctx) override {
    ctx.Done();
    return AssignDefault(t_, p_);
  }
  kit::Error OnInt(UnfoldContext& ctx, int64_t v) override { return Set(ctx, static_cast<double>(v)); }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t v) override { return Set(ctx, static_cast<double>(v)); }
  kit::Error OnFloat(UnfoldContext& ctx, double v) override { return Set(ctx, v); }

 private:
  kit::Error Set(UnfoldContext& ctx, double v) {
    ctx.Done();
    // The field width follows the kind: four bytes for kFloat32, eight otherwise. Storing a double
    // in a 4-byte field would overwrite its neighbour.
    if (t_->Kind() == rt::Kind::kFloat32) {
      Store(p_, static_cast<float>(v));
    } else {
      Store(p_, v);
    }
    return {};
  }
  const rt::TypeRecord* t_;
  void* p_;
};

class BoolUnfolder final : public ValueUnfolder {
 public:
  explicit BoolUnfolder(void* p) : p_(p) {}
  // Nil counts as false. Done is left to OnBool.
  kit::Error OnNil(UnfoldContext& ctx) override { return OnBool(ctx, false); }
  kit::Error OnBool(UnfoldContext& ctx, bool v) override {
    ctx.Done();
    Store(p_, v);
    return {};
  }

 private:
  void* p_;
};

class StringUnfolder final : public ValueUnfolder {
 public:
  StringUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}
  // Nil becomes the empty string through the ordinary assign path, so assign_default is not needed
  // for strings.
  kit::Error OnNil(UnfoldContext& ctx) override { return OnString(ctx, ""); }
  kit::Error OnString(UnfoldContext& ctx, std::string_view v) override {
    ctx.Done();
    return rt::OpError(t_->string_ops()->assign(p_, v.data(), v.size()), t_, "assign");
  }

 private:
  const rt::TypeRecord* t_;
  void* p_;
};

// Consumes one value of any shape.
class SkipUnfolder final : public ValueUnfolder {
 public:
  kit::Error OnObjectStart(UnfoldContext&, int64_t, BaseType) override { return Open(); }
  kit::Error OnArrayStart(UnfoldContext&, int64_t, BaseType) override { return Open(); }
  kit::Error OnObjectFinished(UnfoldContext& ctx) override { return Close(ctx, kErrUnexpectedObjectClose); }
  kit::Error OnArrayFinished(UnfoldContext& ctx) override { return Close(ctx, kErrUnexpectedArrayClose); }
  kit::Error OnKey(UnfoldContext&, std::string_view) override {
    // A key makes sense only inside something already opened. At depth 0 a value is expected, so a
    // key is refused.
    return depth_ > 0 ? kit::Error() : Refuse(kErrUnexpectedString);
  }
  kit::Error OnNil(UnfoldContext& ctx) override { return Scalar(ctx); }
  kit::Error OnBool(UnfoldContext& ctx, bool) override { return Scalar(ctx); }
  kit::Error OnString(UnfoldContext& ctx, std::string_view) override { return Scalar(ctx); }
  kit::Error OnInt(UnfoldContext& ctx, int64_t) override { return Scalar(ctx); }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t) override { return Scalar(ctx); }
  kit::Error OnFloat(UnfoldContext& ctx, double) override { return Scalar(ctx); }

 private:
  kit::Error Open() {
    ++depth_;
    return {};
  }
  kit::Error Close(UnfoldContext& ctx, std::string_view refusal) {
    // Checking before the decrement keeps the depth from going negative. Object and array ends
    // share one counter, so their pairing is not compared.
    if (depth_ == 0) return Refuse(refusal);
    if (--depth_ == 0) ctx.Done();
    return {};
  }
  kit::Error Scalar(UnfoldContext& ctx) {
    if (depth_ == 0) ctx.Done();
    return {};
  }
  int depth_ = 0;
};

// Base of the container unfolders: a container value starts with its start
// event (or is nil), and every value event inside it starts an element.
class ContainerUnfolder : public ValueUnfolder {
 public:
  // Nil before the start stands for the whole container, while nil after it is an element, as in
  // [null].
  kit::Error OnNil(UnfoldContext& ctx) override { return started_ ? Element(ctx) : Nil(ctx); }
  kit::Error OnBool(UnfoldContext& ctx, bool) override { return ElementOr(ctx, kErrUnexpectedBool); }
  kit::Error OnString(UnfoldContext& ctx, std::string_view) override { return ElementOr(ctx, kErrUnexpectedString); }
  kit::Error OnInt(UnfoldContext& ctx, int64_t) override { return ElementOr(ctx, kErrUnexpectedNumber); }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t) override { return ElementOr(ctx, kErrUnexpectedNumber); }
  kit::Error OnFloat(UnfoldContext& ctx, double) override { return ElementOr(ctx, kErrUnexpectedNumber); }

 protected:
  // The nil value in place of the container.
  virtual kit::Error Nil(UnfoldContext& ctx) = 0;
  // Pushes the unfolder of the next element (or member value).
  virtual kit::Error Element(UnfoldContext& ctx) = 0;

  kit::Error ElementOr(UnfoldContext& ctx, std::string_view refusal) {
    return started_ ? Element(ctx) : Refuse(refusal);
  }
  // Set by the subclass on its own start event and never cleared, so an unfolder serves a single
  // container value.
  bool started_ = false;
};

// Fills both growable lists and fixed-length arrays. Lists are emptied and appended to, whereas
// arrays are overwritten in place from index 0, so a shorter input leaves the remaining slots as
// they were.
class ListUnfolder final : public ContainerUnfolder {
 public:
  ListUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}

  kit::Error OnArrayStart(UnfoldContext& ctx, int64_t len, BaseType) override {
    // Once started, another array start opens a nested array, which is an element of this one.
    if (started_) return Element(ctx);
    started_ = true;
    if (t_->Kind() == rt::Kind::kList) {
      t_->list_ops()->clear(p_);
      // The announced length serves only to reserve space. Zero or a negative value skips that,
      // and the element count is not compared with it later.
      if (len > 0) return rt::OpError(t_->list_ops()->reserve(p_, static_cast<size_t>(len)), t_, "reserve");
    }
    return {};
  }
  kit::Error OnArrayFinished(UnfoldContext& ctx) override {
    if (!started_) return Refuse(kErrUnexpectedArrayClose);
    ctx.Done();
    return {};
  }
  kit::Error OnObjectStart(UnfoldContext& ctx, int64_t, BaseType) override {
    return ElementOr(ctx, kErrUnexpectedObjectStart);
  }

 protected:
  kit::Error Nil(UnfoldContext& ctx) override {
    ctx.Done();
    return AssignDefault(t_, p_);
  }
  kit::Error Element(UnfoldContext& ctx) override {
    const rt::TypeRecord* e = t_->Elem();
    void* slot;
    if (t_->Kind() == rt::Kind::kList) {
      if (!t_->list_ops()->append_default) return kit::Errorf("cannot append to {}", t_->String());
      // The new slot is handed to a child unfolder. This list receives no further events until
      // that child is done, so no later append happens while the child still writes through the
      // pointer.
      slot = t_->list_ops()->append_default(p_);
      if (!slot) return rt::OpError(rt::OpStatus::kNoMemory, t_, "append");
    } else {
      // For an array of length 3, indexes 0 to 2 pass and a fourth element is refused before an
      // address past the end is formed.
      if (index_ >= t_->Len()) return kit::Errorf("too many elements for {}", t_->String());
      // Elements lie Size bytes apart, so index 2 with 8-byte elements is at byte 16.
      slot = static_cast<char*>(p_) + index_ * e->Size;
      ++index_;
    }
    kit::Result<std::unique_ptr<ValueUnfolder>> child = ctx.For(e, slot);
    if (!child) return child.error();
    // Dispatch sends the current event to the child next, so the event that revealed the element
    // is also the one that fills it.
    ctx.Push(std::move(*child));
    return {};
  }

 private:
  const rt::TypeRecord* t_;
  void* p_;
  size_t index_ = 0;
};

// Members of an object, by key: the key-value pairs of a map, or the fields
// of a record.
class ObjectUnfolder : public ContainerUnfolder {
 public:
  kit::Error OnObjectStart(UnfoldContext& ctx, int64_t, BaseType) override {
    if (started_) return Element(ctx);
    started_ = true;
    return Start();
  }
  kit::Error OnObjectFinished(UnfoldContext& ctx) override {
    if (!started_ || have_key_) return Refuse(kErrUnexpectedObjectClose);
    ctx.Done();
    return {};
  }
  kit::Error OnKey(UnfoldContext&, std::string_view key) override {
    if (!started_ || have_key_) return Refuse(kErrUnexpectedString);
    have_key_ = true;
    // The key is copied because its value arrives in a later event, when the caller's view may no
    // longer be valid.
    key_.assign(key);
    return {};
  }
  kit::Error OnArrayStart(UnfoldContext& ctx, int64_t, BaseType) override {
    return ElementOr(ctx, kErrUnexpectedArrayStart);
  }

 protected:
  virtual kit::Error Start() = 0;
  // The unfolder of the member named `key` (a skipping one to ignore it).
  virtual kit::Result<std::unique_ptr<ValueUnfolder>> Member(UnfoldContext& ctx, const std::string& key) = 0;

  kit::Error Element(UnfoldContext& ctx) override {
    if (!have_key_) return Refuse(kErrExpectedKey);
    // Cleared before the lookup, so the key is used up even if Member fails, and the next key can
    // be taken once the child is done.
    have_key_ = false;
    kit::Result<std::unique_ptr<ValueUnfolder>> child = Member(ctx, key_);
    if (!child) return child.error();
    ctx.Push(std::move(*child));
    return {};
  }

 private:
  bool have_key_ = false;
  std::string key_;
};

class MapUnfolder final : public ObjectUnfolder {
 public:
  MapUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}

 protected:
  kit::Error Nil(UnfoldContext& ctx) override {
    ctx.Done();
    return AssignDefault(t_, p_);
  }
  kit::Error Start() override {
    // Existing entries are dropped when the object starts, so the result holds only entries from
    // the input.
    t_->map_ops()->clear(p_);
    return {};
  }
  kit::Result<std::unique_ptr<ValueUnfolder>> Member(UnfoldContext& ctx, const std::string& key) override {
    if (!t_->map_ops()->insert_or_assign) return kit::Errorf("cannot insert into {}", t_->String());
    // Text keys share the layout of std::string (checked when the target
    // was accepted).
    void* slot = t_->map_ops()->insert_or_assign(p_, &key);
    if (!slot) return rt::OpError(rt::OpStatus::kNoMemory, t_, "insert");
    return ctx.For(t_->Elem(), slot);
  }

 private:
  const rt::TypeRecord* t_;
  void* p_;
};

// The offset counts from the start of the outermost record, also for fields that come from inline
// records.
struct FieldSlot {
  const rt::TypeRecord* type;
  size_t offset;
};

// The record's fields by structure key, inline records spread out.
void CollectFields(const rt::TypeRecord* t, size_t base, std::map<std::string, FieldSlot>* out) {
  for (size_t i = 0; i < t->NumField(); ++i) {
    const rt::FieldRecord& f = t->Field(i);
    FieldKey key = StructKey(f);
    if (key.skip) continue;
    if (key.inline_ && f.Type->Kind() == rt::Kind::kRecord && !f.Type->IsOpaque()) {
      CollectFields(f.Type, base + f.Offset, out);
      continue;
    }
    // emplace does not replace an existing entry, so when two fields share a key, the one met
    // first in field order wins.
    out->emplace(key.name, FieldSlot{f.Type, base + f.Offset});
  }
}

// Fields are not reset at the start, so a field whose key is missing from the input keeps its
// previous value. A key that occurs twice unfolds into the same field again.
class RecordUnfolder final : public ObjectUnfolder {
 public:
  RecordUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}

 protected:
  kit::Error Nil(UnfoldContext& ctx) override {
    ctx.Done();
    return AssignDefault(t_, p_);
  }
  kit::Error Start() override {
    CollectFields(t_, 0, &fields_);
    return {};
  }
  kit::Result<std::unique_ptr<ValueUnfolder>> Member(UnfoldContext& ctx, const std::string& key) override {
    auto it = fields_.find(key);
    // An unknown key is not an error. Its value still has to be consumed, however deeply nested,
    // or its events would reach this record as members.
    if (it == fields_.end()) return std::unique_ptr<ValueUnfolder>(std::make_unique<SkipUnfolder>());
    return ctx.For(it->second.type, static_cast<char*>(p_) + it->second.offset);
  }

 private:
  const rt::TypeRecord* t_;
  void* p_;
  std::map<std::string, FieldSlot> fields_;
};

// Nil resets the pointer. Any value that can start makes sure a pointee exists and passes the work
// to the pointee's unfolder; keys and end events fall through to the refusing defaults.
class PointerUnfolder final : public ValueUnfolder {
 public:
  PointerUnfolder(const rt::TypeRecord* t, void* p) : t_(t), p_(p) {}

  kit::Error OnNil(UnfoldContext& ctx) override {
    ctx.Done();
    t_->pointer_ops()->reset(p_);
    return {};
  }
  kit::Error OnObjectStart(UnfoldContext& ctx, int64_t, BaseType) override { return Value(ctx); }
  kit::Error OnArrayStart(UnfoldContext& ctx, int64_t, BaseType) override { return Value(ctx); }
  kit::Error OnBool(UnfoldContext& ctx, bool) override { return Value(ctx); }
  kit::Error OnString(UnfoldContext& ctx, std::string_view) override { return Value(ctx); }
  kit::Error OnInt(UnfoldContext& ctx, int64_t) override { return Value(ctx); }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t) override { return Value(ctx); }
  kit::Error OnFloat(UnfoldContext& ctx, double) override { return Value(ctx); }

 private:
  kit::Error Value(UnfoldContext& ctx) {
    const rt::PointerOps* ops = t_->pointer_ops();
    if (!ops->ensure) return kit::Errorf("cannot allocate the value of {}", t_->String());
    void* pointee = ops->ensure(p_);
    if (!pointee) return rt::OpError(rt::OpStatus::kNoMemory, t_, "allocate");
    kit::Result<std::unique_ptr<ValueUnfolder>> next = ctx.For(t_->Elem(), pointee);
    if (!next) return next.error();
    // Replacing rather than pushing matters: a pointer has nothing left to do once its pointee is
    // filled, and an entry left on the stack would catch the next event meant for the parent.
    // Pointers to pointers resolve by repeated replacement.
    ctx.Replace(std::move(*next));
    return {};
  }
  const rt::TypeRecord* t_;
  void* p_;
};

// Builds a dynamic value.
class DynamicUnfolder final : public ValueUnfolder {
 public:
  explicit DynamicUnfolder(brisa::Value* v) : v_(v) {}

  kit::Error OnObjectStart(UnfoldContext& ctx, int64_t, BaseType) override {
    if (state_ != kStart) return Nested(ctx);
    *v_ = brisa::Value::Object();
    state_ = kObject;
    return {};
  }
  kit::Error OnArrayStart(UnfoldContext& ctx, int64_t len, BaseType) override {
    if (state_ != kStart) return Nested(ctx);
    *v_ = brisa::Value::Array();
    if (len > 0) v_->if_array()->reserve(static_cast<size_t>(len));
    state_ = kArray;
    return {};
  }
  kit::Error OnObjectFinished(UnfoldContext& ctx) override {
    // As in ObjectUnfolder, an object may not end between a key and its value.
    if (state_ != kObject || have_key_) return Refuse(kErrUnexpectedObjectClose);
    ctx.Done();
    return {};
  }
  kit::Error OnArrayFinished(UnfoldContext& ctx) override {
    if (state_ != kArray) return Refuse(kErrUnexpectedArrayClose);
    ctx.Done();
    return {};
  }
  kit::Error OnKey(UnfoldContext&, std::string_view key) override {
    if (state_ != kObject || have_key_) return Refuse(kErrUnexpectedString);
    have_key_ = true;
    key_.assign(key);
    return {};
  }
  kit::Error OnNil(UnfoldContext& ctx) override { return Scalar(ctx, brisa::Value()); }
  kit::Error OnBool(UnfoldContext& ctx, bool v) override { return Scalar(ctx, brisa::Value(v)); }
  kit::Error OnString(UnfoldContext& ctx, std::string_view v) override { return Scalar(ctx, brisa::Value(v)); }
  kit::Error OnInt(UnfoldContext& ctx, int64_t v) override { return Scalar(ctx, brisa::Value(v)); }
  kit::Error OnUint(UnfoldContext& ctx, uint64_t v) override { return Scalar(ctx, brisa::Value(v)); }
  kit::Error OnFloat(UnfoldContext& ctx, double v) override { return Scalar(ctx, brisa::Value(v)); }

 private:
  enum State { kStart, kObject, kArray };

  kit::Error Scalar(UnfoldContext& ctx, brisa::Value v) {
    // Inside a container the value passed in is dropped here. The child pushed by Nested receives
    // the same event and builds it again in its own slot.
    if (state_ != kStart) return Nested(ctx);
    *v_ = std::move(v);
    ctx.Done();
    return {};
  }
  // A value inside this object or array: built by a child of its own.
  kit::Error Nested(UnfoldContext& ctx) {
    brisa::Value* slot;
    if (state_ == kArray) {
      // The element address stays usable because the array grows again only after the child
      // writing to it has finished.
      slot = &v_->if_array()->emplace_back();
    } else {
      if (!have_key_) return Refuse(kErrExpectedKey);
      have_key_ = false;
      slot = &(*v_)[key_];
    }
    ctx.Push(std::make_unique<DynamicUnfolder>(slot));
    return {};
  }

  brisa::Value* v_;
  State state_ = kStart;
  bool have_key_ = false;
  std::string key_;
};

}  // namespace

// The defaults refuse each event, so a subclass overrides just what it accepts. They do not call
// Done, so the refusing unfolder stays on the stack.
kit::Error ValueUnfolder::OnObjectStart(UnfoldContext&, int64_t, BaseType) { return Refuse(kErrUnexpectedObjectStart); }
kit::Error ValueUnfolder::OnObjectFinished(UnfoldContext&) { return Refuse(kErrUnexpectedObjectClose); }
kit::Error ValueUnfolder::OnKey(UnfoldContext&, std::string_view) { return Refuse(kErrUnexpectedString); }
kit::Error ValueUnfolder::OnArrayStart(UnfoldContext&, int64_t, BaseType) { return Refuse(kErrUnexpectedArrayStart); }
kit::Error ValueUnfolder::OnArrayFinished(UnfoldContext&) { return Refuse(kErrUnexpectedArrayClose); }
kit::Error ValueUnfolder::OnNil(UnfoldContext&) { return Refuse(kErrUnexpectedNil); }
kit::Error ValueUnfolder::OnBool(UnfoldContext&, bool) { return Refuse(kErrUnexpectedBool); }
kit::Error ValueUnfolder::OnString(UnfoldContext&, std::string_view) { return Refuse(kErrUnexpectedString); }
kit::Error ValueUnfolder::OnInt(UnfoldContext&, int64_t) { return Refuse(kErrUnexpectedNumber); }
kit::Error ValueUnfolder::OnUint(UnfoldContext&, uint64_t) { return Refuse(kErrUnexpectedNumber); }
kit::Error ValueUnfolder::OnFloat(UnfoldContext&, double) { return Refuse(kErrUnexpectedNumber); }

// Element, field and pointee types are looked up when their values arrive, not when the target is
// set. An empty array can therefore be unfolded into a list whose element type is unsupported.
kit::Result<std::unique_ptr<ValueUnfolder>> Unfolder::For(const rt::TypeRecord* t, void* p) {
  using R = kit::Result<std::unique_ptr<ValueUnfolder>>;
  // Registered factories come before the built-in kinds, so they can override a supported type or
  // add one that the switch rejects, such as an opaque record. The lookup is by type record
  // address.
  if (auto it = factories_.find(t); it != factories_.end()) return R(it->second(p));
  switch (t->Kind()) {
    case rt::Kind::kBool:
      return R(std::make_unique<BoolUnfolder>(p));
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return R(std::make_unique<IntUnfolder>(t, p, true));
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
    case rt::Kind::kUintptr:
      return R(std::make_unique<IntUnfolder>(t, p, false));
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return R(std::make_unique<FloatUnfolder>(t, p));
    case rt::Kind::kString:
      return R(std::make_unique<StringUnfolder>(t, p));
    case rt::Kind::kList:
    case rt::Kind::kArray:
      return R(std::make_unique<ListUnfolder>(t, p));
    case rt::Kind::kMap:
      // Keys are built as std::string; a text key type shares its layout.
      if (t->Key()->Kind() != rt::Kind::kString || t->Key()->Size != sizeof(std::string)) break;
      return R(std::make_unique<MapUnfolder>(t, p));
    case rt::Kind::kPointer:
      return R(std::make_unique<PointerUnfolder>(t, p));
    case rt::Kind::kInterface:
      // The cast below is valid for this one interface type; others end in the unsupported error.
      if (t != rt::TypeOf<brisa::Value>()) break;
      return R(std::make_unique<DynamicUnfolder>(static_cast<brisa::Value*>(p)));
    case rt::Kind::kRecord:
      if (t->IsOpaque()) break;
      return R(std::make_unique<RecordUnfolder>(t, p));
    default:
      break;
  }
  return kit::Errorf("unsupported type {}", t->String());
}

// Starts over with a new target, dropping any unfinished one. If the type is unsupported the stack
// stays empty and started_ stays false, so later events report that there is no target.
kit::Error Unfolder::SetTarget(const rt::TypeRecord* t, void* p) {
  stack_.clear();
  started_ = false;
  kit::Result<std::unique_ptr<ValueUnfolder>> u = For(t, p);
  if (!u) return u.error();
  stack_.push_back(std::move(*u));
  started_ = true;
  return {};
}

// Records the request only. The stack changes in Dispatch after the handler has returned, because
// the calling unfolder is itself owned by that stack.
void Unfolder::Push(std::unique_ptr<ValueUnfolder> child) {
  action_ = Action::kPush;
  pending_ = std::move(child);
}

// Deferred like Push, and more pressing here: an immediate swap would destroy the unfolder whose
// method is still running.
void Unfolder::Replace(std::unique_ptr<ValueUnfolder> next) {
  action_ = Action::kReplace;
  pending_ = std::move(next);
}

template <class Fn>
kit::Error Unfolder::Dispatch(Fn&& fn) {
  for (;;) {
    if (stack_.empty()) {
      // An empty stack has two causes, told apart by started_: the target was completed, or none
      // was set successfully.
      return kit::Error::New(started_ ? "value received after the target was complete" : "no target to unfold into");
    }
    action_ = Action::kNone;
    kit::Error err = fn(*stack_.back());
    Action a = action_;
    action_ = Action::kNone;
    // Taking the pending unfolder out of the member means an error return below discards it
    // instead of leaving it for the next event.
    std::unique_ptr<ValueUnfolder> next = std::move(pending_);
    switch (a) {
      case Action::kNone:
        return err;
      case Action::kDone:
        // Popped even when the handler failed, so the parent is on top again for the next event.
        stack_.pop_back();
        return err;
      case Action::kPush:
        if (err) return err;
        stack_.push_back(std::move(next));
        continue;
      case Action::kReplace:
        if (err) return err;
        stack_.back() = std::move(next);
        continue;
    }
  }
}

// This and the methods below wrap one event in a lambda and pass the Unfolder itself as the
// context, through which handlers reach For, Push, Replace and Done. The captures are by
// reference, which is fine because Dispatch finishes with the lambda before returning.
kit::Error Unfolder::OnObjectStart(int64_t len, BaseType base) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnObjectStart(*this, len, base); });
}
kit::Error Unfolder::OnObjectFinished() {
  return Dispatch([&](ValueUnfolder& u) { return u.OnObjectFinished(*this); });
}
kit::Error Unfolder::OnKey(std::string_view key) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnKey(*this, key); });
}
kit::Error Unfolder::OnArrayStart(int64_t len, BaseType base) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnArrayStart(*this, len, base); });
}
kit::Error Unfolder::OnArrayFinished() {
  return Dispatch([&](ValueUnfolder& u) { return u.OnArrayFinished(*this); });
}
kit::Error Unfolder::OnNil() {
  return Dispatch([&](ValueUnfolder& u) { return u.OnNil(*this); });
}
kit::Error Unfolder::OnBool(bool v) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnBool(*this, v); });
}
kit::Error Unfolder::OnString(std::string_view v) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnString(*this, v); });
}
kit::Error Unfolder::OnInt(int64_t v) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnInt(*this, v); });
}
kit::Error Unfolder::OnUint(uint64_t v) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnUint(*this, v); });
}
kit::Error Unfolder::OnFloat(double v) {
  return Dispatch([&](ValueUnfolder& u) { return u.OnFloat(*this, v); });
}

}  // namespace typeconv
