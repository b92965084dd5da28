#include "lib/promrelabel/selector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/tasks.h"
#include "testsupport/stack_thread.h"

namespace promrelabel::selector {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text that nests `n` levels deep in each of the ways the parser recurses.
struct Nesting {
  const char* name;
  std::function<std::string(int)> text;
} const kNestings[] = {
    {"parentheses", [](int n) { return Repeat("(", n) + "x" + Repeat(")", n); }},
    {"signs", [](int n) { return Repeat("-", n) + "1"; }},
    {"powers", [](int n) { return Repeat("a^", n) + "a"; }},
    {"call_arguments", [](int n) { return Repeat("f(", n) + "x" + Repeat(")", n); }},
};

// Nesting beyond the bound is refused with a clear error, not followed by
// recursion until the stack runs out; nesting within it reads and prints
// back as it was.
TEST(SelectorTest, NestingIsBounded) {
  // 1,000 levels take more than a main thread's stack in sanitizer builds.
  testsupport::OnThreadWithStack(size_t{64} << 20, [] {
    for (const Nesting& k : kNestings) {
      SCOPED_TRACE(k.name);
      for (int n : {1001, 100000}) {
        auto deep = Parse(k.text(n));
        ASSERT_FALSE(deep) << n;
        EXPECT_TRUE(deep.error().Message().starts_with("expression nests too deeply at position ")) << n;
      }
      const std::string within = k.text(1000);
      auto ok = Parse(within);
      ASSERT_TRUE(ok) << ok.error().Message().substr(0, 200);
      std::string printed = (*ok)->String();
      if (std::string_view(k.name) == "powers") {
        EXPECT_EQ(printed, Repeat("a ^ ", 1000) + "a");
      } else {
        EXPECT_EQ(printed, within);
      }
    }
  });
}

// On the small stack of a pooled task, deep text fails cleanly too.
TEST(SelectorTest, DeepTextOnAPooledTaskFailsCleanly) {
  for (const Nesting& k : kNestings) {
    SCOPED_TRACE(k.name);
    std::string deep_error;
    bool shallow_ok = false;
    kit::Task t = kit::GoPooled("test/selector-parse", [&] {
      auto deep = Parse(k.text(100000));
      if (!deep) deep_error = deep.error().Message().substr(0, 40);
      shallow_ok = static_cast<bool>(Parse(k.text(50)));
    });
    t.Join();
    EXPECT_EQ(deep_error, "expression nests too deeply at position ");
    EXPECT_TRUE(shallow_ok);
  }
}

}  // namespace
}  // namespace promrelabel::selector
