#include "base/strconv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"-1.5m", seconds(-90)},
      {"5m0s", minutes(5)},
      {"1m30s", seconds(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", milliseconds(250500)},  // units in any order add up
      {"-2m3.4s", milliseconds(-123400)},
      {"1h2m3s4ms5us6ns", nanoseconds(3723004005006)},
      {"39h9m14.425s", milliseconds(140954425)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", nanoseconds(2988372539827)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},  // beyond double precision
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\"1\\s", R"(time: invalid duration "\"1\\s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(FormatDuration, Texts) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {milliseconds(800), "800ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(2), "2h0m0s"},
      {nanoseconds(4 * 3600'000'000'000 + 5 * 60'000'000'000 + 6'700'000'000), "4h5m6.7s"},
      {nanoseconds(3723004005006), "1h2m3.004005006s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// Every duration's text parses back to the same value, across the whole range.
TEST(FormatDuration, RoundTrips) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    int64_t n = static_cast<int64_t>(rng());
    n >>= (i % 64);  // spread the magnitudes over every unit
    auto text = FormatDuration(nanoseconds(n));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->count(), n) << text;
  }
}

TEST(ParseBool, Spellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = ParseBool(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_TRUE(*got) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = ParseBool(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_FALSE(*got) << s;
  }
  struct Bad {
    const char* in;
    const char* text;
  };
  const Bad bad[] = {
      {"", R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {"yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"on", R"(strconv.ParseBool: parsing "on": invalid syntax)"},
      {"tRUE", R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {"true ", R"(strconv.ParseBool: parsing "true ": invalid syntax)"},
      {"2", R"(strconv.ParseBool: parsing "2": invalid syntax)"},
      {"a\"b\n\xff", R"(strconv.ParseBool: parsing "a\"b\n\xff": invalid syntax)"},
  };
  for (const auto& b : bad) {
    auto got = ParseBool(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().Text(), b.text);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace base
