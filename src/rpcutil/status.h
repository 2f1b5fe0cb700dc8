// Errors and RPC statuses: the framework's failures as base::Error values, and the status an
// incoming call ends with for an Error that a service returns.
//
// Thread safety: all functions are pure.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace rpcutil {

// A status as the framework delivered it; carried by the errors StatusError makes so that the
// status can be handed on unchanged (code, message and binary details).
struct StatusDetail : base::ErrorDetail {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;
  std::string text;  // the text of the error that carries this detail
};

// The name of a status code: "OK", "Canceled", "Unknown", "InvalidArgument", ...,
// "Unauthenticated"; "Code(<n>)" for a number without a name.
std::string CodeName(int code);

// A failed call's status as an error: text "rpc error: code = <name> desc = <message>", the
// status code (Error::Code) and the status itself (StatusDetail). The cause, when given, is
// wrapped too, so the error also Is whatever the cause is (used for the caller's own
// cancellation). An OK status is not a failure and must not be passed.
base::Error StatusError(const grpc::Status& status);
base::Error StatusError(const grpc::Status& status, const base::Error& cause);

// The status an incoming call ends with for an error that a service returns:
//  - an error made by StatusError (a status received from another call) keeps that status;
//  - an error that carries a status code, itself or in what it wraps, keeps the code and takes
//    the whole error's text as the message (and the wrapped status's details, if any);
//  - any other error is UNKNOWN with its text.
// A carried code OK would report a failure as success; it becomes UNKNOWN.
grpc::Status ToStatus(const base::Error& err);
// OK for success, otherwise ToStatus of the error.
grpc::Status ToStatus(const base::Status& status);

// An error that carries a status code and this text (a service's own refusals).
base::Error CodeError(grpc::StatusCode code, std::string text);

// The answer of a method that a service does not provide: UNIMPLEMENTED
// "method <name> not implemented".
base::Error Unimplemented(std::string_view method);

}  // namespace rpcutil
