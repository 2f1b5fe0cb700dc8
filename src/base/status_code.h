// The RPC status codes, in the gRPC numbering, that errors carry (Error::WithCode), so that
// domain code can refuse a call with the status its RPC caller gets without linking the RPC
// framework. rpcutil turns the carried code into the call's status.
//
// Thread safety: constants and a pure function.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

enum class StatusCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// An error with this text that carries the code.
inline Error CodeError(StatusCode code, std::string text) {
  return Error::WithCode(static_cast<int>(code), std::move(text));
}

}  // namespace base
