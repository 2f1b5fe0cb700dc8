#include "grpc/error.h"

#include "rpcutil/status.h"

namespace grpcstatus {
namespace {

// The status the link itself carries: one received from another call (rpcutil::StatusError,
// message and details as received) or a service's own coded error (message its text).
std::optional<grpc::Status> OwnStatus(const base::Error& link) {
  if (const auto* d = link.As<rpcutil::StatusDetail>(); d != nullptr && d->text == link.Text()) {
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
  return rpcutil::StatusError(st);
}

}  // namespace

std::optional<base::Error> Error(grpc::StatusCode code, const base::Error& err) {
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

base::Status Error(grpc::StatusCode code, const base::Status& st) {
  if (st) return base::Ok();
  if (auto e = Error(code, st.error())) return base::Err(*e);
  return base::Ok();
}

}  // namespace grpcstatus
