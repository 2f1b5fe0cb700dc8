#include "pellix/tessary/job/job.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary::job {

base::Result<NmapScanDeleteJobResponse> UnimplementedNmapScanServer::DeleteJob(
    const base::Context&, const NmapScanDeleteJobRequest&) {
  return base::Err(rpcutil::Unimplemented("DeleteJob"));
}

base::Result<NmapScanGetJobResponse> UnimplementedNmapScanServer::GetJob(
    const base::Context&, const NmapScanGetJobRequest&) {
  return base::Err(rpcutil::Unimplemented("GetJob"));
}

namespace {

// Both methods are registered raw and parse their requests themselves, so that a request that
// does not parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsed).
using RawService = NmapScan::WithRawCallbackMethod_DeleteJob<
    NmapScan::WithRawCallbackMethod_GetJob<NmapScan::Service>>;

class NmapScanService final : public RawService {
 public:
  NmapScanService(NmapScanServer& impl, asyncio::CallPool* pool) : impl_(impl), pool_(pool) {}
  RPCUTIL_SERVE_UNARY_PARSED(DeleteJob, NmapScanDeleteJobRequest, NmapScanDeleteJobResponse)
  RPCUTIL_SERVE_UNARY_PARSED(GetJob, NmapScanGetJobRequest, NmapScanGetJobResponse)

 private:
  NmapScanServer& impl_;
  asyncio::CallPool* pool_;  // null: the process's shared pool
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterNmapScanServer(grpc::ServerBuilder& builder,
                                                      NmapScanServer& impl,
                                                      asyncio::CallPool* pool) {
  auto service = std::make_unique<NmapScanService>(impl, pool);
  builder.RegisterService(service.get());
  return service;
}

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {NmapScanJob::descriptor()->file(), NmapScanGetJobRequest::descriptor()->file()};
}

}  // namespace pellix::tessary::job
