#include "logutil/limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>

#include "logutil/chain.h"
#include "logutil/test_capture.h"

namespace logutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14 22:13:20 UTC

// Every message has this one category.
class FixedCategorizer final : public Categorizer {
 public:
  std::optional<Category> Categorize(Level, std::source_location, Values) const override {
    return Category{"f.cc", 10, "fn", 3};
  }
  CategorizerPtr WithError(base::Error) const override { return Self(); }
  CategorizerPtr WithField(std::string, base::Value) const override { return Self(); }
  CategorizerPtr WithFields(Fields) const override { return Self(); }

 private:
  static CategorizerPtr Self() { return std::make_shared<FixedCategorizer>(); }
};

// A chain with the rate-limited link as its only link, on a fake clock; sweeps are queued
// instead of run on the timer. Without a categorizer it is the programs' chain (LimitedChain).
struct Rig {
  explicit Rig(Windows windows, CategorizerPtr categorizer = nullptr) {
    setenv("TZ", "UTC", 1);
    tzset();
    LimitOptions options;
    options.now = [this] { return now; };
    options.after = [this](base::Duration d, std::function<void()> fn) {
      sweeps.emplace_back(d, std::move(fn));
    };
    if (!categorizer) {
      chain = LimitedChain(c.log, std::move(windows), std::move(options));
      return;
    }
    chain = std::make_shared<Chain>(
        c.log, std::vector<ChainLoggerPtr>{
                   Limit(c.log, std::move(windows), std::move(categorizer), std::move(options))});
  }
  ~Rig() {
    unsetenv("TZ");
    tzset();
  }
  void At(std::chrono::nanoseconds t) { now = kT0 + t.count(); }
  // Runs the queued sweep, if any, at time t; answers the delay it was queued with.
  std::optional<base::Duration> Sweep(std::chrono::nanoseconds t) {
    if (sweeps.empty()) return std::nullopt;
    auto [delay, fn] = std::move(sweeps.front());
    sweeps.pop_front();
    At(t);
    fn();
    return delay;
  }

  Captured c;
  int64_t now = kT0;
  std::deque<std::pair<base::Duration, std::function<void()>>> sweeps;
  FieldLoggerPtr chain;
};

constexpr std::string_view kWarn =
    "level=warning msg=\"throttling log message category\" category=\"f.cc:10 fn:3\" ";

TEST(LimitTest, FullWindowSilencesUntilOldestLeaves) {
  Rig r({{1s, 3}}, std::make_shared<FixedCategorizer>());
  const std::pair<std::chrono::nanoseconds, int> messages[] = {
      {0ms, 1}, {100ms, 2}, {200ms, 3}, {500ms, 4}, {1000ms, 5}, {1050ms, 6}};
  for (auto [t, n] : messages) {
    r.At(t);
    r.chain->Info("m ", n);
  }
  EXPECT_THAT(
      r.c.Take(),
      ElementsAre("level=info msg=\"m 1\"\n", "level=info msg=\"m 2\"\n",
                  std::string(kWarn) + "deadline=\"2023-11-14 22:13:21 +0000 UTC\" duration=800ms "
                                       "log_args=\"m 3\" log_level=info\n",
                  "level=info msg=\"m 3\"\n",
                  std::string(kWarn) +
                      "deadline=\"2023-11-14 22:13:21.1 +0000 UTC\" duration=100ms "
                      "log_args=\"m 5\" log_level=info\n",
                  "level=info msg=\"m 5\"\n"));
}

TEST(LimitTest, LaterOfTwoFullWindowsWinsAndDeadlineItselfPasses) {
  Rig r({{1s, 2}, {10s, 3}}, std::make_shared<FixedCategorizer>());
  for (auto t : {0ms, 5000ms, 5500ms, 9999ms, 10000ms, 10001ms}) {
    r.At(t);
    r.chain->Warn("w");
  }
  // At 5.5 s the 1 s window frees at 6 s, the 10 s window only at 10 s. A message exactly at
  // the deadline passes and fills the 10 s window again (5 s + 10 s).
  EXPECT_THAT(
      r.c.Take(),
      ElementsAre("level=warning msg=w\n", "level=warning msg=w\n",
                  std::string(kWarn) + "deadline=\"2023-11-14 22:13:30 +0000 UTC\" duration=4.5s "
                                       "log_args=w log_level=warning\n",
                  "level=warning msg=w\n",
                  std::string(kWarn) + "deadline=\"2023-11-14 22:13:35 +0000 UTC\" duration=5s "
                                       "log_args=w log_level=warning\n",
                  "level=warning msg=w\n"));
}

TEST(LimitTest, TimeExactlyOneWindowOldNoLongerCounts) {
  Rig r({{1s, 2}}, std::make_shared<FixedCategorizer>());
  for (auto t : {0ms, 1000ms}) {
    r.At(t);
    r.chain->Error("e");
  }
  EXPECT_THAT(r.c.Take(), ElementsAre("level=error msg=e\n", "level=error msg=e\n"));
  r.At(1500ms);
  r.chain->Error("e");
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("duration=500ms"));
}

TEST(LimitTest, DevicesTableFirstWindow) {
  Rig r(DevicesWindows(), std::make_shared<FixedCategorizer>());
  for (int i = 0; i < 31; ++i) {
    r.At(std::chrono::seconds(i));
    r.chain->Info("i");
  }
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 31u);  // 30 messages, the warning before the 30th; the 31st dropped
  EXPECT_THAT(lines[29], HasSubstr("duration=31s"));
  EXPECT_EQ(lines[30], "level=info msg=i\n");
}

void SiteA(const FieldLogger& log) { log.Info("a"); }
void SiteB(const FieldLogger& log) { log.Info("b"); }

TEST(LimitTest, CallSitesCountedApart) {
  Rig r({{1s, 1}});
  r.At(0ms);
  SiteA(*r.chain);
  r.At(100ms);
  SiteB(*r.chain);
  r.At(200ms);
  SiteA(*r.chain);
  SiteB(*r.chain);
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("category=\"" __FILE__ ":"));
  EXPECT_THAT(lines[0], HasSubstr("SiteA"));
  EXPECT_EQ(lines[1], "level=info msg=a\n");
  EXPECT_THAT(lines[2], HasSubstr("SiteB"));
  EXPECT_EQ(lines[3], "level=info msg=b\n");
}

TEST(LimitTest, DebugNeverCountedDroppedOrWarned) {
  Rig r({{1s, 1}});
  r.c.writer->SetLevel(Level::kTrace);
  for (int i = 0; i < 5; ++i) r.chain->Debug("d");
  EXPECT_EQ(r.c.Take().size(), 5u);
  EXPECT_TRUE(r.sweeps.empty());  // nothing was recorded
  for (int i = 0; i < 3; ++i) r.chain->Info("i");
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 2u);  // the first info fills the window; the others are dropped
  EXPECT_THAT(lines[0], HasSubstr("throttling"));
}

TEST(LimitTest, EmptyTableKeepsNothing) {
  Rig r({}, std::make_shared<FixedCategorizer>());
  for (int i = 0; i < 50; ++i) r.chain->Info("x");
  EXPECT_EQ(r.c.Take().size(), 50u);
  EXPECT_EQ(r.Sweep(0ms), base::Duration::zero());
  EXPECT_TRUE(r.sweeps.empty());  // no counts held, so the clean-up ended at once
}

void Emit(const FieldLogger& log) { log.Warn("same site"); }

TEST(LimitTest, DerivedLinkSharesLimiterAndWarningsCarryNoCallerFields) {
  Rig r({{1s, 2}});
  FieldLoggerPtr derived = r.chain->WithField("k", 1);
  Emit(*r.chain);
  Emit(*derived);
  Emit(*r.chain);
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "level=warning msg=\"same site\"\n");
  EXPECT_THAT(lines[1], HasSubstr("throttling"));
  EXPECT_THAT(lines[1], Not(HasSubstr("k=1")));
  EXPECT_EQ(lines[2], "level=warning msg=\"same site\" k=1\n");
}

TEST(LimitTest, CleanUpTaskSweepsUntilNoCountsRemain) {
  Rig r({{1s, 2}, {30s, 3}}, std::make_shared<FixedCategorizer>());
  r.At(0s);
  r.chain->Info("x");
  r.chain->Info("x");
  EXPECT_EQ(r.c.Take().size(), 3u);  // the second fills the 1 s window
  ASSERT_EQ(r.sweeps.size(), 1u);    // one task, started by the first message
  EXPECT_EQ(r.Sweep(0s), base::Duration::zero());
  EXPECT_EQ(r.Sweep(10s), 10s);  // the 30 s window still holds the times
  EXPECT_EQ(r.Sweep(29s), 10s);
  EXPECT_EQ(r.Sweep(30s), 10s);  // both times are exactly 30 s old: nothing kept
  EXPECT_TRUE(r.sweeps.empty());
  // The limiter forgot the category: two more messages count from zero again.
  r.chain->Info("x");
  EXPECT_EQ(r.sweeps.size(), 1u);
  EXPECT_THAT(r.c.Take(), ElementsAre("level=info msg=x\n"));
}

TEST(LimitTest, SweepDuringSilenceKeepsTheDeadline) {
  Rig r({{1s, 2}}, std::make_shared<FixedCategorizer>());
  r.At(0ms);
  r.chain->Info("x");
  r.At(100ms);
  r.chain->Info("x");  // fills the window: silent until 1.0 s
  EXPECT_EQ(r.c.Take().size(), 3u);
  EXPECT_EQ(r.Sweep(500ms), base::Duration::zero());
  r.At(999ms);
  r.chain->Info("dropped");
  EXPECT_THAT(r.c.Take(), ElementsAre());
  r.At(1000ms);
  r.chain->Info("passes");
  auto lines = r.c.Take();
  ASSERT_EQ(lines.size(), 2u);  // fills the window again, so after a warning
  EXPECT_THAT(lines[0], HasSubstr("duration=100ms"));
  EXPECT_EQ(lines[1], "level=info msg=passes\n");
}

TEST(LimitTest, ConcurrentLoggersShareOneCountOnTheRealClock) {
  Captured c;
  auto link = Limit(c.log, {{1h, 100}}, std::make_shared<FixedCategorizer>());
  auto chain = std::make_shared<Chain>(c.log, std::vector<ChainLoggerPtr>{link});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        FieldLoggerPtr mine = chain->WithField("t", t);
        for (int i = 0; i < 200; ++i) mine->Info("x");
      });
    }
  }
  auto lines = c.Take();
  EXPECT_EQ(lines.size(), 101u);  // 100 counted messages and one warning
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("throttling") != l.npos; }),
            1);
}

// Enabled says false only where an entry would leave no trace: neither written by the base nor
// counted by a link.
TEST(EnabledTest, FalseOnlyWhereNothingWritesOrCounts) {
  Captured c;  // the writer at info
  auto limit = [&](CategorizerPtr cat) { return Limit(c.log, RemoteWindows(), std::move(cat)); };
  auto caller = std::make_shared<CallerCategorizer>(0);
  const Chain ignores_debug(c.log, {limit(std::make_shared<IgnoreDebugCategorizer>(caller))});
  const Chain counts_all(c.log, {limit(caller)});
  const Discard discard;
  struct Case {
    const char* name;
    const Logger* log;
    Level level;
    bool want;
  };
  const Case cases[] = {
      {"adapter debug", c.log.get(), Level::kDebug, false},
      {"adapter info", c.log.get(), Level::kInfo, true},
      {"adapter trace, written as info", c.log.get(), Level::kTrace, true},
      {"discard error", &discard, Level::kError, false},
      {"chain over debug-blind limit, debug", &ignores_debug, Level::kDebug, false},
      {"chain over debug-blind limit, warning", &ignores_debug, Level::kWarning, true},
      {"chain over counting limit, debug", &counts_all, Level::kDebug, true},
  };
  for (const Case& k : cases) EXPECT_EQ(k.log->Enabled(k.level), k.want) << k.name;
  c.writer->SetLevel(Level::kDebug);
  EXPECT_TRUE(c.log->Enabled(Level::kDebug));
  EXPECT_TRUE(ignores_debug.Enabled(Level::kDebug));
}

}  // namespace
}  // namespace logutil
