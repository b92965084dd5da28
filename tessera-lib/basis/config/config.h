// The configuration tree.
//
// config::C is the tree through which every configuration is read: the
// agent's YAML file, pushed configuration files, the `logging` section,
// processor entries and sub-trees built from in-memory values. A tree node
// has a dictionary part (name to value) and a list part (index to value);
// values are null, booleans, signed and unsigned integers, floats, strings or
// nested trees. Strings are kept as written and may hold references, which
// are resolved whenever a value is read or unpacked:
//
//   ${name}           the value of the dotted key `name`, looked up in the
//                     tree holding the string, then in the trees above it,
//                     then among the variables of the tree's environment
//                     (Environment; unset or empty counts as missing)
//   ${name:default}   the default text when the reference is missing
//   ${name:+alt}      the text alt when the reference is present, else empty
//   ${name:?message}  fails with the message when the reference is missing
//   $$  $}            a literal "$" and "}"
//
// A string that is exactly one reference takes the type of what it refers
// to (an environment value or default text is typed like a plain YAML
// scalar); a reference inside longer text is spliced in as text.
//
// Names passed to lookups and setters are dotted paths ("input.log.x"); a
// numeric segment addresses an element of a list part. The index argument of
// the accessors is -1 for the named value itself, or the position of an
// element within the list stored under the name.
//
// The environment is the one the tree was read with (LoadFile, LoadFiles)
// or given (SetEnvironment); a tree without one, as a tree built from
// in-memory values is, resolves no reference from environment variables.
//
// Ownership: trees are always held by std::shared_ptr (make them with
// C::New, NewConfigFrom, LoadFile). A node owns its children; a child knows
// its parent (weakly) and its key, for Path/PathOf and for reference lookup.
// The sub-trees handed out by Child and by unpacking into a
// std::shared_ptr<config::C> field keep the whole tree they came from alive,
// so references to keys above them keep resolving. Trees copied into another
// tree (SetChild, Merge) are deep copies.
//
// Thread safety: none. A tree may be read from several threads only while
// nobody changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brisa/describe.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace YAML {
class Node;
}

namespace config {

class C;

// One value of a tree.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kTree };

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value Tree(std::shared_ptr<C> t);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_tree() const { return kind_ == Kind::kTree; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  // The string as written (references unresolved).
  const std::string& string_value() const { return s_; }
  const std::shared_ptr<C>& tree() const { return tree_; }

  // "null", "bool", "int", "uint", "float", "string", "object" or "array".
  std::string TypeName() const;
  // The text of a scalar: the string itself, "true"/"false", the decimal
  // digits of an integer, the shortest text of a float; empty for null and
  // trees.
  std::string ScalarText() const;

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::shared_ptr<C> tree_;
};

// How lists merge when a tree is merged into another.
enum class ListMerge {
  kByIndex,  // element by element: the result is as long as the longer list
  kReplace,  // the new list replaces the old one
  kAppend,   // the new elements go after the old ones
  kPrepend,  // the new elements go before the old ones
};

// Extra options of C::MergeWithOpts.
struct MergeOptions {
  // Strategy for every list.
  ListMerge lists = ListMerge::kByIndex;
  // Strategy for the lists at these dotted paths (relative to the tree merged
  // into); wins over `lists`.
  std::map<std::string, ListMerge> field_lists;
};

// The two reader option sets: the standard one, and the one of
// UnpackWithResolveNOOP (no environment; a reference that no key answers
// stays in the value as its own text "${name}").
struct ResolveOptions {
  bool environment = true;
  bool keep_unresolved = false;
};
inline constexpr ResolveOptions kStandardOptions{};
inline constexpr ResolveOptions kNoopOptions{false, true};

// The error for a key that is not in the tree. Find it with
// kit::As<config::MissingFieldError>(err).
class MissingFieldError : public kit::ErrorRep {
 public:
  explicit MissingFieldError(std::string path)
      : kit::ErrorRep("missing field accessing '" + path + "'"), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class C : public std::enable_shared_from_this<C> {
  struct Private {};

 public:
  explicit C(Private) {}
  ~C();
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // A new empty tree (neither a dictionary nor a list part).
  static std::shared_ptr<C> New();

  // A deep copy, detached from any parent, that keeps this tree's
  // environment.
  std::shared_ptr<C> Clone() const;

  // The environment whose variables answer the references that no key
  // answers (standard options): the one given to this tree, else that of
  // the nearest tree above it that has one; null when none has.
  osenv::Env* Environment() const;
  // Gives the tree (and the sub-trees that have none of their own) an
  // environment, which must outlive the tree.
  void SetEnvironment(osenv::Env& env);

  // Merges another tree (or YAML text, or a YAML node) into this one: later
  // values win for scalars, dictionaries merge key by key, lists merge element
  // by element by index. A null value does not erase what is there.
  kit::Error Merge(const C& other);
  kit::Error Merge(std::string_view yaml_text);
  kit::Error Merge(const YAML::Node& node);
  // As Merge, with the list strategies of `opts`.
  kit::Error MergeWithOpts(const C& other, const MergeOptions& opts);
  kit::Error MergeWithOpts(std::string_view yaml_text, const MergeOptions& opts);

  // Merges a value taken over as a tree (see NewConfigFrom).
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, YAML::Node> &&
           !std::is_same_v<T, C>) kit::Error Merge(const T& value);

  // Fills a value (normally a described record) from the tree; the rules
  // are given at UnpackTyped (unpack.h).
  template <class T>
  requires(!std::is_pointer_v<T>) kit::Error Unpack(T& target)
  const;
  template <class T>
  kit::Error Unpack(T* target) const;
  // As Unpack, without environment lookup; unresolved references stay as
  // their own text.
  template <class T>
  requires(!std::is_pointer_v<T>) kit::Error UnpackWithResolveNOOP(T& target)
  const;
  template <class T>
  kit::Error UnpackWithResolveNOOP(T* target) const;

  // The dotted path of this tree within its root ("" for a root).
  std::string Path() const;
  // The dotted path of the field `name` of this tree.
  std::string PathOf(std::string_view name) const;

  // Whether the value exists.
  kit::Result<bool> Has(std::string_view name, int idx) const;
  // Removes the value; the flag tells whether something was removed.
  kit::Result<bool> Remove(std::string_view name, int idx);
  // Whether the dictionary part holds `name` directly (no path splitting).
  bool HasField(std::string_view name) const;
  // "" counts the keys and list elements of this tree. Otherwise the number
  // of elements of the value under the literal key `name` (1 for anything
  // but a list); a missing key gives a MissingFieldError (where a count of
  // -1 would otherwise be reported).
  kit::Result<int> CountField(std::string_view name) const;

  // Typed reads of one value, references resolved.
  kit::Result<bool> Bool(std::string_view name, int idx) const;
  kit::Result<std::string> String(std::string_view name, int idx) const;
  kit::Result<int64_t> Int(std::string_view name, int idx) const;
  kit::Result<double> Float(std::string_view name, int idx) const;
  // The sub-tree under the name (it keeps this whole tree alive).
  kit::Result<std::shared_ptr<C>> Child(std::string_view name, int idx) const;

  // Set one value, creating the path as needed.
  kit::Error SetBool(std::string_view name, int idx, bool value);
  kit::Error SetInt(std::string_view name, int idx, int64_t value);
  kit::Error SetUint(std::string_view name, int idx, uint64_t value);
  kit::Error SetFloat(std::string_view name, int idx, double value);
  kit::Error SetString(std::string_view name, int idx, std::string value);
  // Sets a deep copy of `tree`.
  kit::Error SetChild(std::string_view name, int idx, const C& tree);

  bool IsDict() const { return has_dict_; }
  bool IsArray() const { return has_list_; }
  // Every leaf key as a dotted path relative to this tree, sorted. Empty
  // sub-trees have no leaves and give no key.
  std::vector<std::string> FlattenedKeys() const;
  // The keys of the dictionary part.
  std::vector<std::string> GetFields() const;
  // Whether the section is switched on: the key `enabled` read over a
  // default of true; a value that is not a flag counts as true.
  bool Enabled() const;

  // Low-level view for the unpacker and other readers of raw values.
  const std::map<std::string, Value>& dict() const { return dict_; }
  const std::vector<Value>& list() const { return list_; }
  // The parent tree, or null for a root (or a tree whose parent is gone).
  std::shared_ptr<C> parent() const { return parent_.lock(); }
  // The key of this tree within its parent (the index, for list elements).
  const std::string& key() const { return key_; }
  // A handle on this tree that keeps its root alive too.
  std::shared_ptr<C> Handle() const;

  // Looks a dotted path up in this tree only; null when absent. `holder` gets
  // the tree whose dictionary or list part holds the value.
  const Value* Lookup(std::string_view path, const C** holder) const;
  // Resolves the references of a value held by `holder`.
  static kit::Result<Value> Resolve(const Value& v, const C& holder, const ResolveOptions& opts);

 private:
  friend class Builder;
  friend class TypedBuilder;

  struct Located {
    const Value* value = nullptr;
    const C* holder = nullptr;
    std::string path;  // full dotted path from the root, for messages
  };
  kit::Result<Located> Locate(std::string_view name, int idx) const;
  kit::Result<Value> ReadResolved(std::string_view name, int idx, Located* where) const;
  kit::Error SetValue(std::string_view name, int idx, Value v);

  // A deep copy without an environment of its own.
  std::shared_ptr<C> Copy() const;
  void Adopt(Value& v, std::string key);
  void Detach(Value& v);
  // The dictionary that is to hold the last of the dotted-key segments
  // segs (at least one): the trees along the way are made as needed, and a
  // value in the way that is no tree is replaced by one.
  C* MakeDictPath(const std::vector<std::string>& segs);
  void ReindexList(size_t from);
  void MergeTree(const C& src, const MergeOptions& opts, const std::string& rel);
  void MergeValue(Value& dst, const Value& src, std::string key, const MergeOptions& opts, const std::string& rel);
  Value CopyValue(const Value& v, std::string key);

  std::map<std::string, Value> dict_;
  std::vector<Value> list_;
  bool has_dict_ = false;
  bool has_list_ = false;
  std::weak_ptr<C> parent_;
  std::string key_;
  osenv::Env* env_ = nullptr;
};

BRISA_DESCRIBE_OPAQUE(C, "config.C")

// The tree of a value: YAML text is parsed; a YAML node is converted; a tree
// is copied. Records, maps, lists and dynamic values are taken over through
// their type descriptions: record fields under their `config` tags (or their
// lower-case names), absent optional values left out, durations as duration
// text, sub-trees copied.
kit::Result<std::shared_ptr<C>> NewConfigFrom(std::string_view yaml_text);
kit::Result<std::shared_ptr<C>> NewConfigFrom(const char* yaml_text);
kit::Result<std::shared_ptr<C>> NewConfigFrom(const std::string& yaml_text);
kit::Result<std::shared_ptr<C>> NewConfigFrom(const YAML::Node& node);
kit::Result<std::shared_ptr<C>> NewConfigFrom(const C& tree);
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, YAML::Node> &&
         !std::is_same_v<T, C>) kit::Result<std::shared_ptr<C>> NewConfigFrom(const T& value);

// Reads and parses one YAML file of `env`, whose variables answer the tree's
// references (SetEnvironment). No check of the file's owner or permissions
// is made.
kit::Result<std::shared_ptr<C>> LoadFile(const std::string& path, osenv::Env& env);
// Loads the files in order and merges each into an initially empty tree
// with the environment `env`, later files over earlier ones. The first
// failure stops and is returned.
kit::Result<std::shared_ptr<C>> LoadFiles(const std::vector<std::string>& paths, osenv::Env& env);

// Enabled for a tree that may be absent: false for no tree.
bool Enabled(const std::shared_ptr<C>& tree);
bool Enabled(const C* tree);

// The type of a plain (unquoted) YAML scalar: true/false (any of the three
// casings), integers (decimal, 0x hex, 0o octal; above the signed range as
// unsigned), floats (including .inf and .nan), null/~/empty, else string.
Value ParsePlainScalar(std::string_view text);

}  // namespace config

// Typed unpack and the template definitions above.
#include "basis/config/unpack.h"  // IWYU pragma: export
