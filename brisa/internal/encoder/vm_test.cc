// The interpreter's instruction semantics, through whole programs.
#include "brisa/internal/encoder/vm/vm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <unordered_map>

#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/encoder_test_types.h"

namespace brisa::encoder {
namespace {

using namespace enc_test;

// The tests of this program describe the interpreter (the generated
// encoders are held to its bytes in x86/x86_test.cc).
class InterpreterOnly : public ::testing::Environment {
 public:
  void SetUp() override { ForceUseVM(); }
};
// Registration happens during static initialization, so SetUp has forced the interpreter before
// the first test runs. GoogleTest takes ownership of the environment, so nothing here deletes it.
const ::testing::Environment* const interpreter_only = ::testing::AddGlobalTestEnvironment(new InterpreterOnly);

// Guards the rest of the program: were another back end current, the expectations below would no
// longer describe the interpreter.
TEST(VMTest, BackEndIsTheInterpreter) { EXPECT_STREQ(CurrentBackEnd().name, "vm"); }

TEST(VMTest, Lists) {
  EXPECT_EQ(Enc(std::vector<int16_t>{1, -2, 3}), "[1,-2,3]");
  std::vector<int16_t> absent;
  EXPECT_EQ(Enc(absent), "null");
  EXPECT_EQ(Enc(absent, NoNullSliceOrMap), "[]");
  // reserve gives the vector storage while its length stays 0. Storage is what separates the two
  // texts: a list without it is null, a list with storage but no elements is [].
  std::vector<int16_t> empty;
  empty.reserve(3);
  EXPECT_EQ(Enc(empty), "[]");
  EXPECT_EQ(Enc(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  // The middle list never had storage, so it is null inside the outer list too.
  EXPECT_EQ(Enc(std::vector<std::vector<int32_t>>{{1}, {}, {2, 3}}), "[[1],null,[2,3]]");
  EXPECT_EQ(Enc(std::array<int8_t, 3>{-1, 0, 1}), "[-1,0,1]");
}

TEST(VMTest, Scalars) {
  EXPECT_EQ(Enc(true), "true");
  EXPECT_EQ(Enc(false), "false");
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Enc(uint8_t{255}), "255");
  EXPECT_EQ(Enc(int8_t{-128}), "-128");
  EXPECT_EQ(Enc(uint16_t{65535}), "65535");
  EXPECT_EQ(Enc(uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(Enc(1.5), "1.5");
  EXPECT_EQ(Enc(-0.0), "0");
  // The digits are the shortest that identify the float; printed as a double, the same value would
  // be 0.10000000149011612.
  EXPECT_EQ(Enc(0.1f), "0.1");
  EXPECT_EQ(Enc(std::string("tab\there \x01 \"q\" \\")), R"("tab\there \u0001 \"q\" \\")");
}

TEST(VMTest, FloatsThatAreNotNumbers) {
  const std::string want = "ERR:json: unsupported value: NaN or ±Infinite";
  EXPECT_EQ(Enc(std::nan("")), want);
  EXPECT_EQ(Enc(std::numeric_limits<double>::infinity()), want);
  EXPECT_EQ(Enc(-std::numeric_limits<float>::infinity()), want);
  // The failure comes after the first element, yet the expected result is just the error, with no
  // partial list.
  EXPECT_EQ(Enc(std::vector<double>{1, std::nan("")}), want);
  EXPECT_EQ(Enc(std::nan(""), EncodeNullForInfOrNan), "null");
  EXPECT_EQ(Enc(std::vector<double>{1, std::nan("")}, EncodeNullForInfOrNan), "[1,null]");
}

TEST(VMTest, NumberText) {
  EXPECT_EQ(Enc(brisa::Number{"1.5e3"}), "1.5e3");
  // An empty number text stands for zero. Other text has to follow JSON's number grammar, which
  // rules out a leading zero as in 01.
  EXPECT_EQ(Enc(brisa::Number{""}), "0");
  EXPECT_EQ(Enc(brisa::Number{"abc"}), R"(ERR:json: unsupported value: invalid number literal: "abc")");
  EXPECT_EQ(Enc(brisa::Number{"01"}), R"(ERR:json: unsupported value: invalid number literal: "01")");
}

TEST(VMTest, RecordMembersAndCommas) {
  Omit o;
  o.A = 1;
  o.C = 3;
  EXPECT_EQ(Enc(o), R"({"a":1,"c":3,"e":[]})");
}

TEST(VMTest, DynamicValues) {
  brisa::Value v;
  EXPECT_EQ(Enc(v), "null");
  v = brisa::Value::Array{int32_t{7},
                          uint64_t{8},
                          1.25,
                          "s",
                          true,
                          nullptr,
                          brisa::Value(brisa::Number{"2e5"}),
                          brisa::Value::Array{},
                          brisa::Value::Object{}};
  EXPECT_EQ(Enc(v), R"([7,8,1.25,"s",true,null,2e5,[],{}])");
  brisa::Value obj;
  obj["b"] = 1;
  obj["a"]["x"] = "y";
  // b was inserted before a, yet a is expected first although SortMapKeys is not passed.
  EXPECT_EQ(Enc(obj), R"({"a":{"x":"y"},"b":1})");
  EXPECT_EQ(Enc(brisa::Value(std::nan(""))), "ERR:json: unsupported value: NaN or ±Infinite");
  // An encoding without type is null.
  auto r = Encode(rt::AnyValue{}, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
}

TEST(VMTest, NestingTooDeepFailsWithoutTextAndLeavesNoState) {
  auto head = std::make_unique<Node>();
  Node* cur = head.get();
  // The head and its 5000 linked nodes need more saved states than the state stack holds.
  for (int i = 0; i < 5000; ++i) {
    cur->Next = std::make_unique<Node>();
    cur = cur->Next.get();
  }
  auto r = Encode(rt::AnyValue::Of(*head), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: Value nesting too deep");
  // The next encoding starts from an empty stack.
  Node two{"a", std::make_unique<Node>(Node{"b", nullptr})};
  EXPECT_EQ(Enc(two), R"({"name":"a","next":{"name":"b","next":null}})");
  // Unlink iteratively: the chain is too deep for recursive destruction.
  while (head) head = std::move(head->Next);
}

TEST(VMTest, MapsSortedAndUnsorted) {
  std::unordered_map<std::string, int32_t> m{{"b", 1}, {"a", 2}, {"ab", 3}};
  EXPECT_EQ(Enc(m, SortMapKeys), R"({"a":2,"ab":3,"b":1})");
  // Unsorted: the map's own iteration order.
  std::string want = "{";
  for (const auto& [k, v] : m) {
    // want is longer than one character once a member has been added, so just the first member
    // goes without a comma.
    if (want.size() > 1) want += ",";
    want += "\"" + k + "\":" + std::to_string(v);
  }
  want += "}";
  EXPECT_EQ(Enc(m), want);

  std::map<int32_t, int32_t> ints{{10, 1}, {9, 2}, {-1, 3}};
  // Integer keys sort by their text: '-' comes before '1' and '1' before '9', so 10 precedes 9,
  // although the std::map itself iterates as -1, 9, 10.
  EXPECT_EQ(Enc(ints, SortMapKeys), R"({"-1":3,"10":1,"9":2})");
  EXPECT_EQ(Enc(std::map<std::string, int32_t>{}), "{}");
  // An empty inner map gives {}, but the empty inner vector has no storage and gives null.
  std::map<std::string, std::map<std::string, std::vector<int32_t>>> nested{{"z", {{"y", {1}}, {"x", {}}}}, {"a", {}}};
  EXPECT_EQ(Enc(nested, SortMapKeys), R"({"a":{},"z":{"x":null,"y":[1]}})");
}

TEST(VMTest, MapsWithManyKeysSortByBytes) {
  std::unordered_map<std::string, int32_t> m;
  std::map<std::string, int32_t> ordered;
  for (int i = 0; i < 60; ++i) {
    // 7919 % 1000 is 919, which shares no factor with 1000, so the 60 numbers are distinct: 0,
    // 919, 838 and so on. The shared prefix makes the first bytes useless for ordering, and the
    // numbers differ in length.
    std::string k = "common-prefix-" + std::to_string(i * 7919 % 1000);
    m[k] = i;
    ordered[k] = i;
  }
  // The std::map already iterates in byte order, so encoding it without sorting gives the
  // reference text.
  EXPECT_EQ(Enc(m, SortMapKeys), Enc(ordered));
}

TEST(VMTest, OwnJSONAndTextForms) {
  EXPECT_EQ(Enc(Raw{"{ \"a\" :\n [1, 2] }"}, CompactMarshaler), R"({"a":[1,2]})");
  EXPECT_EQ(Enc(Raw{"{ \"a\" : 1 }"}), R"({ "a" : 1 })");
  // Without NoValidateJSONMarshaler the hook's output is checked; position 1 is the b after the
  // brace.
  EXPECT_EQ(Enc(Raw{"{bad"}), R"(ERR:invalid Marshaler output json syntax at 1: "{bad")");
  EXPECT_EQ(Enc(Raw{"{bad"}, NoValidateJSONMarshaler), "{bad");
  EXPECT_EQ(Enc(Raw{"1", true}), "ERR:raw refused");
  EXPECT_EQ(Enc(Color{3}), R"("c3")");
  EXPECT_EQ(Enc(Color{3}, NoQuoteTextMarshaler), "c3");
  EXPECT_EQ(Enc(std::map<Color*, int32_t>{}), "{}");
  std::unique_ptr<Color> none;
  EXPECT_EQ(Enc(none), "null");
}

TEST(VMTest, ErrorInsideAMapGivesTheIteratorsBack) {
  std::map<std::string, std::map<std::string, Raw>> m;
  m["a"]["x"] = Raw{"1"};
  m["b"]["y"] = Raw{"", true};
  // Each failing run stops while the outer iterator is at b and the inner one at y. After many
  // such runs, with and without key sorting, the same map must still encode correctly.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Enc(m, SortMapKeys), "ERR:raw refused");
    EXPECT_EQ(Enc(m), "ERR:raw refused");
  }
  m["b"]["y"].fail = false;
  m["b"]["y"].text = "2";
  EXPECT_EQ(Enc(m, SortMapKeys), R"({"a":{"x":1},"b":{"y":2}})");
}

TEST(VMTest, ConcurrentFirstEncodingsAgree) {
  constexpr int kThreads = 16;
  std::vector<std::string> out(kThreads);
  std::vector<std::thread> ts;
  Level0 v;
  v.List.resize(3);
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The threads share v for reading
    // and write to different elements of out, so they need no lock.
    ts.emplace_back([&, i] { out[i] = Enc(v, CompatOptions); });
  }
  for (auto& t : ts) t.join();
  for (const std::string& s : out) EXPECT_EQ(s, out[0]);
  // Agreement would also hold if the threads all got the same error, so the start of the text is
  // checked as well.
  EXPECT_EQ(out[0].substr(0, 20), R"({"l":{"l":{"l":{"z":)");
}

}  // namespace
}  // namespace brisa::encoder

namespace brisa::encoder {
namespace {

// Strings are quoted by the interpreter itself; the bytes must be those of
// alg::Quote for every length and content.
TEST(VMTest, StringQuotingMatchesTheAlgorithm) {
  // The fixed seed makes the xorshift sequence repeat from run to run. It must not be zero,
  // because the generator would then stay at zero.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Besides escapes and control bytes, the alphabet holds the two bytes of é and a lone 0xFF. They
  // are drawn one byte at a time, so strings that are not valid UTF-8 turn up too.
  const std::string alphabet = std::string("abc \"\\\t\n\r\x01\x1f\x7f/<>&") + "\xc3\xa9\xff";
  for (int round = 0; round < 3000; ++round) {
    size_t n = next() % 80;
    if (round % 50 == 0) n = 4000 + next() % 200;  // both sides of the long-text limit
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // Every third round is plain x, which covers runs with nothing to escape.
      s.push_back(round % 3 == 0 ? 'x' : alphabet[next() % alphabet.size()]);
    }
    types::Bytes want(8);
    alg::Quote(&want, s, false);
    EXPECT_EQ(Enc(s), want.View()) << "length " << n;
    EXPECT_EQ(Enc(brisa::Value(s)), want.View());
  }
  // A string that shrank keeps its heap buffer.
  std::string shrunk(100, 'y');
  shrunk = "a\"b";
  EXPECT_EQ(Enc(shrunk), R"("a\"b")");
}

}  // namespace
}  // namespace brisa::encoder

#include <pthread.h>

namespace brisa::encoder {
namespace {

// Builds from the inside out, moving the value into a new outer array at each step;
// NestedArrays(3) is [[[1]]]. The loop starts at 1 because the innermost array already counts as a
// level.
brisa::Value NestedArrays(int depth) {
  brisa::Value v = brisa::Value::Array{1};
  for (int i = 1; i < depth; ++i) {
    brisa::Value outer;
    outer.MakeArray().push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

void Unnest(brisa::Value* v) {
  // Iteratively, so that freeing a deep value does not recurse either.
  std::vector<brisa::Value> pending;
  pending.push_back(std::move(*v));
  while (!pending.empty()) {
    // The value is taken out of pending first, since pushing its elements may reallocate pending.
    // After clear, cur holds no nested arrays and is destroyed without recursion.
    brisa::Value cur = std::move(pending.back());
    pending.pop_back();
    if (auto* a = cur.if_array()) {
      for (auto& e : *a) pending.push_back(std::move(e));
      a->clear();
    }
  }
}

// Nesting runs in the interpreter's own loop, not on the native stack: a
// thread with a small stack encodes values nested to the state limit, and
// deeper input fails with the nesting error instead of overflowing.
TEST(VMTest, DeepNestingNeedsNoNativeStack) {
  // The values are built on the main thread; the small-stack thread just encodes them. It works on
  // job through a pointer, so the join must come before the texts are read and before job goes
  // away.
  struct Job {
    brisa::Value ok = NestedArrays(2000);
    brisa::Value deep = NestedArrays(100000);
    std::string ok_text, deep_text;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB is 131072 bytes, little more than one byte per level for the value nested 100000 deep,
  // so a native frame per level could not fit.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->ok_text = Enc(j->ok);
    j->deep_text = Enc(j->deep);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.ok_text, std::string(2000, '[') + "1" + std::string(2000, ']'));
  EXPECT_EQ(job.deep_text, "ERR:json: unsupported value: Value nesting too deep");
  // Both values are taken apart before job's destructor runs, which would otherwise free them
  // level by level on the native stack.
  Unnest(&job.ok);
  Unnest(&job.deep);
}

}  // namespace
}  // namespace brisa::encoder
