// The node's end of the tunnel's exchanges with a device.
//
// RoundTrip performs one unary exchange: the request message becomes one device request (its
// body whole, sent with its length stated, or in chunks followed by the trailer lines when the
// message has trailer lines), the answer is read whole and becomes one response message. A 101
// answer is refused ("http.RoundTrip unsupported status code 101: 101 Switching Protocols"):
// upgrades travel only by stream. An answer whose message would be larger than the caller
// takes (kMessageLimit) is refused with RESOURCE_EXHAUSTED "http.RoundTrip answer larger than
// max (4194304 bytes)": its body is read no further than that, and its connection is closed.
//
// RoundTripServer serves one HttpStream call as one exchange (see roundtrip_server.cc for the
// frame order). Neither holds a thread while it waits: each exchange is a state machine on a
// strand of the transport's executor, and the end of the call's context (the caller's cancel,
// its deadline, the server's stop) cancels what is pending toward the device.
//
// Thread safety: both may be called from any thread; their handlers run on the exchange's
// strand.
#pragma once

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/http/device.h"
#include "pellix/tessary/models.pb.h"

namespace pellix::tessary::http {

// The run of body bytes that one read of a body, and so one chunk frame, holds at most.
inline constexpr size_t kCopyBuffer = 32 << 10;
// A unary answer's message is bounded by the framework's own default (frames.h).
static_assert(kMessageLimit == GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH);

using RoundTripDone = std::move_only_function<void(base::Result<HttpProxy_Response>)>;

// One unary exchange under ctx: done gets the response or the failure (the request's own,
// the device's, the time limit of the message's timeout, or ctx's end). req must stay valid
// until done is called.
void RoundTrip(const base::Context& ctx, DeviceTransport& transport, const HttpProxy_Request& req,
               RoundTripDone done);

// The device request of a unary exchange: the body rules applied to the message (whole, with
// its length stated; in chunks when there are trailer lines; none when empty).
DeviceRequest::Spec TransformProxyRequest(const HttpProxy_Request& req);
// The response message of a device's answer whose body was read whole.
HttpProxy_Response TransformProxyResponse(const std::string& id, const DeviceRequest::Answer& a,
                                          std::string body);
// The response header frame of a device's answer: status, version, header lines, and the
// declared trailer names.
HttpStream_Response_Header ResToStreamResponseHeader(const DeviceRequest::Answer& a);

// Called for every frame of a stream, after the fact, on the exchange's strand: a frame
// received (received set) or sent (sent set).
using StreamObserver =
    std::function<void(const HttpStream_Request* received, const HttpStream_Response* sent)>;
// Called once, on the exchange's strand, with the outcome the call ends with.
using StreamClosed = std::function<void(const base::Status& outcome)>;

// Serves one HttpStream call; the service method returns the reactor. observer and closed may
// be empty.
grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* RoundTripServer(
    grpc::CallbackServerContext* sc, DeviceTransport& transport, StreamObserver observer,
    StreamClosed closed);

}  // namespace pellix::tessary::http
