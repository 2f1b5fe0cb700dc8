// The pellix.tessary.job protocol: the NmapScan service through which outside callers read the
// device registry's scan job and restart it. Only the server side is used.
//
// Thread safety: the server calls the handlers on the framework's threads (rpcutil/server.h):
// neither may block. DeleteJob completes through its done, from any thread; GetJob answers at
// once.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/job/models.pb.h"
#include "pellix/tessary/job/nmap_scan.grpc.pb.h"
#include "pellix/tessary/job/nmap_scan.pb.h"
#include "rpcutil/server.h"

namespace pellix::tessary::job {

class NmapScanServer {
 public:
  virtual ~NmapScanServer() = default;
  virtual void DeleteJob(const base::Context& ctx, const NmapScanDeleteJobRequest& req,
                         rpcutil::UnaryDone<NmapScanDeleteJobResponse> done) = 0;
  virtual base::Result<NmapScanGetJobResponse> GetJob(const base::Context& ctx,
                                                      const NmapScanGetJobRequest& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented".
class UnimplementedNmapScanServer : public NmapScanServer {
 public:
  void DeleteJob(const base::Context& ctx, const NmapScanDeleteJobRequest& req,
                 rpcutil::UnaryDone<NmapScanDeleteJobResponse> done) override;
  base::Result<NmapScanGetJobResponse> GetJob(const base::Context& ctx,
                                              const NmapScanGetJobRequest& req) override;
};

// Registers impl with the server being built. The returned service must outlive the server.
std::unique_ptr<grpc::Service> RegisterNmapScanServer(grpc::ServerBuilder& builder,
                                                      NmapScanServer& impl);

// The package's schema files in the runtime's registry: models, nmap_scan.
std::vector<const google::protobuf::FileDescriptor*> SchemaFiles();

}  // namespace pellix::tessary::job
