#include "cvapi/restclient/restclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "httputil/async_testutil.h"

namespace restclient {
namespace {

// A body of a given length whose reads are counted.
class CountedBody final : public base::ReadCloser {
 public:
  CountedBody(size_t size, std::shared_ptr<size_t> served) : left_(size), served_(served) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return base::Err(base::EndOfFile());
    n = std::min(n, left_);
    std::memset(buf, ' ', n);
    left_ -= n;
    *served_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  size_t left_;
  std::shared_ptr<size_t> served_;
};

httputil::Response Answer(size_t size, std::shared_ptr<size_t> served) {
  httputil::Response r;
  r.status_code = 200;
  r.status = "200 OK";
  r.body = std::make_unique<CountedBody>(size, std::move(served));
  return r;
}

// An answer read to be decoded is read whole up to the bound; past it, the read stops there
// (a step of the read beyond it at most) with an error that names the bound, blocking or not.
TEST(AnswerTest, ABodyPastTheBoundIsRefusedAndNotReadOn) {
  const size_t sizes[] = {0, 1000, kMaxAnswerBytes, kMaxAnswerBytes + 1, 200u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const bool fits = size <= kMaxAnswerBytes;
    auto served = std::make_shared<size_t>(0);
    TypedResponse typed;
    const base::Status st = ReadAnswer(Answer(size, served), typed);
    auto async_served = std::make_shared<size_t>(0);
    httputil::testutil::Pending<base::Result<std::string>> p;
    ReadAnswerAsync(Answer(size, async_served), p.Callback());
    auto body = p.Wait();
    ASSERT_TRUE(body);
    if (fits) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(typed.Body.size(), size);
      ASSERT_TRUE(*body) << body->error().Text();
      EXPECT_EQ((*body)->size(), size);
      continue;
    }
    ASSERT_FALSE(st);
    ASSERT_FALSE(*body);
    for (const base::Error& err : {st.error(), body->error()}) {
      EXPECT_EQ(err.Text(), "restclient: answer body longer than 4 MiB (4194304 bytes)");
      ASSERT_NE(err.As<httputil::BodyTooLong>(), nullptr);
      EXPECT_EQ(err.As<httputil::BodyTooLong>()->limit, kMaxAnswerBytes);
    }
    EXPECT_LE(*served, kMaxAnswerBytes + (2u << 20));
    EXPECT_LE(*async_served, kMaxAnswerBytes + (2u << 20));
  }
}

// A read with a bound of its own names that bound, and takes a body up to it.
TEST(AnswerTest, AReadWithItsOwnBoundNamesIt) {
  auto served = std::make_shared<size_t>(0);
  auto fits = Answer(1u << 20, served);
  auto body = ReadAnswerBody(*fits.body, 1u << 20);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 1u << 20);
  auto over = Answer(kMaxAnswerBytes + 1, served);
  body = ReadAnswerBody(*over.body, 1u << 20);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "restclient: answer body longer than 1 MiB (1048576 bytes)");
}

}  // namespace
}  // namespace restclient
