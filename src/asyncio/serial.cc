#include "asyncio/serial.h"

#include <vector>

#include "asyncio/executor.h"

namespace asyncio {

namespace {

// References waiting for one post to the pool; the post takes the batch.
struct Releases {
  std::mutex mu;
  std::shared_ptr<std::vector<std::shared_ptr<void>>> batch;  // guarded by mu
};

Releases& Waiting() {
  static Releases* r = new Releases;
  return *r;
}

}  // namespace

void ReleaseOnPool(std::shared_ptr<void> p) {
  if (!p) return;
  Executor& ex = Shared();
  if (ex.InPool()) return;
  Releases& r = Waiting();
  std::shared_ptr<std::vector<std::shared_ptr<void>>> posted;
  {
    std::lock_guard lock(r.mu);
    if (!r.batch) posted = r.batch = std::make_shared<std::vector<std::shared_ptr<void>>>();
    r.batch->push_back(std::move(p));
  }
  if (!posted) return;
  auto release = [posted] {
    {
      // Nothing joins the batch from here on; its references go with it.
      std::lock_guard lock(Waiting().mu);
      if (Waiting().batch == posted) Waiting().batch.reset();
    }
    posted->clear();
  };
  // A stopped executor runs nothing: the references go here (the process is ending).
  if (!ex.Post(release)) release();
}

}  // namespace asyncio
