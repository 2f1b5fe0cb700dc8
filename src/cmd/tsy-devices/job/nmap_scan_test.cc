#include "cmd/tsy-devices/job/nmap_scan.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/manual_time.h"
#include "logutil/test_capture.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/testutil/await.h"

namespace tsydevices::job {
namespace {

using namespace std::chrono_literals;

// The wall-clock time the tests' manual time starts at, in Unix seconds.
constexpr int64_t kStart = 1700000000;

// A node's Remote on <address>:9045 that records the targets of each NmapScan and answers one
// host.
class FakeRemote : public pellix::tessary::UnimplementedRemoteServer {
 public:
  explicit FakeRemote(std::string address) : address_(std::move(address)) {
    grpc::ServerBuilder b;
    // An address another test program holds fails here rather than sharing its connections.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(address_ + ":9045", grpc::InsecureServerCredentials(), &port_);
    service_ = pellix::tessary::RegisterRemoteServer(b, *this);
    server_ = b.BuildAndStart();
  }
  ~FakeRemote() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  bool ok() const { return server_ != nullptr && port_ == 9045; }
  // With hang, each call is taken and never answered: it ends when its caller gives it up.
  void NmapScan(const base::Context& ctx, const pellix::tessary::NmapScan_Request& req,
                rpcutil::UnaryDone<pellix::tessary::NmapScan_Response> done) override {
    {
      std::lock_guard lock(mu);
      scans.push_back(std::vector<std::string>(req.targets().begin(), req.targets().end()));
      if (hang) {
        held.push_back(ctx.OnDone([done, ctx] { done(base::Err(*ctx.Err())); }));
        return;
      }
    }
    pellix::tessary::NmapScan_Response resp;
    resp.add_hosts();
    done(std::move(resp));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return scans.size();
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> scans;
  bool hang = false;
  std::vector<base::OnDoneHandle> held;

 private:
  std::string address_;
  int port_ = 0;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// A loopback address of this test program's own. The seed is not derived from the process id
// and the time: test programs started together (one per test case) would often share it.
std::string LoopbackAddress() {
  static std::mt19937 rng(std::random_device{}());
  return "127." + std::to_string(100 + rng() % 150) + "." + std::to_string(rng() % 250 + 1) + "." +
         std::to_string(rng() % 250 + 1);
}

CorvathNode Node(const std::string& id, const std::string& address) {
  CorvathNode n;
  n.Approved = true;
  n.ID = id;
  n.CvvpnAddress = address;
  n.MacAddress = "00:00:00:00:00:01";
  n.Name = "name-" + id;
  return n;
}

class NmapScanTest : public ::testing::Test {
 protected:
  NmapScanTest() {
    job_.Time = &time_;
    job_.Logger = log_.log;
    job_.Concurrency = 4;
    job_.Rate = 1h;
    job_.Limit = 1h;
    job_.Timeout = 5s;
    job_.CallTimeout = 1h;
    job_.GetNodes = [this](const base::Context&) -> base::Result<std::vector<CorvathNode>> {
      std::lock_guard lock(mu_);
      ++sweeps_;
      if (nodesErr_) return base::Err(*nodesErr_);
      return nodes_;
    };
    job_.TargetFunc = [this](const base::Context&,
                             const CorvathNode& n) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      if (n.ID == excludedID_) return std::vector<std::string>{};
      return std::vector<std::string>{"192.168.1.1/24", "10.0.0.1/24"};
    };
    job_.Publisher = [this](const base::Context&, const pellix::tessary::NmapScan& m) {
      std::lock_guard lock(mu_);
      published_.push_back(m);
      return base::Status();
    };
  }
  ~NmapScanTest() override { Stop(); }
  void Start() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    runner_ = std::thread([this] { result_ = job_.Run(ctx_); });
  }
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }
  NmapScanJob Get() { return job_.GetJob(base::Background(), {})->job(); }
  // A DeleteJob call, waited for; asked again while the job has not started yet (at most 10 s).
  base::Result<NmapScanDeleteJobResponse> Delete(const base::Context& ctx = base::Background()) {
    for (int i = 0;; ++i) {
      auto r = rpcutil::Await(job_, &NmapScan::DeleteJob, ctx, NmapScanDeleteJobRequest());
      if (r || r.error().Code() != static_cast<int>(grpc::StatusCode::UNAVAILABLE) || i == 1000) {
        return r;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until cond holds (at most 60 s: a loaded machine can take many seconds to make a
  // hundred calls).
  bool Eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }
  int Lines(const std::string& text) {
    int n = 0;
    for (const auto& l : log_.Take()) n += l.find(text) != std::string::npos;
    return n;
  }
  int Sweeps() {
    std::lock_guard lock(mu_);
    return sweeps_;
  }
  size_t Published() {
    std::lock_guard lock(mu_);
    return published_.size();
  }

  base::ManualTime time_{base::SysTime(std::chrono::seconds(kStart))};
  logutil::Captured log_;
  NmapScan job_;
  std::mutex mu_;
  std::vector<CorvathNode> nodes_;
  std::optional<base::Error> nodesErr_;
  std::string excludedID_;
  int sweeps_ = 0;
  std::vector<pellix::tessary::NmapScan> published_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  base::Status result_;
};

TEST_F(NmapScanTest, InvalidConfig) {
  job_.Limit = base::Duration::zero();
  auto st = job_.Run(base::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("job.NmapScan invalid config: {")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("Limit:0s"), std::string::npos);
}

TEST_F(NmapScanTest, ScansPublishesAndReportsStatus) {
  std::string addr = LoopbackAddress();
  FakeRemote remote(addr);
  ASSERT_TRUE(remote.ok());
  nodes_ = {Node("nodes-1", addr), Node("nodes-2", "not-an-ip")};
  excludedID_ = "nodes-3";
  nodes_.push_back(Node("nodes-3", addr));
  Start();
  // The scan reaches the node before its answer is published.
  ASSERT_TRUE(Eventually([&] { return remote.Count() == 1 && Sweeps() >= 1 && Published() == 1; }));
  // Before any DeleteJob the status stays unknown, whatever the sweeps do.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Get().status(), NmapScanJob::STATUS_UNKNOWN);
  EXPECT_EQ(Get().scan_end_time(), 0);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(published_.size(), 1u);
    const auto& m = published_[0];
    EXPECT_EQ(m.node().id(), "nodes-1");
    EXPECT_EQ(m.node().ip_address(), addr);
    EXPECT_EQ(m.node().mac_address(), "00:00:00:00:00:01");
    EXPECT_EQ(m.request().targets_size(), 2);
    EXPECT_EQ(m.response().hosts_size(), 1);
    // Stamped on the wall clock (the time did not move during the scan).
    EXPECT_EQ(m.updated().first(), kStart * 1'000'000'000);
    EXPECT_EQ(m.updated().last(), kStart * 1'000'000'000);
  }
  EXPECT_EQ(remote.scans[0], (std::vector<std::string>{"192.168.1.1/24", "10.0.0.1/24"}));
  // The excluded node and the bad address are each logged once by the failure log.
  auto lines = log_.Take();
  int excluded = 0, invalid = 0;
  for (const auto& l : lines) {
    excluded += l.find("nmap scan error") != std::string::npos &&
                l.find("job: excluded") != std::string::npos;
    invalid += l.find("cvvpn invalid") != std::string::npos;
  }
  EXPECT_EQ(excluded, 1);
  EXPECT_EQ(invalid, 1);

  // The first DeleteJob: running, no times; the sweep has a failed node, so failure follows.
  auto d = Delete();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->job().status(), NmapScanJob::STATUS_RUNNING);
  EXPECT_EQ(d->job().scan_end_time(), 0);
  EXPECT_EQ(d->job().scan_duration(), 0);
  ASSERT_TRUE(Eventually([&] { return Get().status() == NmapScanJob::STATUS_FAILURE; }));
  EXPECT_GT(Get().scan_end_time(), 0);

  // Without the bad node the next run's sweep succeeds; later failures leave success alone.
  {
    std::lock_guard lock(mu_);
    nodes_.erase(nodes_.begin() + 1);
  }
  ASSERT_TRUE(Delete());
  ASSERT_TRUE(Eventually([&] { return Get().status() == NmapScanJob::STATUS_SUCCESS; }));
  Stop();
  EXPECT_EQ(Get().status(), NmapScanJob::STATUS_SUCCESS);  // the end of the run: unchanged
  EXPECT_TRUE(result_.error().Is(base::ErrorKind::kCanceled));
}

TEST_F(NmapScanTest, StatusThroughDeleteJob) {
  base::Chan<bool> release(0);  // closed to let the node-list reads answer
  auto inner = job_.GetNodes;
  job_.GetNodes = [&](const base::Context& ctx) -> base::Result<std::vector<CorvathNode>> {
    (void)release.Recv(ctx);
    return inner(ctx);
  };
  Start();
  auto d = Delete();
  ASSERT_TRUE(d);
  EXPECT_EQ(Get().status(), NmapScanJob::STATUS_RUNNING);
  EXPECT_EQ(Get().scan_end_time(), 0);
  // A DeleteJob while running ends the old run (failure, end time set) and runs again.
  time_.Advance(1100ms);
  ASSERT_TRUE(Delete());
  auto j = Get();
  EXPECT_EQ(j.status(), NmapScanJob::STATUS_RUNNING);
  EXPECT_EQ(j.scan_end_time(), kStart + 1);  // when the old run ended
  EXPECT_EQ(j.scan_duration(), 0);
  // An empty node list turns running into success; the duration counts from the restart.
  time_.Advance(2s);
  release.Close();
  ASSERT_TRUE(Eventually([&] { return Get().status() == NmapScanJob::STATUS_SUCCESS; }));
  EXPECT_EQ(Get().scan_end_time(), kStart + 3);
  EXPECT_EQ(Get().scan_duration(), 2);

  // A failing node list read: failure is only left for success, which stays.
  {
    std::lock_guard lock(mu_);
    nodesErr_ = base::Error("could not retrieve node data");
  }
  Stop();
  // Each start of Run resets the status.
  Start();
  ASSERT_TRUE(Eventually([&] { return Lines("node data could not be parsed") > 0; }));
  EXPECT_EQ(Get().status(), NmapScanJob::STATUS_UNKNOWN);
}

TEST_F(NmapScanTest, DeleteJobWithoutARunIsAnsweredUnavailableAtOnce) {
  // Callers without a deadline, before any run and after one: each is answered before
  // DeleteJob returns, on the caller's thread; none waits for a run that is not there.
  auto all_answered_at_once = [&] {
    int answered = 0;
    for (int i = 0; i < 32; ++i) {
      std::optional<base::Result<NmapScanDeleteJobResponse>> got;
      job_.DeleteJob(base::Background(), {},
                     rpcutil::UnaryDone<NmapScanDeleteJobResponse>([&](auto r) { got = r; }));
      if (!got || *got) continue;
      EXPECT_EQ(got->error().Code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
      EXPECT_EQ(got->error().Text(), "job: the scan job is not running");
      ++answered;
    }
    return answered;
  };
  EXPECT_EQ(all_answered_at_once(), 32);
  Start();
  ASSERT_TRUE(Delete());
  Stop();
  EXPECT_EQ(all_answered_at_once(), 32);
}

TEST_F(NmapScanTest, DeleteJobsThatWaitForARestartEndWithTheirScopeOrTheJob) {
  // The node-list read of every run waits until released, whatever its scope: a restart (which
  // waits for the old run's end) takes until then.
  base::Chan<bool> release(0);
  std::mutex readMu;
  std::optional<base::Context> read;
  job_.GetNodes = [&](const base::Context& ctx) -> base::Result<std::vector<CorvathNode>> {
    {
      std::lock_guard lock(readMu);
      read = ctx;
    }
    (void)release.Recv();
    return std::vector<CorvathNode>{};
  };
  struct Release {
    base::Chan<bool> ch;
    ~Release() { ch.Close(); }  // a failed check does not leave the run waiting for good
  } guard{release};
  Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(readMu);
    return read.has_value();
  }));
  base::Chan<base::Result<NmapScanDeleteJobResponse>> first(1), last(1);
  auto into = [](base::Chan<base::Result<NmapScanDeleteJobResponse>> out) {
    return rpcutil::UnaryDone<NmapScanDeleteJobResponse>([out](auto r) { out.TrySend(r); });
  };
  job_.DeleteJob(base::Background(), {}, into(first));
  // Taken: the old run's scope has ended, and its end waits for the release.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(readMu);
    return read && read->Done();
  }));
  // Behind the restart: a caller whose deadline passes meanwhile gets its deadline, one without
  // any waits, and gets UNAVAILABLE once the job ends without taking it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto timed = Delete(ctx);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Code(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  job_.DeleteJob(base::Background(), {}, into(last));
  EXPECT_FALSE(last.TryRecv());
  cancel_();
  release.Close();
  auto restarted = first.Recv();
  ASSERT_TRUE(restarted && *restarted);
  EXPECT_EQ((*restarted)->job().status(), NmapScanJob::STATUS_RUNNING);
  auto dropped = last.Recv();
  ASSERT_TRUE(dropped && !*dropped);
  EXPECT_EQ(dropped->error().Code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  Stop();
}

TEST_F(NmapScanTest, NodeIsScannedAtMostOncePerLimit) {
  std::string addr = LoopbackAddress();
  FakeRemote remote(addr);
  ASSERT_TRUE(remote.ok());
  nodes_ = {Node("nodes-1", addr)};
  job_.Rate = 1min;
  job_.Limit = 10min;
  log_.writer->SetLevel(logutil::Level::kDebug);
  int fetched = 0;
  // Before the time moves on, the sweeps so far are past their node-list read (whose time
  // limit is then stopped) and the hold's timer and the next tick's are set.
  auto settled = [&](int sweeps) {
    return Eventually([&] {
             fetched += Lines("node fetch successful");
             return fetched == sweeps;
           }) &&
           time_.AwaitPending(2);
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return Published() == 1; }));
  // A sweep every minute; each joins the node's pending run while the hold lasts.
  for (int minute = 1; minute <= 9; ++minute) {
    if (minute == 9) {
      std::lock_guard lock(mu_);
      nodes_[0].MacAddress = "00:00:00:00:00:09";  // the data of the last sweep before the scan
    }
    ASSERT_TRUE(settled(minute)) << "minute " << minute;
    time_.Advance(1min);
    ASSERT_TRUE(Eventually([&] { return Sweeps() == minute + 1; })) << "minute " << minute;
    EXPECT_EQ(remote.Count(), 1u) << "scanned again after " << minute << " min";
  }
  // The hold ends 10 min after the first scan's start, and the pending run scans at once.
  ASSERT_TRUE(settled(10));
  time_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return Published() == 2; }));
  EXPECT_EQ(remote.Count(), 2u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(published_[1].node().mac_address(), "00:00:00:00:00:09");
    EXPECT_EQ(published_[1].updated().first(), (kStart + 600) * 1'000'000'000);
  }
  Stop();
}

TEST_F(NmapScanTest, UnreachableNodeFailsAndLogsOncePerRunOfFailures) {
  nodes_ = {Node("nodes-1", LoopbackAddress())};  // nothing listens there
  job_.Rate = 1min;
  job_.Limit = 1min;
  int attempts = 0, first = 0;
  auto count = [&] {
    for (const auto& l : log_.Take()) {
      if (l.find("nmap scan error") == std::string::npos) continue;
      if (l.find("duration=") != std::string::npos) {
        ++attempts;
      } else {
        ++first;
      }
    }
  };
  Start();
  ASSERT_TRUE(Delete());
  ASSERT_TRUE(Eventually([&] { return Get().status() == NmapScanJob::STATUS_FAILURE; }));
  count();
  const int before = attempts;
  ASSERT_GE(before, 1);
  // A failed scan keeps its hold: one attempt per minute, each logged; the failure once.
  for (int minute = 1; minute <= 3; ++minute) {
    // The attempt is logged before its hold sets its timer, and a timer set for a time that
    // has passed waits for the next Advance: the time moves on only once the hold's timer and
    // the next tick's are set.
    ASSERT_TRUE(time_.AwaitPending(2)) << "minute " << minute;
    time_.Advance(1min);
    ASSERT_TRUE(Eventually([&] {
      count();
      return attempts == before + minute;
    })) << "minute "
        << minute;
  }
  Stop();
  count();
  EXPECT_EQ(attempts, before + 3);
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(published_.empty());
}

// The threads of this process now.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(NmapScanTest, NodeThatNeverAnswersFreesItsSlotAtTheCallTimeout) {
  std::string hungAddr = LoopbackAddress(), goodAddr = LoopbackAddress();
  while (goodAddr == hungAddr) goodAddr = LoopbackAddress();
  FakeRemote hung(hungAddr), good(goodAddr);
  ASSERT_TRUE(hung.ok() && good.ok());
  hung.hang = true;
  nodes_ = {Node("nodes-1", hungAddr), Node("nodes-2", goodAddr)};
  job_.Concurrency = 1;
  job_.CallTimeout = 1min;
  Start();
  ASSERT_TRUE(Eventually([&] { return hung.Count() == 1; }));
  // The good node waits for the one slot while the hung call holds it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(good.Count(), 0u);
  EXPECT_EQ(Published(), 0u);
  // The call's time limit passes (its timer and the next sweep's are set): the slot frees.
  ASSERT_TRUE(time_.AwaitPending(2));
  time_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return Published() == 1; }));
  EXPECT_EQ(good.Count(), 1u);
  int timedOut = 0;
  for (const auto& l : log_.Take()) {
    timedOut += l.find("nmap scan error") != std::string::npos &&
                l.find("context deadline exceeded") != std::string::npos &&
                l.find("id=nodes-1") != std::string::npos &&
                l.find("duration=1m0s") != std::string::npos;
  }
  EXPECT_EQ(timedOut, 1);
  Stop();
}

TEST_F(NmapScanTest, CallsThatWaitOnTheirNodesHoldNoThread) {
  std::string addr = LoopbackAddress();
  FakeRemote remote(addr);
  ASSERT_TRUE(remote.ok());
  remote.hang = true;
  constexpr int kNodes = 128;
  for (int i = 1; i <= kNodes; ++i) nodes_.push_back(Node("nodes-" + std::to_string(i), addr));
  job_.Concurrency = 256;
  const int before = Threads();
  Start();
  // A call that failed waits for its node's next turn (an hour away): the wait ends with it.
  ASSERT_TRUE(
      Eventually([&] { return remote.Count() == kNodes || log_.Count({"nmap scan error"}) > 0; }));
  ASSERT_EQ(log_.Count({"nmap scan error"}), 0) << log_.All();
  ASSERT_EQ(remote.Count(), static_cast<size_t>(kNodes));
  // Every node's call waits at its node; what runs meanwhile is a few threads, not one a node.
  EXPECT_LT(Threads() - before, kNodes / 2);
  Stop();
  // The run's end cancelled every call.
  EXPECT_EQ(Published(), 0u);
}

}  // namespace
}  // namespace tsydevices::job
