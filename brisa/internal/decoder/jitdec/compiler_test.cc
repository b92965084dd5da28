#include "brisa/internal/decoder/jitdec/compiler.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/tasks.h"

namespace jitdec_test {

struct Example {
  int64_t A = 0;
  std::string B;
};
BRISA_DESCRIBE_BEGIN(Example, "jitdec_test.Example")
  BRISA_FIELD(A, R"(json:"a")")
  BRISA_FIELD(B, R"(json:"b")")
BRISA_DESCRIBE_END()

struct Self {
  int32_t V = 0;
  std::unique_ptr<Self> Next;
  std::vector<Self> Kids;
};
BRISA_DESCRIBE_BEGIN(Self, "jitdec_test.Self")
  BRISA_FIELD(V, R"(json:"v")")
  BRISA_FIELD(Next, R"(json:"next")")
  BRISA_FIELD(Kids, R"(json:"kids")")
BRISA_DESCRIBE_END()

struct L3 {
  int32_t Z = 0;
};
BRISA_DESCRIBE_BEGIN(L3, "jitdec_test.L3")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct L2 {
  L3 In;
};
BRISA_DESCRIBE_BEGIN(L2, "jitdec_test.L2")
  BRISA_FIELD(In, R"(json:"in")")
BRISA_DESCRIBE_END()
struct L1 {
  L2 In;
};
BRISA_DESCRIBE_BEGIN(L1, "jitdec_test.L1")
  BRISA_FIELD(In, R"(json:"in")")
BRISA_DESCRIBE_END()
struct L0 {
  L1 In;
};
BRISA_DESCRIBE_BEGIN(L0, "jitdec_test.L0")
  BRISA_FIELD(In, R"(json:"in")")
BRISA_DESCRIBE_END()

struct Stringed {
  int64_t I = 0;
  std::unique_ptr<int32_t> P;
  std::string S;
  brisa::Number N;
  std::vector<int32_t> L;
};
BRISA_DESCRIBE_BEGIN(Stringed, "jitdec_test.Stringed")
  BRISA_FIELD(I, R"(json:"i,string")")
  BRISA_FIELD(P, R"(json:"p,string")")
  BRISA_FIELD(S, R"(json:"s,string")")
  BRISA_FIELD(N, R"(json:"n,string")")
  BRISA_FIELD(L, R"(json:"l,string")")
BRISA_DESCRIBE_END()

struct JsonHook {
  kit::Error UnmarshalJSON(std::string_view) { return {}; }
};
BRISA_DESCRIBE_BEGIN(JsonHook, "jitdec_test.JsonHook")
BRISA_DESCRIBE_END()

struct TextHook {
  kit::Error UnmarshalText(std::string_view) { return {}; }
  friend bool operator<(const TextHook&, const TextHook&) { return false; }
};
BRISA_DESCRIBE_BEGIN(TextHook, "jitdec_test.TextHook")
BRISA_DESCRIBE_END()

enum class Byte : uint8_t {};

struct Queue {
  void* q = nullptr;
};
BRISA_DESCRIBE_AS(Queue, Queue, "jitdec_test.Queue")

struct WithComplex {
  std::complex<double> C;
};
BRISA_DESCRIBE_BEGIN(WithComplex, "jitdec_test.WithComplex")
  BRISA_FIELD(C, R"(json:"c")")
BRISA_DESCRIBE_END()

}  // namespace jitdec_test

namespace brisa::jitdec {
namespace {

using namespace jitdec_test;
using rt::Kind;
using rt::TypeOf;
using rt::TypeRecord;

Program MustCompile(const TypeRecord* t, Compiler* c = nullptr) {
  Compiler own;
  auto r = (c ? c : &own)->Compile(t);
  EXPECT_TRUE(r.ok()) << t->String() << ": " << (r ? "" : r.error().Message());
  return r ? std::move(*r) : Program();
}

// Instructions [from, to) as words: the name ("#n" where the name table has
// none), the character, the integer operand (":n", or "@n" for a jump
// target, relative to `from`) and the type operand.
std::string Listing(const Program& p, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    const Instr& in = p[k];
    if (!out.empty()) out += ' ';
    std::string_view name = OpName(in.op());
    out += name == "<invalid>" ? "#" + std::to_string(static_cast<int>(in.op())) : std::string(name);
    if (in.Vb() != 0) out += std::string("'") + static_cast<char>(in.Vb()) + "'";
    if (in.IsBranch()) {
      out += "@" + std::to_string(in.Vi() - static_cast<int64_t>(from));
    } else if (in.Vi() != 0 && in.op() != Op::kSwitch) {
      out += ":" + std::to_string(in.Vi());
    }
    if (in.op() != Op::kStructField && in.op() != Op::kSwitch && in.p != nullptr) {
      out += "(" + std::string(in.Vt()->String()) + ")";
    }
  }
  return out;
}

std::string Listing(const Program& p) { return Listing(p, 0, p.size()); }

int Count(const Program& p, Op op, const TypeRecord* t = nullptr) {
  int n = 0;
  for (const Instr& in : p.Instrs()) n += in.op() == op && (t == nullptr || in.Vt() == t);
  return n;
}

TEST(CompilerTest, WorkedExample) {
  const TypeRecord* ex = TypeOf<Example>();
  const TypeRecord* str = TypeOf<std::string>();
  Program p = MustCompile(ex);
  ASSERT_EQ(p.size(), 43u) << p.Disassemble();
  const void* fm = p[10].p;
  const void* table = p[13].p;
  struct Row {
    Op op;
    int64_t i = 0;
    char c = 0;
    const void* p = nullptr;
  };
  const Row want[] = {
      {Op::kLspace},                  // 0
      {Op::kIsNull, 43},              // 1
      {Op::kCheckChar0, 5, '{'},      // 2
      {Op::kDismatchErr, 0, 0, ex},   // 3
      {Op::kGoSkip, 43},              // 4
      {Op::kAdd, 1},                  // 5
      {Op::kSave},                    // 6
      {Op::kLspace},                  // 7
      {Op::kCheckChar, 42, '}'},      // 8
      {Op::kMatchChar, 0, '"'},       // 9
      {Op::kStructField, 42, 0, fm},  // 10: an unknown field ends at 42
      {Op::kLspace},                  // 11
      {Op::kMatchChar, 0, ':'},       // 12
      {Op::kSwitch, 2, 0, table},     // 13
      {Op::kObjectNext},              // 14
      {Op::kLspace},                  // 15
      {Op::kCheckChar, 42, '}'},      // 16
      {Op::kMatchChar, 0, ','},       // 17
      {Op::kLspace},                  // 18
      {Op::kMatchChar, 0, '"'},       // 19
      {Op::kStructField, 42, 0, fm},  // 20
      {Op::kLspace},                  // 21
      {Op::kMatchChar, 0, ':'},       // 22
      {Op::kSwitch, 2, 0, table},     // 23
      {Op::kObjectNext},              // 24
      {Op::kGoto, 15},                // 25
      {Op::kIndex, 0},                // 26
      {Op::kLspace},                  // 27
      {Op::kIsNull, 30},              // 28
      {Op::kI64},                     // 29
      {Op::kLoad},                    // 30
      {Op::kGoto, 15},                // 31
      {Op::kIndex, 8},                // 32
      {Op::kLspace},                  // 33
      {Op::kIsNull, 40},              // 34
      {Op::kCheckChar0, 38, '"'},     // 35
      {Op::kDismatchErr, 0, 0, str},  // 36
      {Op::kGoSkip, 40},              // 37
      {Op::kAdd, 1},                  // 38
      {Op::kStr, 0, 0, str},          // 39: the string type for its assign
      {Op::kLoad},                    // 40
      {Op::kGoto, 15},                // 41
      {Op::kDrop},                    // 42
  };
  for (size_t k = 0; k < std::size(want); ++k) {
    const Row& w = want[k];
    EXPECT_EQ(p[k].op(), w.op) << k << ": " << p[k].Disassemble();
    EXPECT_EQ(p[k].Vi(), w.i) << k << ": " << p[k].Disassemble();
    EXPECT_EQ(p[k].Vb(), static_cast<uint8_t>(w.c)) << k << ": " << p[k].Disassemble();
    EXPECT_EQ(p[k].p, w.p) << k << ": " << p[k].Disassemble();
  }
  std::span<const int64_t> targets = p[13].Vs();
  EXPECT_EQ(std::vector<int64_t>(targets.begin(), targets.end()), (std::vector<int64_t>{26, 32}));
  const caching::FieldMap* m = p[10].Vf();
  EXPECT_EQ(m->N(), 4u);
  EXPECT_EQ(m->Get("a"), 0);
  EXPECT_EQ(m->Get("b"), 1);
  EXPECT_EQ(m->GetCaseInsensitive("B"), 1);
  ASSERT_EQ(p.FieldMaps().size(), 1u);
  EXPECT_EQ(p.FieldMaps()[0].get(), m);
}

// Descriptions C++ cannot spell, made by hand: a list whose element is a
// pointer to the list, a map whose element is a pointer to the map, a
// pointer whose element is itself, and two pointers that point at each
// other.
struct HandMade {
  TypeRecord list, list_ptr, map, map_ptr, self_ptr, ring_a, ring_b;

  HandMade() {
    const rt::PointerOps* ptr_ops = TypeOf<std::unique_ptr<int32_t>>()->pointer_ops();
    Make(&list, Kind::kList, "[]*jitdec_test.L", sizeof(std::vector<int>), &list_ptr);
    list.lst_ops = TypeOf<std::vector<int32_t>>()->list_ops();
    Make(&list_ptr, Kind::kPointer, "*jitdec_test.L", sizeof(void*), &list);
    list_ptr.ptr_ops = ptr_ops;
    Make(&map, Kind::kMap, "map[string]*jitdec_test.M", sizeof(std::map<int, int>), &map_ptr);
    map.key = TypeOf<std::string>();
    map.mp_ops = TypeOf<std::map<std::string, int32_t>>()->map_ops();
    Make(&map_ptr, Kind::kPointer, "*jitdec_test.M", sizeof(void*), &map);
    map_ptr.ptr_ops = ptr_ops;
    Make(&self_ptr, Kind::kPointer, "jitdec_test.P", sizeof(void*), &self_ptr);
    self_ptr.ptr_ops = ptr_ops;
    Make(&ring_a, Kind::kPointer, "jitdec_test.A", sizeof(void*), &ring_b);
    ring_a.ptr_ops = ptr_ops;
    Make(&ring_b, Kind::kPointer, "jitdec_test.B", sizeof(void*), &ring_a);
    ring_b.ptr_ops = ptr_ops;
  }

  static void Make(TypeRecord* r, Kind k, std::string_view name, uintptr_t size, const TypeRecord* elem) {
    r->Size = size;
    r->PtrData = size;
    r->Align = 8;
    r->KindFlags = static_cast<uint8_t>(k);
    r->Flags = rt::kFlagNamed;
    r->name = name;
    r->elem = elem;
    r->state.store(rt::detail::kStateComplete);
  }
};

HandMade& Hand() {
  static auto* h = new HandMade;
  return *h;
}

TEST(CompilerTest, RecursiveTypesRecurse) {
  struct Case {
    const TypeRecord* t;
    const TypeRecord* recurse;
    int count;  // recurse instructions for it (list and map elements are emitted twice)
  };
  const Case cases[] = {
      {TypeOf<Self>(), TypeOf<Self>(), 3},  // Next, and the two copies of Kids' element
      // The pointer is met again first, in Next.
      {TypeOf<std::unique_ptr<Self>>(), TypeOf<std::unique_ptr<Self>>(), 1},
      {TypeOf<std::unique_ptr<Self>>(), TypeOf<Self>(), 2},
      {&Hand().list, &Hand().list, 2},
      {&Hand().map, &Hand().map, 2},
  };
  for (const Case& c : cases) {
    Compiler comp;
    Program p = MustCompile(c.t, &comp);
    EXPECT_EQ(Count(p, Op::kRecurse, c.recurse), c.count) << c.t->String() << "\n" << p.Disassemble();
    // Met again on its own path: not a cut-off for Pretouch.
    EXPECT_TRUE(comp.DeferredTypes().empty()) << c.t->String();
  }
  // The inner occurrence of the list: `deref` of the pointer, then
  // `recurse` of the list, with the null pointer stored through the pointer.
  std::string inner = Listing(MustCompile(&Hand().list));
  EXPECT_NE(inner.find("lspace is_null@"), std::string::npos) << inner;
  EXPECT_NE(inner.find("deref(*jitdec_test.L) recurse([]*jitdec_test.L) goto@"), std::string::npos) << inner;
  EXPECT_NE(inner.find("nil_1(*jitdec_test.L)"), std::string::npos) << inner;
}

// A record of n int32 fields F0..F(n-1), and a record holding it as its one
// field, made by hand.
struct Wide {
  TypeRecord rec, outer;
  std::deque<std::string> names;
  std::vector<rt::FieldRecord> fields;
  rt::FieldRecord outer_field;

  explicit Wide(int n) {
    for (int i = 0; i < n; ++i) {
      names.push_back("F" + std::to_string(i));
      rt::FieldRecord f;
      f.Name = names.back();
      f.Type = TypeOf<int32_t>();
      f.Offset = 4 * static_cast<uintptr_t>(i);
      fields.push_back(f);
    }
    names.push_back("jitdec_test.Wide" + std::to_string(n));
    HandMade::Make(&rec, Kind::kRecord, names.back(), 4 * static_cast<uintptr_t>(n), nullptr);
    rec.PtrData = 0;
    rec.fields = fields.data();
    rec.num_fields = static_cast<uint32_t>(n);
    outer_field.Name = "W";
    outer_field.Type = &rec;
    outer_field.Tag = R"(json:"w")";
    names.push_back("jitdec_test.Outer" + std::to_string(n));
    HandMade::Make(&outer, Kind::kRecord, names.back(), rec.Size, nullptr);
    outer.fields = &outer_field;
    outer.num_fields = 1;
  }
};

TEST(CompilerTest, CutOffs) {
  static Wide w49(49), w50(50);
  struct Case {
    std::string name;
    const TypeRecord* t;
    optdec::CompileOptions opts;
    const TypeRecord* cut;  // the record given a recurse, or null
    bool deferred;
  };
  const Case cases[] = {
      {"depth 3", TypeOf<L0>(), {}, TypeOf<L3>(), true},
      {"depth 3 without recursive depth", TypeOf<L0>(), {3, 0}, TypeOf<L3>(), false},
      {"depth 2 from L1", TypeOf<L1>(), {}, nullptr, false},
      {"inline depth 1", TypeOf<L0>(), {1, 1}, TypeOf<L1>(), true},
      {"50 fields nested", &w50.outer, {}, &w50.rec, true},
      {"49 fields nested", &w49.outer, {}, nullptr, false},
      {"50 fields at the top", &w50.rec, {}, nullptr, false},
  };
  for (const Case& c : cases) {
    Compiler comp(c.opts);
    Program p = MustCompile(c.t, &comp);
    if (c.cut == nullptr) {
      EXPECT_EQ(Count(p, Op::kRecurse), 0) << c.name;
    } else {
      EXPECT_EQ(Count(p, Op::kRecurse), 1) << c.name;
      EXPECT_EQ(Count(p, Op::kRecurse, c.cut), 1) << c.name;
    }
    EXPECT_EQ(comp.DeferredTypes().size(), c.deferred ? 1u : 0u) << c.name;
    if (c.deferred) {
      EXPECT_EQ(comp.DeferredTypes().count(c.cut), 1u) << c.name;
    }
  }
}

TEST(CompilerTest, UnsupportedTypesNameTheType) {
  const TypeRecord* complex = TypeOf<std::complex<double>>();
  struct Case {
    const TypeRecord* t;
    const TypeRecord* named;
  };
  const Case cases[] = {
      {TypeOf<std::map<bool, int32_t>>(), TypeOf<std::map<bool, int32_t>>()},
      {TypeOf<std::map<std::array<int32_t, 1>, int32_t>>(), TypeOf<std::map<std::array<int32_t, 1>, int32_t>>()},
      {TypeOf<WithComplex>(), complex},
      {TypeOf<std::vector<std::complex<double>>>(), complex},
      {TypeOf<Queue>(), TypeOf<Queue>()},
      {TypeOf<std::function<void()>>(), TypeOf<std::function<void()>>()},
      {TypeOf<void*>(), TypeOf<void*>()},
      // Pointers whose element chain comes back to itself never end.
      {&Hand().self_ptr, &Hand().self_ptr},
      {&Hand().ring_a, &Hand().ring_a},
      {TypeOf<std::vector<int32_t>>(), nullptr},  // supported
  };
  for (const Case& c : cases) {
    Compiler comp;
    kit::Result<Program> r = comp.Compile(c.t);
    if (c.named == nullptr) {
      EXPECT_TRUE(r.ok()) << c.t->String();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.t->String();
    const auto* e = kit::As<errors::UnmarshalTypeError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Type, c.named) << c.t->String();
    EXPECT_TRUE(e->Value.empty());
    EXPECT_NE(r.error().Message().find(c.named->String()), std::string::npos) << r.error().Message();
  }
}

// Fixed arrays of one element nested n deep around `inner`, made by hand
// (each level adds one to the depth and emits its element once).
struct Nested {
  std::deque<TypeRecord> levels;

  Nested(int n, const TypeRecord* inner) {
    const TypeRecord* e = inner;
    for (int i = 0; i < n; ++i) {
      TypeRecord& a = levels.emplace_back();
      HandMade::Make(&a, Kind::kArray, "[1]nested", inner->Size, e);
      a.len = 1;
      e = &a;
    }
  }
  const TypeRecord* Top() const { return &levels.back(); }
};

TEST(CompilerTest, NestingLimit) {
  const TypeRecord* map = TypeOf<std::map<std::string, int32_t>>();
  struct Case {
    int arrays;
    const TypeRecord* inner;
    bool ok;
  };
  const Case cases[] = {
      {4096, TypeOf<int32_t>(), true},  // the innermost array at depth 4095
      {4097, TypeOf<int32_t>(), false},
      {4094, map, true},  // the map at depth 4094, its entries at 4095
      {4095, map, false},
  };
  for (const Case& c : cases) {
    Nested n(c.arrays, c.inner);
    kit::Result<Program> r = Compiler().Compile(n.Top());
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << c.arrays << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.arrays;
      EXPECT_EQ(r.error().Message(), "type nesting too deep") << c.arrays;
    }
  }
}

TEST(CompilerTest, DeepTypeOnAPooledTaskIsAnErrorNotACrash) {
  // A pooled task's stack holds fewer levels than the decoder stack's
  // limit (how many depends on the build): the compile stops with the
  // nesting error before the guard page; a shallow type always compiles.
  for (int depth : {10, 4000}) {
    Nested n(depth, TypeOf<int32_t>());
    std::string err;
    kit::GoPooled("test/jitdec-nesting", [&] {
      kit::Result<Program> r = Compiler().Compile(n.Top());
      if (!r.ok()) err = r.error().Message();
    }).Join();
    if (depth == 10) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "type nesting too deep");
    }
  }
}

TEST(CompilerTest, SelfPointerDoesNotHoldTheCache) {
  // The compile of a pointer to itself ends with its error, so the cache's
  // lock is free for the next type.
  caching::ProgramCache cache(16);
  auto compile = [](const TypeRecord* t) -> kit::Result<caching::Program> {
    Compiler c;
    kit::Result<Program> r = c.Compile(t);
    if (!r.ok()) return r.error();
    static std::deque<Program> kept;
    kept.push_back(std::move(*r));
    return static_cast<caching::Program>(&kept.back());
  };
  for (int i = 0; i < 2; ++i) {
    kit::Result<caching::Program> bad = cache.Compute(&Hand().self_ptr, compile);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(kit::As<errors::UnmarshalTypeError>(bad.error()), nullptr);
  }
  EXPECT_TRUE(cache.Compute(TypeOf<Example>(), compile).ok());
  EXPECT_EQ(cache.Len(), 1u);
}

TEST(CompilerTest, StringOptionShapes) {
  Program p = MustCompile(TypeOf<Stringed>());
  ASSERT_EQ(p[13].op(), Op::kSwitch);
  std::span<const int64_t> table = p[13].Vs();
  ASSERT_EQ(table.size(), 5u);
  // A field's code, from its entry past its `index` to its `load` (each
  // field ends with `load` and `goto`, the last before the final `drop`),
  // and its length (END below: the jump to the `load`).
  auto field = [&](size_t i) {
    size_t from = static_cast<size_t>(table[i]) + 1;
    size_t to = (i + 1 < table.size() ? static_cast<size_t>(table[i + 1]) : p.size() - 1) - 2;
    EXPECT_EQ(p[to].op(), Op::kLoad);
    return std::pair(Listing(p, from, to), to - from);
  };
  const std::string quoted_string_or_skip =
      "lspace is_null@END check_char_0'\"'@5 dismatch_err(string) go_skip@END add:1 ";
  struct Case {
    size_t field;
    std::string want;
  };
  const Case cases[] = {
      // A scalar's content is read whole, as the string option reads it.
      {0, quoted_string_or_skip + "is_null_quote@8 str_scalar(int64)"},
      // A bare null and a quoted one both store a null pointer.
      {1,
       "lspace is_null@10 check_char_0'\"'@5 dismatch_err(string) go_skip@END add:1 is_null_quote@10 "
       "deref(*int32) str_scalar(int32) goto@12 nil_1(*int32) goto@12"},
      // The doubly quoted string consumes its own closing quote.
      {2, quoted_string_or_skip + "is_null_quote@9 check_char_0'\"'@10 unquote(string) goto@12 "
                                  "dismatch_err(string) add:1"},
      {3, quoted_string_or_skip + "is_null_quote@10 check_char_0'\"'@11 num(brisa.Number) match_char'\"' goto@13 "
                                  "dismatch_err(brisa.Number) add:1"},
  };
  for (const Case& c : cases) {
    auto [got, len] = field(c.field);
    std::string want = c.want;
    for (size_t at; (at = want.find("END")) != std::string::npos;) want.replace(at, 3, std::to_string(len));
    EXPECT_EQ(got, want) << "field " << c.field;
  }
  // A list field ignores the option.
  std::string list = field(4).first;
  EXPECT_EQ(list.find("is_null_quote"), std::string::npos) << list;
  EXPECT_EQ(list.rfind("lspace is_null@", 0), 0u) << list;
  EXPECT_NE(list.find("slice_append([]int32) lspace is_null@"), std::string::npos) << list;
}

TEST(CompilerTest, ByteListsTakeBase64) {
  struct Case {
    const TypeRecord* t;
    bool bin;
  };
  const Case cases[] = {
      {TypeOf<std::vector<uint8_t>>(), true},
      {TypeOf<std::vector<Byte>>(), true},
      {TypeOf<std::vector<char>>(), false},  // int8 elements: a list of numbers
  };
  for (const Case& c : cases) {
    Program p = MustCompile(c.t);
    std::string got = Listing(p);
    if (!c.bin) {
      EXPECT_EQ(Count(p, Op::kBin), 0) << got;
      continue;
    }
    const std::string l(c.t->String());
    // null stores the empty list; a string (the empty one too) is base64;
    // an array is decoded element by element, an empty one stored as an
    // empty list.
    EXPECT_EQ(got, "lspace is_null@30 check_char'['@9 check_char_0'\"'@6 dismatch_err(" + l +
                       ") go_skip@31 add:1 bin(" + l + ") goto@31 lspace check_empty']'@29(" + l + ") slice_init(" + l +
                       ") save slice_append(" + l +
                       ") lspace is_null@17 u8 load lspace "
                       "check_char']'@27 match_char',' slice_append(" +
                       l + ") lspace is_null@25 u8 load goto@18 slice_end(" + l + ") drop goto@31 nil_3(" + l + ")")
        << c.t->String();
  }
}

TEST(CompilerTest, FixedArrays) {
  struct Case {
    const TypeRecord* t;
    std::string want;
  };
  const Case cases[] = {
      // Elements emitted once each; a short JSON array clears the rest
      // (array_clear, #40, and array_clear_p, #41, have no names), a long
      // one has its rest skipped.
      {TypeOf<std::array<int32_t, 2>>(),
       "lspace is_null@29 check_char_0'['@5 dismatch_err([2]int32) go_skip@29 add:1 save lspace "
       "check_char']'@27 lspace is_null@12 i32 load index:4 lspace check_char']'@27 match_char',' "
       "lspace is_null@20 i32 load index:8 lspace check_char']'@27 match_char',' array_skip goto@28 "
       "#40:8([2]int32) drop"},
      // Elements whose default is not all zero bytes are reset one by one.
      {TypeOf<std::array<std::string, 1>>(),
       "lspace is_null@25 check_char_0'['@5 dismatch_err([1]string) go_skip@25 add:1 save lspace "
       "check_char']'@23 lspace is_null@16 check_char_0'\"'@14 dismatch_err(string) go_skip@16 add:1 "
       "str(string) load index:32 lspace check_char']'@23 match_char',' array_skip goto@24 "
       "#41:32([1]string) drop"},
      {TypeOf<std::array<int32_t, 0>>(),
       "lspace is_null@13 check_char_0'['@5 dismatch_err([0]int32) go_skip@13 add:1 save lspace "
       "check_char']'@11 array_skip goto@12 #40([0]int32) drop"},
  };
  for (const Case& c : cases) EXPECT_EQ(Listing(MustCompile(c.t)), c.want) << c.t->String();
}

TEST(CompilerTest, HooksComeFirst) {
  const TypeRecord* json = TypeOf<JsonHook>();
  const TypeRecord* text = TypeOf<TextHook>();
  struct Case {
    const TypeRecord* t;
    std::string want;
  };
  const Case cases[] = {
      // The JSON form through the address gets the raw text, null included.
      {json, "unmarshal_p(*jitdec_test.JsonHook)"},
      // A pointer: null stores a null pointer without calling the form.
      {TypeOf<std::unique_ptr<JsonHook>>(),
       "lspace is_null@4 unmarshal(*jitdec_test.JsonHook) goto@5 nil_1(*jitdec_test.JsonHook)"},
      // A pointer to such a pointer: null at the outer one empties it.
      {TypeOf<std::unique_ptr<std::unique_ptr<JsonHook>>>(),
       "lspace is_null@9 deref(**jitdec_test.JsonHook) lspace is_null@7 unmarshal(*jitdec_test.JsonHook) goto@8 "
       "nil_1(*jitdec_test.JsonHook) goto@10 nil_1(**jitdec_test.JsonHook)"},
      {text, "lspace is_null@4 match_char'\"' unmarshal_text_p(*jitdec_test.TextHook)"},
      {TypeOf<std::map<TextHook, int32_t>>(), ""},
  };
  for (const Case& c : cases) {
    Program p = MustCompile(c.t);
    if (c.want.empty()) {
      EXPECT_EQ(Count(p, Op::kMapKeyUtextP, c.t), 2) << Listing(p);
      EXPECT_EQ(Count(p, Op::kUnmarshalTextP), 0) << Listing(p);
      continue;
    }
    EXPECT_EQ(Listing(p), c.want) << c.t->String();
  }
  EXPECT_EQ(MustCompile(json)[0].Vt(), json->PtrTo());
  EXPECT_EQ(MustCompile(text)[3].Vt(), text->PtrTo());
}

}  // namespace
}  // namespace brisa::jitdec
