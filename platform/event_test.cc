/*
 * Checks Event against real descriptors: the parsing of handle numbers, the set state across
 * several waits, the close-on-exec flag, and failures on descriptors that are not open. A
 * kit::Error tests true when it holds a failure, so EXPECT_TRUE on Set or SetInheritable expects
 * the call to fail.
 */
#include "platform/event.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

TEST(EventTest, ParseHandle) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12x", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::ParseHandle(c.text), c.want) << c.text;
}

TEST(EventTest, SetStaysSetForEveryWait) {
  auto ev = Event::Create(false);
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  auto before = ev->Wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(*before);
  ASSERT_FALSE(ev->Set());
  // One wait would not tell a manual-reset event from one that the first wait uses up.
  for (int i = 0; i < 3; ++i) {
    auto w = ev->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(*w);
  }
}

TEST(EventTest, InheritFlag) {
  auto ev = Event::Create(true);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(fcntl(ev->handle(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_FALSE(ev->SetInheritable(false));
  EXPECT_NE(fcntl(ev->handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(EventTest, BadDescriptorFails) {
  Event closed;
  EXPECT_FALSE(closed.Wait(std::chrono::milliseconds(1)).ok());
  // 1048576 is meant as a number that is not open. Not being negative, it passes Wait's own check
  // and has to be caught through POLLNVAL.
  Event bogus(1 << 20);
  EXPECT_TRUE(bogus.SetInheritable(false));
  EXPECT_FALSE(bogus.Wait(std::chrono::milliseconds(1)).ok());
  EXPECT_TRUE(bogus.Set());
}

}  // namespace
}  // namespace platform
