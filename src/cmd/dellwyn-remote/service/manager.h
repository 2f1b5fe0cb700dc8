// The manager as the RPC fronts see it: the request path into the manager's loop (Send), the
// records it answers beside the loop, and the collaborators it forwards to.
//
// Include only from code that links the protocol package with its services
// (pellix_dellwyn_remote).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/dellwyn-remote/service/service.h"
#include "pellix/dellwyn/remote/sessions.pb.h"
#include "pellix/dellwyn/remote/system.h"

namespace dellwynremote::service {

namespace remote = pellix::dellwyn::remote;

// A session request, or System Reset: the caller's scope and the request record.
template <typename Req>
struct Call {
  base::Context ctx;
  Req req;
};
// System Disable and Enable: the request and the server's end of the stream, whose scope the
// handler uses. The stream outlives the request: the front waits for the result.
struct SystemDisableCall {
  remote::SystemDisableRequest req;
  remote::System_DisableServer* stream;
};
struct SystemEnableCall {
  remote::SystemEnableRequest req;
  remote::System_EnableServer* stream;
};

// The twelve kinds of request the manager's loop handles.
using Request =
    std::variant<Call<remote::SessionsCreateRequest>, Call<remote::SessionsConnectRequest>,
                 Call<remote::SessionsDisconnectRequest>, Call<remote::SessionsDeleteRequest>,
                 Call<remote::SessionsDisableRequest>, Call<remote::SessionsEnableRequest>,
                 Call<remote::SessionsAddDeviceRequest>, Call<remote::SessionsAddRouteRequest>,
                 Call<remote::SessionsSetUserMacRequest>, SystemDisableCall, SystemEnableCall,
                 Call<remote::SystemResetRequest>>;

// The result of one request: the response message (none for the system streams and for a
// failure) and the error.
struct Reply {
  std::shared_ptr<google::protobuf::Message> response;
  std::optional<base::Error> error;
};
// Has room for exactly one reply.
using ReplyQueue = base::Chan<Reply>;

class Manager {
 public:
  virtual ~Manager() = default;

  // Hands the request to the manager's loop; after success exactly one reply arrives on reply
  // (if given). Fails, with nothing queued, with "exiting on signal" after a stop signal, or
  // with the error of the manager's scope or of ctx when either ends first.
  virtual base::Status Send(const base::Context& ctx, Request request,
                            std::optional<ReplyQueue> reply) = 0;

  virtual remote::Metadata Metadata() const = 0;
  virtual remote::Config Config() const = 0;
  // The current state record.
  virtual remote::State State() const = 0;
  virtual std::string GenerateUUID() const = 0;

  // The collaborators, passed through.
  virtual Sessions& Store() = 0;
  virtual Firewall& Filter() = 0;
};

}  // namespace dellwynremote::service
