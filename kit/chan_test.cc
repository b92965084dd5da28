#include "kit/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace kit {
namespace {

using detail::ChanAccess;

// Spins (yielding) until pred holds. The tests use it to wait for a thread to
// reach a known parked state instead of sleeping for a guessed time.
template <class Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  auto ch = MakeChan<int>(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(42);
    sent = true;
  });
  // The sender is parked on the channel and has not returned.
  WaitUntil([&] { return ChanAccess::ParkedSenders(ch) == 1; });
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, UnbufferedReceiverWaitsForSender) {
  auto ch = MakeChan<std::string>(0);
  std::optional<std::string> got;
  std::thread receiver([&] { got = ch.Recv(); });
  WaitUntil([&] { return ChanAccess::ParkedReceivers(ch) == 1; });
  // With a receiver parked, a non-blocking send hands the value over.
  EXPECT_TRUE(ch.TrySend(std::string("hello")));
  receiver.join();
  EXPECT_EQ(got, "hello");
  // No receiver now: a non-blocking send fails and keeps the caller's value.
  std::string keep = "kept";
  EXPECT_FALSE(ch.TrySend(std::move(keep)));
  EXPECT_EQ(keep, "kept");
}

TEST(ChanTest, BufferedKeepsOrderAndBlocksWhenFull) {
  auto ch = MakeChan<int>(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ch.Send(1);
  ch.Send(2);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_FALSE(ch.TrySend(9));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(3);
    sent = true;
  });
  WaitUntil([&] { return ChanAccess::ParkedSenders(ch) == 1; });
  EXPECT_FALSE(sent.load());
  // Taking the head lets the parked value into the freed tail slot.
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
}

TEST(ChanTest, CloseDrainsBufferThenReportsClosed) {
  auto ch = MakeChan<int>(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  EXPECT_EQ(ch.Recv(), 1);
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 2);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
  // A closed channel is ready in a select, with ok = false.
  bool ok = true;
  int value = -1;
  EXPECT_EQ(Select(RecvCase(ch, [&](int v, bool k) { value = v, ok = k; }), Default()), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, 0);
}

TEST(ChanTest, CloseWakesEveryParkedReceiver) {
  auto ch = MakeChan<int>(0);
  auto other = MakeChan<int>(0);
  constexpr int kReceivers = 4;
  std::atomic<int> saw_closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    threads.emplace_back([&] {
      if (!ch.Recv()) ++saw_closed;
    });
  }
  // And one select parked on the channel plus another.
  std::atomic<bool> select_closed{false};
  threads.emplace_back(
      [&] { Select(RecvCase(other), RecvCase(ch, [&](std::optional<int> v) { select_closed = !v; })); });
  WaitUntil([&] { return ChanAccess::ParkedReceivers(ch) == kReceivers + 1; });
  ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(saw_closed.load(), kReceivers);
  EXPECT_TRUE(select_closed.load());
  // The select withdrew from the other channel.
  EXPECT_EQ(ChanAccess::ParkedReceivers(other), 0u);
}

TEST(ChanTest, RangeEndsAtClose) {
  auto ch = MakeChan<int>(0);
  std::thread producer([&] {
    for (int i = 1; i <= 5; ++i) ch.Send(i);
    ch.Close();
  });
  std::vector<int> got;
  for (int v : ch) got.push_back(v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ChanTest, MoveOnlyValues) {
  auto ch = MakeChan<std::unique_ptr<int>>(1);
  ch.Send(std::make_unique<int>(7));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
  auto p = std::make_unique<int>(8);
  int out = 0;
  Select(SendCase(ch, std::move(p)), Default());
  Select(RecvCase(ch, [&](std::unique_ptr<int> q, bool ok) { out = ok ? *q : -1; }));
  EXPECT_EQ(out, 8);
}

TEST(ChanTest, NilChannelIsNeverReady) {
  Chan<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(Select(RecvCase(nil), Default()), 1u);
  EXPECT_EQ(Select(SendCase(nil, 1), Default()), 1u);
  auto ch = MakeChan<int>(1);
  ch.Send(5);
  int got = 0;
  EXPECT_EQ(Select(RecvCase(nil), RecvCase(ch, [&](int v, bool) { got = v; })), 1u);
  EXPECT_EQ(got, 5);
}

TEST(SelectTest, DefaultWhenNothingReady) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<int>(1);
  b.Send(1);  // b is full: a send on it is not ready
  bool ran_default = false;
  size_t i = Select(RecvCase(a), SendCase(b, 2), Default([&] { ran_default = true; }));
  EXPECT_EQ(i, 2u);
  EXPECT_TRUE(ran_default);
  EXPECT_EQ(b.Recv(), 1);
}

TEST(SelectTest, FairAmongReadyCases) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  auto c = MakeChan<int>(1);
  int counts[3] = {0, 0, 0};
  constexpr int kRounds = 6000;
  for (int r = 0; r < kRounds; ++r) {
    // Refill whichever was taken so all three stay ready.
    a.TrySend(0);
    b.TrySend(0);
    c.TrySend(0);
    size_t i = Select(RecvCase(a), RecvCase(b), RecvCase(c));
    ++counts[i];
  }
  for (int n : counts) {
    // Expected 2000 each; a fixed choice or a strong bias lands far outside.
    EXPECT_GT(n, 1600);
    EXPECT_LT(n, 2400);
  }
}

TEST(SelectTest, SendCaseHandsOverToParkedReceiver) {
  auto out = MakeChan<int>(0);
  auto unused = MakeChan<int>(0);
  std::optional<int> got;
  std::thread receiver([&] { got = out.Recv(); });
  WaitUntil([&] { return ChanAccess::ParkedReceivers(out) == 1; });
  bool sent = false;
  size_t i = Select(RecvCase(unused), SendCase(out, 11, [&] { sent = true; }));
  receiver.join();
  EXPECT_EQ(i, 1u);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 11);
}

TEST(SelectTest, ParkedSelectIsCompletedByOneChannelAndWithdrawsFromOthers) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<int>(0);
  auto c = MakeChan<int>(0);
  size_t chosen = 99;
  int value = 0;
  std::thread selector(
      [&] { chosen = Select(RecvCase(a), RecvCase(b, [&](int v, bool) { value = v; }), SendCase(c, 5)); });
  WaitUntil([&] {
    return ChanAccess::ParkedReceivers(a) == 1 && ChanAccess::ParkedReceivers(b) == 1 &&
           ChanAccess::ParkedSenders(c) == 1;
  });
  b.Send(77);
  selector.join();
  EXPECT_EQ(chosen, 1u);
  EXPECT_EQ(value, 77);
  // No stale waiter remains: nothing can be exchanged on a or c any more.
  EXPECT_EQ(ChanAccess::ParkedReceivers(a), 0u);
  EXPECT_EQ(ChanAccess::ParkedSenders(c), 0u);
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(SelectTest, TwoSelectsSendingAndReceivingOnOneChannelPairUp) {
  // Each side offers both directions; exactly one value must cross.
  for (int round = 0; round < 200; ++round) {
    auto ch = MakeChan<int>(0);
    std::atomic<int> sends{0}, recvs{0};
    auto body = [&](int id) { Select(SendCase(ch, id, [&] { ++sends; }), RecvCase(ch, [&](int, bool) { ++recvs; })); };
    std::thread t1(body, 1), t2(body, 2);
    t1.join();
    t2.join();
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(recvs.load(), 1);
  }
}

TEST(SelectTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  // Producers select between two unbuffered channels; consumers select over
  // both plus a buffered one. Every value must arrive exactly once.
  auto a = MakeChan<int>(0);
  auto b = MakeChan<int>(0);
  auto buf = MakeChan<int>(3);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<int> remaining{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        Select(SendCase(a, v), SendCase(b, v), SendCase(buf, v));
      }
      if (--remaining == 0) {
        a.Close();
        b.Close();
        buf.Close();
      }
    });
  }
  std::vector<std::vector<int>> seen(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      int open = 3;
      Chan<int> chans[3] = {a, b, buf};
      while (open > 0) {
        auto on = [&](int k) {
          return [&, k](std::optional<int> v) {
            if (v) {
              seen[c].push_back(*v);
            } else {
              chans[k] = Chan<int>();  // closed: switch the case off
              --open;
            }
          };
        };
        Select(RecvCase(chans[0], on(0)), RecvCase(chans[1], on(1)), RecvCase(chans[2], on(2)));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(WaitHistoryTest, LearnsHowOftenWaitsWereShort) {
  // Waits in nanoseconds; 10 us and less count as short.
  struct Case {
    const char* name;
    std::vector<int64_t> waits;
    bool spin_pays;  // most recent waits short
  };
  const Case cases[] = {
      {"short waits", {2'000, 3'000, 1'000, 2'000}, true},
      {"long waits", {50'000, 80'000, 1'000'000}, false},
      {"turned long", {1'000, 1'000, 1'000, 1'000, 90'000, 90'000, 90'000, 90'000, 90'000, 90'000}, false},
      {"turned short", {90'000, 90'000, 90'000, 1'000, 1'000, 1'000, 1'000, 1'000, 1'000, 1'000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::WaitHistory h;
    EXPECT_TRUE(h.Unknown());
    for (int64_t w : c.waits) h.Record(w);
    EXPECT_FALSE(h.Unknown());
    EXPECT_EQ(h.ShortShare() > detail::WaitHistory::kShareOne / 2, c.spin_pays);
    if (c.spin_pays) {
      EXPECT_GT(h.ShortNs(), 0u);
      EXPECT_LE(h.ShortNs(), 10'000u);
    }
  }
}

TEST(ChanTest, HandOversWhereEveryWaitSleeps) {
  // Both channels learned that their waits are long, so every parked
  // operation sleeps at once instead of spinning: each hand-over goes
  // through a sleep and a wake-up, racing with the sleeper's way to sleep.
  auto ping = MakeChan<int>(0);
  auto pong = MakeChan<int>(0);
  auto never = MakeChan<int>(0);
  for (auto* ch : {&ping, &pong}) {
    auto& core = *ChanAccess::State(*ch);
    for (int i = 0; i < 8; ++i) {
      core.recv_waits.Record(1'000'000);
      core.send_waits.Record(1'000'000);
    }
  }
  constexpr int kRounds = 5000;
  std::thread echo([&] {
    // A select, so that the sleeping side also withdraws from a second
    // channel after each wake-up.
    for (;;) {
      std::optional<int> v;
      Select(RecvCase(ping, [&](std::optional<int> got) { v = got; }), RecvCase(never));
      if (!v) return;
      pong.Send(*v + 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Send(i);
    ASSERT_EQ(pong.Recv(), i + 1);
  }
  ping.Close();
  echo.join();
  EXPECT_EQ(ChanAccess::ParkedReceivers(never), 0u);
}

TEST(SelectTest, SendCaseFromKeepsTheValueUnlessSent) {
  // "Send the batch, or else handle the tick and keep the batch."
  auto out = MakeChan<std::vector<int>>(1);
  auto tick = MakeChan<Unit>(1);
  out.Send({0});  // full: the send case cannot proceed
  tick.Send(Unit{});
  std::vector<int> batch = {1, 2, 3};
  bool sent = false;
  EXPECT_EQ(Select(SendCaseFrom(out, batch, [&] { sent = true; }), RecvCase(tick)), 1u);
  EXPECT_FALSE(sent);
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Select(SendCaseFrom(out, batch), Default()), 1u);
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));

  // Parked on both; the tick wins: the batch stays.
  std::thread ticker([&] {
    WaitUntil([&] { return ChanAccess::ParkedReceivers(tick) == 1; });
    tick.Send(Unit{});
  });
  EXPECT_EQ(Select(SendCaseFrom(out, batch), RecvCase(tick)), 1u);
  ticker.join();
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));

  // Parked on both; a reader frees the room: the batch goes out.
  std::thread reader([&] {
    WaitUntil([&] { return ChanAccess::ParkedSenders(out) == 1; });
    EXPECT_EQ(out.Recv(), std::vector<int>{0});
  });
  EXPECT_EQ(Select(SendCaseFrom(out, batch, [&] { sent = true; }), RecvCase(tick)), 0u);
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(out.Recv(), (std::vector<int>{1, 2, 3}));
}

TEST(ChanTest, DrainTakesParkedSendersToo) {
  // Drain empties a channel whatever its state: buffered values and the
  // values of senders parked on the full buffer are dropped, the senders
  // complete, and the next receive finds nothing.
  for (size_t cap : {1u, 2u, 0u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeChan<std::string>(cap);
    for (size_t i = 0; i < cap; ++i) ch.Send("buffered");
    std::thread sender([&] { ch.Send("parked"); });
    WaitUntil([&] { return ChanAccess::ParkedSenders(ch) == 1; });
    EXPECT_EQ(ChanAccess::State(ch)->Drain(), cap + 1);
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    sender.join();  // its send completed
    if (cap > 0) {
      ch.Send("next");
      EXPECT_EQ(ch.Recv(), "next");
    }
  }
}

TEST(SelectTest, PollingReceiversSeeEveryValueAndTheClose) {
  // Receivers poll with a default (the path that takes no lock when nothing
  // is ready); every value must still arrive exactly once, and the close
  // must be seen.
  for (size_t cap : {0u, 4u}) {
    auto ch = MakeChan<int>(cap);
    constexpr int kValues = 20000, kPollers = 4;
    std::atomic<int64_t> sum{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
      pollers.emplace_back([&] {
        for (bool open = true; open;) {
          Select(RecvCase(ch,
                          [&](std::optional<int> v) {
                            if (v) {
                              sum += *v;
                            } else {
                              open = false;
                            }
                          }),
                 Default([] { std::this_thread::yield(); }));
        }
        ++closed;
      });
    }
    for (int i = 1; i <= kValues; ++i) ch.Send(i);
    ch.Close();
    for (auto& t : pollers) t.join();
    EXPECT_EQ(sum.load(), int64_t{kValues} * (kValues + 1) / 2);
    EXPECT_EQ(closed.load(), kPollers);
  }
}

TEST(ChanDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto ch = MakeChan<int>(1);
        ch.Close();
        ch.Send(1);
      },
      "send on closed channel");
  EXPECT_DEATH(
      {
        auto ch = MakeChan<int>(1);
        ch.Close();
        ch.Close();
      },
      "close of closed channel");
  EXPECT_DEATH(Chan<int>().Close(), "close of nil channel");
  EXPECT_DEATH(
      {
        auto ch = MakeChan<int>(0);
        ch.Close();
        ch.TrySend(1);
      },
      "send on closed channel");
}

TEST(ChanDeathTest, CloseAbortsParkedSender) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto ch = MakeChan<int>(0);
        auto other = MakeChan<int>(0);
        std::thread t([&] { Select(RecvCase(other), SendCase(ch, 1)); });
        WaitUntil([&] { return ChanAccess::ParkedSenders(ch) == 1; });
        ch.Close();
        t.join();
      },
      "send on closed channel");
}

}  // namespace
}  // namespace kit
