// Web-terminal sessions: records served by the one shared web-terminal container. A session
// owns no container; it holds the host it is for, the container's URL and its conditions. At
// most 100 sessions exist after a creation.
#include <algorithm>

#include "base/uuid.h"
#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace protocol {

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

// ---- Reads ----

base::Result<ListSshttydSessionsResponse> Core::ListSshttydSessions(const base::Context& ctx) {
  std::vector<std::shared_ptr<const SshttydSession>> list;
  std::optional<base::Error> err;
  RangeResources([&](const std::string&, const StoredResource& r) {
    if (auto* s = std::get_if<std::shared_ptr<const SshttydSession>>(&r)) {
      auto at = std::lower_bound(list.begin(), list.end(), *s, [](const auto& a, const auto& b) {
        return LessResourceCreateTime(*a, *b);
      });
      list.insert(at, *s);
    }
    if (ctx.Done()) {
      err = ScopeError(ctx);
      return false;
    }
    return true;
  });
  if (err) return base::Err(*err);
  ListSshttydSessionsResponse out;
  for (const auto& s : list) *out.add_sshttyd_sessions() = *s;
  return out;
}

base::Result<SshttydSession> Core::GetSshttydSession(const std::string& name) {
  auto s = LoadSshttydSession(name);
  if (!s) return base::Err(ResourceNotFound(name));
  return **s;
}

// ---- Requests to the controller ----

base::Result<SshttydSession> Core::CreateSshttydSession(const base::Context& ctx,
                                                        const CreateSshttydSessionRequest& req) {
  sshttydSession.creating.fetch_add(1);
  Cleanup uncount([this] { sshttydSession.creating.fetch_sub(1); });
  auto rec = std::make_shared<CreateSshttydRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, sshttydSession.create, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

base::Result<SshttydSession> Core::UpdateSshttydSession(const base::Context& ctx,
                                                        const UpdateSshttydSessionRequest& req) {
  auto rec = std::make_shared<UpdateSshttydRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, sshttydSession.update, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

base::Result<Empty> Core::DeleteSshttydSession(const base::Context& ctx,
                                               const DeleteSshttydSessionRequest& req) {
  auto rec = std::make_shared<DeleteSshttydRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, sshttydSession.del, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

// ---- The controller ----

void Core::SshttydSessionController() {
  for (;;) {
    std::shared_ptr<CreateSshttydRecord> create;
    std::shared_ptr<UpdateSshttydRecord> update;
    std::shared_ptr<DeleteSshttydRecord> del;
    bool stopping = false;
    base::Select(
        {base::RecvCase(sshttydSession.del, [&](auto v) { del = v.value_or(nullptr); }),
         base::RecvCase(sshttydSession.update, [&](auto v) { update = v.value_or(nullptr); }),
         base::RecvCase(sshttydSession.create, [&](auto v) { create = v.value_or(nullptr); }),
         base::DoneCase(stop, [&] { stopping = true; })});
    if (stopping) return;
    if (del) {
      auto [ctx, cancel] = BackgroundContext(kSessionLimit);
      auto r = DeleteSshttydSessionWithContext(ctx, del->req);
      cancel();
      if (r)
        del->res = *r;
      else
        del->err = r.error();
      del->done.Close();
    } else if (update) {
      auto r = UpdateSshttydSessionOnController(update->req);
      if (r)
        update->res = std::move(*r);
      else
        update->err = r.error();
      update->done.Close();
    } else if (create) {
      auto r = CreateSshttydSessionOnController(create->req);
      if (r)
        create->res = std::move(*r);
      else
        create->err = r.error();
      create->done.Close();
    }
  }
}

base::Result<SshttydSession> Core::CreateSshttydSessionOnController(
    const CreateSshttydSessionRequest& req) {
  sshttydSession.creating.fetch_add(1);
  Cleanup uncount([this] { sshttydSession.creating.fetch_sub(1); });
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
  if (auto st = DeleteExistingSshttydSessionIfLimitReached(ctx); !st) return base::Err(st.error());
  auto address = DaemonHostname(ctx, SshttydKind());
  if (!address) return base::Err(Mapped(StatusCode::FAILED_PRECONDITION, address.error()));

  const google::protobuf::Timestamp now = ToTimestamp(time.WallNow());
  auto session = std::make_shared<SshttydSession>();
  *session->mutable_create_time() = now;
  session->set_host(in.host());
  tessary::SetResourceID(*session, GenerateSshttydSessionID());
  tessary::Condition active = MakeCondition(kConditionActive, tessary::kConditionTrue);
  *active.mutable_last_heartbeat_time() = now;
  *active.mutable_last_transition_time() = now;
  tessary::UpdateConditions(session.get(),
                            {MakeCondition(kConditionReady, tessary::kConditionFalse), active,
                             MakeCondition(kConditionInitialized, tessary::kConditionFalse)});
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

base::Status Core::DeleteExistingSshttydSessionIfLimitReached(const base::Context& ctx) {
  auto list = ListSshttydSessions(ctx);
  if (!list) return base::Err(Mapped(StatusCode::INTERNAL, list.error()));
  if (static_cast<size_t>(list->sshttyd_sessions_size()) < kSshttydSessionLimit) return base::Ok();
  const SshttydSession* victim = &list->sshttyd_sessions(0);
  for (const auto& s : list->sshttyd_sessions()) {
    if (tessary::GetCondition(&s, kConditionActive).status() == tessary::kConditionFalse) {
      victim = &s;
      break;
    }
  }
  DeleteSshttydSessionRequest del;
  del.set_name(victim->name());
  if (auto r = DeleteSshttydSessionWithContext(ctx, del); !r) {
    return base::Err(Mapped(StatusCode::INTERNAL, r.error()));
  }
  return base::Ok();
}

base::Result<SshttydSession> Core::UpdateSshttydSessionOnController(
    const UpdateSshttydSessionRequest& req) {
  const std::string& name = req.sshttyd_session().name();
  if (req.has_update_mask()) {
    const auto& paths = req.update_mask().paths();
    if (paths.empty()) {
      auto stored = LoadSshttydSession(name);
      if (!stored) return base::Err(ResourceNotFound(name));
      return **stored;
    }
    if (paths.size() != 1 || paths[0] != "conditions") return base::Err(InvalidUpdateMask(paths));
  }
  auto stored = LoadSshttydSession(name);
  if (!stored) return base::Err(ResourceNotFound(name));
  auto next = std::make_shared<SshttydSession>(**stored);
  *next->mutable_conditions() = req.sshttyd_session().conditions();
  StoreResource(next);
  LogTransitions(log, name, (*stored)->conditions(), next->conditions());
  return *next;
}

base::Result<Empty> Core::DeleteSshttydSessionWithContext(const base::Context&,
                                                          const DeleteSshttydSessionRequest& req) {
  auto stored = LoadSshttydSession(req.name());
  if (!stored) return base::Err(ResourceNotFound(req.name()));
  auto deleting = std::make_shared<SshttydSession>(**stored);
  tessary::UpdateConditions(deleting.get(),
                            {MakeCondition(kConditionReady, tessary::kConditionFalse, "Deleting")});
  StoreResource(deleting);
  StopSshttydStatusController(req.name());
  DeleteResource(req.name());
  return Empty();
}

}  // namespace protocol
