// Round trips between two threads: over unbuffered channels, through a Select over four
// cases, and through a plain mutex + condition variable hand-off as the reference.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan.h"

namespace base {
namespace {

// Ping over one unbuffered channel, pong back over another.
void BM_ChanRoundTrip(benchmark::State& state) {
  Chan<int> ping, pong;
  std::thread echo([&] {
    for (;;) {
      auto v = ping.Recv();
      if (!v) return;
      (void)pong.Send(*v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    (void)ping.Send(i);
    benchmark::DoNotOptimize(pong.Recv());
    ++i;
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanRoundTrip)->UseRealTime();

// The same round trip, each side waiting in a Select over four cases (three never ready).
void BM_SelectRoundTrip4(benchmark::State& state) {
  Chan<int> ping, pong, idle1, idle2;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread echo([&] {
    for (;;) {
      std::optional<int> got;
      bool stop = false;
      Select({RecvCase(ping,
                       [&](std::optional<int> v) {
                         got = v;
                         stop = !v;
                       }),
              RecvCase(idle1), RecvCase(idle2), DoneCase(ctx, [&] { stop = true; })});
      if (stop) return;
      Select({SendCase(pong, *got), RecvCase(idle1), RecvCase(idle2), DoneCase(ctx)});
    }
  });
  int i = 0;
  for (auto _ : state) {
    Select({SendCase(ping, i), RecvCase(idle1), RecvCase(idle2), DoneCase(ctx)});
    Select({RecvCase(pong), RecvCase(idle1), RecvCase(idle2), DoneCase(ctx)});
    ++i;
  }
  cancel();
  echo.join();
}
BENCHMARK(BM_SelectRoundTrip4)->UseRealTime();

// Reference: one slot each way under a mutex, waited for with condition variables.
void BM_MutexCondVarRoundTrip(benchmark::State& state) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> value;
    bool closed = false;
    void Put(int v) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !value; });
      value = v;
      cv.notify_all();
    }
    std::optional<int> Take() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return value.has_value() || closed; });
      auto v = value;
      value.reset();
      cv.notify_all();
      return v;
    }
  };
  Slot ping, pong;
  std::thread echo([&] {
    for (;;) {
      auto v = ping.Take();
      if (!v) return;
      pong.Put(*v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.Put(i);
    benchmark::DoNotOptimize(pong.Take());
    ++i;
  }
  {
    std::lock_guard lock(ping.mu);
    ping.closed = true;
    ping.cv.notify_all();
  }
  echo.join();
}
BENCHMARK(BM_MutexCondVarRoundTrip)->UseRealTime();

}  // namespace
}  // namespace base
