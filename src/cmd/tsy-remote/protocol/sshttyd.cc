// Web-terminal sessions: records served by the one shared web-terminal container. A session
// owns no container; it holds the host it is for, the container's URL and its conditions. At
// most 100 sessions exist after a creation.
#include <algorithm>

#include "base/uuid.h"
#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace tsyremote::protocol {

namespace tessary = pellix::tessary;
using grpc::StatusCode;

namespace {

// "r" and a random UUID with "_" for "-": 37 characters that always match the id rule.
std::string GenerateSshttydSessionID() {
  std::string id = "r" + base::NewUUID();
  std::replace(id.begin(), id.end(), '-', '_');
  return id;
}

}  // namespace

base::Result<SshttydSession> Core::CreateSessionOnController(
    const CreateSshttydSessionRequest& req) {
  auto [ctx, cancel] = BackgroundContext(kSessionLimit);
  Cleanup release(cancel);

  const SshttydSession& in = req.sshttyd_session();
  if (in.host().empty()) {
    return base::Err(rpcutil::CodeError(StatusCode::INVALID_ARGUMENT, "missing host"));
  }
  if (!OnlyFields(in, {"host"})) {
    return base::Err(
        rpcutil::CodeError(StatusCode::INVALID_ARGUMENT, "disallowed field not in (host)"));
  }
  if (auto st = DeleteExistingSessionIfLimitReached<SshttydSession>(ctx, kSshttydSessionLimit);
      !st) {
    return base::Err(st.error());
  }
  auto address = DaemonHostname(ctx, SshttydKind());
  if (!address) return base::Err(Mapped(StatusCode::FAILED_PRECONDITION, address.error()));

  const google::protobuf::Timestamp now = ToTimestamp(time.WallNow());
  auto session = std::make_shared<SshttydSession>();
  *session->mutable_create_time() = now;
  session->set_host(in.host());
  tessary::SetResourceID(*session, GenerateSshttydSessionID());
  SetCreatedConditions(session.get());
  const std::string key = StoreResource(session);
  Cleanup unstore([this, key] { DeleteResource(key); });

  auto ready = std::make_shared<SshttydSession>(*session);
  ready->set_url("http://" + *address + ":7681");
  log->WithField("url", ready->url())->Info("created session.Url");
  tessary::UpdateConditions(ready.get(),
                            {MakeCondition(kConditionInitialized, tessary::kConditionTrue)});
  StoreResource(ready);
  if (!StartSshttydStatusController(ready)) {
    log->Warning("status controller cancelled");
    return base::Err(rpcutil::CodeError(StatusCode::CANCELLED, "status controller canceled"));
  }
  unstore.Dismiss();
  return *ready;
}

}  // namespace tsyremote::protocol
