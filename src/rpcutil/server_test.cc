// rpcutil's serving over a real loopback connection: calls on a bounded pool, the queue's cap,
// calls that end while they wait, server streams with flow control, asynchronous unary calls and
// a stop with calls in progress.
#include "rpcutil/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "asyncio/executor.h"
#include "asyncio/ondone.h"
#include "asyncio/procstat.h"
#include "asyncio/timer.h"
#include "asyncio/wait_testutil.h"
#include "rpcutil/echo_testutil.h"
#include "rpcutil/testutil/loopback.h"

namespace rpcutil {
namespace {

using namespace std::chrono_literals;
using asyncio::ThreadCount;
using asyncio::testutil::Eventually;
using asyncio::testutil::Gate;
using testutil::Echo;
using testutil::EchoRequest;
using testutil::EchoResponse;
using testutil::EchoService;
using testutil::Loopback;

std::unique_ptr<asyncio::CallPool> MakePool(size_t threads, size_t queue) {
  auto p = asyncio::CallPool::New(threads, queue);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

EchoRequest Text(const std::string& text) {
  EchoRequest req;
  req.set_text(text);
  return req;
}

// The highest thread count seen while it runs (sampled every millisecond).
class ThreadPeak {
 public:
  ThreadPeak()
      : t_([this] {
          while (!stop_) {
            size_t n = ThreadCount();
            size_t p = peak_;
            while (n > p && !peak_.compare_exchange_weak(p, n)) {
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ThreadPeak() { Stop(); }
  // The peak, not counting the sampler itself.
  size_t Stop() {
    if (t_.joinable()) {
      stop_ = true;
      t_.join();
    }
    return peak_ - 1;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread t_;
};

// Unary calls started through the framework's callback client, so that many are in flight
// without a thread each.
class Calls {
 public:
  struct Call {
    grpc::ClientContext cc;
    EchoRequest req;
    EchoResponse resp;
    grpc::Status status;
    bool done = false;
  };

  explicit Calls(Echo::Stub& stub) : stub_(stub) {}
  ~Calls() {
    for (auto& c : calls_) c->cc.TryCancel();
    WaitAll();
  }

  // Starts one call of Unary (or UnaryAsync); its index.
  size_t Start(EchoRequest req, bool async = false,
               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto c = std::make_unique<Call>();
    Call* p = c.get();
    p->req = std::move(req);
    if (timeout) p->cc.set_deadline(std::chrono::system_clock::now() + *timeout);
    size_t i;
    {
      std::lock_guard lock(mu_);
      i = calls_.size();
      calls_.push_back(std::move(c));
    }
    auto done = [this, p](grpc::Status st) {
      std::lock_guard lock(mu_);
      p->status = std::move(st);
      p->done = true;
      ++finished_;
      cv_.notify_all();
    };
    if (async) {
      stub_.async()->UnaryAsync(&p->cc, &p->req, &p->resp, done);
    } else {
      stub_.async()->Unary(&p->cc, &p->req, &p->resp, done);
    }
    return i;
  }

  Call& operator[](size_t i) {
    std::lock_guard lock(mu_);
    return *calls_[i];
  }
  bool Done(size_t i) {
    std::lock_guard lock(mu_);
    return calls_[i]->done;
  }
  bool WaitAll(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return finished_ == calls_.size(); });
  }
  bool Wait(size_t i, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_[i]->done; });
  }

 private:
  Echo::Stub& stub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Call>> calls_;
  size_t finished_ = 0;
};

TEST(ServeUnary, ThousandConcurrentCallsOnAPoolOfFourAllAnsweredWithBoundedThreads) {
  auto pool = MakePool(4, 2000);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  std::atomic<int> now{0}, peak{0}, outside{0};
  svc.unary = [&](const base::Context&, const EchoRequest& r) -> base::Result<EchoResponse> {
    if (!pool->InPool()) ++outside;
    int n = ++now;
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    std::this_thread::sleep_for(1ms);
    --now;
    EchoResponse resp;
    resp.set_text(r.text());
    return resp;
  };
  auto lb = std::make_unique<Loopback>([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb->ok());
  auto stub = Echo::NewStub(lb->Channel());
  {
    // Warm up: the framework makes its own threads on first use.
    grpc::ClientContext cc;
    EchoResponse resp;
    ASSERT_TRUE(stub->Unary(&cc, Text("warm"), &resp).ok());
  }
  const size_t rest = ThreadCount();

  ThreadPeak sampler;
  {
    Calls calls(*stub);
    for (int i = 0; i < 1000; ++i) calls.Start(Text("call " + std::to_string(i)));
    ASSERT_TRUE(calls.WaitAll());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(calls[i].status.ok()) << i << ": " << calls[i].status.error_message();
      ASSERT_EQ(calls[i].resp.text(), "call " + std::to_string(i));
    }
  }
  const size_t busiest = sampler.Stop();
  EXPECT_EQ(outside, 0);
  EXPECT_LE(peak, 4);
  // The framework's own threads may grow a little under load; a thread per call would add
  // about a thousand.
  EXPECT_LE(busiest, rest + 32) << "at rest " << rest;

  stub.reset();
  lb.reset();
  pool->Stop();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= rest - 4; }))
      << ThreadCount() << " threads after the stop, " << rest << " at rest with the pool's 4";
}

TEST(ServeUnary, PastTheQueuesCapACallIsAnsweredResourceExhausted) {
  auto pool = MakePool(1, 2);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  Gate started, release;
  std::atomic<int> ran{0};
  svc.unary = [&](const base::Context&, const EchoRequest& r) -> base::Result<EchoResponse> {
    ++ran;
    if (r.text() == "block") {
      started.Open();
      release.Wait();
    }
    EchoResponse resp;
    resp.set_text(r.text());
    return resp;
  };
  svc.count = [&](const EchoRequest&, ServerWriterStream<EchoResponse>&) -> base::Status {
    ++ran;
    return base::Status();
  };
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  auto stub = Echo::NewStub(lb.Channel());
  Calls calls(*stub);
  const size_t blocker = calls.Start(Text("block"));
  ASSERT_TRUE(started.Wait());
  const size_t q1 = calls.Start(Text("q1"));
  const size_t q2 = calls.Start(Text("q2"));
  ASSERT_TRUE(Eventually([&] { return pool->Queued() == 2; }));

  const size_t over = calls.Start(Text("over"));
  ASSERT_TRUE(calls.Wait(over));
  EXPECT_EQ(calls[over].status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(calls[over].status.error_message(),
            "server busy: all 1 handler threads are taken and 2 calls wait already");
  // A stream is refused the same way.
  grpc::ClientContext cc;
  auto reader = stub->Count(&cc, EchoRequest());
  EchoResponse ignored;
  EXPECT_FALSE(reader->Read(&ignored));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  EXPECT_FALSE(calls.Done(blocker));
  release.Open();
  ASSERT_TRUE(calls.WaitAll());
  for (size_t i : {blocker, q1, q2}) EXPECT_TRUE(calls[i].status.ok()) << i;
  EXPECT_EQ(ran, 3);  // the refused calls made nothing run
}

TEST(ServeUnary, ACallWhoseContextEndsWhileItWaitsIsAnsweredWithoutItsHandler) {
  auto pool = MakePool(1, 10);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  Gate started, release;
  std::mutex mu;
  std::vector<std::string> ran;
  svc.unary = [&](const base::Context&, const EchoRequest& r) -> base::Result<EchoResponse> {
    {
      std::lock_guard lock(mu);
      ran.push_back(r.text());
    }
    if (r.text() == "block") {
      started.Open();
      release.Wait();
    }
    return EchoResponse();
  };
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  auto stub = Echo::NewStub(lb.Channel());
  Calls calls(*stub);
  calls.Start(Text("block"));
  ASSERT_TRUE(started.Wait());
  const size_t cancelled = calls.Start(Text("cancelled"));
  const size_t late = calls.Start(Text("late"), false, 300ms);
  ASSERT_TRUE(Eventually([&] { return pool->Queued() == 2; }));
  calls[cancelled].cc.TryCancel();
  ASSERT_TRUE(calls.Wait(cancelled));
  EXPECT_EQ(calls[cancelled].status.error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(calls.Wait(late));
  EXPECT_EQ(calls[late].status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The server's deadline is the caller's timeout from the call's arrival, so it passes a
  // little after the caller's: leave it that little (and a loaded machine's delays).
  std::this_thread::sleep_for(1s);

  const size_t after = calls.Start(Text("after"));
  release.Open();
  ASSERT_TRUE(calls.WaitAll());
  EXPECT_TRUE(calls[after].status.ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"block", "after"}));
}

TEST(ServeUnary, AStoppedPoolAnswersUnavailable) {
  auto pool = MakePool(1, 10);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  pool->Stop();
  auto stub = Echo::NewStub(lb.Channel());
  grpc::ClientContext cc;
  EchoResponse resp;
  grpc::Status st = stub->Unary(&cc, Text("x"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "server stopping: no new calls are taken");
}

TEST(ServeUnary, WithoutAPoolTheProcessesSharedPoolServes) {
  EchoService svc;  // no pool of its own
  std::atomic<bool> shared{false};
  svc.unary = [&](const base::Context&, const EchoRequest&) -> base::Result<EchoResponse> {
    shared = asyncio::SharedCallPool().InPool();
    return EchoResponse();
  };
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  auto stub = Echo::NewStub(lb.Channel());
  grpc::ClientContext cc;
  EchoResponse resp;
  ASSERT_TRUE(stub->Unary(&cc, Text("x"), &resp).ok());
  EXPECT_TRUE(shared);
}

// --- asynchronous unary calls

class ServeUnaryAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ex = asyncio::Executor::New(2);
    ASSERT_TRUE(ex.has_value());
    ex_ = std::move(*ex);
  }
  void Start() {
    lb_ = std::make_unique<Loopback>([&](grpc::ServerBuilder& b) { b.RegisterService(&svc_); });
    ASSERT_TRUE(lb_->ok());
    stub_ = Echo::NewStub(lb_->Channel());
  }
  void TearDown() override {
    stub_.reset();
    lb_.reset();
  }
  grpc::Status Call(const std::string& text, EchoResponse* resp,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    grpc::ClientContext cc;
    if (timeout) cc.set_deadline(std::chrono::system_clock::now() + *timeout);
    return stub_->UnaryAsync(&cc, Text(text), resp);
  }

  std::unique_ptr<asyncio::Executor> ex_;
  EchoService svc_;
  std::unique_ptr<Loopback> lb_;
  std::unique_ptr<Echo::Stub> stub_;
};

TEST_F(ServeUnaryAsyncTest, CompletionFromAnotherThreadAnswersTheCall) {
  std::mutex mu;
  std::vector<asyncio::Timer> timers;
  svc_.async = [&](const base::Context&, const EchoRequest& r, UnaryDone<EchoResponse> done) {
    std::lock_guard lock(mu);
    timers.push_back(asyncio::After(*ex_, 10ms, [done, text = r.text()] {
      if (text == "fail") {
        done(base::Err(CodeError(grpc::StatusCode::NOT_FOUND, "no such thing")));
        return;
      }
      EchoResponse resp;
      resp.set_text("late " + text);
      done(resp);
      done(base::Err("a second answer is ignored"));
    }));
  };
  Start();
  EchoResponse resp;
  grpc::Status st = Call("x", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.text(), "late x");
  st = Call("fail", &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no such thing");
  lb_.reset();
  std::lock_guard lock(mu);
  timers.clear();
}

TEST_F(ServeUnaryAsyncTest, ADroppedCompletionEndsTheCallInternal) {
  svc_.async = [](const base::Context&, const EchoRequest&, UnaryDone<EchoResponse>) {};
  Start();
  EchoResponse resp;
  grpc::Status st = Call("x", &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "rpcutil: the handler dropped the call without an answer");
}

TEST_F(ServeUnaryAsyncTest, TheCallsContextEndsWithTheCallerAndReachesTheHandler) {
  std::mutex mu;
  std::vector<asyncio::DoneHandle> waits;
  std::atomic<bool> deadline{false};
  svc_.async = [&](const base::Context& ctx, const EchoRequest&, UnaryDone<EchoResponse> done) {
    std::lock_guard lock(mu);
    waits.push_back(asyncio::PostOnDone(ctx, *ex_, [ctx, done, &deadline] {
      deadline = ctx.Err()->Is(base::ErrorKind::kDeadlineExceeded);
      // Whichever end the caller sees first (its own deadline or this answer), it is a
      // deadline's.
      done(base::Err(CodeError(grpc::StatusCode::DEADLINE_EXCEEDED, ctx.Err()->Text())));
    }));
  };
  Start();
  EchoResponse resp;
  grpc::Status st = Call("x", &resp, 200ms);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(Eventually([&] { return deadline.load(); }));
  lb_.reset();
  std::lock_guard lock(mu);
  waits.clear();
}

TEST_F(ServeUnaryAsyncTest, ThousandWaitingCallsHoldNoThreads) {
  std::mutex mu;
  std::vector<asyncio::Timer> timers;
  svc_.async = [&](const base::Context&, const EchoRequest& r, UnaryDone<EchoResponse> done) {
    std::lock_guard lock(mu);
    timers.push_back(asyncio::After(*ex_, 300ms, [done, text = r.text()] {
      EchoResponse resp;
      resp.set_text(text);
      done(resp);
    }));
  };
  Start();
  EchoResponse warm;
  ASSERT_TRUE(Call("warm", &warm).ok());
  const size_t rest = ThreadCount();
  ThreadPeak sampler;
  {
    Calls calls(*stub_);
    for (int i = 0; i < 1000; ++i) calls.Start(Text(std::to_string(i)), true);
    ASSERT_TRUE(calls.WaitAll());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(calls[i].resp.text(), std::to_string(i));
  }
  EXPECT_LE(sampler.Stop(), rest + 32) << "at rest " << rest;
  lb_.reset();
  std::lock_guard lock(mu);
  timers.clear();
}

// --- server streams

// A client channel whose flow-control window stays at its initial size, so that what the server
// may have sent ahead of the reader is bounded by the server's queue and the socket buffers.
std::shared_ptr<grpc::Channel> NarrowChannel(const Loopback& lb) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(lb.address(), grpc::InsecureChannelCredentials(), args);
}

TEST(ServeWriter, TwentyThousandMessagesInOrderToASlowReaderWithBoundedLead) {
  auto pool = MakePool(2, 10);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  std::atomic<int> sent{0};
  svc.count = [&](const EchoRequest& r, ServerWriterStream<EchoResponse>& stream) -> base::Status {
    EchoResponse resp;
    resp.set_pad(std::string(static_cast<size_t>(r.pad()), 'x'));
    for (int i = 0; i < r.count(); ++i) {
      resp.set_index(i);
      if (auto st = stream.Send(resp); !st) return st;
      ++sent;
    }
    return base::Status();
  };
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  auto stub = Echo::NewStub(NarrowChannel(lb));
  constexpr int kCount = 20000;
  constexpr int kPad = 4096;  // 80 MB in all
  EchoRequest req;
  req.set_count(kCount);
  req.set_pad(kPad);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 120s);
  auto reader = stub->Count(&cc, req);
  EchoResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.index(), 0);
  // The reader stalls: the handler runs ahead only as far as the queue and the transport's
  // buffers let it, then its Send blocks.
  const size_t rss_before = asyncio::RssBytes();
  std::this_thread::sleep_for(500ms);
  const int lead = sent.load();
  EXPECT_LT(lead, kCount / 10) << "the handler ran " << lead << " messages ahead of the reader";
  EXPECT_LT(asyncio::RssBytes(), rss_before + (64u << 20));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent.load(), lead) << "the handler went on sending while the reader stalled";

  int next = 1;
  while (reader->Read(&resp)) {
    ASSERT_EQ(resp.index(), next) << "out of order";
    ASSERT_EQ(resp.pad().size(), static_cast<size_t>(kPad));
    ++next;
    if (next % 5000 == 0) std::this_thread::sleep_for(50ms);
  }
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(sent.load(), kCount);
}

TEST(ServeWriter, SendFailsOnceTheCallerCancelsAndTheHandlerIsNotKeptWaiting) {
  auto pool = MakePool(1, 10);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  Gate ended;
  std::atomic<bool> failed_as_cancelled{false};
  svc.count = [&](const EchoRequest&, ServerWriterStream<EchoResponse>& stream) -> base::Status {
    EchoResponse resp;
    resp.set_pad(std::string(64 << 10, 'x'));
    for (int i = 0;; ++i) {
      resp.set_index(i);
      if (auto st = stream.Send(resp); !st) {
        failed_as_cancelled = st.error().Code() == grpc::StatusCode::CANCELLED &&
                              st.error().Is(base::ErrorKind::kCanceled);
        ended.Open();
        return st;
      }
    }
  };
  Loopback lb([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb.ok());
  auto stub = Echo::NewStub(NarrowChannel(lb));
  grpc::ClientContext cc;
  auto reader = stub->Count(&cc, EchoRequest());
  EchoResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  std::this_thread::sleep_for(100ms);  // the handler is blocked in Send by now
  cc.TryCancel();
  ASSERT_TRUE(ended.Wait());
  EXPECT_TRUE(failed_as_cancelled);
  while (reader->Read(&resp)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return pool->Running() == 0; }));
}

// --- stop

TEST(Serve, StopWithCallsInProgressCancelsThemAndJoinsEverything) {
  const size_t before = asyncio::testutil::BaselineThreads();
  auto pool = MakePool(4, 10);
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  std::atomic<int> started{0}, saw_end{0};
  svc.unary = [&](const base::Context& ctx, const EchoRequest&) -> base::Result<EchoResponse> {
    ++started;
    if (ctx.WaitFor(30s)) ++saw_end;
    return base::Err(*ctx.Err());
  };
  svc.count = [&](const EchoRequest&, ServerWriterStream<EchoResponse>& stream) -> base::Status {
    ++started;
    EchoResponse resp;
    resp.set_pad(std::string(64 << 10, 'x'));
    for (;;) {
      if (auto st = stream.Send(resp); !st) {
        if (stream.Context().Done()) ++saw_end;
        return st;
      }
    }
  };
  svc.chat = [&](ServerBidiStream<EchoRequest, EchoResponse>& stream) -> base::Status {
    ++started;
    auto m = stream.Recv();
    if (!m && stream.Context().Done()) ++saw_end;
    return base::Status();
  };
  auto lb = std::make_unique<Loopback>([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
  ASSERT_TRUE(lb->ok());
  auto channel = NarrowChannel(*lb);
  auto stub = Echo::NewStub(channel);
  {
    Calls calls(*stub);
    calls.Start(Text("a"));
    calls.Start(Text("b"));
    grpc::ClientContext stream_cc, chat_cc;
    auto reader = stub->Count(&stream_cc, EchoRequest());  // never read
    auto chat = stub->Chat(&chat_cc);                      // never written
    ASSERT_TRUE(Eventually([&] { return started == 4; }));
    calls.Start(Text("queued"));  // the pool is full: it waits
    ASSERT_TRUE(Eventually([&] { return pool->Queued() == 1; }));

    const auto t0 = std::chrono::steady_clock::now();
    lb.reset();  // Shutdown with a 2 s grace, then cancels what is left, then Wait
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s);
    // Every handler saw its call end (the queued call's too, if a thread took it before its
    // cancellation arrived).
    EXPECT_GE(started, 4);
    EXPECT_EQ(saw_end, started.load());
    ASSERT_TRUE(calls.WaitAll());
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(calls[i].status.ok()) << i;
    EXPECT_EQ(pool->Queued(), 0u);
    // A handler's thread returns to the pool just after its call has finished.
    EXPECT_TRUE(Eventually([&] { return pool->Running() == 0; }));
    stream_cc.TryCancel();
    chat_cc.TryCancel();
    EchoResponse ignored;
    while (reader->Read(&ignored)) {
    }
    (void)reader->Finish();
    (void)chat->Finish();
  }
  pool->Stop();
  stub.reset();
  channel.reset();
  // What is left is the framework's own (its threads end a little after their last work).
  const size_t after = ThreadCount();
  EXPECT_LE(after, before + 16) << before << " threads before, " << after << " after";
}

}  // namespace
}  // namespace rpcutil
