#include "base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ReasonText, LowerCaseFirstUnlessAnAbbreviation) {
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"Name or service not known", "name or service not known"},
      {"No such file or directory", "no such file or directory"},
      {"I/O error", "I/O error"},
      {"EOF reached", "EOF reached"},
      {"already lower", "already lower"},
      {"X", "X"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonText(c.message), c.want) << c.message;
}

TEST(OsError, TextAndKind) {
  Error e = OsError("open", "/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  e = OsError("getrandom", "", EACCES);
  EXPECT_EQ(e.Text(), "getrandom: permission denied");
  EXPECT_FALSE(e.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace base
