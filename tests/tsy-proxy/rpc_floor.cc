// The RPC framework's own cost of what the browser road asks of it per request, run by hand
// (bench.py beside this file runs it after the road's small GETs and prints the ratio). One
// exchange is what tsy-proxy does for a small proxied GET: a token check (a unary
// ValidateToken) and then one HttpStream of 2 frames up (the request's header and trailer, then
// the half-close) and 3 down (the answer's header, one chunk, the trailer), with messages of
// the road's size. The client keeps a number of exchanges in flight (64 by default) on two
// connections to the server (one for the token service, one for the node, as tsy-proxy has),
// and the server is a process of its own on loopback, plaintext. Both ends use the framework's
// callback API and run every step inline in its completions: no executor, no pool, no hop. Both
// run with the process settings of the road's programs (the allocator's kept memory, no
// lock-order check). So the figures are the floor that the programs' glue adds to.
//
//   pellix_rpc_floor [seconds [in-flight]]        (defaults: 10 and 64)
//
// After a second of warm-up it counts the exchanges done in the given time and prints one line
// in the units of bench.py: exchanges per second, then per exchange the CPU time (user and
// system) and the context switches (voluntary and not, summed over the threads) of the client,
// the server and both together:
//   floor: 9000 exchanges/s, 64 in flight; per exchange: client 150 us CPU, 2.0 switches;
//   server 200 us CPU, 3.0 switches; together 350 us CPU, 5.0 switches
// (one line). Exits 1 when an exchange failed or nothing was done.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "pellix/tessary/auth.grpc.pb.h"
#include "pellix/tessary/remote.grpc.pb.h"
#include "rpcutil/process.h"
#include "rpcutil/testutil/loopback.h"

namespace {

using namespace std::chrono_literals;
using pellix::tessary::Auth;
using pellix::tessary::HttpStream_Request;
using pellix::tessary::HttpStream_Response;
using pellix::tessary::Remote;
using pellix::tessary::ValidateTokenRequest;
using pellix::tessary::ValidateTokenResponse;

// Every call carries a deadline, as the road's do.
constexpr auto kDeadline = 30s;

void AddKV(google::protobuf::RepeatedPtrField<pellix::tessary::KV>* kvs, const std::string& k,
           const std::string& v) {
  auto* kv = kvs->Add();
  kv->set_key(k);
  kv->set_value(v);
}

// --- the server: the token check and the node's stream, answered at once

class FloorAuth final : public Auth::CallbackService {
  grpc::ServerUnaryReactor* ValidateToken(grpc::CallbackServerContext* sc,
                                          const ValidateTokenRequest* req,
                                          ValidateTokenResponse* resp) override {
    resp->set_valid(!req->token().empty());
    auto* r = sc->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Reads the request's frames to the caller's half-close; the answer's three frames go once the
// request's trailer frame is in; the call ends when both are done, or at once when the call
// broke (a read or write failed), so that the server's shutdown never waits for it. A read's
// and a write's reactions may run at the same time on two threads: what they share is under
// mu_, and the framework is called outside it (a Finish may run OnDone, and so the delete, at
// once).
class ServerStream final : public grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response> {
 public:
  ServerStream() {
    auto* h = out_[0].mutable_header();
    h->set_status(200);
    h->set_version("HTTP/1.1");
    AddKV(h->mutable_header(), "Server", "nginx/1.22.1");
    AddKV(h->mutable_header(), "Date", "Wed, 16 Dec 2026 02:00:00 GMT");
    AddKV(h->mutable_header(), "Content-Type", "application/octet-stream");
    AddKV(h->mutable_header(), "Content-Length", "2");
    AddKV(h->mutable_header(), "Connection", "keep-alive");
    out_[1].mutable_chunk()->set_data("ok");
    out_[2].mutable_trailer();
    StartRead(&in_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (ok && !in_.has_trailer()) return StartRead(&in_);
    std::unique_lock lock(mu_);
    if (ok) {
      if (trailer_) {
        lock.unlock();
        return End(grpc::Status(grpc::StatusCode::INTERNAL, "a second trailer"));
      }
      trailer_ = writing_ = true;
      lock.unlock();
      StartWrite(&out_[0]);
      return StartRead(&in_);
    }
    // The caller's half-close, or the call broke: nothing more comes in.
    read_ended_ = true;
    if (writing_) return;  // the last write's reaction ends the call
    const bool answered = sent_ == 3;
    lock.unlock();
    End(answered ? grpc::Status::OK
                 : grpc::Status(grpc::StatusCode::CANCELLED, "the request ended unanswered"));
  }
  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (ok && ++sent_ < 3) {
      HttpStream_Response* next = &out_[sent_];
      lock.unlock();
      return StartWrite(next);
    }
    writing_ = false;
    if (ok && !read_ended_) return;  // the half-close's reaction ends the call
    lock.unlock();
    End(ok ? grpc::Status::OK : grpc::Status(grpc::StatusCode::CANCELLED, "the call broke"));
  }
  void End(grpc::Status st) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(std::move(st));
  }
  void OnDone() override { delete this; }

  HttpStream_Request in_;  // only the read reactions, which follow one another, touch it
  HttpStream_Response out_[3];
  std::mutex mu_;
  int sent_ = 0;
  bool trailer_ = false;
  bool writing_ = false;
  bool read_ended_ = false;
  bool finished_ = false;
};

class FloorRemote final : public Remote::CallbackService {
  grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* HttpStream(
      grpc::CallbackServerContext*) override {
    return new ServerStream();
  }
};

// Serves until `until` reads end of file (the client closed its end); writes the address to
// `report` first.
int Serve(int report, int until) {
  FloorAuth auth;
  FloorRemote remote;
  int rc = 0;
  {
    rpcutil::testutil::Loopback lb([&](grpc::ServerBuilder& b) {
      b.RegisterService(&auth);
      b.RegisterService(&remote);
    });
    const std::string line = lb.ok() ? lb.address() + "\n" : "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) rc = 1;
    ::close(report);
    char c;
    while (::read(until, &c, 1) > 0) {
    }
  }
  return rc;
}

// --- the client

struct Totals {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<int> running{0};
  std::atomic<bool> stop{false};
};

struct Peers {
  std::unique_ptr<Auth::Stub> auth;
  std::unique_ptr<Remote::Stub> node;
  ValidateTokenRequest check;  // the token check's request, copied per call
  HttpStream_Request up[2];    // the request's header and trailer frames
};

void Exchange(Peers& p, Totals& t);

void Ended(Peers& p, Totals& t, bool ok) {
  (ok ? t.done : t.failed).fetch_add(1, std::memory_order_relaxed);
  if (!ok || t.stop.load(std::memory_order_relaxed)) {
    t.running.fetch_sub(1);
    return;
  }
  Exchange(p, t);
}

class ClientStream final : public grpc::ClientBidiReactor<HttpStream_Request, HttpStream_Response> {
 public:
  ClientStream(Peers& p, Totals& t) : p_(p), t_(t) {
    cc_.set_deadline(std::chrono::system_clock::now() + kDeadline);
    p_.node->async()->HttpStream(&cc_, this);
    StartWrite(&p_.up[0]);
    StartRead(&in_);
    StartCall();
  }

 private:
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (++written_ == 1) return StartWrite(&p_.up[1]);
    StartWritesDone();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    const bool expected = read_ == 0   ? in_.has_header()
                          : read_ == 1 ? in_.has_chunk()
                                       : in_.has_trailer();
    if (!expected) ++wrong_;
    if (++read_ < 3) StartRead(&in_);
  }
  void OnDone(const grpc::Status& st) override {
    const bool ok = st.ok() && read_ == 3 && wrong_ == 0;
    Peers& p = p_;
    Totals& t = t_;
    delete this;
    Ended(p, t, ok);
  }

  Peers& p_;
  Totals& t_;
  grpc::ClientContext cc_;
  HttpStream_Response in_;
  int written_ = 0;
  int read_ = 0;
  int wrong_ = 0;
};

void Exchange(Peers& p, Totals& t) {
  struct Check {
    grpc::ClientContext cc;
    ValidateTokenRequest req;
    ValidateTokenResponse resp;
  };
  auto* c = new Check;
  c->cc.set_deadline(std::chrono::system_clock::now() + kDeadline);
  c->req = p.check;
  p.auth->async()->ValidateToken(&c->cc, &c->req, &c->resp, [&p, &t, c](grpc::Status st) {
    const bool ok = st.ok() && c->resp.valid();
    delete c;
    if (!ok) return Ended(p, t, false);
    new ClientStream(p, t);
  });
}

// CPU seconds (user and system) and context switches of a process so far.
struct Usage {
  double cpu = 0;
  uint64_t switches = 0;
};

Usage Read(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream rest(all.substr(all.rfind(')') + 1));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; i < 13 && rest >> f; ++i) {
    if (i == 11) utime = std::stoull(f);
    if (i == 12) stime = std::stoull(f);
  }
  u.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream st(it->path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return u;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  // A channel of its own, not one shared with the other stub.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

int Run(const std::string& address, pid_t server, int seconds, int inflight) {
  Peers p;
  p.auth = Auth::NewStub(Dial(address));
  p.node = Remote::NewStub(Dial(address));
  p.check.set_token(std::string(280, 't'));  // a signed token's length
  auto* h = p.up[0].mutable_header();
  h->set_id("0b8d6f1e-4a52-4c3e-9b7a-2f1d3c5e6a7b");
  h->set_method("GET");
  h->set_url("http://127.0.0.1:8090/small");
  h->set_host("127.0.0.1:8090");
  h->set_timeout(0);
  AddKV(h->mutable_header(), "User-Agent", "wrk");
  AddKV(h->mutable_header(), "X-Forwarded-For", "127.0.0.1");
  AddKV(h->mutable_header(), "X-Forwarded-Host", "127.0.0.1:8081");
  AddKV(h->mutable_header(), "X-Forwarded-Proto", "http");
  p.up[1].mutable_trailer();

  Totals t;
  t.running = inflight;
  for (int i = 0; i < inflight; ++i) Exchange(p, t);
  std::this_thread::sleep_for(1s);
  const Usage c0 = Read(::getpid()), s0 = Read(server);
  const uint64_t n0 = t.done.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage c1 = Read(::getpid()), s1 = Read(server);
  const uint64_t n1 = t.done.load();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.stop = true;
  // The exchanges in flight end within their deadline.
  for (auto end = std::chrono::steady_clock::now() + kDeadline + 5s;
       t.running.load() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (t.running.load() > 0) {
    std::fprintf(stderr, "exchanges still running after their deadline\n");
    std::_Exit(1);
  }

  const double n = static_cast<double>(n1 - n0);
  if (n == 0 || t.failed.load() > 0) {
    std::fprintf(stderr, "floor: %llu exchanges done, %llu failed\n",
                 static_cast<unsigned long long>(n1), static_cast<unsigned long long>(t.failed));
    return 1;
  }
  const double ccpu = 1e6 * (c1.cpu - c0.cpu) / n, scpu = 1e6 * (s1.cpu - s0.cpu) / n;
  const double csw = static_cast<double>(c1.switches - c0.switches) / n;
  const double ssw = static_cast<double>(s1.switches - s0.switches) / n;
  std::printf(
      "floor: %.0f exchanges/s, %d in flight; per exchange: client %.0f us CPU, %.1f switches; "
      "server %.0f us CPU, %.1f switches; together %.0f us CPU, %.1f switches\n",
      n / elapsed, inflight, ccpu, csw, scpu, ssw, ccpu + scpu, csw + ssw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int inflight = argc > 2 ? std::atoi(argv[2]) : 64;
  if (seconds <= 0 || inflight <= 0) {
    std::fprintf(stderr, "usage: %s [seconds [in-flight]]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The same process settings as the road's programs (both ends inherit them).
  base::KeepFreedMemory();
  rpcutil::SkipLockOrderCheck();
  // The server is forked before the framework starts a thread in this process.
  int report[2], until[2];
  if (::pipe(report) != 0 || ::pipe(until) != 0) return 1;
  const pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::close(report[0]);
    ::close(until[1]);
    std::exit(Serve(report[1], until[0]));
  }
  ::close(report[1]);
  ::close(until[0]);
  std::string address;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(report[0]);
  int rc = 1;
  if (address.empty()) {
    std::fprintf(stderr, "the server did not start\n");
  } else {
    rc = Run(address, server, seconds, inflight);
  }
  ::close(until[1]);  // the server's end
  int status = 0;
  ::waitpid(server, &status, 0);
  return rc;
}
