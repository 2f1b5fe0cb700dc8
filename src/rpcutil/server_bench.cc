// Serving benchmarks, run by hand (build/src/rpcutil/rpcutil_bench), each against a reference
// measured in the same run: the serving code as it was before the call pool and the write queue
// (a thread per call, one write in flight at a time, each Send waiting for its completion),
// reproduced here as Legacy*.
//   BM_ServerStream/<legacy|source>: one server stream of 20,000 messages of ~300 bytes (about a
//     device view each) read by a C++ client, the current one fed by a StreamSource; messages/s.
//   BM_ConcurrentUnary/<legacy|pool>: 1,000 unary calls in flight at once (each handler takes
//     1 ms), on a pool of 2 x cores threads; calls/s.
// Each reports the peak thread count of the process (client and server, sampled every
// millisecond while it runs) and the process's peak RSS so far (a high-water mark: run one
// benchmark with --benchmark_filter for its own figure).
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "asyncio/callpool.h"
#include "asyncio/procstat.h"
#include "rpcutil/echo_testutil.h"
#include "rpcutil/testutil/loopback.h"

namespace rpcutil {
namespace {

using namespace std::chrono_literals;
using testutil::Echo;
using testutil::EchoRequest;
using testutil::EchoResponse;
using testutil::EchoService;

constexpr int kMessages = 20000;
constexpr int kPad = 300;
constexpr int kCalls = 1000;

// --- the reference: rpcutil's serving before this change, reduced to the two methods measured

class LegacyWriter final : public grpc::ServerWriteReactor<EchoResponse> {
 public:
  explicit LegacyWriter(const EchoRequest* req) : s_(std::make_shared<State>()) {
    // A detached thread per call, as before; it touches only the shared state after Finish.
    std::thread([this, s = s_, req = *req] {
      EchoResponse resp;
      resp.set_pad(std::string(static_cast<size_t>(req.pad()), 'x'));
      bool ok = true;
      for (int i = 0; i < req.count() && ok; ++i) {
        resp.set_index(i);
        std::unique_lock lock(s->mu);
        s->pending = true;
        StartWrite(&resp);
        s->cv.wait(lock, [&] { return !s->pending; });
        ok = s->ok;
      }
      Finish(grpc::Status::OK);
    }).detach();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(s_->mu);
    s_->pending = false;
    s_->ok = ok;
    s_->cv.notify_all();
  }
  void OnDone() override { delete this; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false, ok = false;
  };
  std::shared_ptr<State> s_;
};

class LegacyUnary final : public grpc::ServerUnaryReactor {
 public:
  LegacyUnary(const EchoRequest* req, EchoResponse* resp) {
    std::thread([this, req, resp] {
      std::this_thread::sleep_for(1ms);
      resp->set_text(req->text());
      Finish(grpc::Status::OK);
    }).detach();
  }
  void OnDone() override { delete this; }
};

class LegacyEcho final : public Echo::CallbackService {
 public:
  grpc::ServerWriteReactor<EchoResponse>* Count(grpc::CallbackServerContext*,
                                                const EchoRequest* req) override {
    return new LegacyWriter(req);
  }
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext*, const EchoRequest* req,
                                  EchoResponse* resp) override {
    return new LegacyUnary(req, resp);
  }
};

// --- measurement

class ThreadPeak {
 public:
  ThreadPeak()
      : t_([this] {
          while (!stop_) {
            size_t n = asyncio::ThreadCount();
            if (n > peak_) peak_ = n;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  size_t Stop() {
    stop_ = true;
    t_.join();
    return peak_ - 1;  // not the sampler
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread t_;
};

struct Server {
  explicit Server(bool legacy) {
    if (legacy) {
      service = std::make_unique<LegacyEcho>();
    } else {
      auto p = asyncio::CallPool::New(asyncio::CallPool::DefaultThreads(), 2 * kCalls);
      pool = std::move(*p);
      auto echo = std::make_unique<EchoService>(pool.get());
      echo->unary = [](const base::Context&, const EchoRequest& r) -> base::Result<EchoResponse> {
        std::this_thread::sleep_for(1ms);
        EchoResponse resp;
        resp.set_text(r.text());
        return resp;
      };
      service = std::move(echo);
    }
    lb = std::make_unique<testutil::Loopback>(
        [&](grpc::ServerBuilder& b) { b.RegisterService(service.get()); });
    stub = Echo::NewStub(lb->Channel());
  }
  ~Server() {
    stub.reset();
    lb.reset();
    if (pool) pool->Stop();
  }
  std::unique_ptr<asyncio::CallPool> pool;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<testutil::Loopback> lb;
  std::unique_ptr<Echo::Stub> stub;
};

void Report(benchmark::State& state, size_t peak_threads) {
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["peak_rss_MB"] = static_cast<double>(asyncio::PeakRssBytes() >> 20);
}

void BM_ServerStream(benchmark::State& state) {
  Server server(state.range(0) == 0);
  EchoRequest req;
  req.set_count(kMessages);
  req.set_pad(kPad);
  ThreadPeak peak;
  for (auto _ : state) {
    grpc::ClientContext cc;
    auto reader = server.stub->Count(&cc, req);
    EchoResponse resp;
    int n = 0;
    while (reader->Read(&resp)) {
      if (resp.index() != n) state.SkipWithError("out of order");
      ++n;
    }
    if (!reader->Finish().ok() || n != kMessages) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  Report(state, peak.Stop());
}
BENCHMARK(BM_ServerStream)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("source")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_ConcurrentUnary(benchmark::State& state) {
  Server server(state.range(0) == 0);
  ThreadPeak peak;
  for (auto _ : state) {
    struct Call {
      grpc::ClientContext cc;
      EchoRequest req;
      EchoResponse resp;
    };
    std::vector<std::unique_ptr<Call>> calls;
    std::mutex mu;
    std::condition_variable cv;
    int done = 0, failed = 0;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::make_unique<Call>());
      Call* c = calls.back().get();
      c->req.set_text("x");
      server.stub->async()->Unary(&c->cc, &c->req, &c->resp, [&](grpc::Status st) {
        std::lock_guard lock(mu);
        if (!st.ok()) ++failed;
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kCalls; });
    if (failed) state.SkipWithError("calls failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  Report(state, peak.Stop());
}
BENCHMARK(BM_ConcurrentUnary)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pool")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace rpcutil
