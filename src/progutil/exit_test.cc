#include "progutil/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "logutil/adapter.h"
#include "logutil/writer.h"

namespace progutil {
namespace {

TEST(Exit, ASuccessfulRunReturnsZeroWithoutReporting) {
  bool reported = false;
  EXPECT_EQ(Exit(base::Ok(), [&](const base::Error&) { reported = true; }), kExitOK);
  EXPECT_FALSE(reported);
}

class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitDeathTest, AFailedRunIsReportedThenEndsWithItsStatusAndNoExitHandlers) {
  struct Case {
    std::string name;
    Report report;
    int status;  // given to Exit
    int want;
    std::string out;
  };
  auto logger = [] { return logutil::NewAdapter(std::make_shared<logutil::Writer>(2)); };
  const std::vector<Case> cases = {
      {"a fatal line ends it with 1",
       [&](const base::Error& err) { logger()->WithError(err)->Fatal("run error"); }, kExitAbort,
       kExitError, "^level=fatal msg=\"run error\" error=boom\n$"},
      {"an error line, then the default status",
       [&](const base::Error& err) { logger()->WithError(err)->Error("run error"); }, kExitError,
       kExitError, "^level=error msg=\"run error\" error=boom\n$"},
      {"the error on standard error, then 2",
       [](const base::Error& err) { std::fprintf(stderr, "%s\n", err.Text().c_str()); }, kExitAbort,
       kExitAbort, "^boom\n$"},
      {"no report", nullptr, kExitAbort, kExitAbort, "^$"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(
        {
          std::atexit([] { std::fputs("exit handler ran\n", stderr); });
          // Buffered, so that a lost flush would lose the line.
          std::setvbuf(stderr, nullptr, _IOFBF, 4096);
          Exit(base::Err("boom"), tc.report, tc.status);
        },
        ::testing::ExitedWithCode(tc.want), ::testing::MatchesRegex(tc.out));
  }
}

}  // namespace
}  // namespace progutil
