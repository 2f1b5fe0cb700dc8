#include "httpserve/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserve {
namespace {

using internal::ParseRange;
using internal::Range;
using internal::RangeResult;

// A suffix range selects the last bytes there are: of empty content none, so it cannot be
// served as a range (a range of no bytes would read "bytes 0--1/0").
TEST(ParseRangeTest, SuffixesOfEmptyContentSelectNothing) {
  struct Case {
    std::string header;
    int64_t size;
    RangeResult want;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  };
  const std::vector<Case> cases = {
      {"bytes=-1", 0, RangeResult::kNoOverlap, {}},
      {"bytes=-500", 0, RangeResult::kNoOverlap, {}},
      {"bytes=-1,0-", 0, RangeResult::kNoOverlap, {}},
      {"bytes=-0", 5, RangeResult::kNoOverlap, {}},
      {"bytes=-1", 1, RangeResult::kRanges, {{0, 1}}},
      {"bytes=-9", 5, RangeResult::kRanges, {{0, 5}}},
      {"bytes=-2,-0", 5, RangeResult::kRanges, {{3, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<Range> ranges;
    EXPECT_EQ(ParseRange(c.header, c.size, &ranges), c.want) << c.header << " of " << c.size;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const Range& r : ranges) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges) << c.header << " of " << c.size;
  }
}

}  // namespace
}  // namespace httpserve
