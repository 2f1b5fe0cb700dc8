#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct NotFoundDetail : ErrorDetail {
  explicit NotFoundDetail(std::string k) : key(std::move(k)) {}
  std::string key;
};

TEST(Error, WrapKeepsKindCodeAndDetailOfCause) {
  Error leaf = Error::WithDetail(std::make_shared<NotFoundDetail>("a/b"), "no such key",
                                 ErrorKind::kNotFound);
  Error wrapped = leaf.Wrap("objstore.Dir.Load").Wrap("server");
  EXPECT_EQ(wrapped.Text(), "server: objstore.Dir.Load: no such key");
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kUnknown);
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kCanceled));
  ASSERT_NE(wrapped.As<NotFoundDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<NotFoundDetail>()->key, "a/b");
  EXPECT_FALSE(wrapped.Code().has_value());
  EXPECT_EQ(Error::WithCode(5, "x").WrapAs("y").Code(), 5);
}

TEST(Error, JoinTextAndKinds) {
  Error j = Join({Error("a"), Canceled(), Error::WithCode(14, "c")});
  EXPECT_EQ(j.Text(), "a | context canceled | c");
  EXPECT_TRUE(j.Is(ErrorKind::kCanceled));
  EXPECT_EQ(j.Code(), 14);
  EXPECT_EQ(Join({Error("only")}).Text(), "only");
  EXPECT_FALSE(JoinPresent({std::nullopt, std::nullopt}).has_value());
  EXPECT_EQ(JoinPresent({std::nullopt, Error("x"), Error("y")})->Text(), "x | y");
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Err("bad", ErrorKind::kInvalidArgument);
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_TRUE(f(false).error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace base
