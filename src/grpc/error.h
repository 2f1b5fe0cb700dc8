// Error: the gRPC status a session method answers for an error from anywhere below it. A
// status raised deep inside keeps its code and details, a caller's deadline or cancellation is
// reported as such, and any other error gets the code the operation names.
//
// The namespace is grpcstatus (gRPC itself owns the namespace grpc).
//
// Thread safety: pure functions.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>

#include "base/error.h"

namespace grpcstatus {

// Walks err's chain from the outside in, each link the one error the previous one wraps; the
// first link that matches decides:
//  - err itself carries a status: that status unchanged;
//  - a link carries a status: its code and details, with err's whole text as the message;
//  - a link is the deadline error of contexts: DEADLINE_EXCEEDED with the link's text;
//  - a link is the cancellation error of contexts: CANCELLED with the link's text;
// and at the end of the chain (a leaf, or a join of several errors) code with err's whole text.
// A status OK, found or given, answers no error. The answer carries its status as an error made
// by rpcutil::StatusError, so a call that ends with it ends with exactly that status.
std::optional<base::Error> Error(grpc::StatusCode code, const base::Error& err);
// No error for OK; otherwise as above.
base::Status Error(grpc::StatusCode code, const base::Status& st);

}  // namespace grpcstatus
