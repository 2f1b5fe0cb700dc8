#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Each descriptor is closed exactly once, by its last owner: a move hands it over, an
// assignment closes the one it replaces, release gives it up unclosed.
TEST(UniqueFd, OneOwnerClosesOnce) {
  int a = OpenNull(), b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    UniqueFd third(b);
    third = std::move(second);  // b goes now
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    auto& alias = third;
    third = std::move(alias);  // a move onto itself keeps the descriptor
    EXPECT_EQ(third.get(), a);
  }
  EXPECT_FALSE(IsOpen(a));

  UniqueFd kept(OpenNull());
  const int fd = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(IsOpen(fd));
  kept.reset(fd);
  kept.reset();
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_FALSE(UniqueFd(-1));
}

}  // namespace
}  // namespace base
