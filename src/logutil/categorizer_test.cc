#include "logutil/categorizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logutil {
namespace {

using ::testing::MatchesRegex;

std::optional<Category> At(const Categorizer& c, Level level,
                           std::source_location site = std::source_location::current()) {
  return c.Categorize(level, site, {});
}

TEST(CallerCategorizerTest, EachCallSiteItsOwnCategory) {
  CallerCategorizer c(0);
  // clang-format off
  auto a = At(c, Level::kInfo); auto b = At(c, Level::kInfo);
  // clang-format on
  auto d = At(c, Level::kInfo);
  ASSERT_TRUE(a && b && d);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *d);
  // Same file, line and function on one line; only the last number differs.
  EXPECT_EQ(a->File, b->File);
  EXPECT_EQ(a->Line, b->Line);
  EXPECT_EQ(a->Function, b->Function);
  EXPECT_NE(a->Column, b->Column);
  EXPECT_EQ(d->Line, a->Line + 2);
  EXPECT_THAT(a->String(), MatchesRegex(".*categorizer_test\\.cc:[0-9]+ .*TestBody.*:[0-9]+"));
  EXPECT_EQ(a->String(), std::string(a->File) + ":" + std::to_string(a->Line) + " " +
                             std::string(a->Function) + ":" + std::to_string(a->Column));
  // Equal sites give equal categories and equal hashes.
  std::source_location here = std::source_location::current();
  EXPECT_EQ(At(c, Level::kError, here), At(c, Level::kInfo, here));
  EXPECT_EQ(CategoryHash()(*At(c, Level::kError, here)),
            CategoryHash()(*At(c, Level::kInfo, here)));
}

TEST(CallerCategorizerTest, SkipOfMinusSixOrLessGivesNoCategory) {
  for (int64_t skip : {-6, -7, -100})
    EXPECT_FALSE(At(CallerCategorizer(skip), Level::kInfo)) << skip;
  EXPECT_TRUE(At(CallerCategorizer(-5), Level::kInfo));
}

TEST(IgnoreDebugCategorizerTest, DebugAndBelowGetNoCategory) {
  IgnoreDebugCategorizer c(std::make_shared<CallerCategorizer>(0));
  std::source_location here = std::source_location::current();
  for (uint32_t level : {5u, 6u, 7u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(At(c, static_cast<Level>(level), here)) << level;
  }
  for (uint32_t level : {0u, 1u, 2u, 3u, 4u}) {
    EXPECT_EQ(At(c, static_cast<Level>(level), here), At(CallerCategorizer(0), Level::kInfo, here))
        << level;
  }
}

TEST(CategorizerTest, DerivedCategorizersGiveTheSameCategory) {
  auto caller = std::make_shared<CallerCategorizer>(0);
  auto ignore = std::make_shared<IgnoreDebugCategorizer>(caller);
  std::source_location here = std::source_location::current();
  for (CategorizerPtr c : {CategorizerPtr(caller), CategorizerPtr(ignore)}) {
    auto want = At(*c, Level::kWarning, here);
    ASSERT_TRUE(want);
    EXPECT_EQ(At(*c->WithField("k", 1), Level::kWarning, here), want);
    EXPECT_EQ(At(*c->WithFields({{"a", "b"}}), Level::kWarning, here), want);
    EXPECT_EQ(At(*c->WithError(base::Error("x")), Level::kWarning, here), want);
  }
  EXPECT_FALSE(At(*ignore->WithField("k", 1), Level::kDebug, here));
}

}  // namespace
}  // namespace logutil
