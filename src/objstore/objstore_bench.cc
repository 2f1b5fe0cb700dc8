// Storing and loading objects through Sync(FileSystem) against cp of the same files, in one
// run: 1,000 objects of 4 KiB and 10 of 64 MiB under /tmp. Each iteration stores every source
// file as an object and loads every object back into an output file; the cp reference copies
// the source files into a directory and those copies into another.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "objstore/filesystem.h"
#include "objstore/sync.h"

extern char** environ;

namespace objstore {
namespace {

namespace fs = std::filesystem;

struct Set {
  std::string name;
  int count;
  size_t size;
};

const fs::path kBase = "/tmp/objstore-bench";

// Makes the source files of a set once.
fs::path Sources(const Set& set) {
  fs::path dir = kBase / ("src-" + set.name);
  if (fs::exists(dir / std::to_string(set.count - 1))) return dir;
  fs::create_directories(dir);
  std::string chunk(1 << 20, 0);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < set.count; ++i) {
    int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t left = set.size;
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    ::close(fd);
  }
  return dir;
}

void Fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void RunCp(const fs::path& from, const fs::path& to, int count) {
  std::vector<std::string> args{"cp"};
  for (int i = 0; i < count; ++i) args.push_back((from / std::to_string(i)).string());
  args.push_back(to.string() + "/");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_SyncFileSystem(benchmark::State& state, Set set) {
  const fs::path src = Sources(set);
  FileSystem source(src.string(), 0);
  const fs::path store_dir = kBase / ("store-" + set.name);
  const fs::path out = kBase / ("out-" + set.name);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(store_dir);
    Fresh(out);
    auto store = Sync(std::make_shared<FileSystem>(store_dir.string(), 0));
    state.ResumeTiming();
    for (int i = 0; i < set.count; ++i) {
      const std::string key = std::to_string(i);
      auto in = source.Load(base::Background(), key);
      if (!in || !*in) std::abort();
      if (!store->Store(base::Background(), key, in->get())) std::abort();
    }
    for (int i = 0; i < set.count; ++i) {
      const std::string key = std::to_string(i);
      auto o = store->Load(base::Background(), key);
      if (!o || !*o) std::abort();
      int fd = ::open((out / key).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (;;) {
        auto n = (*o)->Read(buf.data(), buf.size());
        if (!n) break;
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) std::abort();
      }
      ::close(fd);
      if (!(*o)->Close()) std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * set.count * static_cast<int64_t>(set.size));
}

void BM_Cp(benchmark::State& state, Set set) {
  const fs::path src = Sources(set);
  const fs::path mid = kBase / ("cp-mid-" + set.name);
  const fs::path out = kBase / ("cp-out-" + set.name);
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(mid);
    Fresh(out);
    state.ResumeTiming();
    RunCp(src, mid, set.count);
    RunCp(mid, out, set.count);
  }
  state.SetBytesProcessed(state.iterations() * 2 * set.count * static_cast<int64_t>(set.size));
}

const Set kSmall{"4KiB", 1000, 4 << 10};
const Set kLarge{"64MiB", 10, 64 << 20};

BENCHMARK_CAPTURE(BM_SyncFileSystem, small, kSmall)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Cp, small, kSmall)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncFileSystem, large, kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Cp, large, kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace objstore
