// A store into a folder of N entries through the index wrapper (one rewrite of the folder's
// index document and view per store) against the same store without the wrapper, in one run.
// The objects live under /dev/shm, so that the figures are the rewrite's own work rather than
// the disk's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "objstore/fileserver/render.h"
#include "objstore/fileserver/wrapper.h"
#include "objstore/filesystem.h"
#include "objstore/sync.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

fs::path FreshRoot(const std::string& name) {
  fs::path dir = fs::path("/dev/shm") / ("wrapper-bench-" + std::to_string(::getpid()) + name);
  fs::remove_all(dir);
  fs::create_directories(dir / "many");
  return dir;
}

// A folder of entries stores, with its indexes written once for all of them.
void Fill(Wrapper& w, const fs::path& root, int entries) {
  for (int i = 0; i < entries; ++i) {
    const std::string name = "entry-" + std::to_string(i) + ".bin";
    std::ofstream(root / "many" / name) << "0123456789";
    (void)w.Reindex(base::Background(), "/many/" + name, true);
  }
  (void)w.Reindex(base::Background(), "/many/entry-0.bin", false);
}

void BM_StoreWithIndexes(benchmark::State& state) {
  const fs::path root = FreshRoot("-wrapped");
  Wrapper w;
  w.Data = objstore::Sync(std::make_shared<objstore::FileSystem>(root.string(), 0));
  w.Separator = "/";
  w.Index = "index.json";
  w.View = "index.html";
  w.Updates = base::Chan<Update>(500);
  if (!w.Start(Render)) std::abort();
  Fill(w, root, static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    base::StringReader r("0123456789");
    if (!w.Store(base::Background(), "/many/new-" + std::to_string(n++ % 100), &r)) std::abort();
  }
  w.Close();
  fs::remove_all(root);
}
BENCHMARK(BM_StoreWithIndexes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StoreAlone(benchmark::State& state) {
  const fs::path root = FreshRoot("-plain");
  auto store = objstore::Sync(std::make_shared<objstore::FileSystem>(root.string(), 0));
  int n = 0;
  for (auto _ : state) {
    base::StringReader r("0123456789");
    if (!store->Store(base::Background(), "/many/new-" + std::to_string(n++ % 100), &r)) {
      std::abort();
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_StoreAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fileserver
