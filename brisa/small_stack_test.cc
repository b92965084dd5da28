// Decoding on small stacks: every deep or recursive input is an error, never
// a signal, on threads of 64 to 256 KiB, on a pooled task, and on a stack
// with only a little room left above the limit that generated code runs
// with; and a deep value that decoded fine is destroyed anywhere. The whole
// program runs once more with BRISA_USE_OPTDEC=1 (the CI does), so both
// decoding back ends are held to it.
#include <alloca.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/tasks.h"
#include "testsupport/stack_thread.h"

namespace brisa_small_stack_test {

// A record that holds itself through a pointer.
struct Chain {
  std::unique_ptr<Chain> next;
  int64_t n = 0;
};
BRISA_DESCRIBE_BEGIN(Chain, "brisa_small_stack_test.Chain")
  BRISA_FIELD(next, R"(json:"next")")
  BRISA_FIELD(n, R"(json:"n")")
BRISA_DESCRIBE_END()

std::atomic<int64_t> g_hook_calls{0};

// A value read through its own JSON form: a number, or an array of such
// values, which the form decodes through the codec again (so each level of
// the text is one more hook on the stack).
struct Hooked {
  std::vector<Hooked> inner;
  int64_t n = 0;
  kit::Error UnmarshalJSON(std::string_view s) {
    g_hook_calls.fetch_add(1, std::memory_order_relaxed);
    if (!s.empty() && s[0] == '[') return brisa::CompatConfig.Unmarshal(s, &inner);
    return brisa::CompatConfig.Unmarshal(s, &n);
  }
};
BRISA_DESCRIBE_BEGIN(Hooked, "brisa_small_stack_test.Hooked")
BRISA_DESCRIBE_END()

}  // namespace brisa_small_stack_test

namespace brisa {
namespace {

using brisa_small_stack_test::Chain;
using brisa_small_stack_test::g_hook_calls;
using brisa_small_stack_test::Hooked;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; k++) out += s;
  return out;
}

// Runs fn on a new thread with a stack of `bytes`.
void OnThread(size_t bytes, const std::function<void()>& fn) { testsupport::OnThreadWithStack(bytes, fn); }

__attribute__((noinline)) void CallThrough(const std::function<void()>& fn) { fn(); }

// Runs fn with about `left` bytes of stack left below its frame: the rest
// is taken by a block of this frame.
__attribute__((noinline)) void WithStackLeft(size_t left, const std::function<void()>& fn) {
  const size_t have = kit::StackLeft();
  constexpr size_t kFrames = 1024;  // this frame's and the call's own
  if (have > left + kFrames) {
    char* block = static_cast<char*>(alloca(have - left - kFrames));
    block[0] = 0;
    asm volatile("" : : "r"(block) : "memory");
  }
  CallThrough(fn);
}

// Where a case runs.
struct Place {
  std::string name;
  std::function<void(const std::function<void()>&)> run;
};

std::vector<Place> Places() {
  std::vector<Place> out;
  for (size_t kib : {64, 96, 128, 192, 256}) {
    out.push_back(
        {std::to_string(kib) + " KiB thread", [kib](const std::function<void()>& fn) { OnThread(kib << 10, fn); }});
  }
  out.push_back({"pooled task", [](const std::function<void()>& fn) { kit::GoPooled("test/small-stack", fn).Join(); }});
  // Room above the limit of generated code (the C++ margin below it is
  // not counted), on a thread of 1 MiB.
  for (size_t kib : {1, 2, 4, 6, 8, 9, 10, 12, 16}) {
    out.push_back({std::to_string(kib) + " KiB above the limit", [kib](const std::function<void()>& fn) {
                     OnThread(1 << 20, [&] { WithStackLeft(jit::kStackMargin + (kib << 10), fn); });
                   }});
  }
  return out;
}

// Text nested depth levels deep into a record of Chain.
std::string Chained(size_t depth, std::string_view inner) { return Repeat(R"({"next":)", depth) + std::string(inner); }

TEST(SmallStackTest, DeepInputIsAnErrorNeverASignal) {
  const std::string open_arrays = Repeat("[", 100000);
  const std::string open_objects = Repeat(R"({"a":)", 100000);
  const std::string deep_chain = Chained(100000, "null");
  const std::string closed_chain = Chained(5000, "null") + Repeat("}", 5000);
  const std::string hooks = Repeat("[", 200) + "1" + Repeat("]", 200);
  const std::string bad_hooks = Repeat("[", 200) + R"("x")" + Repeat("]", 200);
  struct Case {
    const char* name;
    std::function<kit::Error()> decode;
  };
  const Case cases[] = {
      {"value: open arrays",
       [&] {
         Value v;
         return CompatConfig.Unmarshal(open_arrays, &v);
       }},
      {"value: open objects",
       [&] {
         Value v;
         return CompatConfig.Unmarshal(open_objects, &v);
       }},
      {"value list: open arrays",
       [&] {
         std::vector<Value> v;
         return CompatConfig.Unmarshal(open_arrays, &v);
       }},
      {"record: open chain",
       [&] {
         Chain c;
         return CompatConfig.Unmarshal(deep_chain, &c);
       }},
      {"record: chain past the limit",
       [&] {
         Chain c;
         return CompatConfig.Unmarshal(closed_chain, &c);
       }},
      {"hooks: 200 levels",
       [&] {
         Hooked h;
         return CompatConfig.Unmarshal(hooks, &h);
       }},
      {"hooks: 200 levels, a bad value inside",
       [&] {
         Hooked h;
         return CompatConfig.Unmarshal(bad_hooks, &h);
       }},
  };
  for (const Place& place : Places()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(place.name + ": " + c.name);
      // Some pass where the stack is large enough (200 levels of hooks);
      // the rest must fail, cleanly.
      bool failed = false;
      place.run([&] { failed = static_cast<bool>(c.decode()); });
      if (std::string_view(c.name) != "hooks: 200 levels") {
        EXPECT_TRUE(failed);
      }
    }
  }
}

TEST(SmallStackTest, DeepValuesAreDestroyedOnAnyStack) {
  for (const Place& place : Places()) {
    for (const char* open : {"[", R"({"a":)"}) {
      SCOPED_TRACE(place.name + ": " + open);
      const std::string close = open[0] == '[' ? "]" : "}";
      const std::string text = Repeat(open, 4095) + "1" + Repeat(close, 4095);
      auto v = std::make_unique<Value>();
      ASSERT_FALSE(CompatConfig.Unmarshal(text, v.get()));
      bool done = false;
      place.run([&] {
        v.reset();
        done = true;
      });
      EXPECT_TRUE(done);
    }
  }
}

// A decode that fails does not run the hooks again: each level's form runs
// once, however deep the failure lies.
TEST(SmallStackTest, HooksRunOncePerLevelOnErrors) {
  for (size_t depth : {size_t{1}, size_t{10}, size_t{24}}) {
    SCOPED_TRACE(depth);
    g_hook_calls = 0;
    Hooked h;
    const std::string text = Repeat("[", depth) + R"("x")" + Repeat("]", depth);
    EXPECT_TRUE(CompatConfig.Unmarshal(text, &h));
    EXPECT_EQ(g_hook_calls.load(), static_cast<int64_t>(depth) + 1);
    g_hook_calls = 0;
    Hooked broken;
    EXPECT_TRUE(CompatConfig.Unmarshal(Repeat("[", depth) + "1," + Repeat("]", depth), &broken));
    EXPECT_LE(g_hook_calls.load(), static_cast<int64_t>(depth) + 1);
  }
}

}  // namespace
}  // namespace brisa
