// The shared containers: guacd, which every Guacamole session's container talks to, and the
// web-terminal container "sshttyd", which serves every web-terminal session. Each has a
// controller task that starts its container when a session creation asks for it, looks at it
// every period, removes it when no session needs it, deletes every session of its kind when the
// container has vanished, and removes it when the manager stops. The two differ only in the
// facts of DaemonKind.
#include "base/process.h"
#include "base/ticker.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "rpcutil/status.h"

namespace tsyremote::protocol {

struct DaemonKind {
  std::string type;  // the type label, and the word of the log texts
  std::string name;  // the container's name; empty: the engine chooses one
  std::string SessionSettings::*image;
  DaemonState Core::*state;
  std::atomic<uint32_t>& (*creating)(Core&);
  bool (*required)(Core&);  // a session of the kind exists
  std::string controllerMethod, tickMethod, runMethod;
  // Deletes every session of the kind, each on a task of its own (the container has vanished).
  void (*deleteAll)(Core&);
};

namespace {

template <typename S>
bool AnySessionOf(Core& core) {
  bool any = false;
  core.RangeResources([&](const std::string&, const StoredResource& r) {
    any = std::holds_alternative<std::shared_ptr<const S>>(r);
    return !any;
  });
  return any;
}

template <typename S>
void DeleteAllOf(Core& core, const std::string& reason) {
  std::vector<std::string> names;
  core.RangeResources([&](const std::string& name, const StoredResource& r) {
    if (std::holds_alternative<std::shared_ptr<const S>>(r)) names.push_back(name);
    return true;
  });
  for (const auto& name : names) {
    core.log->WithFields({{"name", name}, {"reason", reason}})->Warning("deleting resource");
    // The deletions go through the session controller's queue; the daemon controller does not
    // wait for them.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionLimit);
    typename SessionTypes<S>::DeleteRequest req;
    req.set_name(name);
    core.DeleteSession<S>(ctx, req, [log = core.log, name, reason, cancel](base::Result<Empty> r) {
      cancel();
      if (!r) {
        log->WithError(r.error())
            ->WithFields({{"name", name}, {"reason", reason}})
            ->Error("delete error");
      }
    });
  }
}

const std::string& ContainerID(const dockerapi::ContainerInspectResponse& r) {
  return r.Request.Container;
}

}  // namespace

const DaemonKind& Core::GuacdKind() {
  static const DaemonKind kind{
      .type = kTypeGuacd,
      .name = "",
      .image = &SessionSettings::GuacdImage,
      .state = &Core::guacd,
      .creating = [](Core& c) -> std::atomic<uint32_t>& { return c.guacamoleSession.creating; },
      .required = &AnySessionOf<GuacamoleSession>,
      .controllerMethod = "guacdController",
      .tickMethod = "guacdControllerTick",
      .runMethod = "runGuacd",
      .deleteAll = [](Core& c) { DeleteAllOf<GuacamoleSession>(c, kTypeGuacd); },
  };
  return kind;
}

const DaemonKind& Core::SshttydKind() {
  static const DaemonKind kind{
      .type = kTypeSshttyd,
      .name = "sshttyd",
      .image = &SessionSettings::SshttydImage,
      .state = &Core::sshttyd,
      .creating = [](Core& c) -> std::atomic<uint32_t>& { return c.sshttydSession.creating; },
      .required = &AnySessionOf<SshttydSession>,
      .controllerMethod = "sshttydController",
      .tickMethod = "sshttydControllerTick",
      .runMethod = "runSshttyd",
      .deleteAll = [](Core& c) { DeleteAllOf<SshttydSession>(c, kTypeSshttyd); },
  };
  return kind;
}

namespace {

void SetDaemon(Core& core, const DaemonKind& kind,
               std::optional<dockerapi::ContainerInspectResponse> container,
               std::optional<base::Error> err) {
  std::unique_lock lock(core.mu);
  DaemonState& s = core.*kind.state;
  s.container = std::move(container);
  s.err = std::move(err);
}

dockerapi::Checked<dockerapi::ContainerInspectResponse> RunDaemon(Core& core,
                                                                  const DaemonKind& kind,
                                                                  const base::Context& ctx) {
  dockerapi::Checked<dockerapi::ContainerInspectResponse> out;
  auto labels = core.BuildLabels(kind.type);
  if (!labels) {
    out.error = labels.error();
    return out;
  }
  dockerapi::ContainerCreateRequest req;
  req.Config.Image = core.settings.*kind.image;
  req.Config.Labels = std::move(*labels);
  req.HostConfig.NetworkMode = kNetwork;
  req.HostConfig.AutoRemove = true;
  req.Name = kind.name;
  auto created = core.engine.ContainerCreate(ctx, req);
  if (!created) {
    out.error = created.error();
    return out;
  }
  core.LogCreateWarnings(*created, kind.runMethod);
  if (auto st = core.engine.ContainerAPI->ContainerStart(ctx, created->ID); !st) {
    (void)core.RemoveContainerWithTimeout(created->ID, kind.runMethod);
    out.error = st.error();
    return out;
  }
  auto inspected = core.engine.ContainerInspect(ctx, {created->ID});
  if (inspected.error) (void)core.RemoveContainerWithTimeout(created->ID, kind.runMethod);
  return inspected;
}

// A check on the controller: the recorded container, or a new one.
dockerapi::Checked<dockerapi::ContainerInspectResponse> DaemonCheck(Core& core,
                                                                    const DaemonKind& kind) {
  DaemonState& s = core.*kind.state;
  if (s.container) return {*s.container, s.err};
  auto [ctx, cancel] = core.BackgroundContext(kCheckLimit);
  auto run = RunDaemon(core, kind, ctx);
  cancel();
  if (run.error) {
    core.log->WithError(*run.error)->Error(kind.type + " run error");
    return run;
  }
  SetDaemon(core, kind, run.value, std::nullopt);
  auto ip = run.value.IPAddress(kNetwork);
  core.log->WithFields({{"container_id", ContainerID(run.value)}, {"container_ip", ip ? *ip : ""}})
      ->Info(kind.type + " started");
  return run;
}

void DaemonTick(Core& core, const DaemonKind& kind) {
  DaemonState& s = core.*kind.state;
  if (!s.container) return;
  const std::string id = ContainerID(*s.container);
  auto [ctx, cancel] = core.BackgroundContext(kPassLimit);
  auto inspected = core.engine.ContainerInspect(ctx, {id});
  cancel();
  logutil::FieldLoggerPtr l = core.log->WithField("container_id", id);
  if (inspected.error && dockerapi::IsNotFound(*inspected.error)) {
    if (kind.creating(core).load() != 0) return;
    l->WithError(*inspected.error)->Warning(kind.type + " unexpectedly removed");
    SetDaemon(core, kind, std::nullopt, std::nullopt);
    kind.deleteAll(core);
    return;
  }
  // The state is recorded before the change is logged, so that a session check that follows the
  // log line sees it.
  const bool failedBefore = s.err.has_value();
  if (inspected.error) {
    SetDaemon(core, kind, s.container, inspected.error);
    if (!failedBefore) l->WithError(*inspected.error)->Error(kind.type + " inspect failure");
  } else {
    SetDaemon(core, kind, inspected.value, std::nullopt);
    if (failedBefore) l->Info(kind.type + " inspect success");
  }
  if (kind.creating(core).load() != 0 || kind.required(core)) return;
  if (auto st = core.RemoveContainerWithTimeout(id, kind.tickMethod); !st) {
    l->Info(kind.type + " remove error");
    return;
  }
  l->Info(kind.type + " stopped");
  SetDaemon(core, kind, std::nullopt, std::nullopt);
}

}  // namespace

void Core::DaemonController(const DaemonKind& kind) {
  RemoveContainers(kind.type);
  DaemonState& s = this->*kind.state;
  base::Ticker ticker(timing.DaemonPeriod, timing.Time);
  DaemonTick(*this, kind);
  while (!stop.Done()) {
    if (auto check = s.check.Take()) {
      check->Answer(DaemonCheck(*this, kind));
      continue;
    }
    bool tick = false;
    base::Select({base::RecvCase(s.wake), base::RecvCase(ticker.C(), [&](auto) { tick = true; }),
                  base::DoneCase(stop)});
    if (tick) DaemonTick(*this, kind);
  }
  ticker.Stop();
  if (s.container)
    (void)RemoveContainerWithTimeout(ContainerID(*s.container), kind.controllerMethod);
  RemoveContainers(kind.type);
}

dockerapi::Checked<dockerapi::ContainerInspectResponse> Core::CheckDaemon(const base::Context& ctx,
                                                                          const DaemonKind& kind) {
  // Called by a session controller, which waits for its answer.
  base::Chan<CheckRecord::Result> answer(1);
  DaemonState& s = this->*kind.state;
  Ask(ctx, s.check, s.wake,
      std::make_shared<CheckRecord>(
          std::monostate{}, [answer](CheckRecord::Result r) { answer.TrySend(std::move(r)); }));
  auto r = answer.Recv();
  if (!r) base::Invariant("protocol.CheckDaemon: " + r.error().Text());  // never closed
  if (!*r) return {dockerapi::ContainerInspectResponse{}, r->error()};
  return std::move(**r);
}

base::Result<std::string> Core::DaemonHostname(const base::Context& ctx, const DaemonKind& kind) {
  auto r = CheckDaemon(ctx, kind);
  if (!r.error) return r.value.IPAddress(kNetwork);
  // A recorded container whose latest inspection failed still has its address.
  if (auto ip = r.value.IPAddress(kNetwork)) return *ip;
  return base::Err(*r.error);
}

dockerapi::Checked<std::optional<dockerapi::ContainerInspectResponse>> Core::GetDaemon(
    const DaemonKind& kind) {
  std::shared_lock lock(mu);
  const DaemonState& s = this->*kind.state;
  if (!s.container) return {std::nullopt, base::Error(kind.type + " not running")};
  return {s.container, s.err};
}

}  // namespace tsyremote::protocol
