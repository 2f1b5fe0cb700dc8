// The node's tunnel under load, run by hand (build/src/pellix/tessary/http/
// pellix_tessary_http_bench), one run each, against a device of its own on 127.0.0.1
// (asynchronous, two threads) and a real gRPC server with the node's handlers. Every figure is
// measured against the same device reached directly in the same run, and against the
// framework's own floor: a server whose tunnel handlers answer at once, without a device.
//   BM_Get1MiB: 1 MiB GETs one after another, through HttpStream and direct (one keep-alive
//     connection); throughput of each and their ratio (target >= 0.5), and the floor's.
//   BM_SmallGet: small GETs one after another through HttpProxy, through HttpStream and direct;
//     p50 and p99 latency of each, what the tunnel adds (target <= 0.3 ms at p50), and the
//     floors of both methods.
//   BM_WebSockets: 1,000 upgraded streams open at once, each echoing one message a second for
//     30 s (asynchronous clients on the shared executor); echoes sent and received, and the
//     process's peak thread count and RSS while they run (targets: threads <= 4 x cores + 32,
//     RSS <= 256 MB). The process holds the clients and the device too, so the bounds are
//     strict ones for the node.
//
// With TUNNEL_BENCH_NODE=host:port the node is a running tsy-remote instead (reached on that
// address over loopback; tests/tsy-remote/bench_tunnel.py starts one), and the thread count
// and RSS are those of the process TUNNEL_BENCH_NODE_PID names.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "asyncio/executor.h"
#include "asyncio/procstat.h"
#include "asyncio/timer.h"
#include "logutil/logger.h"
#include "pellix/tessary/http/node.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/bidi.h"
#include "rpcutil/testutil/loopback.h"

namespace pellix::tessary::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using Tcp = net::ip::tcp;

const std::string& Big() {
  static const std::string b(1 << 20, 'b');
  return b;
}

// The device: keep-alive HTTP/1.1; GET /big answers 1 MiB, /small 2 bytes, /ws upgrades and
// echoes. Asynchronous on an io_context of its own.
class BenchDevice {
 public:
  BenchDevice() : acceptor_(io_, Tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    big_ =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Big().size()) + "\r\n\r\n" + Big();
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BenchDevice() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Tcp::socket s, BenchDevice& d) : sock(std::move(s)), dev(d) {}
    void ReadHead() {
      net::async_read_until(sock, in, "\r\n\r\n", [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        std::string head(net::buffers_begin(self->in.data()),
                         net::buffers_begin(self->in.data()) + n);
        self->in.consume(n);
        if (head.starts_with("GET /big")) return self->Send(self->dev.big_);
        if (head.starts_with("GET /ws")) return self->Upgrade();
        self->Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
    }
    void Send(const std::string& s) {
      net::async_write(sock, net::buffer(s), [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->ReadHead();
      });
    }
    void Upgrade() {
      static const std::string ok =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      net::async_write(sock, net::buffer(ok), [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->Echo();
      });
    }
    void Echo() {
      sock.async_read_some(net::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        net::async_write(self->sock, net::buffer(self->buf, n), [self](auto ec2, size_t) {
          if (!ec2) self->Echo();
        });
      });
    }
    Tcp::socket sock;
    BenchDevice& dev;
    net::streambuf in;
    char buf[4096];
  };
  void Accept() {
    acceptor_.async_accept([this](auto ec, Tcp::socket s) {
      if (ec) return;
      s.set_option(Tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s), *this)->ReadHead();
      Accept();
    });
  }

  net::io_context io_;
  Tcp::acceptor acceptor_;
  std::string big_;
  std::vector<std::thread> threads_;
};

// The node: a running tsy-remote (TUNNEL_BENCH_NODE), or its tunnel handlers on a real gRPC
// server of this process, logging nothing.
struct Node {
  Node() {
    if (const char* addr = std::getenv("TUNNEL_BENCH_NODE")) {
      channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    } else {
      tunnel.emplace(NodeTunnel::Options{.logger = std::make_shared<logutil::Discard>(),
                                         .heartbeat = [](const std::string&) {},
                                         .transport = nullptr});
      lb.emplace(
          [&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, impl, tunnel->Handlers()); });
      channel = lb->Channel();
    }
    client = NewRemoteClient(channel);
  }
  std::optional<NodeTunnel> tunnel;
  UnimplementedRemoteServer impl;
  std::unique_ptr<grpc::Service> svc;
  std::optional<rpcutil::testutil::Loopback> lb;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<RemoteClient> client;
};

// The node's process: TUNNEL_BENCH_NODE_PID, or this one (0).
int NodePid() {
  const char* pid = std::getenv("TUNNEL_BENCH_NODE_PID");
  return pid != nullptr ? std::atoi(pid) : 0;
}
size_t NodeThreads() { return asyncio::ThreadCount(NodePid()); }
size_t NodeRssBytes() { return asyncio::RssBytes(NodePid()); }

// A direct keep-alive client of the device.
class Direct {
 public:
  explicit Direct(uint16_t port) : sock_(io_) {
    sock_.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    sock_.set_option(Tcp::no_delay(true));
  }
  size_t Get(const std::string& path) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
    req.set(bhttp::field::host, "device");
    bhttp::write(sock_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock_, buf_, res);
    return res.body().size();
  }

 private:
  net::io_context io_;
  Tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

HttpStream_Request Header(const std::string& url) {
  HttpStream_Request f;
  f.mutable_header()->set_method("GET");
  f.mutable_header()->set_url(url);
  return f;
}

// One GET through HttpStream; the body's size.
size_t StreamGet(RemoteClient& c, const std::string& url) {
  auto s = c.HttpStream(base::Background());
  if (!s) return 0;
  (*s)->Send(Header(url));
  HttpStream_Request t;
  t.mutable_trailer();
  (*s)->Send(t);
  (*s)->CloseSend();
  size_t n = 0;
  for (;;) {
    auto f = (*s)->Recv();
    if (!f) break;
    if (f->has_chunk()) n += f->chunk().data().size();
  }
  return n;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Percentiles {
  double p50, p99;
};
Percentiles Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

constexpr int kFloorFrames = 32;
// A stream that answers at once: 1 MiB in 32 KiB chunk frames written back to back, or "ok"
// for the URL "small".
class FloorStream final : public rpcutil::ServerBidiCall<HttpStream_Request, HttpStream_Response> {
 public:
  explicit FloorStream(grpc::CallbackServerContext* sc)
      : ServerBidiCall(sc, asyncio::Shared().MakeStrand()) {}
  void OnStart() override { StartRead(); }
  void OnReadDone(bool ok) override {
    if (!ok || started_) return;
    started_ = true;
    HttpStream_Response h;
    h.mutable_header()->set_status(200);
    Write(h);
    const bool small = incoming().header().url() == "small";
    for (int i = 0; i < (small ? 1 : kFloorFrames); ++i) {
      HttpStream_Response c;
      c.mutable_chunk()->set_data(small ? std::string("ok")
                                        : Big().substr(0, (1 << 20) / kFloorFrames));
      Write(std::move(c));
    }
    HttpStream_Response t;
    t.mutable_trailer();
    Write(t);
    Finish(grpc::Status::OK);
  }
  void OnWriteDone(bool, HttpStream_Response&) override {}

 private:
  bool started_ = false;
};

// The framework's own share: a server whose tunnel handlers answer at once, without a device.
struct Floor {
  Floor()
      : lb([&](grpc::ServerBuilder& b) {
          RemoteTunnelHandlers h;
          h.HttpProxy = [](const base::Context&, const HttpProxy_Request&,
                           rpcutil::UnaryDone<HttpProxy_Response> done) {
            HttpProxy_Response resp;
            resp.set_status(200);
            resp.set_body("ok");
            done(std::move(resp));
          };
          h.HttpStream = [](grpc::CallbackServerContext* sc) {
            return FloorStream::Serve(std::make_shared<FloorStream>(sc));
          };
          svc = RegisterRemoteServer(b, impl, h);
        }),
        client(NewRemoteClient(lb.Channel())) {}
  UnimplementedRemoteServer impl;
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb;
  std::unique_ptr<RemoteClient> client;
};

void BM_Get1MiB(benchmark::State& state) {
  BenchDevice dev;
  Node node;
  Direct direct(dev.port());
  Floor floor;
  constexpr int kGets = 200;
  for (auto _ : state) {
    (void)StreamGet(*node.client, dev.URL("/big"));  // warm-up: connections made
    (void)direct.Get("/big");
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int i = 0; i < kGets; ++i) bytes += direct.Get("/big");
    const double direct_s = Seconds(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    size_t tunnel_bytes = 0;
    for (int i = 0; i < kGets; ++i) tunnel_bytes += StreamGet(*node.client, dev.URL("/big"));
    const double stream_s = Seconds(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    size_t floor_bytes = 0;
    for (int i = 0; i < kGets; ++i) floor_bytes += StreamGet(*floor.client, "x");
    state.counters["grpc_floor_MiBps"] =
        floor_bytes / Seconds(std::chrono::steady_clock::now() - t0) / (1 << 20);
    const double direct_mib = bytes / direct_s / (1 << 20);
    const double stream_mib = tunnel_bytes / stream_s / (1 << 20);
    state.counters["direct_MiBps"] = direct_mib;
    state.counters["stream_MiBps"] = stream_mib;
    state.counters["ratio"] = stream_mib / direct_mib;
    state.counters["bytes_ok"] = tunnel_bytes == bytes ? 1 : 0;
  }
  state.counters["threads"] = static_cast<double>(NodeThreads());
  state.counters["rss_MiB"] = NodeRssBytes() / double(1 << 20);
}
BENCHMARK(BM_Get1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGet(benchmark::State& state) {
  Floor floor;
  BenchDevice dev;
  Node node;
  Direct direct(dev.port());
  constexpr int kGets = 5000;
  HttpProxy_Request proxy;
  proxy.set_method("GET");
  proxy.set_url(dev.URL("/small"));
  auto time = [](auto fn) {
    std::vector<double> us;
    us.reserve(kGets);
    for (int i = 0; i < kGets; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      us.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1e6);
    }
    return Of(std::move(us));
  };
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {  // warm-up
      (void)direct.Get("/small");
      (void)node.client->HttpProxy(base::Background(), proxy);
      (void)StreamGet(*node.client, dev.URL("/small"));
    }
    const Percentiles f = time([&] { (void)floor.client->HttpProxy(base::Background(), proxy); });
    state.counters["grpc_floor_p50_us"] = f.p50;
    state.counters["grpc_floor_p99_us"] = f.p99;
    const Percentiles fs = time([&] { (void)StreamGet(*floor.client, "small"); });
    state.counters["grpc_stream_floor_p50_us"] = fs.p50;
    state.counters["grpc_stream_floor_p99_us"] = fs.p99;
    const Percentiles d = time([&] { (void)direct.Get("/small"); });
    const Percentiles p = time([&] { (void)node.client->HttpProxy(base::Background(), proxy); });
    const Percentiles s = time([&] { (void)StreamGet(*node.client, dev.URL("/small")); });
    state.counters["direct_p50_us"] = d.p50;
    state.counters["direct_p99_us"] = d.p99;
    state.counters["proxy_p50_us"] = p.p50;
    state.counters["proxy_p99_us"] = p.p99;
    state.counters["stream_p50_us"] = s.p50;
    state.counters["stream_p99_us"] = s.p99;
    state.counters["proxy_added_p50_us"] = p.p50 - d.p50;
    state.counters["proxy_added_p99_us"] = p.p99 - d.p99;
    state.counters["stream_added_p50_us"] = s.p50 - d.p50;
    state.counters["stream_added_p99_us"] = s.p99 - d.p99;
  }
  state.counters["threads"] = static_cast<double>(NodeThreads());
}
BENCHMARK(BM_SmallGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One upgraded stream that sends a message a second and counts the echoes.
class WsClient final : public rpcutil::ClientBidiCall<HttpStream_Request, HttpStream_Response> {
 public:
  WsClient(const base::Context& ctx, std::string url, std::atomic<int>& sent,
           std::atomic<int>& echoed, std::atomic<int>& upgraded, std::atomic<int>& ended)
      : ClientBidiCall(asyncio::Shared().MakeStrand(), ctx),
        url_(std::move(url)),
        sent_(sent),
        echoed_(echoed),
        upgraded_(upgraded),
        ended_(ended) {}

  void OnStart() override {
    HttpStream_Request h = Header(url_);
    auto* kv = h.mutable_header()->add_header();
    kv->set_key("Upgrade");
    kv->set_value("websocket");
    step_ = 0;
    StartWrite(h);
    StartRead();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (step_++ == 0) {
      HttpStream_Request t;
      t.mutable_trailer();
      StartWrite(t);
    }
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    const HttpStream_Response& f = incoming();
    if (f.has_header()) {
      if (f.header().status() == 101) ++upgraded_;
      Tick();
    } else if (f.has_chunk()) {
      got_ += f.chunk().data();
      while (got_.size() >= kMessage.size()) {
        got_.erase(0, kMessage.size());
        ++echoed_;
      }
    }
    StartRead();
  }
  void OnDone(const grpc::Status&) override {
    timer_.Stop();
    ++ended_;
  }

 private:
  static inline const std::string kMessage = "echo-me-please-0123456789";
  void Tick() {
    timer_ = asyncio::After(strand(), 1s,
                            [self = std::static_pointer_cast<WsClient>(shared_from_this())] {
                              HttpStream_Request c;
                              c.mutable_chunk()->set_data(kMessage);
                              if (self->StartWrite(c)) ++self->sent_;
                              self->Tick();
                            });
  }
  std::string url_;
  std::atomic<int>& sent_;
  std::atomic<int>& echoed_;
  std::atomic<int>& upgraded_;
  std::atomic<int>& ended_;
  int step_ = 0;
  std::string got_;
  asyncio::Timer timer_;
};

void BM_WebSockets(benchmark::State& state) {
  BenchDevice dev;
  Node node;
  constexpr int kStreams = 1000;
  auto stub = Remote::NewStub(node.channel);
  for (auto _ : state) {
    std::atomic<int> sent{0}, echoed{0}, upgraded{0}, ended{0};
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<bool> sampling{true};
    size_t peak_threads = 0, peak_rss = 0;
    std::thread sampler([&] {
      while (sampling) {
        peak_threads = std::max(peak_threads, NodeThreads());
        peak_rss = std::max(peak_rss, NodeRssBytes());
        std::this_thread::sleep_for(100ms);
      }
    });
    for (int i = 0; i < kStreams; ++i) {
      auto c = std::make_shared<WsClient>(ctx, dev.URL("/ws"), sent, echoed, upgraded, ended);
      rpcutil::ClientBidiCall<HttpStream_Request, HttpStream_Response>::Start(
          c, [&](grpc::ClientContext* cc, auto* r) { stub->async()->HttpStream(cc, r); });
    }
    std::this_thread::sleep_for(30s);
    const int sent_at_end = sent;
    // The echoes of the last second's messages.
    for (int i = 0; i < 100 && echoed < sent_at_end; ++i) std::this_thread::sleep_for(50ms);
    const int echoed_at_end = echoed;
    cancel();
    for (int i = 0; i < 200 && ended < kStreams; ++i) std::this_thread::sleep_for(50ms);
    sampling = false;
    sampler.join();
    state.counters["streams_upgraded"] = upgraded.load();
    state.counters["echoes_sent"] = sent_at_end;
    state.counters["echoes_received"] = echoed_at_end;
    state.counters["peak_threads"] = static_cast<double>(peak_threads);
    state.counters["thread_bound"] = 4.0 * std::thread::hardware_concurrency() + 32;
    state.counters["peak_rss_MiB"] = peak_rss / double(1 << 20);
    state.counters["streams_ended"] = ended.load();
  }
}
BENCHMARK(BM_WebSockets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace pellix::tessary::http
