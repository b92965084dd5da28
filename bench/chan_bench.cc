// Channel hand-over costs: unbuffered and buffered ping-pong between two
// threads, one-way streaming through a buffer, and a select over two
// channels.
#include <benchmark/benchmark.h>

#include <thread>

#include "kit/chan.h"

namespace {

// Each iteration is one round trip: main sends, the echo task sends back.
void PingPong(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  auto ping = kit::MakeChan<int>(cap);
  auto pong = kit::MakeChan<int>(cap);
  std::thread echo([&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(i++);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PingPong)->Arg(0)->Arg(1)->UseRealTime();

// One-way stream: the producer runs ahead until the buffer is full.
void Stream(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  auto ch = kit::MakeChan<int>(cap);
  std::thread consumer([&] {
    int64_t sum = 0;
    for (int v : ch) sum += v;
    benchmark::DoNotOptimize(sum);
  });
  int i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Stream)->Arg(0)->Arg(16)->Arg(1024)->UseRealTime();

// A receiver selecting over two channels fed by one producer each.
void SelectTwo(benchmark::State& state) {
  auto a = kit::MakeChan<int>(64);
  auto b = kit::MakeChan<int>(64);
  auto stop = kit::MakeChan<kit::Unit>(0);
  auto feed = [&stop](kit::Chan<int> ch) {
    for (;;) {
      bool done = false;
      kit::Select(kit::SendCase(ch, 1), kit::RecvCase(stop, [&] { done = true; }));
      if (done) return;
    }
  };
  std::thread fa(feed, a), fb(feed, b);
  int64_t sum = 0;
  for (auto _ : state) {
    kit::Select(kit::RecvCase(a, [&](int v, bool) { sum += v; }), kit::RecvCase(b, [&](int v, bool) { sum += v; }));
  }
  benchmark::DoNotOptimize(sum);
  stop.Close();
  fa.join();
  fb.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SelectTwo)->UseRealTime();

// Uncontended non-blocking operations: the floor cost of lock and poll.
void TrySendTryRecv(benchmark::State& state) {
  auto ch = kit::MakeChan<int>(1);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TrySendTryRecv);

}  // namespace

BENCHMARK_MAIN();
