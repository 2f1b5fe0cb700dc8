#include "cmd/tsy-devices/device/ticks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"
#include "base/manual_time.h"

namespace device {
namespace {

using namespace std::chrono_literals;

TEST(Ticks, GridFromTheStartAndMissedTicksCollapse) {
  base::ManualTime time;
  base::TimePoint start = time.Now();
  Ticks ticks(time, 10s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<int> busy, release;  // the loop's work on a tick: it waits for release
  std::vector<base::Duration> at;  // when each tick was taken, from the start
  std::thread loop([&, ctx = ctx] {
    while (ticks.Wait(ctx)) {
      at.push_back(time.Now() - start);
      (void)busy.Send(0);
      (void)release.Recv();
    }
  });
  auto work = [&] {
    EXPECT_TRUE(busy.Recv());
    EXPECT_TRUE(release.Send(0));
  };
  ASSERT_TRUE(time.AwaitPending(1));
  time.Advance(9s);  // not yet due
  EXPECT_EQ(time.Pending(), 1u);
  time.Advance(1s);  // the tick at 10 s
  EXPECT_TRUE(busy.Recv());
  time.Advance(35s);  // 45 s while the loop works: the ticks at 20, 30 and 40 s make one
  EXPECT_TRUE(release.Send(0));
  work();  // taken at once
  ASSERT_TRUE(time.AwaitPending(1));
  time.Advance(5s);  // 50 s: still on the grid
  work();
  ASSERT_TRUE(time.AwaitPending(1));
  cancel();
  loop.join();
  EXPECT_EQ(at, (std::vector<base::Duration>{10s, 45s, 50s}));
}

TEST(Ticks, EndedScopeWaitsForNothing) {
  base::ManualTime time;
  Ticks ticks(time, 1s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(ticks.Wait(ctx));
  EXPECT_EQ(time.Pending(), 0u);
}

}  // namespace
}  // namespace device
