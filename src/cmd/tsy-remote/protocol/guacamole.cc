// Guacamole sessions: one container of the web application per session, beside the shared
// guacd container, with its user mapping written in before it starts. A node keeps at most one
// session: a creation deletes the existing one first.
#include "base/io.h"
#include "base/quote.h"
#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "cmd/tsy-remote/protocol/usermapping.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace tsyremote::protocol {

namespace tessary = pellix::tessary;
using grpc::StatusCode;

void Core::GuacamoleSessionController() {
  RemoveContainers(kTypeGuacamole);
  SessionController<GuacamoleSession>();
  RemoveContainers(kTypeGuacamole);
}

base::Result<std::string> Core::CreateGuacamoleContainer(const base::Context& ctx,
                                                         const std::string& guacdAddress) {
  auto labels = BuildLabels(kTypeGuacamole);
  if (!labels) return base::Err(labels.error());
  dockerapi::ContainerCreateRequest req;
  req.Config.Image = settings.GuacamoleImage;
  req.Config.Env = {"GUACAMOLE_HOME=/etc/opt", "GUACD_HOSTNAME=" + guacdAddress};
  req.Config.Labels = std::move(*labels);
  req.HostConfig.NetworkMode = kNetwork;
  req.HostConfig.AutoRemove = true;
  auto created = engine.ContainerCreate(ctx, req);
  if (!created) return base::Err(created.error().Wrap("container create error"));
  LogCreateWarnings(*created, "createGuacamoleSession");
  return created->ID;
}

namespace {

// The fields a creation may set: a protocol, and parameters.
base::Status CheckNewSession(const GuacamoleSession& in) {
  if (in.protocol().empty()) {
    return base::Err(rpcutil::CodeError(StatusCode::INVALID_ARGUMENT, "missing protocol"));
  }
  if (!OnlyFields(in, {"protocol", "parameters"})) {
    return base::Err(rpcutil::CodeError(StatusCode::INVALID_ARGUMENT,
                                        "disallowed field not in (protocol, parameters)"));
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<GuacamoleSession>> Core::NewGuacamoleSession(
    const base::Context& ctx, const std::string& id, const GuacamoleSession& in) {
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
  SetCreatedConditions(session.get());
  return session;
}

base::Result<std::string> Core::StartGuacamoleContainer(const base::Context& ctx,
                                                        const std::string& id,
                                                        const GuacamoleSession& session) {
  // The user mapping goes in before the container starts, which reads it at start.
  auto tar = UserMappingTar(WriteGuacamoleUserMapping(session, time.WallNow()));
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
  return *address;
}

base::Result<GuacamoleSession> Core::CreateSessionOnController(
    const CreateGuacamoleSessionRequest& req) {
  auto [ctx, cancel] = BackgroundContext(kSessionLimit);
  Cleanup release(cancel);

  const GuacamoleSession& in = req.guacamole_session();
  if (auto st = CheckNewSession(in); !st) return base::Err(st.error());
  auto guacd = DaemonHostname(ctx, GuacdKind());
  if (!guacd) return base::Err(Mapped(StatusCode::FAILED_PRECONDITION, guacd.error()));
  if (auto st = DeleteExistingSessionIfLimitReached<GuacamoleSession>(ctx, kGuacamoleSessionLimit);
      !st) {
    return base::Err(st.error());
  }

  auto id_or = CreateGuacamoleContainer(ctx, *guacd);
  if (!id_or) return base::Err(Mapped(StatusCode::INTERNAL, id_or.error()));
  const std::string id = *id_or;
  Cleanup removeContainer(
      [this, id] { (void)RemoveContainerWithTimeout(id, "createGuacamoleSession"); });

  auto session = NewGuacamoleSession(ctx, id, in);
  if (!session) return base::Err(session.error());
  const std::string key = StoreResource(*session);
  Cleanup unstore([this, key] { DeleteResource(key); });

  auto address = StartGuacamoleContainer(ctx, id, **session);
  if (!address) return base::Err(address.error());

  auto ready = std::make_shared<GuacamoleSession>(**session);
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

}  // namespace tsyremote::protocol
