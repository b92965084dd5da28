#include "brisa/internal/decoder/jitdec/containers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/rt/describe.h"

namespace jitdec_containers_test {

// A key filled by its own text form; "bad" is refused.
struct Word {
  std::string w;
  kit::Error UnmarshalText(std::string_view s) {
    if (s == "bad") return kit::Error::New("word refused");
    w = std::string(s);
    return {};
  }
  bool operator<(const Word& o) const { return w < o.w; }
};
BRISA_DESCRIBE_BEGIN(Word, "jitdec_containers_test.Word")
BRISA_DESCRIBE_END()

struct Pair {
  int64_t a = 0;
  std::string b;
};
BRISA_DESCRIBE_BEGIN(Pair, "jitdec_containers_test.Pair")
  BRISA_FIELD(a, R"(json:"a")")
  BRISA_FIELD(b, R"(json:"b")")
BRISA_DESCRIBE_END()

}  // namespace jitdec_containers_test

namespace brisa::jitdec {
namespace {

using jitdec_containers_test::Pair;
using jitdec_containers_test::Word;

int64_t Len(std::string_view s) { return static_cast<int64_t>(s.size()); }

std::string Message(uintptr_t word) { return TakeError(kErrorTypeWord, word).Message(); }

TEST(ContainerCallOutsTest, PointeesAreMadeWhenNullAndReusedOtherwise) {
  uintptr_t err = 0;
  std::unique_ptr<Pair> u;
  auto* made = static_cast<Pair*>(EnsurePointee(rt::TypeOf<std::unique_ptr<Pair>>(), &u, &err));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, u.get());
  made->a = 7;
  EXPECT_EQ(EnsurePointee(rt::TypeOf<std::unique_ptr<Pair>>(), &u, &err), made);
  EXPECT_EQ(u->a, 7);

  std::optional<Pair> o;
  auto* in = static_cast<Pair*>(EnsurePointee(rt::TypeOf<std::optional<Pair>>(), &o, &err));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(in, &*o);

  // A raw pointer cannot allocate: null is the type error, set is followed.
  Pair p;
  Pair* raw = nullptr;
  EXPECT_EQ(EnsurePointee(rt::TypeOf<Pair*>(), &raw, &err), nullptr);
  EXPECT_EQ(Message(err), errors::ErrorType(rt::TypeOf<Pair*>()).Message());
  raw = &p;
  EXPECT_EQ(EnsurePointee(rt::TypeOf<Pair*>(), &raw, &err), &p);
}

// The elements a list holds are decoded over in place, as far as the array
// goes; the rest is cut off at the end. An element appended into capacity
// that an earlier decode filled starts as a fresh default value.
TEST(ContainerCallOutsTest, ListsAreDecodedOverInPlace) {
  const rt::TypeRecord* lt = rt::TypeOf<std::vector<Pair>>();
  auto ws = std::make_unique<Stack>();
  std::vector<Pair> v{{1, "one"}, {2, "two"}};
  const Pair* data = v.data();
  uintptr_t err = 0;
  StartList(lt, &v, ws.get());
  auto* e = static_cast<Pair*>(AppendToList(lt, &v, &err, ws.get()));
  ASSERT_EQ(e, data);  // the element it held
  EXPECT_EQ(e->a, 1);
  EndList(lt, &v, ws.get());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_TRUE(ws->lists.empty());
  ClearList(lt, &v);
  StartList(lt, &v, ws.get());
  auto* f = static_cast<Pair*>(AppendToList(lt, &v, &err, ws.get()));
  ASSERT_EQ(f, data);  // the same storage, a fresh element
  EXPECT_EQ(f->a, 0);
  EXPECT_EQ(f->b, "");
  EndList(lt, &v, ws.get());
  EXPECT_EQ(v.size(), 1u);
}

TEST(ContainerCallOutsTest, ResetsAndArrayTails) {
  std::vector<int> list{1, 2};
  std::map<std::string, int> map{{"a", 1}};
  std::unique_ptr<int> ptr = std::make_unique<int>(3);
  EXPECT_EQ(ResetValue(rt::TypeOf<std::vector<int>>(), &list), 0u);
  EXPECT_EQ(ResetValue(rt::TypeOf<std::map<std::string, int>>(), &map), 0u);
  EXPECT_EQ(ResetValue(rt::TypeOf<std::unique_ptr<int>>(), &ptr), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(ptr, nullptr);

  // From element 1 on: the decoded element stays, the rest is the default.
  std::array<std::string, 3> s{"keep", "x", "y"};
  EXPECT_EQ(ResetElements(rt::TypeOf<std::string>(), &s[1], 2 * sizeof(std::string)), 0u);
  EXPECT_EQ(s, (std::array<std::string, 3>{"keep", "", ""}));
  std::array<int32_t, 4> n{1, 2, 3, 4};
  ClearBytes(&n[2], 2 * sizeof(int32_t));
  ClearBytes(&n[4], 0);
  EXPECT_EQ(n, (std::array<int32_t, 4>{1, 2, 0, 0}));
}

TEST(ContainerCallOutsTest, MapEntriesUnderEachKeyKind) {
  uintptr_t err = 0;
  // Number keys from their content; content that is no key of the kind
  // (beyond its range, no number, null) is the no-key mark.
  std::map<int8_t, int> small{{1, 10}};
  const rt::TypeRecord* st = rt::TypeOf<std::map<int8_t, int>>();
  auto* e = static_cast<int*>(MapAssign(st, &small, "-128", 4, &err));
  ASSERT_NE(e, nullptr);
  *e = 5;
  EXPECT_EQ(small, (std::map<int8_t, int>{{-128, 5}, {1, 10}}));
  for (const char* bad : {"128", "x", "null", " 1"})
    EXPECT_EQ(MapAssign(st, &small, bad, std::strlen(bad), &err), kNoKey);
  EXPECT_EQ(small.size(), 2u);

  // A repeated key gives the element already there.
  std::map<std::string, std::string> strs{{"k", "old"}};
  const rt::TypeRecord* mt = rt::TypeOf<std::map<std::string, std::string>>();
  auto* s = static_cast<std::string*>(MapAssignString(mt, &strs, "k", 1, &err));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, "old");
  const std::string long_key(100, 'q');
  EXPECT_NE(MapAssignString(mt, &strs, long_key.data(), Len(long_key), &err), nullptr);
  EXPECT_EQ(strs.size(), 2u);
  EXPECT_EQ(strs.count(long_key), 1u);

  // Text keys: a fresh key per entry; a refusal is the form's own error and
  // leaves the map as it was.
  std::map<Word, int> words;
  const rt::TypeRecord* wt = rt::TypeOf<std::map<Word, int>>();
  ASSERT_NE(MapAssignText(wt, &words, "go", 2, &err), nullptr);
  EXPECT_EQ(MapAssignText(wt, &words, "bad", 3, &err), nullptr);
  EXPECT_EQ(Message(err), "word refused");
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words.begin()->first.w, "go");

  // Pointer keys: equal texts give distinct pointees, so distinct keys.
  std::map<std::shared_ptr<Word>, int> ptrs;
  const rt::TypeRecord* pt = rt::TypeOf<std::map<std::shared_ptr<Word>, int>>();
  ASSERT_NE(MapAssignText(pt, &ptrs, "same", 4, &err), nullptr);
  ASSERT_NE(MapAssignText(pt, &ptrs, "same", 4, &err), nullptr);
  ASSERT_EQ(ptrs.size(), 2u);
  for (const auto& [k, v] : ptrs) EXPECT_EQ(k->w, "same");
}

TEST(ContainerCallOutsTest, OwnFormsAndFieldLookups) {
  Word w;
  EXPECT_EQ(CallUnmarshal(rt::TypeOf<Word>(), &w, "abc", 3, static_cast<int64_t>(rt::Form::kUnmarshalText)), 0u);
  EXPECT_EQ(w.w, "abc");
  EXPECT_EQ(Message(CallUnmarshal(rt::TypeOf<Word>(), &w, "bad", 3, static_cast<int64_t>(rt::Form::kUnmarshalText))),
            "word refused");

  caching::FieldMap fm(2);
  fm.Set("Name", 0);
  fm.Set("name_x", 1);
  EXPECT_EQ(FieldFold(&fm, "NAME", 4), 0);
  EXPECT_EQ(FieldFold(&fm, "nope", 4), -1);
}

}  // namespace
}  // namespace brisa::jitdec
