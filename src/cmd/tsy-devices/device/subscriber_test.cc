#include "cmd/tsy-devices/device/subscriber.h"

#include <gtest/gtest.h>

#include <vector>

namespace tsydevices::device {
namespace {

using namespace std::chrono_literals;
using Time = Subscriber::Time;

struct Fixture {
  Fixture() {
    sub.Rate = 10ms;
    sub.Now = [this] { return now; };
    sub.Search = [this](const base::Context&, Time since, const RecordFunc&) -> base::Status {
      asked.push_back(since);
      now += 1s;
      if (fail_next) {
        fail_next = false;
        return base::Err("search failed");
      }
      if (asked.size() >= stop_after) cancel();
      return base::Ok();
    };
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
  }
  Subscriber sub;
  Time now = Time{} + 100s;
  std::vector<Time> asked;
  bool fail_next = false;
  size_t stop_after = 1000;
  base::Context ctx;
  base::CancelFunc cancel;
};

TEST(Subscriber, PollsFromStartOfLastSuccessfulSearch) {
  Fixture f;
  f.stop_after = 3;
  auto st = f.sub.Subscribe(f.ctx, [](Device_State) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(f.asked, (std::vector<Time>{Time{}, Time{} + 100s, Time{} + 101s}));
}

TEST(Subscriber, RangeMovesAfterAndFailuresDoNot) {
  Fixture f;
  ASSERT_TRUE(f.sub.Range(f.ctx, [](Device_State) {}));
  f.fail_next = true;
  auto st = f.sub.Subscribe(f.ctx, [](Device_State) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "search failed");
  f.stop_after = 3;
  (void)f.sub.Subscribe(f.ctx, [](Device_State) {});
  EXPECT_EQ(f.asked, (std::vector<Time>{Time{}, Time{} + 100s, Time{} + 100s}));
}

TEST(Subscriber, EndedScopeSearchesNothing) {
  Fixture f;
  f.cancel();
  EXPECT_FALSE(f.sub.Subscribe(f.ctx, [](Device_State) {}));
  EXPECT_TRUE(f.asked.empty());
}

}  // namespace
}  // namespace tsydevices::device
