// rpcutil's serving over a real loopback connection: calls on a bounded pool, the queue's cap,
// calls that end while they wait, server streams fed by sources with flow control, asynchronous
// unary calls and a stop with calls in progress.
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
#include "rpcutil/pool_server.h"
#include "rpcutil/testutil/await.h"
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
  // A stream fed by its source takes no thread of the pool: it is served all the same.
  grpc::ClientContext cc;
  EchoRequest three;
  three.set_count(3);
  auto reader = stub->Count(&cc, three);
  EchoResponse got;
  int messages = 0;
  while (reader->Read(&got)) ++messages;
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(messages, 3);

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
  // Long enough for the call to reach the handler on a loaded machine: one that arrives past its
  // deadline is never handed to it.
  grpc::Status st = Call("x", &resp, 1s);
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

TEST_F(ServeUnaryAsyncTest, TheParsedFormAnswersThroughItsCompletion) {
  svc_.async = [&](const base::Context&, const EchoRequest& r, UnaryDone<EchoResponse> done) {
    if (r.text() == "drop") return;
    // The parsed request stays valid until the completion is called, here on another thread.
    ex_->Post([&r, done] {
      if (r.text() == "fail") {
        done(base::Err(CodeError(grpc::StatusCode::FAILED_PRECONDITION, "not now")));
        return;
      }
      EchoResponse resp;
      resp.set_text("late " + r.text());
      done(resp);
    });
  };
  Start();
  struct Case {
    std::string text;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"x", grpc::StatusCode::OK, ""},
      {"fail", grpc::StatusCode::FAILED_PRECONDITION, "not now"},
      {"drop", grpc::StatusCode::INTERNAL,
       "rpcutil: the handler dropped the call without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    grpc::ClientContext cc;
    EchoResponse resp;
    grpc::Status st = stub_->UnaryParsedAsync(&cc, Text(c.text), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.text(), "late x");
    }
  }
}

// Request bytes that no message parses from: a field longer than the bytes left.
const std::string kCutShort(
    "\x0a\x05"
    "ab",
    4);

TEST_F(ServeUnaryAsyncTest, BytesThatAreNoRequestAreRefusedWithoutTheHandler) {
  std::atomic<int> called{0};
  svc_.async = [&](const base::Context&, const EchoRequest&, UnaryDone<EchoResponse> done) {
    ++called;
    done(EchoResponse());
  };
  svc_.source =
      [&](const base::Context&,
          const EchoRequest& r) -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
    ++called;
    return std::make_unique<testutil::CountSource>(r);
  };
  Start();
  for (const auto& [method, stream] :
       {std::pair{"UnaryParsedAsync", false}, std::pair{"CountParsedAsync", true}}) {
    SCOPED_TRACE(method);
    auto [st, n] = testutil::RawCall(
        lb_->Channel(), std::string("/rpcutil.testdata.Echo/") + method, kCutShort, stream);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(),
              "rpcutil: cannot parse the request as rpcutil.testdata.EchoRequest");
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(called, 0);
}

// --- completions made from a function, and waiting for them

// An asynchronous method as service code has it.
struct Answerer {
  asyncio::Executor& ex;
  std::optional<UnaryDone<EchoResponse>> kept = std::nullopt;
  void Answer(const base::Context&, const EchoRequest& r, UnaryDone<EchoResponse> done) {
    if (r.text() == "drop") return;
    if (r.text() == "keep") {
      kept = done;
      return;
    }
    if (r.text() == "fail") {
      done(base::Err(CodeError(grpc::StatusCode::NOT_FOUND, "no " + r.text())));
      return;
    }
    ex.Post([done, text = r.text()] {
      EchoResponse resp;
      resp.set_text("late " + text);
      done(resp);
      done(base::Err("a second answer is ignored"));
    });
  }
};

TEST_F(ServeUnaryAsyncTest, AwaitGivesTheAnswerOfACompletionMadeFromAFunction) {
  Answerer a{*ex_};
  const auto ctx = base::Background();
  auto later = Await(a, &Answerer::Answer, ctx, Text("x"));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->text(), "late x");
  auto failed = Await(a, &Answerer::Answer, ctx, Text("fail"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), grpc::StatusCode::NOT_FOUND);
  // Every copy let go without a call: the answer is the call's INTERNAL end.
  auto dropped = Await(a, &Answerer::Answer, ctx, Text("drop"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().Code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(dropped.error().Text(), "rpcutil: the handler dropped the call without an answer");
  // A completion that is kept uncalled: the wait ends at its limit.
  auto never = Await<EchoResponse>(
      [&](UnaryDone<EchoResponse> done) { a.Answer(ctx, Text("keep"), std::move(done)); }, 50ms);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(), "rpcutil: no answer within 50ms");
  a.kept.reset();  // the late answer goes nowhere
}

// --- server streams

// A client channel whose flow-control window stays at its initial size, so that what the server
// may have sent ahead of the reader is bounded by the server's queue and the socket buffers.
std::shared_ptr<grpc::Channel> NarrowChannel(const Loopback& lb) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(lb.address(), grpc::InsecureChannelCredentials(), args);
}

// --- server streams fed by a source

// What a test's sources saw.
struct SourceLog {
  std::atomic<int> made{0}, live{0}, asks{0};
  std::atomic<int> given{0};    // messages
  std::atomic<size_t> room{0};  // the largest room asked for
  std::atomic<bool> overlap{false}, after_end{false};
  std::mutex mu;
  std::optional<base::Context> ctx;  // of the last call
  std::function<void(Batch<EchoResponse>)> held;
};

// Gives count messages (index, pad bytes of padding) as room allows, then end. Every
// later_every-th batch is given from the executor instead of at once; once hold_at messages are
// given, the next give is kept in the log instead.
class TestSource final : public StreamSource<EchoResponse> {
 public:
  struct Options {
    int later_every = 0;
    int hold_at = -1;
    bool empty = false;  // give one batch with neither messages nor end
    base::Status end = base::Ok();
  };
  TestSource(SourceLog& log, asyncio::Executor& ex, const EchoRequest& r, Options o)
      : log_(log), ex_(ex), count_(r.count()), o_(std::move(o)) {
    msg_.set_pad(std::string(static_cast<size_t>(r.pad()), 'x'));
    ++log_.made;
    ++log_.live;
  }
  ~TestSource() override { --log_.live; }

  void Next(const base::Context& ctx, size_t room,
            std::function<void(Batch<EchoResponse>)> give) override {
    if (asking_.exchange(true)) log_.overlap = true;
    if (ended_) log_.after_end = true;
    ++log_.asks;
    for (size_t r = log_.room; room > r && !log_.room.compare_exchange_weak(r, room);) {
    }
    if (o_.hold_at >= 0 && next_ >= o_.hold_at) {
      std::lock_guard lock(log_.mu);
      log_.ctx = ctx;
      log_.held = std::move(give);
      return;
    }
    Batch<EchoResponse> b;
    if (!o_.empty) {
      for (; next_ < count_ && b.messages.size() < room; ++next_) {
        msg_.set_index(next_);
        b.messages.push_back(msg_);
      }
      log_.given += static_cast<int>(b.messages.size());
      if (next_ == count_) {
        b.end = o_.end;
        ended_ = true;
      }
    }
    if (o_.later_every > 0 && ++batches_ % o_.later_every == 0) {
      ex_.Post([this, give = std::move(give), b = std::move(b)]() mutable {
        asking_ = false;
        give(std::move(b));
      });
      return;
    }
    asking_ = false;
    give(std::move(b));
  }

 private:
  SourceLog& log_;
  asyncio::Executor& ex_;
  const int count_;
  const Options o_;
  EchoResponse msg_;
  int next_ = 0;
  int batches_ = 0;
  bool ended_ = false;
  std::atomic<bool> asking_{false};
};

// A server whose blocking calls run on a pool of one thread, whose streams are fed by
// TestSources, on a client channel with a narrow window.
class ServeWriterAsyncTest : public asyncio::testutil::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    pool_ = MakePool(1, 100);
    ASSERT_TRUE(pool_);
    svc_ = std::make_unique<EchoService>(pool_.get());
    Serve({});
  }
  void TearDown() override {
    stub_.reset();
    lb_.reset();
    pool_->Stop();
    ex_->Stop();  // what it still holds of the sources goes while their log is there
  }
  // Every stream's source is a TestSource with these options.
  void Serve(TestSource::Options o) {
    svc_->source = [this, o](const base::Context&, const EchoRequest& r)
        -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
      return std::make_unique<TestSource>(log_, *ex_, r, o);
    };
  }
  void Start() {
    lb_ =
        std::make_unique<Loopback>([&](grpc::ServerBuilder& b) { b.RegisterService(svc_.get()); });
    ASSERT_TRUE(lb_->ok());
    stub_ = Echo::NewStub(NarrowChannel(*lb_));
  }
  static EchoRequest Count(int count, int pad) {
    EchoRequest req;
    req.set_count(count);
    req.set_pad(pad);
    return req;
  }
  // Reads a whole stream of one of the two methods (on stub, or on stub_): its indexes and its
  // status.
  std::pair<std::vector<int>, grpc::Status> ReadAll(const EchoRequest& req, bool parsed,
                                                    Echo::Stub* stub = nullptr) {
    if (stub == nullptr) stub = stub_.get();
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    auto reader = parsed ? stub->CountParsedAsync(&cc, req) : stub->CountAsync(&cc, req);
    std::vector<int> got;
    EchoResponse resp;
    while (reader->Read(&resp)) {
      got.push_back(resp.index());
      if (got.size() % 2000 == 0) std::this_thread::sleep_for(20ms);  // the queue fills up
    }
    return {std::move(got), reader->Finish()};
  }

  std::unique_ptr<asyncio::CallPool> pool_;
  SourceLog log_;
  std::unique_ptr<EchoService> svc_;
  std::unique_ptr<Loopback> lb_;
  std::unique_ptr<Echo::Stub> stub_;
};

TEST_F(ServeWriterAsyncTest, ALongStreamArrivesWholeAndInOrder) {
  Serve({.later_every = 3});  // batches given at once and later, mixed
  Start();
  constexpr int kCount = 20000;
  for (bool parsed : {false, true}) {
    SCOPED_TRACE(parsed ? "parsed" : "typed");
    auto [got, st] = ReadAll(Count(kCount, 100), parsed);
    EXPECT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i) << "out of order";
  }
  EXPECT_FALSE(log_.overlap) << "asked again before it gave";
  EXPECT_FALSE(log_.after_end) << "asked after its end";
  EXPECT_LE(log_.room, kWriteQueueMessages);
  EXPECT_TRUE(Eventually([&] { return log_.live == 0; }));
}

TEST_F(ServeWriterAsyncTest, TwentyThousandMessagesInOrderToASlowReaderWithBoundedLead) {
  Start();
  constexpr int kCount = 20000;
  constexpr int kPad = 4096;  // 80 MB in all
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 120s);
  auto reader = stub_->CountAsync(&cc, Count(kCount, kPad));
  EchoResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.index(), 0);
  // The reader stalls: the source is asked only as far as the queue and the transport's
  // buffers take its messages, then no more.
  const size_t rss_before = asyncio::RssBytes();
  std::this_thread::sleep_for(500ms);
  const int lead = log_.given.load();
  EXPECT_LT(lead, kCount / 10) << "the source ran " << lead << " messages ahead of the reader";
  EXPECT_LT(asyncio::RssBytes(), rss_before + (64u << 20));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.given.load(), lead) << "the source was asked on while the reader stalled";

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
  EXPECT_EQ(log_.given.load(), kCount);
}

TEST_F(ServeWriterAsyncTest, TheSourcesEndIsTheCallsStatus) {
  struct Case {
    std::string name;
    int count;
    TestSource::Options options;
    bool refuse;  // the source is not made
    grpc::StatusCode code;
    std::string message;
    size_t messages;
  } cases[] = {
      {"OK after the messages", 3, {}, false, grpc::StatusCode::OK, "", 3},
      {"no messages", 0, {}, false, grpc::StatusCode::OK, "", 0},
      {"an error after the messages keeps its code",
       3,
       {.end = base::Err(CodeError(grpc::StatusCode::NOT_FOUND, "gone"))},
       false,
       grpc::StatusCode::NOT_FOUND,
       "gone",
       3},
      {"no source", 3, {}, true, grpc::StatusCode::PERMISSION_DENIED, "not yours", 0},
      {"an empty batch",
       3,
       {.empty = true},
       false,
       grpc::StatusCode::INTERNAL,
       "rpcutil: the stream's source gave an empty batch",
       0},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->source =
        [&](const base::Context&,
            const EchoRequest& r) -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
      if (c.refuse) return base::Err(CodeError(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
      return std::make_unique<TestSource>(log_, *ex_, r, c.options);
    };
    for (bool parsed : {false, true}) {
      auto [got, st] = ReadAll(Count(c.count, 0), parsed);
      EXPECT_EQ(st.error_code(), c.code);
      EXPECT_EQ(st.error_message(), c.message);
      EXPECT_EQ(got.size(), c.messages);
    }
  }
  EXPECT_TRUE(Eventually([&] { return log_.live == 0; }));
}

TEST_F(ServeWriterAsyncTest, ReadersThatStallHoldNoThreadAndCostOneQueueEach) {
  Start();
  // The other calls come on a connection of their own.
  auto other = Echo::NewStub(lb_->Channel());
  EchoResponse resp;
  {
    // Warm up: the framework makes its own threads on first use.
    auto [got, st] = ReadAll(Count(10, 0), false);
    ASSERT_TRUE(st.ok());
    grpc::ClientContext cc;
    ASSERT_TRUE(other->Unary(&cc, Text("warm"), &resp).ok());
  }
  const size_t rest = ThreadCount();
  const size_t rss = asyncio::RssBytes();
  ThreadPeak sampler;
  constexpr int kStreams = 32;
  constexpr int kCount = 1000000;  // a gigabyte each, if nothing held the source back
  struct Stream {
    grpc::ClientContext cc;
    std::unique_ptr<grpc::ClientReader<EchoResponse>> reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Stream>();
    s->reader = stub_->CountAsync(&s->cc, Count(kCount, 1024));
    ASSERT_TRUE(s->reader->Read(&resp));  // then never again
    streams.push_back(std::move(s));
  }
  // The sources are asked until the queues and the transport's windows are full, then no more.
  int given = -1;
  for (int round = 0; round < 50 && log_.given != given; ++round) {
    given = log_.given;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(log_.given, given) << "the sources were still asked after 10 s";
  EXPECT_LT(given, kStreams * 1000) << "the sources ran far ahead of their stalled readers";
  EXPECT_LE(log_.room, kWriteQueueMessages);
  EXPECT_LT(asyncio::RssBytes(), rss + (64u << 20));

  // Meanwhile the pool's one thread is free, and calls of every kind are answered.
  EXPECT_EQ(pool_->Running(), 0u);
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(other->Unary(&cc, Text("u"), &resp).ok()) << i;
  }
  // Even with the pool stopped, a stream fed by a source is written whole.
  pool_->Stop();
  auto [got, st] = ReadAll(Count(500, 1024), false, other.get());
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.size(), 500u);
  // No thread for any of the streams: the framework's own may grow a little.
  EXPECT_LE(sampler.Stop(), rest + 16) << "at rest " << rest;

  for (auto& s : streams) s->cc.TryCancel();
  for (auto& s : streams) {
    while (s->reader->Read(&resp)) {
    }
    EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(Eventually([&] { return log_.live == 0; })) << log_.live << " sources left";
}

TEST_F(ServeWriterAsyncTest, ACancelledCallStopsAskingAndLetsItsSourceGo) {
  struct Case {
    std::string name;
    TestSource::Options options;
  } cases[] = {
      {"between batches", {}}, {"while a batch is being made", {.hold_at = 64}},  // the second ask
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.options);
    grpc::ClientContext cc;
    auto reader = stub_->CountAsync(&cc, Count(1000000, 1024));
    EchoResponse resp;
    ASSERT_TRUE(reader->Read(&resp));
    const bool hold = c.options.hold_at >= 0;
    if (hold) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(log_.mu);
        return log_.held != nullptr;
      }));
    }
    cc.TryCancel();
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    if (hold) {
      // The call ends without waiting for the batch; the source lives until it gives.
      std::function<void(Batch<EchoResponse>)> give;
      {
        std::lock_guard lock(log_.mu);
        ASSERT_TRUE(Eventually([&] { return log_.ctx->Done(); }));
        EXPECT_TRUE(log_.ctx->Err()->Is(base::ErrorKind::kCanceled)) << log_.ctx->Err()->Text();
        give = std::move(log_.held);
        log_.held = nullptr;
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(log_.live, 1);
      const int asks = log_.asks;
      Batch<EchoResponse> late;
      late.messages.resize(10);
      give(std::move(late));
      give = nullptr;
      EXPECT_EQ(log_.asks, asks) << "asked again after the call ended";
    }
    EXPECT_TRUE(Eventually([&] { return log_.live == 0; }));
  }
}

// --- stop

TEST(Serve, StopWithCallsInProgressCancelsThemAndJoinsEverything) {
  const size_t before = asyncio::testutil::BaselineThreads();
  auto pool = MakePool(2, 10);  // the two unary calls take it whole
  ASSERT_TRUE(pool);
  EchoService svc(pool.get());
  std::atomic<int> started{0}, saw_end{0};
  svc.unary = [&](const base::Context& ctx, const EchoRequest&) -> base::Result<EchoResponse> {
    ++started;
    if (ctx.WaitFor(30s)) ++saw_end;
    return base::Err(*ctx.Err());
  };
  // The stream's source gives until the unread stream's window is full; its call's context is
  // kept to see how the call ends.
  std::mutex streams_mu;
  std::vector<base::Context> streams;  // guarded by streams_mu
  svc.source =
      [&](const base::Context& ctx,
          const EchoRequest&) -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
    ++started;
    {
      std::lock_guard lock(streams_mu);
      streams.push_back(ctx);
    }
    EchoRequest endless;
    endless.set_count(1 << 30);
    endless.set_pad(64 << 10);
    return std::make_unique<testutil::CountSource>(endless);
  };
  auto ended_streams = [&] {
    std::lock_guard lock(streams_mu);
    return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                          [](const base::Context& c) { return c.Done(); }));
  };
  std::shared_ptr<testutil::ChatLog> chats = svc.chats;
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
    ASSERT_TRUE(Eventually([&] { return started + chats->started == 4; }));
    calls.Start(Text("queued"));  // the pool is full: it waits
    ASSERT_TRUE(Eventually([&] { return pool->Queued() == 1; }));

    const auto t0 = std::chrono::steady_clock::now();
    lb.reset();  // Shutdown with a 2 s grace, then cancels what is left, then Wait
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s);
    // Every handler saw its call end (the queued call's too, if a thread took it before its
    // cancellation arrived).
    EXPECT_GE(started + chats->started, 4);
    EXPECT_TRUE(Eventually([&] { return chats->ended == chats->started; }));
    EXPECT_EQ(saw_end + ended_streams() + chats->ended, started + chats->started);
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
  // What is left is the framework's own. It ends its threads in the background once its last
  // object is gone, later still on a loaded machine: the count is given a few seconds to fall.
  size_t after = 0;
  EXPECT_TRUE(asyncio::testutil::ThreadsAtMost(before + 16, &after))
      << before << " threads before, " << after << " after";
}

}  // namespace
}  // namespace rpcutil
