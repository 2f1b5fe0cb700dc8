// NmapScan: the scan job. A sweep, at once and then every Rate, reads the appliance's node list,
// and for each node asks scan-target selection which subnets to scan, has the node's Remote scan
// them (a new plaintext connection to port 9045 per scan, the call limited to CallTimeout) and
// hands the result to the device registry. Per node at most one scan runs at a time and a new
// one starts at most every Limit (Exclusive keyed by node id, with a hold after each scan that
// was not excluded); at most Concurrency scans are under way at once (asyncio::Slots, one bound
// for each run of the job). A scan waiting for
// its node's answer holds its slot and no thread: the call completes through the RPC
// framework's callback, and the steps that block (target selection, the publish) run on a small
// Workers pool. The same record serves the job status service: GetJob reports the status of the
// latest run, DeleteJob restarts the job.
//
// Time is read and timers are set on Time: the sweep ticks, the node-list time limit and the
// per-node hold. Durations are measured on its monotonic clock; its wall clock gives only the
// Unix time stamps (scan times, last scan start and end).
//
// Thread safety: Run runs on one task at a time; GetJob and DeleteJob may be called from any
// number of tasks at once. The public fields are set before Run and not changed after.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "asyncio/slots.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "brask/exclusive.h"
#include "brask/workers.h"
#include "cmd/tsy-devices/job/node.h"
#include "logutil/logger.h"
#include "pellix/tessary/job/job.h"
#include "pellix/tessary/models.pb.h"
#include "rpcutil/server.h"

namespace tsydevices::job {

using pellix::tessary::job::NmapScanDeleteJobRequest;
using pellix::tessary::job::NmapScanDeleteJobResponse;
using pellix::tessary::job::NmapScanGetJobRequest;
using pellix::tessary::job::NmapScanGetJobResponse;
using pellix::tessary::job::NmapScanJob;
using PublishFunc =
    std::function<base::Status(const base::Context&, const pellix::tessary::NmapScan&)>;
using TargetsFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context&, const CorvathNode&)>;

// The error of a node that is not to be scanned ("job: excluded"); no failure of a sweep.
base::Error Excluded();
// True for Excluded() and errors that wrap it.
bool IsExcluded(const base::Error& err);
// The answer of a DeleteJob while no job runs: UNAVAILABLE "job: the scan job is not running".
base::Error NotRunning();

class NmapScan final : public pellix::tessary::job::UnimplementedNmapScanServer {
 public:
  NodesFunc GetNodes;
  PublishFunc Publisher;
  logutil::FieldLoggerPtr Logger;
  int Concurrency = 0;
  base::Duration Rate{};
  base::Duration Limit{};
  base::Duration Timeout{};
  // The time limit of one node's NmapScan call.
  base::Duration CallTimeout{};
  TargetsFunc TargetFunc;
  // The real clocks and timer thread when null; another source must outlive Run.
  base::TimeSource* Time = nullptr;

  NmapScan() = default;
  NmapScan(const NmapScan&) = delete;
  NmapScan& operator=(const NmapScan&) = delete;

  // Runs the job until ctx ends (its error), or answers the configuration error
  // "job.NmapScan invalid config: {...}".
  base::Status Run(const base::Context& ctx);

  base::Result<NmapScanGetJobResponse> GetJob(const base::Context& ctx,
                                              const NmapScanGetJobRequest& req) override;
  // Restarts the job; returns at once and answers through done, from the job's task once the
  // new run has started. Without a job running (the store is read-only, or the program stops) it
  // answers UNAVAILABLE at once; the requests of a run that ends before it takes them get the
  // same. Fails with DEADLINE_EXCEEDED or CANCELLED when the caller's scope ends before the job
  // takes the request, and with ABORTED when the job ends without answering it. No thread waits
  // meanwhile.
  void DeleteJob(const base::Context& ctx, const NmapScanDeleteJobRequest& req,
                 rpcutil::UnaryDone<NmapScanDeleteJobResponse> done) override;

  // The record's settings in the form "{Name:value ...}" (without Time).
  std::string String() const;

  // The most threads that run the scans' blocking steps at once: max(4, hardware threads), and
  // never more than Concurrency.
  static int StepThreads(int concurrency);

 private:
  // A moment read on both clocks: the monotonic one for durations, the wall one for stamps.
  struct Stamp {
    base::TimePoint mono;
    base::SysTime wall;
  };
  // One DeleteJob call: waiting until Run takes it, or until its caller's scope ends.
  struct DeleteRequest {
    explicit DeleteRequest(rpcutil::UnaryDone<NmapScanDeleteJobResponse> d) : done(std::move(d)) {}
    rpcutil::UnaryDone<NmapScanDeleteJobResponse> done;  // answers once; later answers are dropped
    bool taken = false;                                  // guarded by restartsMu_
    base::OnDoneHandle on_done;
  };
  using Sweep = std::vector<base::Chan<brask::ExclusiveOutcome>>;

  Stamp now();
  base::Status run(const base::Context& b);
  // slots: the run's bound on the scans under way.
  base::Status sweep(const base::Context& s, const base::Chan<Sweep>& sweeps,
                     const std::shared_ptr<asyncio::Slots>& slots);
  // One node's scan: waits for a slot (no thread), runs the steps up to the call on a pool
  // thread, and hands the outcome (already logged by log) to end once the scan has ended.
  void scan(const base::Context& s, const CorvathNode& node,
            const std::shared_ptr<asyncio::Slots>& slots, std::function<void(base::Status)> end);
  struct ScanCall;
  // With a slot: target selection and the start of the call; done gets the scan's outcome.
  void startScan(const base::Context& s, const CorvathNode& node,
                 std::function<void(base::Status)> done);
  // After the call, on a pool thread: the call's lines and the publish.
  void endScan(std::shared_ptr<ScanCall> c, std::optional<base::Error> failed);
  void log(const base::Status& st, const CorvathNode& node);
  void collect(base::Chan<Sweep> sweeps);
  void updateStatus(NmapScanJob::Status next);
  // Turns a work into one that holds its key until Limit after its start, unless the node was
  // excluded, or until s ends. The hold is a timer: no thread waits for its end.
  brask::AsyncWrapperFunc hold(const base::Context& s);
  // The first waiting DeleteJob request, taken (no longer answered by its caller's scope); null
  // when none waits.
  std::shared_ptr<DeleteRequest> takeRestart();
  // Run has started (true) or is ending (false, answering every waiting request UNAVAILABLE).
  void setRunning(bool running);

  brask::Exclusive exclusive_;
  brask::Workers workers_;  // the blocking steps of the scans
  std::mutex mu_;
  std::set<std::string> failures_;
  NmapScanJob::Status status_ = NmapScanJob::STATUS_UNKNOWN;
  std::optional<Stamp> lastScanStartTime_;
  std::optional<Stamp> lastScanEndTime_;
  // Holds that have begun and not yet returned; a run waits for them before it returns.
  std::mutex holdsMu_;
  std::condition_variable holdsDone_;
  int holds_ = 0;
  // The DeleteJob requests that wait for Run, in arrival order, and whether Run takes them.
  std::mutex restartsMu_;
  bool running_ = false;
  std::deque<std::shared_ptr<DeleteRequest>> restarts_;
  base::Chan<std::monostate> restartWake_{1};  // a request has come
};

}  // namespace tsydevices::job
