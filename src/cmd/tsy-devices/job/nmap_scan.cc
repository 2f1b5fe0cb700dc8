#include "cmd/tsy-devices/job/nmap_scan.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <thread>

#include "base/strconv.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "netutil/netutil.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/client.h"
#include "rpcutil/status.h"

namespace tsydevices::job {

namespace {

constexpr int kSweepQueue = 1024;

struct ExcludedDetail : base::ErrorDetail {};

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// A child of parent that also ends, with "context deadline exceeded", once time has moved on
// by timeout.
std::pair<base::Context, base::CancelFunc> WithTimeoutOn(base::TimeSource& time,
                                                         const base::Context& parent,
                                                         base::Duration timeout) {
  if (&time == &base::RealTime()) return base::WithTimeout(parent, timeout);
  auto [ctx, cancel] = base::WithCancelError(parent);
  base::Timer timer = time.AfterFunc(timeout, [cancel] { cancel(base::DeadlineExceeded()); });
  return {ctx, [cancel, timer]() mutable {
            timer.Stop();
            cancel(base::Canceled());
          }};
}

logutil::Fields NodeFields(const CorvathNode& node) {
  return {{"id", node.ID},
          {"name", node.Name},
          {"model", node.Model},
          {"mac_address", node.MacAddress},
          {"cvvpn_address", node.CvvpnAddress}};
}

}  // namespace

base::Error Excluded() {
  return base::Error::WithDetail(std::make_shared<ExcludedDetail>(), "job: excluded");
}

bool IsExcluded(const base::Error& err) { return err.As<ExcludedDetail>() != nullptr; }

base::Error NotRunning() {
  return rpcutil::CodeError(grpc::StatusCode::UNAVAILABLE, "job: the scan job is not running");
}

std::string NmapScan::String() const {
  auto fn = [](bool set) { return set ? std::string("func") : std::string("<nil>"); };
  return "{GetNodes:" + fn(bool(GetNodes)) + " Publisher:" + fn(bool(Publisher)) +
         " Logger:" + (Logger ? std::string("logger") : std::string("<nil>")) +
         " Concurrency:" + std::to_string(Concurrency) + " Rate:" + base::FormatDuration(Rate) +
         " Limit:" + base::FormatDuration(Limit) + " Timeout:" + base::FormatDuration(Timeout) +
         " CallTimeout:" + base::FormatDuration(CallTimeout) +
         " TargetFunc:" + fn(bool(TargetFunc)) + "}";
}

NmapScan::Stamp NmapScan::now() {
  base::TimeSource& time = base::TimeOf(Time);
  return Stamp{time.Now(), time.WallNow()};
}

base::Status NmapScan::Run(const base::Context& ctx) {
  auto [a, cancelA] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    status_ = NmapScanJob::STATUS_UNKNOWN;
  }
  setRunning(true);
  std::optional<base::Error> failed;
  while (!a.Done() && !failed) {
    auto [b, cancelB] = base::WithCancel(a);
    base::Chan<std::optional<base::Error>> result(1);
    auto task = base::StartThread("job.NmapScan run", [this, b = b, cancelB = cancelB, result] {
      base::Status st = run(b);
      std::optional<base::Error> err;
      if (!st && !b.Done()) err = st.error();
      result.TrySend(std::move(err));
      cancelB();
    });
    if (!task) {
      cancelB();
      failed = task.error();
      break;
    }
    // Wait for the run's end or for a restart, whichever comes first.
    std::optional<base::Error> err;
    std::shared_ptr<DeleteRequest> req;
    bool ended = false;
    while (!ended && !req) {
      req = takeRestart();
      if (req) break;
      base::Select({base::RecvCase(result,
                                   [&](std::optional<std::optional<base::Error>> r) {
                                     ended = true;
                                     if (r) err = std::move(*r);
                                   }),
                    base::RecvCase(restartWake_, [](auto) {})});
    }
    if (req) {
      cancelB();
      auto r = result.Recv();
      if (r) err = std::move(*r);
    }
    task->join();
    if (err) {
      // Taken, never answered: the caller learns that the job ended.
      if (req) {
        req->done(base::Err(rpcutil::CodeError(grpc::StatusCode::ABORTED,
                                               "job: the scan job ended before restarting")));
      }
      failed = std::move(err);
      break;
    }
    if (req) {
      {
        std::lock_guard lock(mu_);
        status_ = NmapScanJob::STATUS_RUNNING;
        lastScanStartTime_ = now();
      }
      NmapScanDeleteJobResponse resp;
      resp.mutable_job()->set_status(NmapScanJob::STATUS_RUNNING);
      resp.mutable_job()->set_scan_end_time(0);
      resp.mutable_job()->set_scan_duration(0);
      req->done(std::move(resp));
    }
  }
  cancelA();
  setRunning(false);
  if (failed) return base::Err(*failed);
  return base::Err(a.Err().value_or(base::Canceled()));
}

void NmapScan::setRunning(bool running) {
  std::deque<std::shared_ptr<DeleteRequest>> left;
  {
    std::lock_guard lock(restartsMu_);
    running_ = running;
    if (!running) {
      left.swap(restarts_);
      for (auto& req : left) req->taken = true;
    }
  }
  for (auto& req : left) req->done(base::Err(NotRunning()));
}

std::shared_ptr<NmapScan::DeleteRequest> NmapScan::takeRestart() {
  std::lock_guard lock(restartsMu_);
  if (restarts_.empty()) return nullptr;
  std::shared_ptr<DeleteRequest> req = std::move(restarts_.front());
  restarts_.pop_front();
  req->taken = true;
  return req;
}

base::Status NmapScan::run(const base::Context& b) {
  if (!GetNodes || !Publisher || !Logger || !TargetFunc || Concurrency <= 0 ||
      Rate <= base::Duration::zero() || Limit <= base::Duration::zero() ||
      Timeout <= base::Duration::zero() || CallTimeout <= base::Duration::zero()) {
    return base::Err("job.NmapScan invalid config: " + String());
  }
  auto [s, cancelS] = base::WithCancel(b);
  auto slots = asyncio::Slots::New(static_cast<size_t>(Concurrency));
  base::Ticks ticks(base::TimeOf(Time), Rate);
  base::Chan<Sweep> sweeps(kSweepQueue);
  auto collector = base::StartThread("job.NmapScan collector", [this, sweeps] { collect(sweeps); });
  if (!collector) return base::Err(collector.error());
  while (!s.Done()) {
    if (auto st = sweep(s, sweeps, slots); !st) {
      updateStatus(NmapScanJob::STATUS_FAILURE);
      Logger->WithError(st.error())->Error("node data could not be parsed");
    }
    ticks.Wait(s);
  }
  sweeps.Close();
  cancelS();
  collector->join();
  {
    // Every hold of the run has begun by now (the collector had every outcome), and with s
    // ended each returns at once: nothing of the run outlives it.
    std::unique_lock lock(holdsMu_);
    holdsDone_.wait(lock, [this] { return holds_ == 0; });
  }
  updateStatus(NmapScanJob::STATUS_FAILURE);
  return base::Err(s.Err().value_or(base::Canceled()));
}

base::Status NmapScan::sweep(const base::Context& s, const base::Chan<Sweep>& sweeps,
                             const std::shared_ptr<asyncio::Slots>& slots) {
  Sweep outcomes;
  {
    auto [ctx, cancel] = WithTimeoutOn(base::TimeOf(Time), s, Timeout);
    auto nodes = GetNodes(ctx);
    cancel();
    if (!nodes) return base::Err(nodes.error());
    Logger->WithField("n_nodes", nodes->size())->Debug("node fetch successful");
    for (const CorvathNode& node : *nodes) {
      // The node's scan resolves the call and ends the work once it has ended; no thread waits
      // for it in between.
      brask::AsyncWorkFunc work = [this, s, node, slots](brask::ResolveFunc resolve,
                                                         brask::DoneFunc done) {
        scan(s, node, slots, [resolve, done](base::Status st) {
          if (st) {
            resolve(std::any(), std::nullopt);
          } else {
            resolve(std::any(), st.error());
          }
          done();
        });
      };
      auto q = exclusive_.CallWithOptions({brask::KeyOption(brask::Key(node.ID)),
                                           brask::AsyncWrapperOption(hold(s)),
                                           brask::AsyncWorkOption(std::move(work))});
      outcomes.push_back(*q);
    }
  }
  (void)sweeps.Send(std::move(outcomes));  // waits while the queue is full
  return base::Ok();
}

namespace {

// The end of one hold: at its time or when the run's scope ends, whichever comes first, once.
struct Hold {
  std::atomic<bool> ended{false};
  std::function<void()> end;
  base::Timer timer;
  base::OnDoneHandle on_done;

  void End() {
    if (ended.exchange(true)) return;
    timer.Stop();
    end();
  }
};

}  // namespace

brask::AsyncWrapperFunc NmapScan::hold(const base::Context& s) {
  return [this, s](brask::AsyncWorkFunc work) -> brask::AsyncWorkFunc {
    return [this, s, work](brask::ResolveFunc resolve, brask::DoneFunc done) {
      {
        std::lock_guard lock(holdsMu_);
        ++holds_;
      }
      base::TimeSource& time = base::TimeOf(Time);
      const base::TimePoint t0 = time.Now();
      auto excluded = std::make_shared<std::atomic<bool>>(false);
      auto release = [this, done] {
        done();
        std::lock_guard lock(holdsMu_);
        if (--holds_ == 0) holdsDone_.notify_all();
      };
      work(
          [resolve, excluded](std::any result, std::optional<base::Error> err) {
            bool ex = err && IsExcluded(*err);
            resolve(std::move(result), std::move(err));
            if (ex) excluded->store(true);
          },
          [this, s, t0, excluded, release] {
            // The key stays busy until Limit after the scan's start, on a timer.
            if (excluded->load() || s.Done()) return release();
            auto h = std::make_shared<Hold>();
            h->end = release;
            std::weak_ptr<Hold> weak = h;
            h->timer = base::TimeOf(Time).AtFunc(t0 + Limit, [h] { h->End(); });
            h->on_done = s.OnDone([weak] {
              if (auto held = weak.lock()) held->End();
            });
          });
    };
  };
}

int NmapScan::StepThreads(int concurrency) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(concurrency, std::max(4, cores)));
}

// One node's NmapScan call and what the scan needs after it. It is let go on a pool thread,
// never on the RPC framework's (the connection closes with it).
struct NmapScan::ScanCall {
  base::Context s;
  CorvathNode node;
  std::function<void(base::Status)> done;
  logutil::Fields fields;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pellix::tessary::Remote::Stub> stub;
  base::CancelFunc endCall = [] {};  // ends the call's scope (and its time limit)
  std::unique_ptr<rpcutil::ClientCall> call;
  pellix::tessary::NmapScan_Request req;
  pellix::tessary::NmapScan_Response resp;
  Stamp t1, t2;
};

void NmapScan::scan(const base::Context& s, const CorvathNode& node,
                    const std::shared_ptr<asyncio::Slots>& slots,
                    std::function<void(base::Status)> end) {
  using Slot = asyncio::Slots::Slot;
  // The outcome: logged, the slot given back (when one was taken), then handed on. The slot is
  // held once, so that giving it back frees it whatever copies of the steps are still around.
  auto outcome = [this, node, end = std::move(end)](base::Status st,
                                                    const std::shared_ptr<Slot>& slot) {
    log(st, node);
    if (slot) slot->Release();
    end(std::move(st));
  };
  slots->Acquire(s, [this, s, node, outcome](base::Result<Slot> got) {
    if (!got) return outcome(base::Err(got.error()), nullptr);
    auto slot = std::make_shared<Slot>(std::move(*got));
    workers_.Submit(
        StepThreads(Concurrency),
        [this, s, node, outcome, slot]() -> base::Result<std::any> {
          startScan(s, node, [outcome, slot](base::Status st) { outcome(std::move(st), slot); });
          return std::any();
        },
        [](base::Result<std::any>) {});
  });
}

void NmapScan::startScan(const base::Context& s, const CorvathNode& node,
                         std::function<void(base::Status)> done) {
  auto ip = netutil::ParseIP(node.CvvpnAddress);
  if (!ip) return done(base::Err("cvvpn invalid"));
  auto targets = TargetFunc(s, node);
  if (!targets) return done(base::Err(targets.error()));
  if (targets->empty()) return done(base::Err(Excluded()));

  std::string addr = netutil::String(*ip);
  bool v6 = addr.find(':') != std::string::npos;
  if (v6) addr = "[" + addr + "]";
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, closed after
  // The address is a literal: named by its scheme, it needs no name resolution (which the RPC
  // library would run on a thread of its own for every connection of a sweep).
  auto channel = grpc::CreateCustomChannel((v6 ? "ipv6:" : "ipv4:") + addr + ":9045",
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel) return done(base::Err("job: cannot open a connection to " + addr + ":9045"));

  auto c = std::make_shared<ScanCall>();
  c->s = s;
  c->node = node;
  c->done = std::move(done);
  c->channel = channel;
  c->stub = pellix::tessary::Remote::NewStub(channel);
  c->fields = NodeFields(node);
  c->fields["scan_targets"] = Join(*targets, ",");
  Logger->WithFields(c->fields)->Info("starting nmap scan");
  for (const auto& t : *targets) c->req.add_targets(t);
  auto [callCtx, endCall] = WithTimeoutOn(base::TimeOf(Time), s, CallTimeout);
  c->endCall = endCall;
  c->call = std::make_unique<rpcutil::ClientCall>(callCtx, rpcutil::CallOptions{});
  c->t1 = now();
  if (auto ended = c->call->Ended()) {
    c->t2 = c->t1;
    return endScan(std::move(c), *ended);
  }
  ScanCall* raw = c.get();
  raw->stub->async()->NmapScan(
      raw->call->context(), &raw->req, &raw->resp,
      [this, c = std::move(c)](grpc::Status st) mutable {
        // On the framework's thread: the rest waits on the registry, so it goes to the pool.
        c->t2 = now();
        c->call->Finished();
        std::optional<base::Error> failed;
        if (!st.ok()) failed = c->call->Failure(st);
        workers_.Submit(
            StepThreads(Concurrency),
            [this, c = std::move(c),
             failed = std::move(failed)]() mutable -> base::Result<std::any> {
              endScan(std::move(c), std::move(failed));
              return std::any();
            },
            [](base::Result<std::any>) {});
      });
}

void NmapScan::endScan(std::shared_ptr<ScanCall> c, std::optional<base::Error> failed) {
  c->endCall();
  c->fields["duration"] = base::Value(c->t2.mono - c->t1.mono);
  std::function<void(base::Status)> done = std::move(c->done);
  if (failed) {
    Logger->WithFields(c->fields)->WithError(*failed)->Warn("nmap scan error");
    c.reset();
    return done(base::Err(*failed));
  }
  c->fields["num_hosts"] = c->resp.hosts_size();
  Logger->WithFields(c->fields)->Info("nmap scan success");
  pellix::tessary::NmapScan msg;
  msg.mutable_updated()->set_first(UnixNanos(c->t1.wall));
  msg.mutable_updated()->set_last(UnixNanos(c->t2.wall));
  msg.mutable_node()->set_id(c->node.ID);
  msg.mutable_node()->set_mac_address(c->node.MacAddress);
  msg.mutable_node()->set_ip_address(c->node.CvvpnAddress);
  *msg.mutable_request() = std::move(c->req);
  *msg.mutable_response() = std::move(c->resp);
  base::Context s = c->s;
  c.reset();  // the connection closes before the publish, as the call is over
  done(Publisher(s, msg));
}

void NmapScan::log(const base::Status& st, const CorvathNode& node) {
  std::lock_guard lock(mu_);
  if (st) {
    failures_.erase(node.ID);
    return;
  }
  if (!failures_.insert(node.ID).second) return;
  Logger->WithFields(NodeFields(node))->WithError(st.error())->Warn("nmap scan error");
}

void NmapScan::collect(base::Chan<Sweep> sweeps) {
  for (;;) {
    auto list = sweeps.Recv();
    if (!list) return;  // closed and drained
    bool failed = false;
    for (const auto& q : *list) {
      auto o = q.Recv();
      if (o && o->Error && !IsExcluded(*o->Error) && !failed) {
        failed = true;
        updateStatus(NmapScanJob::STATUS_FAILURE);
      }
    }
    if (!failed) updateStatus(NmapScanJob::STATUS_SUCCESS);
  }
}

void NmapScan::updateStatus(NmapScanJob::Status next) {
  std::lock_guard lock(mu_);
  bool change = (status_ == NmapScanJob::STATUS_RUNNING &&
                 (next == NmapScanJob::STATUS_SUCCESS || next == NmapScanJob::STATUS_FAILURE)) ||
                (status_ == NmapScanJob::STATUS_FAILURE && next == NmapScanJob::STATUS_SUCCESS);
  if (!change) return;
  status_ = next;
  lastScanEndTime_ = now();
}

base::Result<NmapScanGetJobResponse> NmapScan::GetJob(const base::Context&,
                                                      const NmapScanGetJobRequest&) {
  std::lock_guard lock(mu_);
  NmapScanGetJobResponse resp;
  NmapScanJob* job = resp.mutable_job();
  job->set_status(status_);
  switch (status_) {
    case NmapScanJob::STATUS_RUNNING:
      job->set_scan_end_time(lastScanEndTime_ ? UnixSeconds(lastScanEndTime_->wall) : 0);
      break;
    case NmapScanJob::STATUS_SUCCESS:
    case NmapScanJob::STATUS_FAILURE:
      if (lastScanEndTime_) {
        job->set_scan_end_time(UnixSeconds(lastScanEndTime_->wall));
        if (lastScanStartTime_) {
          job->set_scan_duration(std::chrono::duration_cast<std::chrono::seconds>(
                                     lastScanEndTime_->mono - lastScanStartTime_->mono)
                                     .count());
        }
      }
      break;
    default:
      break;
  }
  return resp;
}

void NmapScan::DeleteJob(const base::Context& ctx, const NmapScanDeleteJobRequest&,
                         rpcutil::UnaryDone<NmapScanDeleteJobResponse> done) {
  auto req = std::make_shared<DeleteRequest>(std::move(done));
  {
    std::lock_guard lock(restartsMu_);
    if (!running_) {
      req->taken = true;
    } else {
      restarts_.push_back(req);
    }
  }
  if (req->taken) return req->done(base::Err(NotRunning()));
  // The caller's scope ends before the job takes the request: answered with that end.
  std::weak_ptr<DeleteRequest> weak = req;
  req->on_done = ctx.OnDone([this, weak, ctx] {
    std::shared_ptr<DeleteRequest> held = weak.lock();
    if (!held) return;
    {
      std::lock_guard lock(restartsMu_);
      if (held->taken) return;
      held->taken = true;
      std::erase(restarts_, held);
    }
    base::Error why = ctx.Err().value_or(base::Canceled());
    bool deadline = why.Is(base::ErrorKind::kDeadlineExceeded);
    held->done(base::Err(rpcutil::CodeError(
        deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED, why.Text())));
  });
  restartWake_.TrySend(std::monostate{});
}

}  // namespace tsydevices::job
