#include "pellix/tessary/job/job.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary::job {

void UnimplementedNmapScanServer::DeleteJob(const base::Context&, const NmapScanDeleteJobRequest&,
                                            rpcutil::UnaryDone<NmapScanDeleteJobResponse> done) {
  done(base::Err(rpcutil::Unimplemented("DeleteJob")));
}

base::Result<NmapScanGetJobResponse> UnimplementedNmapScanServer::GetJob(
    const base::Context&, const NmapScanGetJobRequest&) {
  return base::Err(rpcutil::Unimplemented("GetJob"));
}

namespace {

// Both methods are registered raw and parse their requests themselves, so that a request that
// does not parse is answered INVALID_ARGUMENT. Neither holds a thread: a restart waits for the
// job through its completion, and the status is read at once.
using RawService = NmapScan::WithRawCallbackMethod_DeleteJob<
    NmapScan::WithRawCallbackMethod_GetJob<NmapScan::Service>>;

class NmapScanService final : public RawService {
 public:
  explicit NmapScanService(NmapScanServer& impl) : impl_(impl) {}
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(DeleteJob, NmapScanDeleteJobRequest, NmapScanDeleteJobResponse)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(GetJob, NmapScanGetJobRequest, NmapScanGetJobResponse)

 private:
  NmapScanServer& impl_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterNmapScanServer(grpc::ServerBuilder& builder,
                                                      NmapScanServer& impl) {
  auto service = std::make_unique<NmapScanService>(impl);
  builder.RegisterService(service.get());
  return service;
}

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {NmapScanJob::descriptor()->file(), NmapScanGetJobRequest::descriptor()->file()};
}

}  // namespace pellix::tessary::job
