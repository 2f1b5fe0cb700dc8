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

namespace {

// The status the link itself carries: one received from another call (StatusError, message and
// details as received) or a service's own coded error (message its text).
std::optional<grpc::Status> OwnStatus(const base::Error& link) {
  if (const auto* d = link.As<StatusDetail>(); d != nullptr && d->text == link.Text()) {
    return grpc::Status(d->code, d->message, d->details);
  }
  if (link.Kind() == base::ErrorKind::kStatus && link.Causes().empty()) {
    if (auto code = link.Code())
      return grpc::Status(static_cast<grpc::StatusCode>(*code), link.Text());
  }
  return std::nullopt;
}

std::optional<base::Error> Answer(const grpc::Status& st) {
  if (st.ok()) return std::nullopt;
  return StatusError(st);
}

}  // namespace

std::optional<base::Error> AnswerError(grpc::StatusCode code, const base::Error& err) {
  if (auto own = OwnStatus(err)) return Answer(*own);
  for (const base::Error* link = &err;;) {
    if (auto st = OwnStatus(*link)) {
      return Answer(grpc::Status(st->error_code(), err.Text(), st->error_details()));
    }
    if (link->Kind() == base::ErrorKind::kDeadlineExceeded) {
      return Answer(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, link->Text()));
    }
    if (link->Kind() == base::ErrorKind::kCanceled) {
      return Answer(grpc::Status(grpc::StatusCode::CANCELLED, link->Text()));
    }
    // A join wraps several errors at once: it has no single next link.
    if (link->Causes().size() != 1) break;
    link = &link->Causes().front();
  }
  return Answer(grpc::Status(code, err.Text()));
}

base::Status AnswerError(grpc::StatusCode code, const base::Status& st) {
  if (st) return base::Ok();
  if (auto e = AnswerError(code, st.error())) return base::Err(*e);
  return base::Ok();
}

}  // namespace rpcutil
