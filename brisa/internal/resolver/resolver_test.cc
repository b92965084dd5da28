/*
 * Checks which JSON fields ResolveStruct finds for small record types, comparing keys, their
 * order, offset paths and options. The records come first, each built to bring out one naming or
 * embedding rule, and are described with the macros in their own namespace, where the lookup of
 * BrisaDescribe finds them. The tests then pass TypeOf of a record to ResolveStruct and compare
 * the list, mostly through Names, which keeps the order.
 */
#include "brisa/internal/resolver/resolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/internal/rt/describe.h"

namespace resolver_test {

// `hidden` is described but not exported, so it must yield no key, while A has no annotation and
// keeps its member name.
struct Plain {
  int64_t A = 0;
  std::string B;
  int32_t hidden = 0;
};
BRISA_DESCRIBE_BEGIN(Plain, "resolver_test.Plain")
  BRISA_FIELD(A, "")
  BRISA_FIELD(B, R"(json:"b")")
  BRISA_PRIVATE_FIELD(hidden)
BRISA_DESCRIBE_END()

struct Inner {
  int64_t X = 0;
  int64_t Y = 0;
};
BRISA_DESCRIBE_BEGIN(Inner, "resolver_test.Inner")
  BRISA_FIELD(X, R"(json:"x")")
  BRISA_FIELD(Y, R"(json:"y")")
BRISA_DESCRIBE_END()

// An embedded pointer at offset 8.
struct ViaPointer {
  // These eight bytes put the pointer at offset 8, the number written out in the path test.
  int64_t Head = 0;
  std::unique_ptr<Inner> In;
};
BRISA_DESCRIBE_BEGIN(ViaPointer, "resolver_test.ViaPointer")
  BRISA_FIELD(Head, R"(json:"head")")
  BRISA_EMBED(In, "")
BRISA_DESCRIBE_END()

struct Tags {
  // The members stand in the order in which their keys are expected. Skip is the one that must be
  // absent.
  int64_t Skip = 0;
  int64_t Dash = 0;
  // Its key text contains a double quote, which IsValidName refuses, so the key falls back to the
  // member name.
  int64_t Quoted = 0;
  int64_t Omit = 0;
  // This member, PtrStr and RecStr all ask for the string option. It takes effect for the pointer
  // alone, because its pointee is an integer.
  std::vector<int64_t> ListStr;
  std::unique_ptr<int64_t> PtrStr;
  Inner RecStr;
  double FloatStr = 0;
  // The key mixes letters beyond ASCII with a space and a hyphen, which are all accepted.
  std::string Unicode;
};
BRISA_DESCRIBE_BEGIN(Tags, "resolver_test.Tags")
  BRISA_FIELD(Skip, R"(json:"-")")
  BRISA_FIELD(Dash, R"(json:"-,")")
  BRISA_FIELD(Quoted, R"(json:"a\"b,omitempty")")
  BRISA_FIELD(Omit, R"(json:",omitempty")")
  BRISA_FIELD(ListStr, R"(json:"list,string")")
  BRISA_FIELD(PtrStr, R"(json:"ptr,string")")
  BRISA_FIELD(RecStr, R"(json:"rec,string")")
  BRISA_FIELD(FloatStr, R"(json:"f,omitempty,string")")
  BRISA_FIELD(Unicode, R"(json:"名前 x-y")")
BRISA_DESCRIBE_END()

struct A1 {
  // ID is the contested key in the records below. OnlyA has no rival, which shows that losing one
  // key does not affect the others.
  int64_t ID = 0;
  int64_t OnlyA = 0;
};
BRISA_DESCRIBE_BEGIN(A1, "resolver_test.A1")
  BRISA_FIELD(ID, "")
  BRISA_FIELD(OnlyA, "")
BRISA_DESCRIBE_END()

struct B1 {
  int64_t ID = 0;
};
BRISA_DESCRIBE_BEGIN(B1, "resolver_test.B1")
  BRISA_FIELD(ID, "")
BRISA_DESCRIBE_END()

struct B2 {
  // The annotation makes this member claim the key "ID" as a tagged field, unlike the untagged ID
  // of B1.
  int64_t Other = 0;
};
BRISA_DESCRIBE_BEGIN(B2, "resolver_test.B2")
  BRISA_FIELD(Other, R"(json:"ID")")
BRISA_DESCRIBE_END()

struct Conflict {
  // A.ID has the path {0, 0} and B.ID the path {1, 0}: equal depth and both untagged, so neither
  // may win.
  A1 A;
  B1 B;
};
BRISA_DESCRIBE_BEGIN(Conflict, "resolver_test.Conflict")
  BRISA_EMBED(A, "")
  BRISA_EMBED(B, "")
BRISA_DESCRIBE_END()

struct TaggedWins {
  A1 A;
  B2 B;
};
BRISA_DESCRIBE_BEGIN(TaggedWins, "resolver_test.TaggedWins")
  BRISA_EMBED(A, "")
  BRISA_EMBED(B, "")
BRISA_DESCRIBE_END()

struct Shallow {
  // A.ID lies at {0, 0} and the record's own ID at {1}, so the shorter path wins although it is
  // declared later.
  A1 A;
  int64_t ID = 0;
};
BRISA_DESCRIBE_BEGIN(Shallow, "resolver_test.Shallow")
  BRISA_EMBED(A, "")
  BRISA_FIELD(ID, "")
BRISA_DESCRIBE_END()

// The same record embedded twice at one depth (through two wrappers).
struct W1 {
  Inner I;
};
BRISA_DESCRIBE_BEGIN(W1, "resolver_test.W1")
  BRISA_EMBED(I, "")
BRISA_DESCRIBE_END()
struct W2 {
  Inner I;
};
BRISA_DESCRIBE_BEGIN(W2, "resolver_test.W2")
  BRISA_EMBED(I, "")
BRISA_DESCRIBE_END()
struct Twice {
  // The wrappers are different types, so both are walked, and each leads to Inner at the same
  // depth. Inner is then counted twice and its fields cancel out.
  W1 A;
  W2 B;
  // A control field: its key must survive while the doubled ones vanish.
  int64_t Z = 0;
};
BRISA_DESCRIBE_BEGIN(Twice, "resolver_test.Twice")
  BRISA_EMBED(A, "")
  BRISA_EMBED(B, "")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()

// An embedded record with a key of its own is a nested field; an unexported
// embedded record still promotes its fields.
struct Named {
  Inner In;
  // Described by a direct call to Field because the macros offer no member that is both unexported
  // and embedded.
  Inner priv;
};
BRISA_DESCRIBE_BEGIN(Named, "resolver_test.Named")
  BRISA_EMBED(In, R"(json:"in")")
  brisa_describer.Field<decltype(BrisaSelf::priv)>("priv", offsetof(BrisaSelf, priv), "", false, true);
BRISA_DESCRIBE_END()

// An embedded optional: its pointee lies inside the optional.
struct ViaOptional {
  std::optional<Inner> Opt;
};
BRISA_DESCRIBE_BEGIN(ViaOptional, "resolver_test.ViaOptional")
  BRISA_EMBED(Opt, "")
BRISA_DESCRIBE_END()

}  // namespace resolver_test

namespace brisa::resolver {
namespace {

using namespace resolver_test;

std::vector<std::string> Names(const std::vector<FieldMeta>& fs) {
  std::vector<std::string> out;
  for (const FieldMeta& f : fs) out.push_back(f.Name);
  return out;
}

// The result points into the given list, and is null when no key matches.
const FieldMeta* Find(const std::vector<FieldMeta>& fs, std::string_view name) {
  for (const FieldMeta& f : fs) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

TEST(ResolveStructTest, PlainFieldsInOrderWithOffsets) {
  // Held by reference because the last check compares the list's address with that of a second
  // call.
  const auto& fs = ResolveStruct(rt::TypeOf<Plain>());
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(fs[0].Path, (std::vector<Offset>{{0, kOffsetPlain, nullptr, nullptr}}));
  EXPECT_EQ(fs[1].Path, (std::vector<Offset>{{offsetof(Plain, B), kOffsetPlain, nullptr, nullptr}}));
  EXPECT_EQ(fs[0].Type, rt::TypeOf<int64_t>());
  EXPECT_EQ(fs[1].Type, rt::TypeOf<std::string>());
  // Resolved once: the same list every time.
  EXPECT_EQ(&ResolveStruct(rt::TypeOf<Plain>()), &fs);
}

TEST(ResolveStructTest, EmbeddedPointerPaths) {
  const auto& fs = ResolveStruct(rt::TypeOf<ViaPointer>());
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"head", "x", "y"}));
  const rt::TypeRecord* inner = rt::TypeOf<Inner>();
  const rt::TypeRecord* ptr = rt::TypeOf<std::unique_ptr<Inner>>();
  // x lies at offset 0 of Inner, so nothing is left to add after the dereference and the path has
  // one step. y lies at 8 and gets a second, plain step.
  EXPECT_EQ(fs[1].Path, (std::vector<Offset>{{8, kOffsetDeref, inner, ptr}}));
  EXPECT_EQ(fs[2].Path, (std::vector<Offset>{{8, kOffsetDeref, inner, ptr}, {8, kOffsetPlain, nullptr, nullptr}}));
  EXPECT_EQ(fs[2].String(), "{Field \"y\" @ 8.(*resolver_test.Inner).8, opts=, type=int64}");
}

TEST(ResolveStructTest, EmbeddedOptionalKeepsItsPointerType) {
  const auto& fs = ResolveStruct(rt::TypeOf<ViaOptional>());
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"x", "y"}));
  // Kind and pointee type would be the same for a unique_ptr. Ptr is what tells the two apart, and
  // with it how the pointee is reached.
  EXPECT_EQ(fs[0].Path[0].Kind, kOffsetDeref);
  EXPECT_EQ(fs[0].Path[0].Ptr, rt::TypeOf<std::optional<Inner>>());
}

TEST(ResolveStructTest, AnnotationsNamesAndOptions) {
  const auto& fs = ResolveStruct(rt::TypeOf<Tags>());
  EXPECT_EQ(Names(fs), (std::vector<std::string>{"-", "Quoted", "Omit", "list", "ptr", "rec", "f", "名前 x-y"}));
  EXPECT_EQ(Find(fs, "Quoted")->Opts, kOmitEmpty);  // bad name, options kept
  EXPECT_EQ(Find(fs, "Omit")->Opts, kOmitEmpty);
  EXPECT_EQ(Find(fs, "list")->Opts, 0);          // string ignored on a list
  EXPECT_EQ(Find(fs, "rec")->Opts, 0);           // and on a record
  EXPECT_EQ(Find(fs, "ptr")->Opts, kStringize);  // applies through a pointer
  EXPECT_EQ(Find(fs, "ptr")->Type, rt::TypeOf<std::unique_ptr<int64_t>>());
  // The flags combine to 3. The text below prints "string" first although the annotation names
  // omitempty first.
  EXPECT_EQ(Find(fs, "f")->Opts, kOmitEmpty | kStringize);
  EXPECT_EQ(Find(fs, "f")->String(),
            "{Field \"f\" @ " + std::to_string(offsetof(Tags, FloatStr)) + ", opts=string,omitempty, type=float64}");
}

TEST(ResolveStructTest, ConflictsAtOneDepthDropTheKey) {
  EXPECT_EQ(Names(ResolveStruct(rt::TypeOf<Conflict>())), (std::vector<std::string>{"OnlyA"}));
}

TEST(ResolveStructTest, TaggedFieldWinsAConflict) {
  const auto& fs = ResolveStruct(rt::TypeOf<TaggedWins>());
  // OnlyA has the path {0, 1} and the winning ID the path {1, 0}, so OnlyA comes first.
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"OnlyA", "ID"}));
  // Other is at offset 0 of B2, so the merged step is just the offset of B.
  EXPECT_EQ(fs[1].Path[0].Size, offsetof(TaggedWins, B));
}

TEST(ResolveStructTest, ShallowerFieldWins) {
  const auto& fs = ResolveStruct(rt::TypeOf<Shallow>());
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"OnlyA", "ID"}));
  EXPECT_EQ(fs[1].Path[0].Size, offsetof(Shallow, ID));
}

TEST(ResolveStructTest, RecordReachedTwiceAtOneDepthExposesNothing) {
  EXPECT_EQ(Names(ResolveStruct(rt::TypeOf<Twice>())), (std::vector<std::string>{"z"}));
}

TEST(ResolveStructTest, NamedEmbeddingIsAFieldAndUnexportedEmbeddingPromotes) {
  const auto& fs = ResolveStruct(rt::TypeOf<Named>());
  // "in" stays one nested field because it has a key. x and y are promoted from the second member
  // at {1, 0} and {1, 1}.
  ASSERT_EQ(Names(fs), (std::vector<std::string>{"in", "x", "y"}));
  EXPECT_EQ(fs[0].Type, rt::TypeOf<Inner>());
  EXPECT_EQ(fs[1].Path[0].Size, offsetof(Named, priv));
}

TEST(ResolveStructTest, NonRecordsHaveNoFields) {
  // A kind without fields and a null description both give an empty list, not a failure.
  EXPECT_TRUE(ResolveStruct(rt::TypeOf<int64_t>()).empty());
  EXPECT_TRUE(ResolveStruct(nullptr).empty());
}

}  // namespace
}  // namespace brisa::resolver
