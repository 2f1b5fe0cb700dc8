#include "asyncio/serial.h"

#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "asyncio/executor.h"

namespace asyncio {

namespace {

// References waiting for the timer that lets them go.
struct Releases {
  std::mutex mu;
  std::vector<std::shared_ptr<void>> refs;  // guarded by mu
  Executor* armed = nullptr;                // whose timer takes refs; guarded by mu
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
  std::vector<std::shared_ptr<void>> now;  // let go here, once the lock is
  bool arm = false;
  {
    std::lock_guard lock(r.mu);
    if (r.armed == &ex && !ex.Stopped()) {
      r.refs.push_back(std::move(p));
      return;
    }
    // No timer runs, or it was armed on an executor that stopped and never fires: what waited
    // for it goes here.
    now.swap(r.refs);
    r.armed = nullptr;
    if (ex.Stopped()) {
      now.push_back(std::move(p));
    } else {
      r.refs.push_back(std::move(p));
      r.armed = &ex;
      arm = true;
    }
  }
  if (!arm) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex.context(), kReleaseDelay);
  timer->async_wait([timer](const boost::system::error_code&) {
    std::vector<std::shared_ptr<void>> refs;
    {
      std::lock_guard lock(Waiting().mu);
      refs.swap(Waiting().refs);
      Waiting().armed = nullptr;
    }
  });
}

}  // namespace asyncio
