/*
 * Checks the runtime type descriptions that TypeOf hands out, by comparing them with what the C++
 * compiler and real objects say. The sample types in namespace common are described by macros next
 * to their declarations, and the tests then walk from a type's record to its fields, elements,
 * keys and pointer types. Records are compared by address throughout, since one C++ type is
 * expected to have one shared record however it is reached. Further tests cover building
 * self-referring types, also from several threads at once, parsing field tags, and the memory
 * layout of strings and vectors. The sample declarations, their descriptions and the expected
 * tables depend on one another, so a change to one usually needs a change to the others.
 */
#include "brisa/internal/rt/type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "brisa/internal/rt/describe.h"

namespace common {

// Holds plain numbers and no references, so the tests expect PtrData to be zero both for it and
// for an array of it. It also serves as the element type behind the different pointer and
// container members below.
struct Inner {
  int32_t Count = 7;
  double Ratio = 0.5;
};
BRISA_DESCRIBE_BEGIN(Inner, "common.Inner")
  BRISA_FIELD(Count, R"(json:"count")")
  BRISA_FIELD(Ratio, R"(json:"ratio,omitempty")")
BRISA_DESCRIBE_END()

struct Base {
  std::string Id;
};
BRISA_DESCRIBE_BEGIN(Base, "common.Base")
  BRISA_FIELD(Id, R"(json:"id")")
BRISA_DESCRIBE_END()

enum class Mode : uint16_t { kA = 1, kB = 2 };

// Gathers many kinds of member in one record. The field test compares by position, so a new member
// has to go into the struct, the description, the expected table and the count of 16 in the same
// order.
struct GetRule {
  kit::Duration Period{std::chrono::seconds(30)};
  bool EnableRetry = false;
  std::string Name = "default";
  Inner Nested;
  std::vector<Inner> List;
  std::map<std::string, int64_t> Counts;
  std::unordered_map<std::string, std::string> Labels;
  std::optional<Inner> Maybe;
  std::unique_ptr<Inner> Owned;
  std::shared_ptr<Inner> Shared;
  brisa::Value Any;
  std::array<uint8_t, 4> Addr{};
  Base Embedded;
  // Public in C++ but described with BRISA_PRIVATE_FIELD: the test expects Exported to be false,
  // so that flag follows the macro used and not the C++ access level.
  int64_t hidden = 0;
  // Mode has no description of its own, so this field is expected to share the record of the
  // enum's underlying type, named "uint16".
  Mode RunMode = Mode::kA;
  // Must stay the last reference-holding member, because the PtrData test expects the prefix to
  // end right after this pointer. Its type is expected to be the same record as Inner's PtrTo(),
  // so the const of the pointee leaves no trace.
  const Inner* Borrowed = nullptr;
};
BRISA_DESCRIBE_BEGIN(GetRule, "common.GetRule")
  BRISA_FIELD(Period, R"(config:"period" json:"period,omitempty" hash:"ignore")")
  BRISA_FIELD(EnableRetry, R"(config:"enable_retry")")
  BRISA_FIELD(Name, R"(config:"name")")
  BRISA_FIELD(Nested, R"(config:"nested")")
  BRISA_FIELD(List, R"(config:"list")")
  BRISA_FIELD(Counts, R"(config:"counts")")
  BRISA_FIELD(Labels, R"(config:"labels")")
  BRISA_FIELD(Maybe, R"(config:"maybe")")
  BRISA_FIELD(Owned, R"(config:"owned")")
  BRISA_FIELD(Shared, R"(config:"shared")")
  BRISA_FIELD(Any, R"(config:"any")")
  BRISA_FIELD(Addr, R"(config:"addr")")
  BRISA_EMBED(Embedded, "")
  BRISA_PRIVATE_FIELD(hidden)
  BRISA_FIELD(RunMode, R"(config:"mode")")
  BRISA_FIELD(Borrowed, "")
BRISA_DESCRIBE_END()

// A record that keeps its members private and befriends its description.
class Secret {
 public:
  int32_t value() const { return value_; }

 private:
  // Gives the description access to the private members, whose types and offsets it has to name
  // from outside the class.
  BRISA_DESCRIBE_FRIEND(Secret);
  // The default of 3 is what the test reads back through the described offset; change both
  // together.
  int32_t value_ = 3;
  std::string note_;
};
// Both members are private in C++, yet note_ is described with BRISA_FIELD and is therefore
// expected to count as exported, while value_ is not.
BRISA_DESCRIBE_BEGIN(Secret, "common.Secret")
  BRISA_PRIVATE_FIELD(value_)
  BRISA_FIELD(note_, R"(json:"note")")
BRISA_DESCRIBE_END()

struct Empty {};
BRISA_DESCRIBE_BEGIN(Empty, "common.Empty")
BRISA_DESCRIBE_END()

// Types that refer back to themselves through containers and pointers.
struct Node {
  std::string Name;
  std::vector<Node> Children;
  std::unique_ptr<Node> Next;
  // The map's element type is the same vector type as Children, so both routes must end at one
  // shared list record.
  std::map<std::string, std::vector<Node>> Groups;
};
BRISA_DESCRIBE_BEGIN(Node, "common.Node")
  BRISA_FIELD(Name, "")
  BRISA_FIELD(Children, "")
  BRISA_FIELD(Next, "")
  BRISA_FIELD(Groups, "")
BRISA_DESCRIBE_END()

struct Tree {
  // Tree reaches itself only through two containers, map and then vector, so its own record is
  // needed while the types nested inside it are still being built.
  std::map<std::string, std::vector<Tree>> Kids;
  int32_t Depth = 0;
};
BRISA_DESCRIBE_BEGIN(Tree, "common.Tree")
  BRISA_FIELD(Kids, "")
  BRISA_FIELD(Depth, "")
BRISA_DESCRIBE_END()

struct ByteCount {
  int64_t value = 0;
};
// Gives the struct the kind of its single int64_t member while keeping a name of its own, so it is
// tested as an int64 of 8 bytes called "cfgtype.ByteCount" and not as a record with one field.
BRISA_DESCRIBE_AS(ByteCount, Int64, "cfgtype.ByteCount")

struct Label {
  std::string text;
};
BRISA_DESCRIBE_AS(Label, String, "common.Label")

enum class Level : int32_t { kInfo, kWarn };
// Unlike Mode, this enum has a description, so it reports "common.Level" in place of the bare name
// of its underlying type.
BRISA_DESCRIBE_AS(Level, Int32, "common.Level")

struct ConfigTree {
  int dummy = 0;
};
// An opaque type still has the record kind but shows no fields. IsOpaque() is what tells it apart
// from a described type that is merely empty.
BRISA_DESCRIBE_OPAQUE(ConfigTree, "config.C")

struct Plugin {
  virtual ~Plugin() = default;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};
// The last argument is what NumMethod() reports. It counts Run and Stop but not the destructor,
// and has to be kept in step with the interface by hand.
BRISA_DESCRIBE_INTERFACE(Plugin, "common.Plugin", 2)

}  // namespace common

namespace brisa::rt {
namespace {

using common::GetRule;

// Byte offset of a member, measured on a real object.
template <class C, class M>
size_t Off(M C::*member) {
  // Value-initialised, so C needs a usable default constructor, and static, so it is built once
  // per pair of class and member type. Subtracting addresses on a live object avoids offsetof,
  // which is only conditionally supported for classes that are not standard-layout.
  static const C obj{};
  return static_cast<size_t>(reinterpret_cast<const char*>(&(obj.*member)) - reinterpret_cast<const char*>(&obj));
}

// Linear search by exact name that returns the first match, or null when there is none. The tests
// dereference the result directly, so the names they pass must exist in the description.
const FieldRecord* FindField(const TypeRecord* t, std::string_view name) {
  for (size_t i = 0; i < t->NumField(); ++i) {
    if (t->Field(i).Name == name) return &t->Field(i);
  }
  return nullptr;
}

TEST(Kinds, ScalarsAndStrings) {
  struct Case {
    const TypeRecord* t;
    Kind kind;
    std::string_view name;
    size_t size;
  };
  // int64_t and long long are both 8 bytes but are expected to give different kinds, int64 and
  // int. This relies on a platform where int64_t is long, which makes them distinct C++ types; the
  // unsigned pair works the same way. The 32 bytes for strings are likewise the size in one
  // particular standard library layout.
  const Case cases[] = {
      {TypeOf<bool>(), Kind::kBool, "bool", 1},
      {TypeOf<int8_t>(), Kind::kInt8, "int8", 1},
      {TypeOf<char>(), Kind::kInt8, "int8", 1},
      {TypeOf<int16_t>(), Kind::kInt16, "int16", 2},
      {TypeOf<int32_t>(), Kind::kInt32, "int32", 4},
      {TypeOf<int64_t>(), Kind::kInt64, "int64", 8},
      {TypeOf<long long>(), Kind::kInt, "int", 8},
      {TypeOf<uint8_t>(), Kind::kUint8, "uint8", 1},
      {TypeOf<uint16_t>(), Kind::kUint16, "uint16", 2},
      {TypeOf<uint32_t>(), Kind::kUint32, "uint32", 4},
      {TypeOf<uint64_t>(), Kind::kUint64, "uint64", 8},
      {TypeOf<unsigned long long>(), Kind::kUint, "uint", 8},
      {TypeOf<float>(), Kind::kFloat32, "float32", 4},
      {TypeOf<double>(), Kind::kFloat64, "float64", 8},
      {TypeOf<std::complex<float>>(), Kind::kComplex64, "complex64", 8},
      {TypeOf<std::complex<double>>(), Kind::kComplex128, "complex128", 16},
      {TypeOf<std::string>(), Kind::kString, "string", 32},
      {TypeOf<Number>(), Kind::kString, "brisa.Number", 32},
      {TypeOf<kit::Duration>(), Kind::kInt64, "time.Duration", 8},
      {TypeOf<common::ByteCount>(), Kind::kInt64, "cfgtype.ByteCount", 8},
      {TypeOf<common::Label>(), Kind::kString, "common.Label", 32},
      {TypeOf<common::Level>(), Kind::kInt32, "common.Level", 4},
      {TypeOf<common::Mode>(), Kind::kUint16, "uint16", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t->Kind(), c.kind);
    EXPECT_EQ(c.t->String(), c.name);
    EXPECT_EQ(c.t->Size, c.size);
    EXPECT_TRUE(c.t->IsNamed());
    EXPECT_TRUE(c.t->Indirect());
    // The kind shares KindFlags with other bits, so it has to be masked before it is compared.
    EXPECT_EQ(c.t->KindFlags & kKindMask, static_cast<uint8_t>(c.kind));
  }
  // The kind numbers are fixed: generated code switches on them.
  EXPECT_EQ(static_cast<int>(Kind::kInterface), 20);
  EXPECT_EQ(static_cast<int>(Kind::kList), 23);
  EXPECT_EQ(static_cast<int>(Kind::kRecord), 25);
  EXPECT_EQ(static_cast<int>(Kind::kRawPointer), 26);
}

TEST(Kinds, CompositesAreUnnamedAndSpelled) {
  struct Case {
    const TypeRecord* t;
    Kind kind;
    std::string_view name;
  };
  // Composite names are built from the inside out: a vector of maps from string to vectors of
  // int32_t reads "[]map[string][]int32". The optional and the two smart pointers are all spelled
  // as a pointer to their element, so the spelling alone does not identify the C++ type.
  const Case cases[] = {
      {TypeOf<std::vector<std::string>>(), Kind::kList, "[]string"},
      {TypeOf<std::vector<uint8_t>>(), Kind::kList, "[]uint8"},
      {TypeOf<std::array<int32_t, 4>>(), Kind::kArray, "[4]int32"},
      {TypeOf<std::map<std::string, Value>>(), Kind::kMap, "map[string]interface {}"},
      {TypeOf<std::unordered_map<std::string, std::string>>(), Kind::kMap, "map[string]string"},
      {TypeOf<std::optional<common::Inner>>(), Kind::kPointer, "*common.Inner"},
      {TypeOf<std::unique_ptr<common::Inner>>(), Kind::kPointer, "*common.Inner"},
      {TypeOf<std::shared_ptr<int64_t>>(), Kind::kPointer, "*int64"},
      {TypeOf<std::vector<std::map<std::string, std::vector<int32_t>>>>(), Kind::kList, "[]map[string][]int32"},
      {TypeOf<Value>(), Kind::kInterface, "interface {}"},
      {TypeOf<std::function<void()>>(), Kind::kFunction, "func"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t->Kind(), c.kind);
    EXPECT_EQ(c.t->String(), c.name);
    EXPECT_FALSE(c.t->IsNamed());
  }
  // The extra parentheses keep the comma in std::array<int32_t, 4> from being taken as a separator
  // between macro arguments.
  EXPECT_EQ((TypeOf<std::array<int32_t, 4>>()->Len()), 4u);
  EXPECT_EQ((TypeOf<std::array<int32_t, 4>>()->Elem()), TypeOf<int32_t>());
  EXPECT_EQ(TypeOf<Value>()->NumMethod(), 0u);
  // A void* has no element type to describe, so it gets a kind of its own instead of kPointer.
  EXPECT_EQ(TypeOf<void*>()->Kind(), Kind::kRawPointer);
  EXPECT_FALSE(TypeOf<void*>()->Indirect());
}

TEST(Kinds, DirectOnlyForSinglePointerValues) {
  // Indirect() is false where the whole value is one pointer word, as with a unique_ptr or a raw
  // pointer. A shared_ptr also carries its control block pointer, and an optional stores the value
  // itself plus a flag, so both are indirect although their kind is kPointer.
  EXPECT_FALSE(TypeOf<std::unique_ptr<int32_t>>()->Indirect());
  EXPECT_FALSE(TypeOf<int32_t*>()->Indirect());
  EXPECT_TRUE(TypeOf<std::shared_ptr<int32_t>>()->Indirect());
  EXPECT_TRUE(TypeOf<std::optional<int32_t>>()->Indirect());
  EXPECT_TRUE((TypeOf<std::map<std::string, int32_t>>()->Indirect()));
}

TEST(Kinds, IntegerWidthHelpers) {
  EXPECT_TRUE(TypeOf<int64_t>()->IsInt64());
  EXPECT_TRUE(TypeOf<long long>()->IsInt64());
  // The helpers look at kind and size and not at the name, so described types such as Duration and
  // ByteCount count as int64 too.
  EXPECT_TRUE(TypeOf<kit::Duration>()->IsInt64());
  EXPECT_TRUE(TypeOf<common::ByteCount>()->IsInt64());
  EXPECT_FALSE(TypeOf<int32_t>()->IsInt64());
  EXPECT_FALSE(TypeOf<uint64_t>()->IsInt64());
  EXPECT_TRUE(TypeOf<int32_t>()->IsInt32());
  EXPECT_FALSE(TypeOf<long long>()->IsInt32());
  EXPECT_TRUE(TypeOf<uint64_t>()->IsUint64());
  EXPECT_TRUE(TypeOf<unsigned long long>()->IsUint64());
  EXPECT_FALSE(TypeOf<uint32_t>()->IsUint64());
  EXPECT_TRUE(TypeOf<uint32_t>()->IsUint32());
  EXPECT_FALSE(TypeOf<int32_t>()->IsUint32());

  // The kind int and the unsigned kinds by size, as a custom 32-bit
  // description would give them.
  TypeRecord r;
  // Kinds without a fixed width are sorted by Size: kInt with size 4 is an int32 here, while long
  // long, the same kind with size 8, passed IsInt64() above.
  r.KindFlags = static_cast<uint8_t>(Kind::kInt);
  r.Size = 4;
  EXPECT_TRUE(r.IsInt32());
  EXPECT_FALSE(r.IsInt64());
  r.KindFlags = static_cast<uint8_t>(Kind::kUintptr);
  EXPECT_TRUE(r.IsUint32());
  // Changing just the size moves the same kUintptr record from the 32-bit helper to the 64-bit
  // one.
  r.Size = 8;
  EXPECT_TRUE(r.IsUint64());
}

TEST(Record, FieldsOffsetsTypesAndTags) {
  const TypeRecord* t = TypeOf<GetRule>();
  EXPECT_EQ(t->Kind(), Kind::kRecord);
  EXPECT_EQ(t->String(), "common.GetRule");
  EXPECT_TRUE(t->IsNamed());
  EXPECT_EQ(t->Size, sizeof(GetRule));
  EXPECT_EQ(t->Align, alignof(GetRule));
  // An ASSERT, because the loop below indexes the described fields by the rows of the expected
  // table and must not run if the counts differ.
  ASSERT_EQ(t->NumField(), 16u);

  struct Want {
    std::string_view name;
    size_t offset;
    const TypeRecord* type;
  };
  // Rows are in description order. Offsets come from a real object and types from separate TypeOf
  // calls, so neither expectation is read from the record under test.
  const Want want[] = {
      {"Period", Off(&GetRule::Period), TypeOf<kit::Duration>()},
      {"EnableRetry", Off(&GetRule::EnableRetry), TypeOf<bool>()},
      {"Name", Off(&GetRule::Name), TypeOf<std::string>()},
      {"Nested", Off(&GetRule::Nested), TypeOf<common::Inner>()},
      {"List", Off(&GetRule::List), TypeOf<std::vector<common::Inner>>()},
      {"Counts", Off(&GetRule::Counts), TypeOf<std::map<std::string, int64_t>>()},
      {"Labels", Off(&GetRule::Labels), TypeOf<std::unordered_map<std::string, std::string>>()},
      {"Maybe", Off(&GetRule::Maybe), TypeOf<std::optional<common::Inner>>()},
      {"Owned", Off(&GetRule::Owned), TypeOf<std::unique_ptr<common::Inner>>()},
      {"Shared", Off(&GetRule::Shared), TypeOf<std::shared_ptr<common::Inner>>()},
      {"Any", Off(&GetRule::Any), TypeOf<Value>()},
      {"Addr", Off(&GetRule::Addr), TypeOf<std::array<uint8_t, 4>>()},
      {"Embedded", Off(&GetRule::Embedded), TypeOf<common::Base>()},
      {"hidden", Off(&GetRule::hidden), TypeOf<int64_t>()},
      {"RunMode", Off(&GetRule::RunMode), TypeOf<common::Mode>()},
      {"Borrowed", Off(&GetRule::Borrowed), TypeOf<common::Inner>()->PtrTo()},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const FieldRecord& f = t->Field(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(f.Name, want[i].name);
    EXPECT_EQ(f.Offset, want[i].offset);
    EXPECT_EQ(f.Type, want[i].type);
  }

  const FieldRecord* period = FindField(t, "Period");
  // The tag is kept as the unparsed annotation text and taken apart on lookup. A value comes back
  // whole, so "period,omitempty" is not split at its comma.
  EXPECT_EQ(period->Tag, R"(config:"period" json:"period,omitempty" hash:"ignore")");
  EXPECT_EQ(TagGet(period->Tag, "config"), "period");
  EXPECT_EQ(TagGet(period->Tag, "json"), "period,omitempty");
  EXPECT_EQ(TagGet(period->Tag, "hash"), "ignore");
  // TagLookup can report that a key is absent, which TagGet cannot: it returns an empty string for
  // a missing key as well as for an empty value.
  EXPECT_FALSE(TagLookup(period->Tag, "yaml").has_value());

  EXPECT_TRUE(FindField(t, "Embedded")->Embedded);
  EXPECT_TRUE(FindField(t, "Embedded")->Exported);
  EXPECT_FALSE(FindField(t, "Name")->Embedded);
  EXPECT_FALSE(FindField(t, "hidden")->Exported);
  EXPECT_EQ(FindField(t, "hidden")->Tag, "");
  EXPECT_TRUE(FindField(t, "Name")->Exported);

  // Nested element and key types.
  const TypeRecord* counts = FindField(t, "Counts")->Type;
  EXPECT_EQ(counts->Key(), TypeOf<std::string>());
  EXPECT_EQ(counts->Elem(), TypeOf<int64_t>());
  const MapTypeRecord* m = AsMap(counts);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MapKey, TypeOf<std::string>());
  EXPECT_EQ(m->MapElem, TypeOf<int64_t>());
  EXPECT_EQ(m->KeySize, sizeof(std::string));
  EXPECT_EQ(m->ElemSize, sizeof(int64_t));
  EXPECT_FALSE(m->IndirectElem());
  // AsMap returns null for a record that is not a map, so its result has to be checked before use.
  EXPECT_EQ(AsMap(TypeOf<std::string>()), nullptr);
  EXPECT_EQ(FindField(t, "List")->Type->Elem(), TypeOf<common::Inner>());
  EXPECT_EQ(FindField(t, "Maybe")->Type->Elem(), TypeOf<common::Inner>());
  // The kind is kPointer for optional, unique_ptr and shared_ptr alike; the form in the pointer
  // operations tells them apart.
  EXPECT_EQ(FindField(t, "Shared")->Type->pointer_ops()->form, PointerForm::kShared);

  const TypeRecord* inner = TypeOf<common::Inner>();
  ASSERT_EQ(inner->NumField(), 2u);
  // Ratio does not directly follow the 4 bytes of Count: a double aligned to 8 starts at offset 8,
  // after 4 bytes of padding.
  EXPECT_EQ(inner->Field(1).Offset, Off(&common::Inner::Ratio));
  EXPECT_EQ(TagGet(inner->Field(1).Tag, "json"), "ratio,omitempty");
}

TEST(Record, PrivateMembersEmptyAndOpaque) {
  const TypeRecord* s = TypeOf<common::Secret>();
  ASSERT_EQ(s->NumField(), 2u);
  EXPECT_EQ(s->Field(0).Name, "value_");
  EXPECT_FALSE(s->Field(0).Exported);
  EXPECT_TRUE(s->Field(1).Exported);
  EXPECT_EQ(s->Field(0).Type, TypeOf<int32_t>());
  common::Secret secret;
  // Off cannot name a private member from here, so the offset is proved by reading the default
  // value 3 at that place in a live object.
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(&secret) + s->Field(0).Offset), 3);

  const TypeRecord* e = TypeOf<common::Empty>();
  EXPECT_EQ(e->Kind(), Kind::kRecord);
  EXPECT_EQ(e->NumField(), 0u);
  EXPECT_FALSE(e->IsOpaque());
  EXPECT_EQ(e->PtrData, 0u);

  const TypeRecord* c = TypeOf<common::ConfigTree>();
  EXPECT_EQ(c->Kind(), Kind::kRecord);
  EXPECT_TRUE(c->IsOpaque());
  EXPECT_EQ(c->String(), "config.C");
  EXPECT_EQ(c->NumField(), 0u);

  const TypeRecord* p = TypeOf<common::Plugin>();
  EXPECT_EQ(p->Kind(), Kind::kInterface);
  EXPECT_EQ(p->NumMethod(), 2u);
  EXPECT_EQ(p->ops().construct, nullptr);  // abstract
  // Destroying remains possible for an abstract type because its destructor is public; being
  // virtual, it also reaches the derived object.
  EXPECT_NE(p->ops().destroy, nullptr);
}

TEST(Record, SelfReferenceThroughContainers) {
  // Asking for the list first makes the record's build start inside it.
  const TypeRecord* list = TypeOf<std::vector<common::Node>>();
  const TypeRecord* node = TypeOf<common::Node>();
  EXPECT_EQ(list->Elem(), node);
  EXPECT_EQ(list->String(), "[]common.Node");
  ASSERT_EQ(node->NumField(), 4u);
  // Compares addresses, not names: the field must point to the very list record whose construction
  // led to Node, not to a second copy with the same spelling.
  EXPECT_EQ(node->Field(1).Type, list);
  EXPECT_EQ(node->Field(2).Type->String(), "*common.Node");
  EXPECT_EQ(node->Field(2).Type->Elem(), node);
  EXPECT_EQ(node->Field(3).Type->String(), "map[string][]common.Node");
  EXPECT_EQ(node->Field(3).Type->Elem(), list);

  const TypeRecord* tree = TypeOf<common::Tree>();
  EXPECT_EQ(tree->Field(0).Type->String(), "map[string][]common.Tree");
  // Goes from map to list to element and must arrive back at the record it started from.
  EXPECT_EQ(tree->Field(0).Type->Elem()->Elem(), tree);
}

TEST(Record, PtrDataTellsWhetherValuesHoldReferences) {
  EXPECT_EQ(TypeOf<int64_t>()->PtrData, 0u);
  EXPECT_EQ(TypeOf<common::Inner>()->PtrData, 0u);
  EXPECT_EQ((TypeOf<std::array<common::Inner, 3>>()->PtrData), 0u);
  // An optional has the pointer kind but stores its value inside itself, so whether it holds
  // references depends on the element: none for int32_t here, some for std::string below.
  EXPECT_EQ(TypeOf<std::optional<int32_t>>()->PtrData, 0u);
  EXPECT_NE(TypeOf<std::string>()->PtrData, 0u);
  // What counts is the vector object, which points to its storage, and not the elements, which are
  // plain integers.
  EXPECT_NE(TypeOf<std::vector<int32_t>>()->PtrData, 0u);
  EXPECT_NE(TypeOf<common::Base>()->PtrData, 0u);
  EXPECT_NE(TypeOf<std::optional<std::string>>()->PtrData, 0u);
  EXPECT_NE((TypeOf<std::array<std::string, 2>>()->PtrData), 0u);
  EXPECT_NE(TypeOf<common::Node>()->PtrData, 0u);
  // The last reference-holding field bounds the prefix.
  EXPECT_EQ(TypeOf<GetRule>()->PtrData, Off(&GetRule::Borrowed) + sizeof(void*));
}

TEST(Identity, OneDescriptionPerTypeAndStableHash) {
  EXPECT_EQ(TypeOf<GetRule>(), TypeOf<GetRule>());
  EXPECT_EQ(TypeOf<const GetRule>(), TypeOf<GetRule>());
  EXPECT_EQ(TypeOf<std::vector<std::string>>(), TypeOf<std::vector<std::string>>());
  // Same spelling, different C++ types: different descriptions.
  EXPECT_NE(TypeOf<std::optional<common::Inner>>(), TypeOf<std::unique_ptr<common::Inner>>());
  EXPECT_EQ(TypeOf<std::optional<common::Inner>>()->String(), TypeOf<std::unique_ptr<common::Inner>>()->String());

  const TypeRecord* sample[] = {
      TypeOf<bool>(),
      TypeOf<int32_t>(),
      TypeOf<int64_t>(),
      TypeOf<std::string>(),
      TypeOf<Value>(),
      TypeOf<GetRule>(),
      TypeOf<common::Inner>(),
      TypeOf<std::vector<std::string>>(),
      TypeOf<std::map<std::string, Value>>(),
      TypeOf<std::map<std::string, std::string>>(),
      TypeOf<common::Inner>()->PtrTo(),
      TypeOf<kit::Duration>(),
  };
  // Equal hashes collapse in the set, so a full-sized set means that all sampled types hash
  // differently. The int64_t and Duration entries share kind and size and must still differ. No
  // two sampled types have the same spelling, which is worth keeping when adding one.
  std::set<uint32_t> hashes;
  for (const TypeRecord* t : sample) {
    hashes.insert(t->Hash);
  }
  EXPECT_EQ(hashes.size(), std::size(sample));
  uint32_t h = TypeOf<GetRule>()->Hash;
  EXPECT_EQ(TypeOf<GetRule>()->Hash, h);
}

// Keep this type out of the other tests. If one of them asked for its record earlier in the same
// process, the concurrent test would find it already built and no longer exercise the first use.
struct Fresh1 {
  std::vector<Fresh1> Kids;
  std::unique_ptr<Fresh1> Next;
  std::map<std::string, std::optional<std::string>> Opts;
};
BRISA_DESCRIBE_BEGIN(Fresh1, "rt_test.Fresh1")
  BRISA_FIELD(Kids, "")
  BRISA_FIELD(Next, "")
  BRISA_FIELD(Opts, "")
BRISA_DESCRIBE_END()

TEST(Identity, ConcurrentFirstUseSeesCompleteDescriptions) {
  // Several threads ask for a never-described, self-referring type at once
  // (from different entry points); each must see one complete description.
  std::vector<const TypeRecord*> got(8);
  // Both vectors get their full size before the threads start, and each thread writes only to its
  // own index, so no lock is needed and no element moves during the writes.
  std::vector<std::string> names(8);
  {
    // The inner scope matters: a jthread joins in its destructor, so closing the scope waits for
    // all eight threads before their results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([i, &got, &names] {
        // Even threads ask for the record itself, odd ones for the list and then its element, so
        // the build can begin at either end of the cycle.
        const TypeRecord* t = (i % 2 == 0) ? TypeOf<Fresh1>() : TypeOf<std::vector<Fresh1>>()->Elem();
        got[i] = t;
        // The field types are read inside the thread, right after TypeOf returns. Reading them
        // after the join would miss a record handed out before its fields were filled in.
        names[i] = std::string(t->Field(0).Type->String()) + "|" + std::string(t->Field(2).Type->String());
      });
    }
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i], TypeOf<Fresh1>());
    EXPECT_EQ(names[i], "[]rt_test.Fresh1|map[string]*string");
  }
}

TEST(PtrTo, RoundTripAndRawPointers) {
  const TypeRecord* inner = TypeOf<common::Inner>();
  const TypeRecord* p = inner->PtrTo();
  EXPECT_EQ(p, inner->PtrTo());
  EXPECT_EQ(p, TypeOf<common::Inner*>());
  // The const of the pointee is dropped, so pointers to const and non-const Inner share one
  // record.
  EXPECT_EQ(p, TypeOf<const common::Inner*>());
  EXPECT_EQ(p->Elem(), inner);
  EXPECT_EQ(p->Kind(), Kind::kPointer);
  EXPECT_EQ(p->String(), "*common.Inner");
  EXPECT_FALSE(p->Indirect());
  EXPECT_FALSE(p->IsNamed());
  EXPECT_EQ(p->pointer_ops()->form, PointerForm::kRaw);
  EXPECT_EQ(p->pointer_ops()->emplace, nullptr);  // not owning: cannot allocate

  // PtrTo() also works on a pointer record, adding one star to the name and one step to the Elem()
  // chain.
  const TypeRecord* pp = p->PtrTo();
  EXPECT_EQ(pp->Elem(), p);
  EXPECT_EQ(pp->String(), "**common.Inner");
  EXPECT_EQ(pp, TypeOf<common::Inner**>());

  common::Inner v;
  common::Inner* ptr = &v;
  // The operations take the address of the pointer variable, not the pointer it holds; that is how
  // reset below can change it.
  EXPECT_EQ(p->pointer_ops()->deref(&ptr), &v);
  EXPECT_FALSE(p->pointer_ops()->is_null(&ptr));
  // Resetting a raw pointer must just set it to null. The pointee is a local variable here, so
  // freeing it would be an error.
  p->pointer_ops()->reset(&ptr);
  EXPECT_EQ(ptr, nullptr);
}

TEST(Layout, StringAndVectorWordsMatchTheConstants) {
  // At 100 characters the text is too long for the string's internal buffer, so the data word must
  // lead to separately allocated storage.
  std::string s(100, 'x');
  const char* data;
  size_t size;
  // The words are copied with memcpy because reading them through a pointer of another type would
  // break the aliasing rules.
  std::memcpy(&data, reinterpret_cast<const char*>(&s) + kStringDataOffset, sizeof(data));
  std::memcpy(&size, reinterpret_cast<const char*>(&s) + kStringSizeOffset, sizeof(size));
  EXPECT_EQ(data, s.data());
  EXPECT_EQ(size, 100u);

  std::vector<int64_t> v{1, 2, 3};
  // Makes the capacity differ from the size. With 3 elements and room for at least 10, swapped end
  // and capacity offsets would show up; with equal values they would not.
  v.reserve(10);
  const int64_t* words[3];
  std::memcpy(&words[0], reinterpret_cast<const char*>(&v) + kVectorBeginOffset, 8);
  std::memcpy(&words[1], reinterpret_cast<const char*>(&v) + kVectorEndOffset, 8);
  std::memcpy(&words[2], reinterpret_cast<const char*>(&v) + kVectorCapOffset, 8);
  EXPECT_EQ(words[0], v.data());
  EXPECT_EQ(words[1] - words[0], 3);
  EXPECT_EQ(words[2] - words[0], static_cast<ptrdiff_t>(v.capacity()));
}

TEST(Tags, LookupFollowsTheAnnotationGrammar) {
  struct Case {
    std::string_view tag;
    std::string_view key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(json:"id")", "json", "id"},
      {R"(json:"id,omitempty" config:"x")", "config", "x"},
      {R"(  json:"a"   yaml:"b")", "yaml", "b"},
      {R"(json:"")", "json", ""},
      {R"(json:"-")", "json", "-"},
      {R"(json:"a\"b")", "json", "a\"b"},
      {R"(json:"tab\there")", "json", "tab\there"},
      {R"(json:"\u00e9")", "json", "\xc3\xa9"},
      {R"(json:"\x41\101")", "json", "AA"},
      {R"(json:"a")", "jso", std::nullopt},
      {R"(json:"a")", "json:", std::nullopt},
      {"", "json", std::nullopt},
      {R"(json:a)", "json", std::nullopt},              // value not quoted
      {R"(json:"unterminated)", "json", std::nullopt},  // no closing quote
      {R"(bad json:"a")", "json", std::nullopt},        // malformed before the key
      {R"(json:"\q")", "json", std::nullopt},           // unknown escape
      {R"(json:"\u12")", "json", std::nullopt},         // short escape
      {R"(x:"1" json:"2" json:"3")", "json", "2"},      // the first wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " / " + std::string(c.key));
    EXPECT_EQ(TagLookup(c.tag, c.key), c.want);
  }
  EXPECT_EQ(TagGet(R"(json:"a")", "yaml"), "");
}

TEST(Kinds, NamesOfKinds) {
  EXPECT_EQ(KindName(Kind::kRecord), "record");
  EXPECT_EQ(KindName(Kind::kInt64), "int64");
  // Converting an unlisted number to the enum is well defined, and KindName has to answer it with
  // "invalid" instead of reading past its known names.
  EXPECT_EQ(KindName(static_cast<Kind>(31)), "invalid");
}

}  // namespace
}  // namespace brisa::rt
