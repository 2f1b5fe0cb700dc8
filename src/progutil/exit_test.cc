#include "progutil/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

// A report that does not return (a fatal line into a pipe that nobody reads) does not hold the
// end: the process ends with the status at the limit, with what the report wrote before.
TEST_F(ExitDeathTest, AReportThatDoesNotReturnEndsAtTheLimit) {
  struct Case {
    std::string name;
    Report report;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a report that waits for good",
       [](const base::Error& err) {
         std::fprintf(stderr, "reporting %s\n", err.Text().c_str());
         std::fflush(stderr);
         for (;;) ::pause();
       },
       "^reporting boom\n$"},
      {"a fatal line into a full pipe",
       [](const base::Error& err) {
         int p[2];
         if (::pipe2(p, O_NONBLOCK) != 0) std::abort();
         while (::write(p[1], "x", 1) == 1) {
         }
         ::fcntl(p[1], F_SETFL, 0);  // the log's writes wait, as on a pipe nobody reads
         logutil::NewAdapter(std::make_shared<logutil::Writer>(p[1]))
             ->WithError(err)
             ->Fatal("run error");
       },
       "^$"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(
        {
          ::alarm(60);  // a report that held the end ends the test here
          ExitWithin(base::Err("boom"), tc.report, std::chrono::milliseconds(200), kExitAbort);
        },
        ::testing::ExitedWithCode(kExitAbort), ::testing::MatchesRegex(tc.out));
  }
  // A report that returns ends as Exit's does.
  EXPECT_EXIT(ExitWithin(
                  base::Err("boom"),
                  [](const base::Error& err) {
                    logutil::NewAdapter(std::make_shared<logutil::Writer>(2))
                        ->WithError(err)
                        ->Fatal("run error");
                  },
                  std::chrono::seconds(30)),
              ::testing::ExitedWithCode(kExitError),
              ::testing::MatchesRegex("^level=fatal msg=\"run error\" error=boom\n$"));
  EXPECT_EQ(ExitWithin(base::Ok(), nullptr, std::chrono::seconds(1)), kExitOK);
}

}  // namespace
}  // namespace progutil
