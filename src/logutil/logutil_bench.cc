// An info line with three fields written to /dev/null: through the bare writer, and through a
// chain with the rate-limited link (the tsy-devices table) both while the site is counted and
// while it is silenced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "logutil/adapter.h"
#include "logutil/chain.h"
#include "logutil/limit.h"

namespace logutil {
namespace {

struct DevNull {
  DevNull() : fd(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { close(fd); }
  int fd;
};

FieldLoggerPtr WithThreeFields(const FieldLoggerPtr& log) {
  return log->WithFields({{"node", "nodes-12"},
                          {"attempt", 3},
                          {"error", base::Error("dial tcp 10.0.0.1:443: connection refused")}});
}

// The floor: one write(2) of a line of the same length, without formatting.
void BM_RawWrite(benchmark::State& state) {
  DevNull null;
  const std::string line(110, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(write(null.fd, line.data(), line.size()));
}
BENCHMARK(BM_RawWrite);

void BM_BareWriter(benchmark::State& state) {
  DevNull null;
  FieldLoggerPtr log = WithThreeFields(NewAdapter(std::make_shared<Writer>(null.fd)));
  for (auto _ : state) log->Info("scan finished for ", "10.1.2.0/24");
}
BENCHMARK(BM_BareWriter);

// step_ns: how far the fake clock moves per message. 31 s keeps every window of the table
// below its count, so each message is counted and written; 0 fills the first window at once,
// so after 30 messages every one is dropped.
void LimitedChain(benchmark::State& state, int64_t step_ns) {
  DevNull null;
  FieldLoggerPtr base = NewAdapter(std::make_shared<Writer>(null.fd));
  int64_t now = 0;
  LimitOptions options;
  options.now = [&now, step_ns] { return now += step_ns; };
  options.after = [](base::Duration, std::function<void()>) {};
  auto chain = std::make_shared<Chain>(
      base, std::vector<ChainLoggerPtr>{Limit(
                base, DevicesWindows(),
                std::make_shared<IgnoreDebugCategorizer>(std::make_shared<CallerCategorizer>(0)),
                std::move(options))});
  FieldLoggerPtr log = WithThreeFields(chain);
  for (auto _ : state) log->Info("scan finished for ", "10.1.2.0/24");
}

void BM_LimitedChainCounted(benchmark::State& state) { LimitedChain(state, 31'000'000'000); }
BENCHMARK(BM_LimitedChainCounted);

void BM_LimitedChainSilenced(benchmark::State& state) { LimitedChain(state, 0); }
BENCHMARK(BM_LimitedChainSilenced);

}  // namespace
}  // namespace logutil
