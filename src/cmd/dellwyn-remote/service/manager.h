// The manager as the RPC fronts see it: the request path into the manager's loop (Send), the
// records it answers beside the loop, and the collaborators it passes through.
//
// A request carries its own completion, typed by the request: Call<Req> completes with the
// response of Req's method (ResponseOf), a StreamCall<Req> sends that method's messages and
// completes with the stream's end. A handler whose result does not fit its request does not
// compile.
//
// Include only from code that links the protocol package with its services
// (pellix_dellwyn_remote).
//
// Thread safety: every operation may be called from any thread; completions are called on any
// thread.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "cmd/dellwyn-remote/service/service.h"
#include "pellix/dellwyn/remote/sessions.pb.h"
#include "pellix/dellwyn/remote/system.pb.h"
#include "rpcutil/server.h"

namespace dellwynremote::service {

namespace remote = pellix::dellwyn::remote;

// The response message of each request the manager takes.
template <typename Req>
struct ResponseOf;
#define DELLWYN_RESPONSE_OF(Req, Resp) \
  template <>                          \
  struct ResponseOf<remote::Req> {     \
    using type = remote::Resp;         \
  };
DELLWYN_RESPONSE_OF(SessionsCreateRequest, SessionsCreateResponse)
DELLWYN_RESPONSE_OF(SessionsConnectRequest, SessionsConnectResponse)
DELLWYN_RESPONSE_OF(SessionsDisconnectRequest, SessionsDisconnectResponse)
DELLWYN_RESPONSE_OF(SessionsDeleteRequest, SessionsDeleteResponse)
DELLWYN_RESPONSE_OF(SessionsDisableRequest, SessionsDisableResponse)
DELLWYN_RESPONSE_OF(SessionsEnableRequest, SessionsEnableResponse)
DELLWYN_RESPONSE_OF(SessionsAddDeviceRequest, SessionsAddDeviceResponse)
DELLWYN_RESPONSE_OF(SessionsAddRouteRequest, SessionsAddRouteResponse)
DELLWYN_RESPONSE_OF(SessionsSetUserMacRequest, SessionsSetUserMacResponse)
DELLWYN_RESPONSE_OF(SystemResetRequest, SystemResetResponse)
DELLWYN_RESPONSE_OF(SystemDisableRequest, SystemDisableResponse)
DELLWYN_RESPONSE_OF(SystemEnableRequest, SystemEnableResponse)
#undef DELLWYN_RESPONSE_OF

// A session request, or System Reset: the caller's scope (the handler's scripts run under it),
// the request, and the completion that takes the one result.
template <typename Req>
struct Call {
  base::Context ctx;
  Req req;
  rpcutil::UnaryDone<typename ResponseOf<Req>::type> done;
};

// System Disable and Enable: the stream's scope, the request, send for each message (it does
// not wait for the caller: the front keeps the messages until they are written; a caller that
// has gone ends the run through the stream's scope), and done with the stream's end after the
// last send.
template <typename Req>
struct StreamCall {
  base::Context ctx;
  Req req;
  std::function<base::Status(const typename ResponseOf<Req>::type&)> send;
  std::function<void(base::Status)> done;
};

// The twelve kinds of request the manager's loop handles.
using Request =
    std::variant<Call<remote::SessionsCreateRequest>, Call<remote::SessionsConnectRequest>,
                 Call<remote::SessionsDisconnectRequest>, Call<remote::SessionsDeleteRequest>,
                 Call<remote::SessionsDisableRequest>, Call<remote::SessionsEnableRequest>,
                 Call<remote::SessionsAddDeviceRequest>, Call<remote::SessionsAddRouteRequest>,
                 Call<remote::SessionsSetUserMacRequest>, StreamCall<remote::SystemDisableRequest>,
                 StreamCall<remote::SystemEnableRequest>, Call<remote::SystemResetRequest>>;

class Manager {
 public:
  virtual ~Manager() = default;

  // Hands the request to the manager's loop and returns at once. The request's completion is
  // called exactly once: with the handler's result, or with CANCELLED "manager send error:
  // <reason>" when the manager cannot take the request ("exiting on signal" after a stop
  // signal; the error of the manager's scope once it has ended; the error of the request's
  // scope when that ends while the request waits for the loop).
  virtual void Send(Request request) = 0;

  virtual remote::Metadata Metadata() const = 0;
  virtual remote::Config Config() const = 0;
  // The current state record.
  virtual remote::State State() const = 0;

  // The collaborators, passed through.
  virtual Sessions& Store() = 0;
  virtual Firewall& Filter() = 0;
};

}  // namespace dellwynremote::service
