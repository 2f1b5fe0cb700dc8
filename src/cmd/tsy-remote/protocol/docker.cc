#include "cmd/tsy-remote/protocol/docker.h"

#include <atomic>
#include <mutex>

#include "base/process.h"
#include "base/quote.h"
#include "base/thread.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace tsyremote::protocol {

namespace tessary = pellix::tessary;

// ---- Docker: the record and its forwarding ----

Docker::Docker() = default;

Docker::~Docker() { (void)Close(); }

void Docker::Init() {
  std::call_once(once_, [this] {
    core_ = std::make_shared<Core>(*this);
    core_->Init();
  });
}

base::Status Docker::Close() {
  Init();
  return core_->Close();
}

void Docker::PublishHostnameHeartbeat(const std::string& host) {
  Init();
  core_->PublishHostnameHeartbeat(host);
}

base::Result<ListGuacamoleSessionsResponse> Docker::ListGuacamoleSessions(const base::Context& ctx,
                                                                          const Empty&) {
  Init();
  return core_->ListSessions<GuacamoleSession>(ctx);
}

base::Result<GuacamoleSession> Docker::GetGuacamoleSession(const base::Context&,
                                                           const GetGuacamoleSessionRequest& req) {
  Init();
  return core_->GetSession<GuacamoleSession>(req.name());
}

void Docker::CreateGuacamoleSession(const base::Context& ctx,
                                    const CreateGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<GuacamoleSession> done) {
  Init();
  core_->CreateSession<GuacamoleSession>(ctx, req, std::move(done));
}

void Docker::UpdateGuacamoleSession(const base::Context& ctx,
                                    const UpdateGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<GuacamoleSession> done) {
  Init();
  core_->UpdateSession<GuacamoleSession>(ctx, req, std::move(done));
}

void Docker::DeleteGuacamoleSession(const base::Context& ctx,
                                    const DeleteGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<Empty> done) {
  Init();
  core_->DeleteSession<GuacamoleSession>(ctx, req, std::move(done));
}

base::Result<ListSshttydSessionsResponse> Docker::ListSshttydSessions(const base::Context& ctx,
                                                                      const Empty&) {
  Init();
  return core_->ListSessions<SshttydSession>(ctx);
}

base::Result<SshttydSession> Docker::GetSshttydSession(const base::Context&,
                                                       const GetSshttydSessionRequest& req) {
  Init();
  return core_->GetSession<SshttydSession>(req.name());
}

void Docker::CreateSshttydSession(const base::Context& ctx, const CreateSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<SshttydSession> done) {
  Init();
  core_->CreateSession<SshttydSession>(ctx, req, std::move(done));
}

void Docker::UpdateSshttydSession(const base::Context& ctx, const UpdateSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<SshttydSession> done) {
  Init();
  core_->UpdateSession<SshttydSession>(ctx, req, std::move(done));
}

void Docker::DeleteSshttydSession(const base::Context& ctx, const DeleteSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<Empty> done) {
  Init();
  core_->DeleteSession<SshttydSession>(ctx, req, std::move(done));
}

// ---- Tasks ----

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return n_ <= 0; });
}

base::Status Threads::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  JoinFinished(lock);
  uint64_t id = ++next_;
  auto t = base::StartThread("protocol.Docker task", [this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    finished_.push_back(id);
  });
  if (!t) return base::Err(t.error());
  running_.emplace(id, std::move(*t));
  return base::Ok();
}

void Threads::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;  // joined by JoinAll already
    done.push_back(std::move(it->second));
    running_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();  // each has only its last lines left to run
  lock.lock();
}

void Threads::JoinAll() {
  std::unique_lock lock(mu_);
  std::unordered_map<uint64_t, std::thread> all;
  all.swap(running_);
  finished_.clear();
  lock.unlock();
  for (auto& [id, t] : all) t.join();
}

// ---- Core: start and stop ----

Core::Core(const Docker& d)
    : log(d.FieldLogger ? d.FieldLogger : std::make_shared<logutil::Discard>()),
      settings(d.Settings),
      engine(d.DockerClient),
      passwords(d.PasswordGenerator),
      timing(d.Timing),
      time(base::TimeOf(d.Timing.Time)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop = ctx;
  stopCancel = cancel;
}

void Core::Init() {
  if (!engine.ContainerAPI) base::Invariant("protocol.Docker.Init missing DockerClient");
  wg.Add(1);  // the manager's own, until Close
  auto self = shared_from_this();
  // Without its controllers the manager would answer nothing: a refused thread stops the
  // program.
  auto start = [this](std::function<void()> controller) {
    if (auto started = Start(std::move(controller)); !started) {
      base::Invariant("protocol.Docker.Init controller error: " + started.error().Text());
    }
  };
  start([self] { self->GuacamoleSessionController(); });
  start([self] { self->DaemonController(self->GuacdKind()); });
  start([self] { self->SessionController<SshttydSession>(); });
  start([self] { self->DaemonController(self->SshttydKind()); });
}

base::Status Core::Close() {
  std::lock_guard serial(closeMu);  // a second Close waits for the first
  if (stopped.load()) return base::Ok();
  {
    std::unique_lock lock(mu);
    stopped.store(true);
    stopCancel();
  }
  wg.Done();
  wg.Wait();
  {
    std::lock_guard lock(holdsMu);
    holdsClosed = true;
    for (auto& [host, hold] : holds) hold.timer.Stop();
    holds.clear();
  }
  threads.JoinAll();
  return base::Ok();
}

bool Core::Register() {
  std::shared_lock lock(mu);
  if (stopped.load()) return false;
  wg.Add(1);
  return true;
}

base::Result<std::optional<Done>> Core::Start(std::function<void()> work) {
  if (!Register()) return std::nullopt;
  Done done(0);
  auto st = threads.Go([this, done, work = std::move(work)] {
    work();
    done.Close();
    wg.Done();
  });
  if (!st) {
    wg.Done();
    return base::Err(st.error());
  }
  return done;
}

base::Error Mapped(grpc::StatusCode code, const base::Error& err) {
  return *rpcutil::AnswerError(code, err);
}

base::Error ServiceStopped() {
  return rpcutil::CodeError(grpc::StatusCode::CANCELLED, "service stopped");
}

base::Error ScopeError(const base::Context& ctx) {
  base::Error err = ctx.Err().value_or(base::Canceled());
  return *rpcutil::AnswerError(grpc::StatusCode::UNKNOWN, err);
}

base::Error ResourceNotFound(const std::string& name) {
  return rpcutil::CodeError(grpc::StatusCode::NOT_FOUND,
                            "resource " + base::Quote(base::Cut(name)) + " not found");
}

// Bytes of an update mask's paths an error text shows.
constexpr size_t kMaxMaskText = 1024;

base::Error InvalidUpdateMask(const google::protobuf::RepeatedPtrField<std::string>& paths) {
  // The caller's paths are cut, each and all together, so that a huge mask never makes a huge
  // text (one past the call's metadata limit would reach the caller as another error).
  std::string list = "[";
  for (int i = 0; i < paths.size() && list.size() <= kMaxMaskText; ++i) {
    if (i > 0) list += ' ';
    list += base::Quote(base::Cut(paths[i]));
  }
  list = base::Cut(list, kMaxMaskText);
  list += ']';
  return rpcutil::CodeError(grpc::StatusCode::INVALID_ARGUMENT, "invalid update mask: " + list);
}

std::pair<base::Context, base::CancelFunc> Core::BackgroundContext(base::Duration limit) {
  return base::WithTimeout(stop, limit);
}

// ---- Heartbeats ----

// A host's first heartbeat is published at once and opens a hold; heartbeats during the hold
// only mark it, and at its end a marked hold publishes once more and holds again. The holds are
// timers on the time source, so a host in steady use costs no thread between publications.
void Core::PublishHostnameHeartbeat(const std::string& host) {
  {
    std::lock_guard lock(holdsMu);
    if (holdsClosed || stopped.load()) return;
    auto [it, fresh] = holds.try_emplace(host);
    if (!fresh) {
      it->second.pending = true;
      return;
    }
    ArmHold(it->second, host);
  }
  Publish(TopicHostname{host}, MsgHeartbeat{});
}

void Core::ArmHold(Hold& hold, const std::string& host) {
  std::weak_ptr<Core> weak = weak_from_this();
  hold.timer = time.AfterFunc(timing.HeartbeatHold, [weak, host] {
    if (auto self = weak.lock()) self->HoldEnded(host);
  });
}

void Core::HoldEnded(const std::string& host) {
  {
    std::lock_guard lock(holdsMu);
    if (holdsClosed) return;
    auto it = holds.find(host);
    if (it == holds.end()) return;
    if (!it->second.pending) {
      holds.erase(it);
      return;
    }
    it->second.pending = false;
    ArmHold(it->second, host);
  }
  Publish(TopicHostname{host}, MsgHeartbeat{});
}

void Core::LogResourceHeartbeat(const std::string& name, const tessary::Condition& c) {
  log->WithFields({{"name", name}, {"condition", c.type()}, {"status", c.status()}})
      ->Debug("resource heartbeat");
}

// ---- The session store ----

namespace {

const std::string& NameOf(const StoredResource& r) {
  return std::visit([](const auto& s) -> const std::string& { return s->name(); }, r);
}

}  // namespace

void ValidateResource(const std::string& key, const StoredResource& record) {
  std::string built = std::visit(
      [](const auto& s) {
        return std::string(tessary::GetParent(*s)) + "/" + tessary::GetResourceID(*s);
      },
      record);
  if (built == NameOf(record) && built == key) return;
  base::Invariant("protocol.validateResource key " + base::Quote(key) + " name " +
                  base::Quote(built) + " mismatch");
}

std::string Core::StoreResource(StoredResource record) {
  std::string name = NameOf(record);
  ValidateResource(name, record);
  std::unique_lock lock(resourcesMu);
  resources.insert_or_assign(name, std::move(record));
  return name;
}

void Core::DeleteResource(const std::string& name) {
  std::unique_lock lock(resourcesMu);
  resources.erase(name);
}

void Core::RangeResources(
    const std::function<bool(const std::string&, const StoredResource&)>& fn) {
  std::vector<std::pair<std::string, StoredResource>> snapshot;
  {
    std::shared_lock lock(resourcesMu);
    snapshot.assign(resources.begin(), resources.end());
  }
  for (const auto& [name, record] : snapshot) {
    if (!fn(name, record)) return;
  }
}

google::protobuf::Timestamp ToTimestamp(base::SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1000000000;
  }
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

base::SysTime FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

template <typename S>
bool LessResourceCreateTime(const S& a, const S& b) {
  auto key = [](const S& s) {
    return std::pair(s.create_time().seconds(), s.create_time().nanos());
  };
  if (key(a) != key(b)) return key(a) < key(b);
  return a.name() < b.name();
}

template bool LessResourceCreateTime(const GuacamoleSession&, const GuacamoleSession&);
template bool LessResourceCreateTime(const SshttydSession&, const SshttydSession&);

// ---- Containers ----

base::Result<dockerapi::StringMap> Core::BuildLabels(const std::string& type) const {
  auto fail = [](const char* text) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INTERNAL, text));
  };
  if (settings.ModuleName.empty()) return fail("missing module name");
  if (settings.ModuleVersion.empty()) return fail("missing module version");
  if (settings.ServiceName.empty()) return fail("missing service name");
  if (type.empty()) return fail("missing service type");
  return dockerapi::StringMap{{kLabelModuleName, settings.ModuleName},
                              {kLabelModuleVersion, settings.ModuleVersion},
                              {kLabelOwner, settings.ServiceName},
                              {kLabelType, type}};
}

base::Result<std::vector<dockerapi::Container>> Core::ListContainers(const base::Context& ctx,
                                                                     const dockerapi::Filters& f) {
  return engine.ContainerAPI->ContainerList(ctx, {.All = true, .Filters = f});
}

base::Status Core::RemoveContainer(const base::Context& ctx, const std::string& id) {
  auto st = engine.ContainerAPI->ContainerRemove(
      ctx, id, {.RemoveVolumes = true, .RemoveLinks = false, .Force = true});
  if (!st && dockerapi::IsNotFound(st.error())) return base::Ok();
  return st;
}

base::Status Core::RemoveContainerWithTimeout(const std::string& id, const std::string& method) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRemoveLimit);
  base::Status st = RemoveContainer(ctx, id);
  cancel();
  if (!st) {
    log->WithError(st.error())
        ->WithFields({{"container", id}, {"method", method}})
        ->Error("container remove error");
  }
  return st;
}

void Core::RemoveContainers(const std::string& type) {
  if (settings.ServiceName.empty()) base::Invariant("missing owner filter");
  if (type.empty()) base::Invariant("missing type filter");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRemoveContainersLimit);
  auto list = ListContainers(ctx, {{"label",
                                    {std::string(kLabelOwner) + "=" + settings.ServiceName,
                                     std::string(kLabelType) + "=" + type}}});
  logutil::FieldLoggerPtr l = log->WithFields({{"owner", settings.ServiceName}, {"type", type}});
  if (!list) {
    cancel();
    l->WithError(list.error())->Error("remove containers list error");
    return;
  }
  if (list->empty()) {
    cancel();
    return;
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> removals;
  for (const auto& c : *list) {
    auto remove = [this, &failures, c_ctx = ctx, id = c.Id] {
      if (!RemoveContainer(c_ctx, id)) failures.fetch_add(1);
    };
    // A removal whose thread the system refuses runs here, after the others have started.
    if (auto t = base::StartThread("protocol.Docker container removal", remove)) {
      removals.push_back(std::move(*t));
    } else {
      remove();
    }
  }
  for (auto& t : removals) t.join();
  cancel();
  int failed = failures.load();
  l = l->WithFields({{"failure", failed}, {"success", static_cast<int>(list->size()) - failed}});
  if (failed > 0) {
    l->Error("remove containers failure");
  } else {
    l->Info("remove containers success");
  }
}

void Core::LogCreateWarnings(const dockerapi::ContainerCreateResponse& r,
                             const std::string& method) {
  if (r.Warnings.empty()) return;
  std::string joined;
  for (const auto& w : r.Warnings) {
    if (!joined.empty()) joined += " | ";
    joined += w;
  }
  log->WithFields({{"warnings", joined}, {"container", r.ID}, {"method", method}})
      ->Warning("container create warnings");
}

}  // namespace tsyremote::protocol
