// Guacamole sessions: one container of the web application per session, beside the shared
// guacd container, with its user mapping written in before it starts. A node keeps at most one
// session: a creation deletes the existing one first.
#include <algorithm>

#include "base/io.h"
#include "base/quote.h"
#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "cmd/tsy-remote/protocol/usermapping.h"
#include "grpc/error.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace protocol {

namespace tessary = pellix::tessary;
using grpc::StatusCode;

// ---- Reads ----

base::Result<ListGuacamoleSessionsResponse> Core::ListGuacamoleSessions(const base::Context& ctx) {
  std::vector<std::shared_ptr<const GuacamoleSession>> list;
  std::optional<base::Error> err;
  RangeResources([&](const std::string&, const StoredResource& r) {
    if (auto* g = std::get_if<std::shared_ptr<const GuacamoleSession>>(&r)) {
      auto at = std::lower_bound(list.begin(), list.end(), *g, [](const auto& a, const auto& b) {
        return LessResourceCreateTime(*a, *b);
      });
      list.insert(at, *g);
    }
    if (ctx.Done()) {
      err = ScopeError(ctx);
      return false;
    }
    return true;
  });
  if (err) return base::Err(*err);
  ListGuacamoleSessionsResponse out;
  for (const auto& g : list) *out.add_guacamole_sessions() = *g;
  return out;
}

base::Result<GuacamoleSession> Core::GetGuacamoleSession(const std::string& name) {
  auto s = LoadGuacamoleSession(name);
  if (!s) return base::Err(ResourceNotFound(name));
  return **s;
}

// ---- Requests to the controller ----

base::Result<GuacamoleSession> Core::CreateGuacamoleSession(
    const base::Context& ctx, const CreateGuacamoleSessionRequest& req) {
  guacamoleSession.creating.fetch_add(1);
  Cleanup uncount([this] { guacamoleSession.creating.fetch_sub(1); });
  auto rec = std::make_shared<CreateGuacamoleRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, guacamoleSession.create, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

base::Result<GuacamoleSession> Core::UpdateGuacamoleSession(
    const base::Context& ctx, const UpdateGuacamoleSessionRequest& req) {
  auto rec = std::make_shared<UpdateGuacamoleRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, guacamoleSession.update, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

base::Result<Empty> Core::DeleteGuacamoleSession(const base::Context& ctx,
                                                 const DeleteGuacamoleSessionRequest& req) {
  auto rec = std::make_shared<DeleteGuacamoleRecord>();
  rec->req = req;
  if (auto st = Handover(ctx, guacamoleSession.del, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

// ---- The controller ----

void Core::GuacamoleSessionController() {
  RemoveContainers(kTypeGuacamole);
  for (;;) {
    std::shared_ptr<CreateGuacamoleRecord> create;
    std::shared_ptr<UpdateGuacamoleRecord> update;
    std::shared_ptr<DeleteGuacamoleRecord> del;
    bool stopping = false;
    base::Select(
        {base::RecvCase(guacamoleSession.del, [&](auto v) { del = v.value_or(nullptr); }),
         base::RecvCase(guacamoleSession.update, [&](auto v) { update = v.value_or(nullptr); }),
         base::RecvCase(guacamoleSession.create, [&](auto v) { create = v.value_or(nullptr); }),
         base::DoneCase(stop, [&] { stopping = true; })});
    if (stopping) break;
    if (del) {
      auto [ctx, cancel] = BackgroundContext(kSessionLimit);
      auto r = DeleteGuacamoleSessionWithContext(ctx, del->req);
      cancel();
      if (r)
        del->res = *r;
      else
        del->err = r.error();
      del->done.Close();
    } else if (update) {
      auto r = UpdateGuacamoleSessionOnController(update->req);
      if (r)
        update->res = std::move(*r);
      else
        update->err = r.error();
      update->done.Close();
    } else if (create) {
      auto r = CreateGuacamoleSessionOnController(create->req);
      if (r)
        create->res = std::move(*r);
      else
        create->err = r.error();
      create->done.Close();
    }
  }
  RemoveContainers(kTypeGuacamole);
}

base::Result<std::string> Core::CreateGuacamoleContainer(const base::Context& ctx,
                                                         const std::string& guacdAddress) {
  auto labels = BuildLabels(kTypeGuacamole);
  if (!labels) return base::Err(labels.error());
  docker::ContainerCreateRequest req;
  req.Config.Image = guacamoleImage;
  req.Config.Env = {"GUACAMOLE_HOME=/etc/opt", "GUACD_HOSTNAME=" + guacdAddress};
  req.Config.Labels = std::move(*labels);
  req.HostConfig.NetworkMode = kNetwork;
  req.HostConfig.AutoRemove = true;
  auto created = engine.ContainerCreate(ctx, req);
  if (!created) return base::Err(created.error().Wrap("container create error"));
  LogCreateWarnings(*created, "createGuacamoleSession");
  return created->ID;
}

base::Result<GuacamoleSession> Core::CreateGuacamoleSessionOnController(
    const CreateGuacamoleSessionRequest& req) {
  guacamoleSession.creating.fetch_add(1);
  Cleanup uncount([this] { guacamoleSession.creating.fetch_sub(1); });
  auto [ctx, cancel] = BackgroundContext(kSessionLimit);
  Cleanup release(cancel);

  const GuacamoleSession& in = req.guacamole_session();
  if (in.protocol().empty()) {
    return base::Err(rpcutil::CodeError(StatusCode::INVALID_ARGUMENT, "missing protocol"));
  }
  if (!OnlyFields(in, {"protocol", "parameters"})) {
    return base::Err(rpcutil::CodeError(StatusCode::INVALID_ARGUMENT,
                                        "disallowed field not in (protocol, parameters)"));
  }
  auto guacd = DaemonHostname(ctx, GuacdKind());
  if (!guacd) return base::Err(Mapped(StatusCode::FAILED_PRECONDITION, guacd.error()));
  if (auto st = DeleteExistingGuacamoleSessionIfLimitReached(ctx); !st) {
    return base::Err(st.error());
  }

  auto id_or = CreateGuacamoleContainer(ctx, *guacd);
  if (!id_or) return base::Err(Mapped(StatusCode::INTERNAL, id_or.error()));
  const std::string id = *id_or;
  Cleanup removeContainer(
      [this, id] { (void)RemoveContainerWithTimeout(id, "createGuacamoleSession"); });

  auto inspected = engine.ContainerInspect(ctx, {id});
  if (inspected.error) return base::Err(Mapped(StatusCode::UNKNOWN, *inspected.error));
  auto name = inspected.value.Name();
  if (!name) return base::Err(Mapped(StatusCode::INTERNAL, name.error()));
  // The engine chooses the name, and it becomes the session's id: a name outside the id rule
  // fails this creation (and the container goes) rather than the program.
  if (!tessary::IsResourceID(*name)) {
    return base::Err(rpcutil::CodeError(
        StatusCode::INTERNAL,
        "container " + base::Quote(id) + " error: invalid resource id " + base::Quote(*name)));
  }
  auto created = inspected.value.CreateTime();
  if (!created) return base::Err(Mapped(StatusCode::INTERNAL, created.error()));
  auto password = passwords.Generate();
  if (!password) {
    return base::Err(
        Mapped(StatusCode::INTERNAL, password.error().Wrap("password generator error")));
  }

  auto session = std::make_shared<GuacamoleSession>();
  *session->mutable_create_time() = ToTimestamp(*created);
  session->set_protocol(in.protocol());
  session->set_username("nobody");
  session->set_password(*password);
  tessary::SetResourceID(*session, *name);
  *session->mutable_parameters() = in.parameters();
  tessary::Condition active = MakeCondition(kConditionActive, tessary::kConditionTrue);
  *active.mutable_last_heartbeat_time() = session->create_time();
  *active.mutable_last_transition_time() = session->create_time();
  tessary::UpdateConditions(session.get(),
                            {MakeCondition(kConditionReady, tessary::kConditionFalse), active,
                             MakeCondition(kConditionInitialized, tessary::kConditionFalse)});
  const std::string key = StoreResource(session);
  Cleanup unstore([this, key] { DeleteResource(key); });

  // The user mapping goes in before the container starts, which reads it at start.
  auto tar = UserMappingTar(WriteGuacamoleUserMapping(*session, time.WallNow()));
  base::Status copied = tar ? base::Status() : base::Status(base::Err(tar.error()));
  if (tar) {
    base::StringReader content(std::move(*tar));
    copied = engine.ContainerAPI->CopyToContainer(
        ctx, id, "/etc/opt", content, {.AllowOverwriteDirWithFile = false, .CopyUIDGID = false});
  }
  if (!copied) {
    return base::Err(Mapped(StatusCode::INTERNAL,
                            copied.error().Wrap("container " + base::Quote(id) + " copy error")));
  }
  if (auto st = engine.ContainerAPI->ContainerStart(ctx, id); !st) {
    return base::Err(Mapped(StatusCode::INTERNAL,
                            st.error().Wrap("container " + base::Quote(id) + " start error")));
  }
  auto started = engine.ContainerInspect(ctx, {id});
  if (started.error) return base::Err(Mapped(StatusCode::UNKNOWN, *started.error));
  auto address = started.value.IPAddress(kNetwork);
  if (!address) return base::Err(Mapped(StatusCode::INTERNAL, address.error()));

  auto ready = std::make_shared<GuacamoleSession>(*session);
  ready->set_url("http://" + *address + ":8080/guacamole");
  tessary::UpdateConditions(ready.get(),
                            {MakeCondition(kConditionInitialized, tessary::kConditionTrue)});
  StoreResource(ready);
  if (!StartGuacamoleStatusController(ready)) {
    return base::Err(rpcutil::CodeError(StatusCode::CANCELLED, "status controller canceled"));
  }
  removeContainer.Dismiss();
  unstore.Dismiss();
  return *ready;
}

base::Status Core::DeleteExistingGuacamoleSessionIfLimitReached(const base::Context& ctx) {
  auto list = ListGuacamoleSessions(ctx);
  if (!list) return base::Err(Mapped(StatusCode::INTERNAL, list.error()));
  if (list->guacamole_sessions_size() < 1) return base::Ok();
  const GuacamoleSession* victim = &list->guacamole_sessions(0);
  for (const auto& s : list->guacamole_sessions()) {
    if (tessary::GetCondition(&s, kConditionActive).status() == tessary::kConditionFalse) {
      victim = &s;
      break;
    }
  }
  DeleteGuacamoleSessionRequest del;
  del.set_name(victim->name());
  if (auto r = DeleteGuacamoleSessionWithContext(ctx, del); !r) {
    return base::Err(Mapped(StatusCode::INTERNAL, r.error()));
  }
  return base::Ok();
}

base::Result<GuacamoleSession> Core::UpdateGuacamoleSessionOnController(
    const UpdateGuacamoleSessionRequest& req) {
  const std::string& name = req.guacamole_session().name();
  if (req.has_update_mask()) {
    const auto& paths = req.update_mask().paths();
    if (paths.empty()) {
      auto stored = LoadGuacamoleSession(name);
      if (!stored) return base::Err(ResourceNotFound(name));
      return **stored;
    }
    if (paths.size() != 1 || paths[0] != "conditions") return base::Err(InvalidUpdateMask(paths));
  }
  auto stored = LoadGuacamoleSession(name);
  if (!stored) return base::Err(ResourceNotFound(name));
  auto next = std::make_shared<GuacamoleSession>(**stored);
  *next->mutable_conditions() = req.guacamole_session().conditions();
  StoreResource(next);
  LogTransitions(log, name, (*stored)->conditions(), next->conditions());
  return *next;
}

base::Result<Empty> Core::DeleteGuacamoleSessionWithContext(
    const base::Context& ctx, const DeleteGuacamoleSessionRequest& req) {
  auto stored = LoadGuacamoleSession(req.name());
  if (!stored) return base::Err(ResourceNotFound(req.name()));
  auto deleting = std::make_shared<GuacamoleSession>(**stored);
  tessary::UpdateConditions(deleting.get(),
                            {MakeCondition(kConditionReady, tessary::kConditionFalse, "Deleting")});
  StoreResource(deleting);
  if (auto st = RemoveContainer(ctx, tessary::GetResourceID(*deleting)); !st) {
    return base::Err(Mapped(StatusCode::INTERNAL, st.error()));
  }
  StopGuacamoleStatusController(req.name());
  DeleteResource(req.name());
  return Empty();
}

}  // namespace protocol
