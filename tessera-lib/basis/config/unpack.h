// Typed unpack: filling described C++ values from configuration trees, and
// making trees from them. Included by config.h; the member templates of
// config::C (Unpack, UnpackWithResolveNOOP, Merge of a record) and the
// NewConfigFrom template are defined here.
#pragma once

#include <memory>

#include "basis/config/config.h"
#include "brisa/describe.h"

namespace config {

// Fills the value of type `type` at `target` from `tree`. The rules:
// - A record field is read from the key of its `config` tag ("name", or
//   "name,option": `ignore` skips the field, `inline` reads an embedded
//   record from the same level, `required` makes an absent key an error); a
//   field without a tag, or with an empty name, is read from its own name in
//   lower case; private fields are never read. Embedded records are read
//   from the same level.
// - An absent key, or a null value, leaves the field unchanged; keys that no
//   field names are ignored.
// - kit::Duration takes duration text ("30s", "1m30s") or a bare number of
//   seconds (integer or fraction); a quoted number is duration text and fails
//   for lack of a unit.
// - A type with its own `kit::Error Unpack(const A&)` gets the value as text
//   (A = std::string; numbers as their digits), as the sub-tree
//   (A = config::C), or unpacked into an A first.
// - std::shared_ptr<config::C> gets the sub-tree itself (which keeps its
//   whole tree alive).
// - std::optional, std::unique_ptr and std::shared_ptr stay empty when the key
//   is absent and are allocated (or reused) and filled when it is present.
// - A list in the tree merges over the list in the target element by
//   element: the result is as long as the longer, the tree's elements are
//   unpacked over the target's at the same positions, the target's further
//   elements stay. A single value counts as a list of one.
// - Maps with string keys fill from dictionaries, entry by entry.
// - brisa::Value takes the value with its YAML types.
// - After a record (and each nested record) is filled, its `Validate()` runs
//   and its error, unchanged, fails the unpack.
// Conversion errors name the dotted path of the key.
kit::Error UnpackTyped(const C& tree, const brisa::rt::TypeRecord* type, void* target, const ResolveOptions& opts);

// The tree of a typed value (see NewConfigFrom).
kit::Result<std::shared_ptr<C>> TreeFromTyped(const brisa::rt::TypeRecord* type, const void* value);

// ---------------------------------------------------------------------------
// Template definitions

template <class T>
requires(!std::is_pointer_v<T>) kit::Error C::Unpack(T& target)
const { return UnpackTyped(*this, brisa::rt::TypeOf<T>(), &target, kStandardOptions); }

template <class T>
kit::Error C::Unpack(T* target) const {
  if (target == nullptr) return kit::Error::New("unpack into a null target");
  return UnpackTyped(*this, brisa::rt::TypeOf<T>(), target, kStandardOptions);
}

template <class T>
requires(!std::is_pointer_v<T>) kit::Error C::UnpackWithResolveNOOP(T& target)
const { return UnpackTyped(*this, brisa::rt::TypeOf<T>(), &target, kNoopOptions); }

template <class T>
kit::Error C::UnpackWithResolveNOOP(T* target) const {
  if (target == nullptr) return kit::Error::New("unpack into a null target");
  return UnpackTyped(*this, brisa::rt::TypeOf<T>(), target, kNoopOptions);
}

template <class T>
requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, YAML::Node> &&
         !std::is_same_v<T, C>) kit::Error C::Merge(const T& value) {
  auto tree = TreeFromTyped(brisa::rt::TypeOf<T>(), &value);
  if (!tree) return tree.error();
  return Merge(**tree);
}

template <class T>
requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, YAML::Node> &&
         !std::is_same_v<T, C>) kit::Result<std::shared_ptr<C>> NewConfigFrom(const T& value) {
  return TreeFromTyped(brisa::rt::TypeOf<T>(), &value);
}

}  // namespace config
