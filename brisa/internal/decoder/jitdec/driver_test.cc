/*
 * Drives the decoder cache, the stack check and the small helper functions with compile steps of
 * its own: one gives back an empty routine, one fails, and one waits until two tasks are in play.
 * Tests that build a Driver start with an empty cache and a compile count of zero, so they can
 * count exactly; those that call the free DecodeTypedPointer share the process-wide driver. Fake
 * type records serve wherever no real program is compiled.
 */
#include "brisa/internal/decoder/jitdec/driver.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/rt/describe.h"
#include "kit/tasks.h"

namespace jitdec_driver_test {

// Records what its unmarshal forms were handed.
struct Hooked {
  kit::Error UnmarshalJSON(std::string_view s) {
    json = s;
    return {};
  }
  kit::Error UnmarshalText(std::string_view s) {
    text = s;
    // Fails after recording, so a test can check both the bytes that arrived and the error that
    // came back.
    return kit::Error::New("text refused");
  }
  std::string_view json, text;
};
BRISA_DESCRIBE_BEGIN(Hooked, "jitdec_driver_test.Hooked")
BRISA_DESCRIBE_END()

}  // namespace jitdec_driver_test

namespace brisa::jitdec {
namespace {

// One loaded routine of the empty program: it returns its start position
// and no error, whatever the type.
Decoder EmptyDecoder() {
  static const Decoder d = [] {
    Program p;
    Assembler a(p, "driver_test_empty");
    kit::Result<loader::Function> f = a.LoadDecoder();
    // EXPECT, not ASSERT: a fatal assertion returns void, which this value-returning lambda cannot
    // do.
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : Decoder();
  }();
  return d;
}

kit::Result<Decoder> CompileEmpty(const rt::TypeRecord*) { return EmptyDecoder(); }

kit::Result<Decoder> CompileFails(const rt::TypeRecord* t) { return errors::ErrorType(t); }

// Stand-in descriptions: the cache reads only the address and the hash.
std::unique_ptr<rt::TypeRecord[]> FakeTypes(size_t n) {
  auto types = std::make_unique<rt::TypeRecord[]>(n);
  // The hashes are distinct: the largest index used, 2048, gives 16218112, which still fits 32
  // bits.
  for (size_t i = 0; i < n; ++i) types[i].Hash = static_cast<uint32_t>(i * 7919);
  return types;
}

// Both tasks are inside DecodeTypedPointer before the first compile ends.
std::atomic<int> g_arrived{0};
// Spins until g_arrived reaches 2. Nothing resets that count, so a second test using this step
// would not wait at all.
kit::Result<Decoder> CompileWhenBothArrived(const rt::TypeRecord* t) {
  while (g_arrived.load() < 2) std::this_thread::yield();
  return CompileEmpty(t);
}

TEST(DriverTest, TwoTasksMeetingANewTypeCompileItOnce) {
  Driver d(&CompileWhenBothArrived, 16);
  auto types = FakeTypes(1);
  const std::string text = "[1, 2]";
  Decoded got[2];
  std::vector<kit::Task> tasks;
  for (int k = 0; k < 2; k++) {
    tasks.push_back(kit::Go("decode", [&, k] {
      auto stack = std::make_unique<Stack>();
      int64_t target = 0;
      // Must come before the decode: the compile inside it waits for both increments, so raising
      // the count afterwards would hang.
      g_arrived.fetch_add(1);
      got[k] = d.DecodeTypedPointer(text, 1 + k, &types[0], &target, stack.get(), 0);
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  EXPECT_EQ(d.Compiles(), 1u);
  EXPECT_EQ(d.Cache().Len(), 1u);
  for (int k = 0; k < 2; k++) {
    EXPECT_FALSE(got[k].err) << got[k].err.Message();
    // The empty routine returns its start, so 1 and 2 show that each task ran with its own
    // arguments.
    EXPECT_EQ(got[k].pos, 1 + k);
  }
}

TEST(DriverTest, TheTableGrowsAndEveryEarlierTypeIsStillFound) {
  Driver d(&CompileEmpty);
  const uint32_t slots = d.Cache().Slots();
  ASSERT_EQ(slots, 4096u);
  // One more than half of 4096: 2048 entries leave the table as it is, and the next one makes it
  // grow.
  auto types = FakeTypes(2049);
  for (size_t i = 0; i < 2048; i++) ASSERT_TRUE(d.FindOrCompile(&types[i]));
  EXPECT_EQ(d.Cache().Slots(), slots);
  ASSERT_TRUE(d.FindOrCompile(&types[2048]));
  EXPECT_GT(d.Cache().Slots(), slots);
  for (size_t i = 0; i < 2049; i++) {
    kit::Result<Decoder> f = d.FindOrCompile(&types[i]);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->Word(), EmptyDecoder().Word()) << i;
  }
  EXPECT_EQ(d.Compiles(), 2049u);  // the second round found them all
}

// A type whose code cannot be made fails with its error every time, and is
// compiled once: the failure is cached.
TEST(DriverTest, ATypeThatDoesNotCompileFailsEveryTime) {
  Driver d(&CompileFails);
  auto types = FakeTypes(1);
  auto stack = std::make_unique<Stack>();
  int64_t target = 0;
  EXPECT_FALSE(d.NoCode(&types[0]));
  for (int i = 1; i <= 3; i++) {
    // The start is 1, so the expected position 0 cannot be the start handed back.
    const Decoded got = d.DecodeTypedPointer("1", 1, &types[0], &target, stack.get(), 0);
    EXPECT_EQ(got.pos, 0);
    EXPECT_EQ(got.err.Message(), errors::ErrorType(&types[0]).Message());
    EXPECT_EQ(d.Compiles(), 1u);
  }
  EXPECT_TRUE(d.NoCode(&types[0]));
  EXPECT_EQ(d.Cache().Len(), 1u);
  // The decoder's own driver, with the compiler's error.
  const rt::TypeRecord* bad = rt::TypeOf<std::map<bool, int32_t>>();
  std::map<bool, int32_t> m;
  for (int i = 0; i < 2; i++) {
    const Decoded got = DecodeTypedPointer("{}", 0, bad, &m, stack.get(), 0);
    EXPECT_EQ(got.pos, 0);
    EXPECT_NE(kit::As<errors::UnmarshalTypeError>(got.err), nullptr) << got.err.Message();
  }
  // A type that compiles decodes, from its cached decoder the second time.
  int64_t i = 0;
  for (int k = 0; k < 2; k++) {
    const Decoded got = DecodeTypedPointer(" 17", 0, rt::TypeOf<int64_t>(), &i, stack.get(), 0);
    EXPECT_EQ(got.pos, 3);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(i, 17);
  }
}

TEST(DriverTest, TooLittleStackIsTheNestingError) {
  EXPECT_FALSE(EnsureStack(kDecodeStackReserve));
  // A limit of 0 turns the check off, so no amount asked for would give the error.
  if (jit::StackLimitHere() == 0) GTEST_SKIP() << "stack bounds unknown";
  const kit::Error err = EnsureStack(size_t{1} << 40);
  EXPECT_EQ(err.Message(), "json: unsupported value: Value nesting too deep");
}

TEST(DriverTest, MapFastUpTo128ByteValues) {
  // The limit is inclusive, and only the value type counts, not the key.
  EXPECT_TRUE(MapFast(rt::TypeOf<std::map<std::string, std::array<uint8_t, 128>>>()));
  EXPECT_FALSE(MapFast(rt::TypeOf<std::map<std::string, std::array<uint8_t, 129>>>()));
  EXPECT_TRUE(MapFast(rt::TypeOf<std::map<int64_t, int32_t>>()));
}

TEST(DriverTest, UnmarshalAdaptersHandOnTheCallersBytes) {
  using jitdec_driver_test::Hooked;
  const rt::TypeRecord* t = rt::TypeOf<Hooked>();
  const std::string input = R"({"when": "2026-12-18"})";
  Hooked h;
  EXPECT_FALSE(DecodeJsonUnmarshaler(t, &h, input));
  // Addresses are compared, since a copy would have the same text.
  EXPECT_EQ(h.json.data(), input.data());
  EXPECT_EQ(h.json.size(), input.size());
  // The opening quote is at offset 9, so ten characters from 10 are the string's contents without
  // its quotes.
  const std::string_view inner = std::string_view(input).substr(10, 10);
  EXPECT_EQ(DecodeTextUnmarshaler(t, &h, inner).Message(), "text refused");
  EXPECT_EQ(h.text.data(), inner.data());
  EXPECT_EQ(h.text.size(), inner.size());
  // A type without the form is an error, not a crash.
  int64_t plain = 0;
  EXPECT_TRUE(DecodeJsonUnmarshaler(rt::TypeOf<int64_t>(), &plain, "1"));
}

TEST(DriverTest, FrozenFieldMapsOutliveTheirProgram) {
  std::weak_ptr<caching::FieldMap> weak;
  const caching::FieldMap* raw = nullptr;
  {
    auto fm = std::make_shared<caching::FieldMap>(2);
    fm->Set("a", 0);
    weak = fm;
    // The registry gets its own reference. Once the block ends, that one alone keeps the map,
    // which makes reading raw below valid.
    raw = FreezeFields(fm);
    EXPECT_EQ(raw, fm.get());
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(raw->Get("a"), 0);
}

}  // namespace
}  // namespace brisa::jitdec
