// 10,000 Calls spread over 100 keys from 16 threads, with a work that returns at once and one
// that takes 50 us, beside the same calls made directly under a per-key mutex. Reports calls
// per second and the peak number of threads that the Exclusive itself added.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "asyncio/procstat.h"
#include "brask/exclusive.h"

namespace {

constexpr int kCalls = 10000;
constexpr int kKeys = 100;
constexpr int kThreads = 16;

int ThreadCount() { return static_cast<int>(asyncio::ThreadCount()); }

// Samples the thread count until stopped and keeps the peak.
class PeakThreads {
 public:
  PeakThreads()
      : t_([this] {
          while (!stop_) {
            int n = ThreadCount();
            if (n > peak_) peak_ = n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  int Stop() {
    stop_ = true;
    t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread t_;
};

void Work(int64_t us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

template <typename F>
void RunCallers(F call) {
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t, &call] {
      for (int i = t; i < kCalls; i += kThreads) call(i % kKeys);
    });
  }
  for (auto& c : callers) c.join();
}

void BM_ExclusiveCall(benchmark::State& state) {
  const int64_t us = state.range(0);
  static const int baseline = ThreadCount();  // before any thread of the Exclusive existed
  int peak_added = 0;
  for (auto _ : state) {
    // Threads that lingered after the previous round would count as this round's.
    state.PauseTiming();
    for (int i = 0; i < 400 && ThreadCount() > baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int before = ThreadCount();
    state.ResumeTiming();
    brask::Exclusive ex;
    PeakThreads sampler;
    RunCallers([&](int key) {
      auto r = ex.Call(key, [us]() -> base::Result<std::any> {
        Work(us);
        return std::any();
      });
      benchmark::DoNotOptimize(r);
    });
    int peak = sampler.Stop();
    // Besides the Exclusive's threads: the callers and the sampler.
    peak_added = std::max(peak_added, peak - before - kThreads - 1);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_added_threads"] = peak_added;
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_ExclusiveCall)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: each call runs its work itself under the key's mutex (no coalescing).
void BM_MutexPerKey(benchmark::State& state) {
  const int64_t us = state.range(0);
  for (auto _ : state) {
    std::array<std::mutex, kKeys> mu;
    RunCallers([&](int key) {
      std::lock_guard lock(mu[key]);
      Work(us);
    });
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MutexPerKey)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
