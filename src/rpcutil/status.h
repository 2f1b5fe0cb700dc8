// Errors and RPC statuses: the framework's failures as base::Error values, the status an
// incoming call ends with for an Error that a service returns, and the error a method answers
// for an error from anywhere below it.
//
// Thread safety: all functions are pure.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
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

// The error a method answers for err, an error from anywhere below it: a status raised deep
// inside keeps its code and details, a caller's deadline or cancellation is reported as such,
// and any other error gets code, the one the operation names. Walks err's chain from the outside
// in, each link the one error the previous one wraps; the first link that matches decides:
//  - err itself carries a status: that status unchanged;
//  - a link carries a status: its code and details, with err's whole text as the message;
//  - a link is the deadline error of contexts: DEADLINE_EXCEEDED with the link's text;
//  - a link is the cancellation error of contexts: CANCELLED with the link's text;
// and at the end of the chain (a leaf, or a join of several errors) code with err's whole text.
// A status OK, found or given, answers no error. The answer carries its status as an error made
// by StatusError, so a call that ends with it ends with exactly that status.
std::optional<base::Error> AnswerError(grpc::StatusCode code, const base::Error& err);
// No error for OK; otherwise as above.
base::Status AnswerError(grpc::StatusCode code, const base::Status& st);

// The answer of a method that a service does not provide: UNIMPLEMENTED
// "method <name> not implemented".
base::Error Unimplemented(std::string_view method);

}  // namespace rpcutil
