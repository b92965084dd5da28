#include "kit/shared_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kit {
namespace {

TEST(SharedTextTest, CopiesShareOneBlockThatOutlivesTheFirstHolder) {
  auto first = std::make_unique<SharedText>(std::string("/var/log/a-rather-long-file-name.log"));
  SharedText copy = *first;
  SharedText assigned;
  assigned = copy;
  EXPECT_TRUE(copy.SharesWith(*first));
  EXPECT_TRUE(assigned.SharesWith(*first));
  EXPECT_EQ(first->Holders(), 3u);
  // The holder that made the block goes first: the others read on.
  first.reset();
  EXPECT_EQ(copy.Holders(), 2u);
  EXPECT_EQ(copy.str(), "/var/log/a-rather-long-file-name.log");
  EXPECT_EQ(assigned, "/var/log/a-rather-long-file-name.log");
  // A move hands the block on without a new holder.
  SharedText moved = std::move(copy);
  EXPECT_EQ(moved.Holders(), 2u);
  EXPECT_TRUE(moved.SharesWith(assigned));
  // Assigning a holder its own block keeps it.
  moved = assigned;
  EXPECT_EQ(moved.Holders(), 2u);
  EXPECT_EQ(moved.view(), "/var/log/a-rather-long-file-name.log");
}

TEST(SharedTextTest, EqualTextsCompareEqualWhateverTheirBlocks) {
  const SharedText a(std::string("/x/y"));
  const SharedText b(std::string("/x/y"));
  EXPECT_FALSE(a.SharesWith(b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::string("/x/y"));
  EXPECT_EQ(std::string("/x/y"), a);
  EXPECT_EQ(a, std::string_view("/x/y"));
  EXPECT_NE(a, "/x/z");
  // Made of whatever a std::string is made of implicitly.
  const SharedText from_path = std::filesystem::path("/x") / "y";
  const SharedText from_c_string = "/x/y";
  EXPECT_EQ(from_path, a);
  EXPECT_EQ(from_c_string, a);
  // The empty text holds no block, however it was made.
  const SharedText none;
  const SharedText made_empty(std::string{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(made_empty.empty());
  EXPECT_EQ(none.Holders(), 0u);
  EXPECT_FALSE(none.SharesWith(made_empty));
  EXPECT_EQ(none, made_empty);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(fmt::format("[{}]", a), "[/x/y]");
}

// Holders copied and dropped on many threads at once leave the block to
// the last of them (the thread checker and the leak checker see the rest).
TEST(SharedTextTest, HoldersOnManyThreads) {
  auto origin = std::make_unique<SharedText>(std::string("/var/log/shared-by-every-thread.log"));
  constexpr int kThreads = 4;
  constexpr int kCopies = 1000;
  std::vector<std::thread> threads;
  std::vector<SharedText> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, seed = *origin] {
      for (int i = 0; i < kCopies; ++i) {
        SharedText c = seed;
        if (c.size() != seed.size()) std::abort();
      }
      kept[t] = seed;
    });
  }
  origin.reset();
  for (auto& th : threads) th.join();
  // The thread's own copies went with their threads' lambdas.
  EXPECT_EQ(kept[0].Holders(), static_cast<uint64_t>(kThreads));
  for (const SharedText& k : kept) EXPECT_EQ(k.str(), "/var/log/shared-by-every-thread.log");
}

}  // namespace
}  // namespace kit
