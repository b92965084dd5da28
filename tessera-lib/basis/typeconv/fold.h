// The folder: walks a value into structure events.
//
// A Folder walks dynamic values (brisa::Value) and values of described C++
// types (brisa::rt descriptions): records become objects keyed by their
// fields' `struct` tags (the field's own name without one; "-" leaves the
// field out; ",inline" or an embedded record spreads its fields into the
// parent), lists and arrays become arrays, maps with text keys objects,
// empty pointers nil. A type can have a folder of its own registered, which
// then tells its values (time values are folded so).
//
// A Folder is not thread-safe; the converter pool gives each conversion its
// own.
#pragma once

#include <functional>
#include <unordered_map>

#include "basis/typeconv/visitor.h"
#include "brisa/describe.h"
#include "brisa/value.h"
#include "kit/errors.h"

namespace typeconv {

class Folder {
 public:
  // Tells the value at `p` (of the registered type) to the visitor.
  using TypeFolder = std::function<kit::Error(const void* p, Visitor& v)>;

  explicit Folder(Visitor* out) : out_(out) {}

  void Register(const brisa::rt::TypeRecord* t, TypeFolder fn) { folders_[t] = std::move(fn); }

  kit::Error Fold(const brisa::Value& v);
  // The value at `p`, of type `t`. Kinds without a structure form
  // (functions, channels, raw pointers, complex numbers, interfaces with
  // methods, maps without text keys, opaque records without a folder) fail
  // with "unsupported type <name>".
  kit::Error FoldTyped(const brisa::rt::TypeRecord* t, const void* p);

 private:
  kit::Error FoldFields(const brisa::rt::TypeRecord* t, const char* base);

  Visitor* out_;
  std::unordered_map<const brisa::rt::TypeRecord*, TypeFolder> folders_;
};

// The key of a record field in the structure form and whether it is spread
// inline; `skip` for fields left out.
struct FieldKey {
  std::string name;
  bool inline_ = false;
  bool skip = false;
};
FieldKey StructKey(const brisa::rt::FieldRecord& f);

}  // namespace typeconv
