// The strand-driven reactors at both ends of a real loopback call.
#include "rpcutil/bidi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"
#include "rpcutil/testdata/chat.grpc.pb.h"
#include "rpcutil/testutil/loopback.h"

namespace rpcutil {
namespace {

using namespace std::chrono_literals;
using testdata::Chat;
using testdata::Line;

// What the server side saw of its calls.
struct ServerLog {
  std::mutex mu;
  int cancelled = 0;
  std::string cancel_reason;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
};

// Echoes every line; a line "finish" is answered and the call finished at once with
// FAILED_PRECONDITION "finished early"; the caller's half-close ends it OK.
class EchoCall final : public ServerBidiCall<Line, Line> {
 public:
  EchoCall(grpc::CallbackServerContext* sc, ServerLog& log)
      : ServerBidiCall(sc, asyncio::Shared().MakeStrand()), log_(log) {
    ++log_.started;
  }
  void OnStart() override { StartRead(); }
  void OnReadDone(bool ok) override {
    if (!ok && ctx().Done()) return Cancelled();
    if (!ok) return Finish(grpc::Status::OK);
    Line l = incoming();
    Write(l);
    if (l.text() == "finish") {
      Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "finished early"));
    }
  }
  void OnWriteDone(bool ok, Line&) override {
    if (ok) StartRead();
  }
  // The caller's end reaches the call as a failed read or as a cancel, whichever comes first.
  void OnCancel() override { Cancelled(); }
  void Cancelled() {
    {
      std::lock_guard lock(log_.mu);
      ++log_.cancelled;
      log_.cancel_reason = ctx().Err().value_or(base::Error("")).Text();
    }
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { ++log_.done; }

 private:
  ServerLog& log_;
};

class ChatService final : public Chat::CallbackService {
 public:
  grpc::ServerBidiReactor<Line, Line>* Talk(grpc::CallbackServerContext* sc) override {
    return EchoCall::Serve(std::make_shared<EchoCall>(sc, log));
  }
  ServerLog log;
};

// Sends its lines one at a time, each after the echo of the one before, then half-closes
// (unless hold is set: it then waits for the context's end).
class Talker final : public ClientBidiCall<Line, Line> {
 public:
  Talker(const base::Context& ctx, std::vector<std::string> lines, bool hold = false)
      : ClientBidiCall(asyncio::Shared().MakeStrand(), ctx),
        lines_(std::move(lines)),
        hold_(hold) {}

  void OnStart() override { Next(); }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    echoes_.push_back(incoming().text());
    ++echoed;
    Next();
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead();
  }
  void OnDone(const grpc::Status& st) override {
    result_.set_value({st.error_code(), st.ok() ? "" : Failure(st).Text(), echoes_});
  }

  struct Result {
    grpc::StatusCode code;
    std::string text;
    std::vector<std::string> echoes;
  };
  std::future<Result> result() { return result_.get_future(); }
  std::atomic<int> echoed{0};

 private:
  void Next() {
    if (sent_ < lines_.size()) {
      Line l;
      l.set_text(lines_[sent_++]);
      StartWrite(l);
      return;
    }
    if (hold_) {
      StartRead();  // nothing comes: the context's end releases the call
      return;
    }
    StartWritesDone();
    StartRead();  // the end of the server's messages
  }

  std::vector<std::string> lines_;
  bool hold_;
  size_t sent_ = 0;
  std::vector<std::string> echoes_;
  std::promise<Result> result_;
};

class BidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lb_ = std::make_unique<testutil::Loopback>(
        [&](grpc::ServerBuilder& b) { b.RegisterService(&svc_); });
    ASSERT_TRUE(lb_->ok());
    stub_ = Chat::NewStub(lb_->Channel());
  }
  // A call's OnDone runs on its strand after the server let the call go, possibly after the
  // server's stop: the log must outlive every one of them.
  void TearDown() override {
    lb_.reset();
    EXPECT_TRUE(asyncio::testutil::Eventually([&] { return svc_.log.done == svc_.log.started; }))
        << svc_.log.done << " of " << svc_.log.started << " calls done";
  }

  std::future<Talker::Result> Talk(const base::Context& ctx, std::vector<std::string> lines,
                                   bool hold = false, std::shared_ptr<Talker>* talker = nullptr) {
    auto t = std::make_shared<Talker>(ctx, std::move(lines), hold);
    if (talker != nullptr) *talker = t;
    auto f = t->result();
    ClientBidiCall<Line, Line>::Start(
        t, [this](grpc::ClientContext* cc, auto* r) { stub_->async()->Talk(cc, r); });
    return f;
  }

  ChatService svc_;
  std::unique_ptr<testutil::Loopback> lb_;
  std::unique_ptr<Chat::Stub> stub_;
};

TEST_F(BidiTest, ManyCallsEchoWithoutAThreadEach) {
  const size_t before = asyncio::testutil::BaselineThreads();
  std::vector<std::future<Talker::Result>> calls;
  for (int i = 0; i < 200; ++i) {
    calls.push_back(Talk(base::Background(), {"a" + std::to_string(i), "b", "c"}));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(calls[i].wait_for(30s), std::future_status::ready);
    Talker::Result r = calls[i].get();
    EXPECT_EQ(r.code, grpc::StatusCode::OK) << r.text;
    EXPECT_EQ(r.echoes, (std::vector<std::string>{"a" + std::to_string(i), "b", "c"}));
  }
  // The executor's threads and the framework's own; none per call.
  EXPECT_LT(asyncio::ThreadCount(), before + 64);
  EXPECT_TRUE(asyncio::testutil::Eventually([&] { return svc_.log.done == 200; }));
}

TEST_F(BidiTest, TheStatusFollowsTheLastMessage) {
  auto f = Talk(base::Background(), {"one", "finish", "never"});
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Talker::Result r = f.get();
  EXPECT_EQ(r.code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.echoes, (std::vector<std::string>{"one", "finish"}));
}

TEST_F(BidiTest, TheCallersContextCancelsBothEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::shared_ptr<Talker> talker;
  auto f = Talk(ctx, {"one"}, /*hold=*/true, &talker);
  ASSERT_TRUE(asyncio::testutil::Eventually([&] { return talker->echoed == 1; }));
  cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Talker::Result r = f.get();
  EXPECT_EQ(r.code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(r.text, "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(asyncio::testutil::Eventually([&] {
    std::lock_guard lock(svc_.log.mu);
    return svc_.log.cancelled == 1;
  }));
  EXPECT_TRUE(asyncio::testutil::Eventually([&] { return svc_.log.done == 1; }));
}

TEST_F(BidiTest, TheCallersDeadlineReachesTheServersContext) {
  // A call that reaches the server past its deadline is never handed to the service. The first
  // call on the channel also connects it, which on a loaded machine can take longer than the
  // deadline: one call goes first, and the deadline leaves room for the call to get across.
  auto first = Talk(base::Background(), {"first"});
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(first.get().code, grpc::StatusCode::OK);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto f = Talk(ctx, {}, /*hold=*/true);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The end of the caller's own context reads as such, whichever end gave up first.
  EXPECT_EQ(f.get().text, "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(asyncio::testutil::Eventually([&] {
    std::lock_guard lock(svc_.log.mu);
    return svc_.log.cancelled == 1;
  }));
  std::lock_guard lock(svc_.log.mu);
  EXPECT_EQ(svc_.log.cancel_reason, "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace rpcutil
