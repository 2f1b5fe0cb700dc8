#include "rpcutil/status.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace rpcutil {

std::string CodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

namespace {

base::Error MakeStatusError(const grpc::Status& status, const base::Error* cause) {
  auto detail = std::make_shared<StatusDetail>();
  detail->code = status.error_code();
  detail->message = status.error_message();
  detail->details = status.error_details();
  detail->text =
      "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message();
  std::string text = detail->text;
  std::vector<base::Error> parts;
  parts.push_back(base::Error::WithCode(status.error_code(), status.error_message()));
  parts.push_back(
      base::Error::WithDetail(std::move(detail), status.error_message(), base::ErrorKind::kStatus));
  if (cause != nullptr) parts.push_back(*cause);
  return base::Join(std::move(parts)).WrapAs(std::move(text), base::ErrorKind::kStatus);
}

}  // namespace

base::Error StatusError(const grpc::Status& status) { return MakeStatusError(status, nullptr); }

base::Error StatusError(const grpc::Status& status, const base::Error& cause) {
  return MakeStatusError(status, &cause);
}

base::Error CodeError(grpc::StatusCode code, std::string text) {
  return base::Error::WithCode(code, std::move(text));
}

base::Error Unimplemented(std::string_view method) {
  return CodeError(grpc::StatusCode::UNIMPLEMENTED,
                   "method " + std::string(method) + " not implemented");
}

grpc::Status ToStatus(const base::Error& err) {
  const auto* detail = err.As<StatusDetail>();
  if (detail != nullptr && detail->text == err.Text() && detail->code != grpc::StatusCode::OK) {
    return grpc::Status(detail->code, detail->message, detail->details);
  }
  std::optional<int> code = err.Code();
  if (code && *code > 0 && *code <= grpc::StatusCode::UNAUTHENTICATED) {
    return grpc::Status(static_cast<grpc::StatusCode>(*code), err.Text(),
                        detail != nullptr ? detail->details : std::string());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

grpc::Status ToStatus(const base::Status& status) {
  if (status) return grpc::Status::OK;
  return ToStatus(status.error());
}

}  // namespace rpcutil
