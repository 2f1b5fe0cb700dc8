// NmapScan: the scan job. A sweep, at once and then every Rate, reads the appliance's node list,
// and for each node asks scan-target selection which subnets to scan, has the node's Remote scan
// them (a new plaintext connection to port 9045 per scan) and hands the result to the device
// registry. Per node at most one scan runs at a time and a new one starts at most every Limit
// (Exclusive keyed by node id, with a hold after each scan that was not excluded); at most
// Concurrency scans run at once (a Workers pool). The same record serves the job status service:
// GetJob reports the status of the latest run, DeleteJob restarts the job.
//
// Thread safety: Run runs on one task at a time; GetJob and DeleteJob may be called from any
// number of tasks at once. The public fields are set before Run and not changed after.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "brask/exclusive.h"
#include "brask/workers.h"
#include "cmd/tsy-devices/job/node.h"
#include "logutil/logger.h"
#include "pellix/tessary/job/job.h"
#include "pellix/tessary/models.pb.h"

namespace job {

using pellix::tessary::job::NmapScanDeleteJobRequest;
using pellix::tessary::job::NmapScanDeleteJobResponse;
using pellix::tessary::job::NmapScanGetJobRequest;
using pellix::tessary::job::NmapScanGetJobResponse;
using pellix::tessary::job::NmapScanJob;
using PublishFunc = std::function<base::Status(const base::Context&, const pellix::tessary::NmapScan&)>;
using TargetsFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context&, const CorvathNode&)>;

// The error of a node that is not to be scanned ("job: excluded"); no failure of a sweep.
base::Error Excluded();
// True for Excluded() and errors that wrap it.
bool IsExcluded(const base::Error& err);

class NmapScan final : public pellix::tessary::job::UnimplementedNmapScanServer {
 public:
  NodesFunc GetNodes;
  PublishFunc Publisher;
  logutil::FieldLoggerPtr Logger;
  int Concurrency = 0;
  base::Duration Rate{};
  base::Duration Limit{};
  base::Duration Timeout{};
  TargetsFunc TargetFunc;

  NmapScan() = default;
  NmapScan(const NmapScan&) = delete;
  NmapScan& operator=(const NmapScan&) = delete;

  // Runs the job until ctx ends (its error), or answers the configuration error
  // "job.NmapScan invalid config: {...}".
  base::Status Run(const base::Context& ctx);

  base::Result<NmapScanGetJobResponse> GetJob(const base::Context& ctx,
                                              const NmapScanGetJobRequest& req) override;
  // Restarts the job. Fails with DEADLINE_EXCEEDED or CANCELLED when the caller's scope ends
  // before the job takes the request, and with ABORTED when the job ends without answering it.
  base::Result<NmapScanDeleteJobResponse> DeleteJob(const base::Context& ctx,
                                                    const NmapScanDeleteJobRequest& req) override;

  // The record's settings in the form "{Name:value ...}".
  std::string String() const;

 private:
  struct DeleteRequest {
    base::Chan<NmapScanDeleteJobResponse> reply{1};  // closed unanswered when the job ends
  };
  using Sweep = std::vector<base::Chan<brask::ExclusiveOutcome>>;

  base::Status run(const base::Context& b);
  base::Status sweep(const base::Context& s, const base::Chan<Sweep>& sweeps);
  base::Status scan(const base::Context& s, const CorvathNode& node);
  void log(const base::Status& st, const CorvathNode& node);
  void collect(base::Chan<Sweep> sweeps);
  void updateStatus(NmapScanJob::Status next);
  base::Chan<std::shared_ptr<DeleteRequest>> deleteQueue();

  brask::Exclusive exclusive_;
  brask::Workers workers_;
  std::mutex mu_;
  std::set<std::string> failures_;
  NmapScanJob::Status status_ = NmapScanJob::STATUS_UNKNOWN;
  std::optional<std::chrono::system_clock::time_point> lastScanStartTime_;
  std::optional<std::chrono::system_clock::time_point> lastScanEndTime_;
  std::once_flag once_;
  std::optional<base::Chan<std::shared_ptr<DeleteRequest>>> deleteRequestCh_;
};

}  // namespace job
