// Server: tsy-remote's implementation of the Remote service. It is the session manager
// (protocol::Docker, which serves the session methods) and runs nmap scans itself; the tunnel
// methods are the tunnel's handlers' (TunnelHandlers).
//
// Thread safety: every method may be called from many threads at once; the Server keeps no
// state of its own besides the nmap bound, which guards its own, and the session manager's.
#pragma once

#include <memory>

#include "asyncio/slots.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-remote/protocol/docker.h"
#include "logutil/logger.h"
#include "pellix/tessary/remote.h"

namespace tsyremote {

class Server final : public protocol::Docker {
 public:
  // logger: the program's (the session manager's too); nmaps: the bound on the nmap processes
  // of all scans at once. The session manager's other fields are set before Init.
  Server(logutil::FieldLoggerPtr logger, std::shared_ptr<asyncio::Slots> nmaps);

  // Runs nmap on the request's targets for as long as the call lasts, once a slot of the bound
  // is free (the call waits for one in order, holding no thread); a cancelled call or a passed
  // deadline kills nmap, or ends the wait. Logs "nmap scan stopped" at debug with the outcome.
  void NmapScan(const base::Context& ctx, const pellix::tessary::NmapScan_Request& req,
                rpcutil::UnaryDone<pellix::tessary::NmapScan_Response> done) override;

 private:
  std::shared_ptr<asyncio::Slots> nmaps_;
};

// A list of texts as one log value: "[a b c]".
base::Value ListValue(const google::protobuf::RepeatedPtrField<std::string>& items);

}  // namespace tsyremote
