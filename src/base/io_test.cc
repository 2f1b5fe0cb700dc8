#include "base/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A write returns only once readers have taken every byte of it.
TEST(Pipe, WriteWaitsUntilAllIsRead) {
  auto [r, w] = Pipe();
  std::atomic<bool> written{false};
  std::thread writer([&, w = w] {
    auto n = w->Write("0123456789", 10);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 10u);
    written = true;
  });
  char buf[4];
  std::string got;
  while (got.size() < 10) {
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(written.load()) << "write returned with " << 10 - got.size() << " bytes unread";
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(got, "0123456789");
}

// Closing either end, plainly or with an error, or dropping it, wakes the other end's blocked
// call and fails its later calls with the right error; the closing end's own calls fail with
// the closed-pipe error.
TEST(Pipe, ClosingAnEndFailsTheOtherSide) {
  using Closer = std::function<void(std::shared_ptr<PipeReader>&, std::shared_ptr<PipeWriter>&)>;
  struct Case {
    std::string name;
    bool close_writer;  // which end closes (the other end is blocked meanwhile)
    Closer close;
    std::string want;  // the blocked side's error text
    ErrorKind want_kind;
  };
  const std::vector<Case> cases = {
      {"writer close", true, [](auto&, auto& w) { (void)w->Close(); }, "EOF", ErrorKind::kEOF},
      {"writer close with error", true,
       [](auto&, auto& w) { (void)w->CloseWithError(Error("encode failed")); }, "encode failed",
       ErrorKind::kUnknown},
      {"writer dropped", true, [](auto&, auto& w) { w.reset(); }, "io: read/write on closed pipe",
       ErrorKind::kClosed},
      {"reader close", false, [](auto& r, auto&) { (void)r->Close(); },
       "io: read/write on closed pipe", ErrorKind::kClosed},
      {"reader close with error", false,
       [](auto& r, auto&) { (void)r->CloseWithError(Error("gone", ErrorKind::kNotFound)); }, "gone",
       ErrorKind::kNotFound},
      {"reader dropped", false, [](auto& r, auto&) { r.reset(); }, "io: read/write on closed pipe",
       ErrorKind::kClosed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [r, w] = Pipe();
    std::future<Error> blocked;
    if (tc.close_writer) {
      blocked = std::async(std::launch::async, [r = r] {
        char buf[8];
        auto n = r->Read(buf, sizeof buf);
        return n ? Error("read succeeded") : n.error();
      });
    } else {
      blocked = std::async(std::launch::async, [w = w] {
        auto n = w->Write("abc", 3);
        return n ? Error("write succeeded") : n.error();
      });
    }
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
    tc.close(r, w);
    ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
    Error e = blocked.get();
    EXPECT_EQ(e.Text(), tc.want);
    EXPECT_TRUE(tc.want_kind == ErrorKind::kUnknown || e.Is(tc.want_kind));
    // Later calls on the other end fail the same way; the closed end's own calls fail too.
    char buf[8];
    if (tc.close_writer) {
      auto n = r->Read(buf, sizeof buf);
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Text(), tc.want);
      if (w) {
        EXPECT_TRUE(w->Write("x", 1).error().Is(ErrorKind::kClosed));
      }
    } else {
      auto n = w->Write("x", 1);
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Text(), tc.want);
      if (r) {
        EXPECT_TRUE(r->Read(buf, sizeof buf).error().Is(ErrorKind::kClosed));
      }
    }
  }
}

TEST(Pipe, CopyAndReadAllAcrossThreads) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
  auto [r, w] = Pipe();
  std::thread writer([&, w = w] {
    StringReader src(big);
    auto n = Copy(*w, src);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<int64_t>(big.size()));
    (void)w->Close();
  });
  auto all = ReadAll(*r);
  writer.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, big);
}

TEST(Pipe, ReadAllKeepsAWriterError) {
  auto [r, w] = Pipe();
  std::thread writer([w = w] {
    (void)w->Write("partial", 7);
    (void)w->CloseWithError(Error("marshal failed"));
  });
  auto all = ReadAll(*r);
  writer.join();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), "marshal failed");
}

TEST(StringReader, ReadsAndSeeks) {
  StringReader sr("hello world");
  char buf[5];
  EXPECT_EQ(*sr.Read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  struct Case {
    int64_t offset;
    int whence;
    std::optional<int64_t> want;  // nullopt: an error
  };
  const Case cases[] = {
      {0, SEEK_CUR, 5},
      {-5, SEEK_END, 6},
      {2, SEEK_SET, 2},
      {3, SEEK_CUR, 5},
      {-6, SEEK_CUR, std::nullopt},
      {20, SEEK_SET, 20},
      {0, 99, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.offset << " whence " << tc.whence);
    auto pos = sr.Seek(tc.offset, tc.whence);
    if (tc.want) {
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(*pos, *tc.want);
    } else {
      ASSERT_FALSE(pos.has_value());
      EXPECT_TRUE(pos.error().Is(ErrorKind::kInvalidArgument));
    }
  }
  EXPECT_TRUE(sr.Read(buf, 5).error().Is(ErrorKind::kEOF));  // past the end
  ASSERT_TRUE(sr.Seek(-5, SEEK_END).has_value());
  auto rest = ReadAll(sr);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "world");
}

}  // namespace
}  // namespace base
