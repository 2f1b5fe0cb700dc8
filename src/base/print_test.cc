#include "base/print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace base {
namespace {

struct Point {
  int x, y;
  std::string String() const { return std::to_string(x) + "," + std::to_string(y); }
};

enum class Color { kRed };
std::string_view String(Color) { return "red"; }

TEST(SprintTest, BlankOnlyBetweenTwoNonStrings) {
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, "x", 2), "1x2");
  EXPECT_EQ(Sprint(true, false, nullptr), "true false <nil>");
  EXPECT_EQ(Sprint("err: ", Error("boom"), Error("bang")), "err: boom bang");
  EXPECT_EQ(Sprint(Point{1, 2}, Point{3, 4}, "/", Color::kRed), "1,2 3,4/red");
  EXPECT_EQ(Sprint(std::optional<Error>(), 'c', 'd'), "<nil>cd");
  // A value given by its text form is not a string, even when its text looks like one.
  EXPECT_EQ(Sprint(Value::Text("t"), Value::Text("u")), "t u");
}

TEST(SprintTest, Durations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Sprint(90s, 800ms, std::chrono::nanoseconds::zero()), "1m30s 800ms 0s");
}

TEST(SprintTest, Integers) {
  EXPECT_EQ(Sprint(int8_t{-128}, uint8_t{255}, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<uint64_t>::max()),
            "-128 255 -9223372036854775808 18446744073709551615");
}

TEST(SprintTest, FloatsShortestRoundTrip) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e100, "1e+100"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sprint(c.in), c.want) << c.in;
  // A float keeps its own shortest form, not that of its double value.
  EXPECT_EQ(Sprint(0.1f), "0.1");
  EXPECT_EQ(Sprint(16777216.0f), "1.6777216e+07");
}

TEST(SprintTest, TimeInLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  Value::SysTime t = sys_days{2024y / 3 / 5} + 7h + 8min + 9s;
  EXPECT_EQ(Sprint(t), "2024-03-05 07:08:09 +0000 UTC");
  EXPECT_EQ(Sprint(t + 120ms), "2024-03-05 07:08:09.12 +0000 UTC");
  EXPECT_EQ(Sprint(Value::SysTime(seconds(-1)) + 1ns), "1969-12-31 23:59:59.000000001 +0000 UTC");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base
