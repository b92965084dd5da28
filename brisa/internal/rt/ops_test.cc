// Container operations and hooks, exercised on real objects.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>

#include "brisa/internal/rt/describe.h"

namespace opstest {

// The defaults are not zero, so a test can tell an element built by Item's own constructor from
// one that was merely zero-filled.
struct Item {
  std::string Key = "k";
  int32_t N = 5;
};
// The order here fixes the field indices: Key is Field(0) and N is Field(1), and the Walk test
// relies on both.
BRISA_DESCRIBE_BEGIN(Item, "opstest.Item")
  BRISA_FIELD(Key, "")
  BRISA_FIELD(N, "")
BRISA_DESCRIBE_END()

struct Rule {
  kit::Duration Period{std::chrono::seconds(30)};
  std::vector<Item> Items;
  // This member makes Rule itself uncopyable, so its description has to report a null copy
  // operation.
  std::unique_ptr<Item> Owned;
};
BRISA_DESCRIBE_BEGIN(Rule, "opstest.Rule")
  BRISA_FIELD(Period, R"(config:"period")")
  BRISA_FIELD(Items, R"(config:"items")")
  BRISA_FIELD(Owned, R"(config:"owned")")
BRISA_DESCRIBE_END()

// A stand-in for the configuration tree type.
struct Tree {
  std::string text;
};
// FromTree takes this type as its unpack argument, and the hook test expects the record to call
// itself opaque.
BRISA_DESCRIBE_OPAQUE(Tree, "config.C")

// Own unpack from text, validation, value-receiver JSON form, address-only
// text form.
struct Size {
  int64_t value = 0;
  // Only "big" succeeds and stores 1 << 20, which is 1048576. Other text returns an error and
  // leaves value as it was.
  kit::Error Unpack(const std::string& text) {
    if (text == "big") {
      value = 1 << 20;
      return {};
    }
    return kit::Errorf("bad size {}", text);
  }
  kit::Error Validate() const { return value < 0 ? kit::Error::New("negative") : kit::Error(); }
  kit::Result<std::string> MarshalJSON() const { return std::to_string(value); }
  // Stores the byte count instead of parsing, so "1234" gives 4 and "ab" gives 2. That shows the
  // text arrived with its right length.
  kit::Error UnmarshalJSON(std::string_view data) {
    value = static_cast<int64_t>(data.size());
    return {};
  }
  // Not const, so it can't be called on a read-only value. This is what turns the offer into
  // kByAddress, where the const MarshalJSON gives kByValue.
  kit::Result<std::string> MarshalText() { return "size:" + std::to_string(value); }
  kit::Error UnmarshalText(std::string_view data) {
    // The throw comes before value is assigned, so a failed call leaves the old number in place.
    if (data.empty()) throw std::runtime_error("empty text");
    value = -1;
    return {};
  }
};
// Size is a struct but is described with the kind of its single int64_t, while keeping its own
// type name and hooks.
BRISA_DESCRIBE_AS(Size, Int64, "opstest.Size")

// Own unpack from the tree type, non-const validation, nothing else.
struct FromTree {
  std::string got;
  int validated = 0;
  kit::Error Unpack(const Tree& t) {
    got = t.text;
    return {};
  }
  // Counts on the object itself, so validated == 1 after one call shows that the hook ran on the
  // caller's object and not on a copy.
  kit::Error Validate() {
    ++validated;
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(FromTree, "opstest.FromTree")
  BRISA_FIELD(got, "")
BRISA_DESCRIBE_END()

struct Throws {
  // The two hooks throw different exceptions on purpose: bad_alloc is reported as "out of memory",
  // while the logic_error's own text "broken" is carried into the message.
  kit::Result<std::string> MarshalJSON() const { throw std::bad_alloc(); }
  kit::Error Validate() { throw std::logic_error("broken"); }
};
BRISA_DESCRIBE_BEGIN(Throws, "opstest.Throws")
BRISA_DESCRIBE_END()

// Not copyable: the description offers no copy.
struct MoveOnly {
  std::unique_ptr<int> p;
  std::vector<std::unique_ptr<int>> ps;
  MoveOnly() = default;
  // Declaring a move constructor deletes the implicit copy constructor, and it also suppresses the
  // default one, which is why that is declared above.
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
  MoveOnly& operator=(const MoveOnly&) = delete;
};
BRISA_DESCRIBE_BEGIN(MoveOnly, "opstest.MoveOnly")
  BRISA_FIELD(p, "")
  BRISA_FIELD(ps, "")
BRISA_DESCRIBE_END()

}  // namespace opstest

namespace brisa::rt {
namespace {

using opstest::Item;
using opstest::Rule;

// Raw storage for one value of a described type.
class Slot {
 public:
  // Size and alignment come from the record alone, as they must for code that knows no C++ type.
  // The memory holds no object until construct has run. EXPECT is used because ASSERT returns from
  // the function, which a constructor does not allow.
  explicit Slot(const TypeRecord* t) : t_(t), buf_(new (std::align_val_t(t->Align)) char[t->Size]) {
    EXPECT_EQ(t_->ops().construct(buf_), OpStatus::kOk);
  }
  ~Slot() {
    // The value has to be destroyed before its memory is released, and the release must pass the
    // same alignment as the allocation.
    t_->ops().destroy(buf_);
    ::operator delete[](buf_, std::align_val_t(t_->Align));
  }
  void* get() { return buf_; }
  // T must be the type that the record describes; the cast does not check it.
  template <class T>
  T& as() {
    return *static_cast<T*>(static_cast<void*>(buf_));
  }

 private:
  const TypeRecord* t_;
  char* buf_;
};

TEST(ValueOps, ConstructKeepsDefaultsCopyAndReset) {
  const TypeRecord* t = TypeOf<Rule>();
  Slot s(t);
  Rule& r = s.as<Rule>();
  EXPECT_EQ(r.Period, std::chrono::seconds(30));
  EXPECT_TRUE(r.Items.empty());
  // A record holding a unique_ptr cannot be copied.
  EXPECT_EQ(t->ops().copy, nullptr);
  EXPECT_EQ(TypeOf<opstest::MoveOnly>()->ops().copy, nullptr);
  // std::vector declares a copy constructor even when its elements can't be copied, so a type
  // trait asked about the vector alone would answer yes. The null here shows that the element type
  // is taken into account.
  EXPECT_EQ(TypeOf<std::vector<opstest::MoveOnly>>()->ops().copy, nullptr);
  EXPECT_EQ((TypeOf<std::map<std::string, std::unique_ptr<int32_t>>>()->ops().copy), nullptr);

  r.Period = std::chrono::seconds(1);
  r.Items.push_back({"a", 1});
  // Resets an object that is already alive: the period goes from 1 s back to 30 s, not to zero,
  // and the pushed item is gone.
  ASSERT_EQ(t->ops().assign_default(&r), OpStatus::kOk);
  EXPECT_EQ(r.Period, std::chrono::seconds(30));
  EXPECT_TRUE(r.Items.empty());

  const TypeRecord* it = TypeOf<Item>();
  Item a{"x", 9}, b;
  ASSERT_NE(it->ops().copy, nullptr);
  // The destination comes first and the source second.
  ASSERT_EQ(it->ops().copy(&b, &a), OpStatus::kOk);
  EXPECT_EQ(b.Key, "x");
  EXPECT_EQ(b.N, 9);

  // Scalars are value-initialised.
  Slot i(TypeOf<int64_t>());
  EXPECT_EQ(i.as<int64_t>(), 0);
}

TEST(StringOps, AssignAppendAndRead) {
  for (const TypeRecord* t : {TypeOf<std::string>(), TypeOf<Number>()}) {
    SCOPED_TRACE(t->String());
    const StringOps* ops = t->string_ops();
    ASSERT_NE(ops, nullptr);
    Slot s(t);
    ASSERT_EQ(ops->assign(s.get(), "hello", 5), OpStatus::kOk);
    // The text grows from 5 to 29 bytes, past the 15 characters a std::string can hold in its
    // local buffer, so the bytes may move. The data pointer is therefore fetched after the append.
    ASSERT_EQ(ops->append(s.get(), ", world with a long tail", 24), OpStatus::kOk);
    EXPECT_EQ(std::string_view(ops->data(s.get()), ops->size(s.get())), "hello, world with a long tail");
    ASSERT_EQ(ops->assign(s.get(), "", 0), OpStatus::kOk);
    EXPECT_EQ(ops->size(s.get()), 0u);
  }
  Number n;
  // 1e400 is beyond the range of a double. Number keeps the text, so nothing is rounded or lost.
  TypeOf<Number>()->string_ops()->assign(&n, "1e400", 5);
  EXPECT_EQ(n.text, "1e400");
}

TEST(ListOps, ResizeAppendClearAndFailure) {
  const TypeRecord* t = TypeOf<std::vector<Item>>();
  const ListOps* ops = t->list_ops();
  ASSERT_NE(ops, nullptr);
  std::vector<Item> v;
  ASSERT_EQ(ops->resize(&v, 3), OpStatus::kOk);
  ASSERT_EQ(ops->size(&v), 3u);
  // This pointer is good only until the list grows. After append_default below, the elements are
  // reached through v again.
  auto* data = static_cast<Item*>(ops->data(&v));
  EXPECT_EQ(data[2].Key, "k");  // defaults of the element
  data[1].N = 42;
  auto* e = static_cast<Item*>(ops->append_default(&v));
  ASSERT_NE(e, nullptr);
  e->Key = "last";
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[1].N, 42);
  EXPECT_EQ(v[3].Key, "last");
  // Elements sit at the stride of the element description.
  EXPECT_EQ(reinterpret_cast<char*>(&v[3]) - reinterpret_cast<char*>(ops->data(&v)),
            static_cast<ptrdiff_t>(3 * t->Elem()->Size));
  ASSERT_EQ(ops->reserve(&v, 100), OpStatus::kOk);
  EXPECT_GE(v.capacity(), 100u);
  ops->clear(&v);
  EXPECT_TRUE(v.empty());

  // An impossible size is reported, not thrown.
  std::vector<int64_t> w{1, 2};
  const ListOps* wops = TypeOf<std::vector<int64_t>>()->list_ops();
  // The standard vector throws for such a size; the operation turns that into a status, and the
  // two existing elements stay.
  EXPECT_EQ(wops->resize(&w, std::numeric_limits<size_t>::max()), OpStatus::kTooLong);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(wops->reserve(&w, std::numeric_limits<size_t>::max()), OpStatus::kTooLong);
  kit::Error err = OpError(OpStatus::kTooLong, TypeOf<std::vector<int64_t>>(), "resize");
  EXPECT_EQ(err.Message(), "brisa: resize []int64: size exceeds the maximum");
  // An OK status gives an empty error, which tests as false.
  EXPECT_FALSE(OpError(OpStatus::kOk, TypeOf<int64_t>(), "x"));
}

// M must map std::string to int64_t, since the casts below assume those types.
template <class M>
void CheckMap(bool ordered) {
  const TypeRecord* t = TypeOf<M>();
  const MapOps* ops = t->map_ops();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->ordered, ordered);
  M m;
  m["keep"] = 1;
  std::string k = "b";
  // The key is passed by address and k is overwritten between calls, so the map must own its keys.
  // A new entry starts at 0 and the caller writes the value through the returned slot.
  auto* slot = static_cast<int64_t*>(ops->insert_or_assign(&m, &k));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, 0);
  *slot = 2;
  k = "a";
  *static_cast<int64_t*>(ops->insert_or_assign(&m, &k)) = 3;
  // An existing entry's slot is returned as it is.
  k = "keep";
  EXPECT_EQ(*static_cast<int64_t*>(ops->insert_or_assign(&m, &k)), 1);
  EXPECT_EQ(ops->size(&m), 3u);

  k = "a";
  EXPECT_EQ(*static_cast<int64_t*>(ops->find(&m, &k)), 3);
  k = "zz";
  EXPECT_EQ(ops->find(&m, &k), nullptr);

  std::vector<std::pair<std::string, int64_t>> seen;
  MapIterator it;
  // A null Key marks the end, so begin on an empty map ends the loop at once.
  for (ops->begin(&m, &it); it.Key != nullptr; ops->next(&it)) {
    seen.emplace_back(*static_cast<const std::string*>(it.Key), *static_cast<int64_t*>(it.Value));
  }
  // Only the unordered result is sorted. An ordered map has to deliver the keys in order by itself
  // or the comparison fails.
  if (!ordered) std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, int64_t>> want = {{"a", 3}, {"b", 2}, {"keep", 1}};
  EXPECT_EQ(seen, want);
  // Past the end stays at the end.
  ops->next(&it);
  EXPECT_EQ(it.Key, nullptr);

  // Must succeed for std::map too, which has no reserve of its own.
  EXPECT_EQ(ops->reserve(&m, 64), OpStatus::kOk);
  ops->clear(&m);
  EXPECT_EQ(ops->size(&m), 0u);
  ops->begin(&m, &it);
  EXPECT_EQ(it.Key, nullptr);
  EXPECT_EQ(it.Value, nullptr);
}

TEST(MapOps, InsertFindIterateClear) {
  CheckMap<std::map<std::string, int64_t>>(true);
  CheckMap<std::unordered_map<std::string, int64_t>>(false);
}

// P must hold an Item, because the checks depend on its defaults "k" and 5.
template <class P>
void CheckPointer(PointerForm form) {
  const TypeRecord* t = TypeOf<P>();
  const PointerOps* ops = t->pointer_ops();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->form, form);
  EXPECT_EQ(t->Elem(), TypeOf<Item>());
  P p{};
  EXPECT_TRUE(ops->is_null(&p));
  EXPECT_EQ(ops->deref(&p), nullptr);
  auto* e = static_cast<Item*>(ops->ensure(&p));
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(ops->is_null(&p));
  EXPECT_EQ(e->Key, "k");
  e->N = 77;
  // ensure keeps an existing pointee; emplace replaces it.
  EXPECT_EQ(ops->ensure(&p), e);
  EXPECT_EQ(static_cast<Item*>(ops->deref(&p))->N, 77);
  // The old pointee with N == 77 is replaced by a fresh Item, so N is 5 again and e must not be
  // used from here on.
  auto* f = static_cast<Item*>(ops->emplace(&p));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->N, 5);
  ops->reset(&p);
  EXPECT_TRUE(ops->is_null(&p));
}

TEST(PointerOps, OptionalUniqueShared) {
  CheckPointer<std::optional<Item>>(PointerForm::kOptional);
  CheckPointer<std::unique_ptr<Item>>(PointerForm::kUnique);
  CheckPointer<std::shared_ptr<Item>>(PointerForm::kShared);
}

TEST(Walk, FillARecordThroughItsDescription) {
  // What a decoder does: find fields by tag and write through the ops only.
  const TypeRecord* t = TypeOf<Rule>();
  Rule r;
  // Field offsets are in bytes, hence the char pointer.
  auto* base = reinterpret_cast<char*>(&r);
  for (size_t i = 0; i < t->NumField(); ++i) {
    const FieldRecord& f = t->Field(i);
    void* at = base + f.Offset;
    std::string key = TagGet(f.Tag, "config");
    if (key == "period") {
      // A duration is written as its raw 64-bit count of nanoseconds: 5'000'000'000 becomes 5 s.
      ASSERT_TRUE(f.Type->IsInt64());
      *static_cast<int64_t*>(at) = 5'000'000'000;
    } else if (key == "items") {
      const ListOps* l = f.Type->list_ops();
      // The new element's address plus the offset of Field(0) is the address of its Key.
      void* e = l->append_default(at);
      const TypeRecord* et = f.Type->Elem();
      f.Type->Elem()->Field(0).Type->string_ops()->assign(static_cast<char*>(e) + et->Field(0).Offset, "first", 5);
    } else if (key == "owned") {
      // Owned starts null, so ensure creates the Item first; Field(1) of that Item is N.
      void* e = f.Type->pointer_ops()->ensure(at);
      *reinterpret_cast<int32_t*>(static_cast<char*>(e) + f.Type->Elem()->Field(1).Offset) = 8;
    }
  }
  EXPECT_EQ(r.Period, std::chrono::seconds(5));
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Key, "first");
  ASSERT_TRUE(r.Owned);
  EXPECT_EQ(r.Owned->N, 8);
}

TEST(Hooks, UnpackValidateAndFormsAreFound) {
  const TypeRecord* t = TypeOf<opstest::Size>();
  EXPECT_EQ(t->Kind(), Kind::kInt64);
  EXPECT_EQ(t->String(), "opstest.Size");

  ASSERT_NE(t->OwnUnpack().fn, nullptr);
  EXPECT_EQ(t->OwnUnpack().arg_type, TypeOf<std::string>());
  opstest::Size s;
  std::string arg = "big";
  // Both arguments are untyped addresses, so the second must point to an object of arg_type.
  EXPECT_FALSE(t->OwnUnpack().fn(&s, &arg));
  EXPECT_EQ(s.value, 1 << 20);
  arg = "huge";
  EXPECT_EQ(t->OwnUnpack().fn(&s, &arg).Message(), "bad size huge");

  ASSERT_NE(t->Validate(), nullptr);
  EXPECT_FALSE(t->Validate()(&s));
  s.value = -3;
  EXPECT_EQ(t->Validate()(&s).Message(), "negative");

  EXPECT_EQ(t->FormOffer(Form::kMarshalJSON), Offer::kByValue);
  EXPECT_TRUE(t->Implements(Form::kMarshalJSON));
  EXPECT_EQ(t->FormOffer(Form::kUnmarshalJSON), Offer::kByAddress);
  EXPECT_EQ(t->FormOffer(Form::kMarshalText), Offer::kByAddress);
  // Implements is false for a form that is offered only by address, although CallMarshal below can
  // still run it because it is given the object's address.
  EXPECT_FALSE(t->Implements(Form::kMarshalText));
  EXPECT_EQ(t->FormOffer(Form::kUnmarshalText), Offer::kByAddress);

  s.value = 12;
  std::string out;
  EXPECT_FALSE(t->CallMarshal(Form::kMarshalJSON, &s, &out));
  EXPECT_EQ(out, "12");
  // The output is replaced, not appended to: "12" becomes "size:12".
  EXPECT_FALSE(t->CallMarshal(Form::kMarshalText, &s, &out));
  EXPECT_EQ(out, "size:12");
  EXPECT_FALSE(t->CallUnmarshal(Form::kUnmarshalJSON, &s, "1234"));
  EXPECT_EQ(s.value, 4);
  // A hook that throws reports an error instead.
  kit::Error err = t->CallUnmarshal(Form::kUnmarshalText, &s, "");
  EXPECT_EQ(err.Message(), "brisa: opstest.Size UnmarshalText: empty text");
  EXPECT_EQ(s.value, 4);

  // The unpack argument may be the configuration tree type.
  const TypeRecord* ft = TypeOf<opstest::FromTree>();
  EXPECT_EQ(ft->OwnUnpack().arg_type, TypeOf<opstest::Tree>());
  EXPECT_TRUE(ft->OwnUnpack().arg_type->IsOpaque());
  opstest::FromTree f;
  opstest::Tree tree{"node"};
  EXPECT_FALSE(ft->OwnUnpack().fn(&f, &tree));
  EXPECT_EQ(f.got, "node");
  EXPECT_FALSE(ft->Validate()(&f));
  EXPECT_EQ(f.validated, 1);
  // Unpack and Validate are not forms, so a type that has only those offers none.
  for (int i = 0; i < kNumForms; ++i) {
    EXPECT_EQ(ft->FormOffer(static_cast<Form>(i)), Offer::kNone);
  }
  EXPECT_EQ(ft->CallMarshal(Form::kMarshalJSON, &f, &out).Message(),
            "brisa: opstest.FromTree does not offer a marshal form");

  // Types without hooks.
  EXPECT_EQ(TypeOf<opstest::Item>()->OwnUnpack().fn, nullptr);
  EXPECT_EQ(TypeOf<opstest::Item>()->Validate(), nullptr);
  EXPECT_EQ(TypeOf<std::string>()->FormOffer(Form::kMarshalText), Offer::kNone);
}

TEST(Hooks, ThrowingHooksBecomeErrors) {
  const TypeRecord* t = TypeOf<opstest::Throws>();
  opstest::Throws v;
  std::string out;
  EXPECT_EQ(t->CallMarshal(Form::kMarshalJSON, &v, &out).Message(), "brisa: opstest.Throws MarshalJSON: out of memory");
  EXPECT_EQ(t->Validate()(&v).Message(), "brisa: opstest.Throws Validate: broken");
}

TEST(Hooks, PointerTypeOffersEveryFormByValue) {
  const TypeRecord* t = TypeOf<opstest::Size>();
  const TypeRecord* p = t->PtrTo();
  // A pointer already carries the address that non-const hooks need, so the forms that Size offers
  // by address become by-value offers here.
  for (int i = 0; i < kNumForms; ++i) {
    EXPECT_EQ(p->FormOffer(static_cast<Form>(i)), Offer::kByValue);
  }
  opstest::Size s;
  s.value = 7;
  opstest::Size* ptr = &s;
  std::string out;
  // The value passed is the pointer itself, so the call takes the address of ptr, not ptr.
  EXPECT_FALSE(p->CallMarshal(Form::kMarshalText, &ptr, &out));
  EXPECT_EQ(out, "size:7");
  EXPECT_FALSE(p->CallUnmarshal(Form::kUnmarshalJSON, &ptr, "ab"));
  EXPECT_EQ(s.value, 2);
  ptr = nullptr;
  // A null pointer gives an error that names the form and the pointer type; the hook has no object
  // to run on.
  EXPECT_EQ(p->CallMarshal(Form::kMarshalJSON, &ptr, &out).Message(),
            "brisa: MarshalJSON through a null *opstest.Size");

  EXPECT_EQ(TypeOf<opstest::Item>()->PtrTo()->FormOffer(Form::kMarshalJSON), Offer::kNone);
}

}  // namespace
}  // namespace brisa::rt
