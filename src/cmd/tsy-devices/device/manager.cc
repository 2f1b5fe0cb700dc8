#include "cmd/tsy-devices/device/manager.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/print.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/status_code.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "cmd/tsy-devices/device/limits.h"

namespace tsydevices::device {
namespace {

std::string Hex2(unsigned char b) {
  static const char d[] = "0123456789abcdef";
  return {d[b >> 4], d[b & 0xf]};
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The status error that belongs to the end of a scope.
base::Error ScopeStatus(const base::Context& ctx) {
  base::Error e = ctx.Err().value_or(base::Canceled());
  if (e.Is(base::ErrorKind::kDeadlineExceeded)) {
    return base::CodeError(base::StatusCode::kDeadlineExceeded, e.Text());
  }
  return base::CodeError(base::StatusCode::kCanceled, e.Text());
}

}  // namespace

// One call's answer, given once: by whichever comes first of the work, the caller's scope and
// (for Publish) the mode; later answers are dropped. The work asks Open before each step that
// changes something, so that a call answered already is left undone from there on. The
// registrations that may answer the call are let go with the answer.
template <typename Resp>
class Manager::Call {
 public:
  explicit Call(Done<Resp> done) : done_(std::move(done)) {}

  // False once the call has been answered.
  bool Open() {
    std::lock_guard lock(mu_);
    return !answered_;
  }
  void Answer(base::Result<Resp> r) {
    Done<Resp> done;
    std::vector<base::OnDoneHandle> handles;
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      answered_ = true;
      done = std::move(done_);
      handles.swap(handles_);
    }
    done(std::move(r));
    // Outside the lock: a callback running elsewhere finds the call answered and returns.
    handles.clear();
  }
  // Keeps a registration that may answer the call until it is answered.
  void Keep(base::OnDoneHandle h) {
    {
      std::lock_guard lock(mu_);
      if (!answered_) {
        handles_.push_back(std::move(h));
        return;
      }
    }
    h.Stop();
  }
  // Answers with the scope's status if ctx ends first.
  static void AnswerAtEnd(const std::shared_ptr<Call>& call, const base::Context& ctx) {
    call->Keep(ctx.OnDone([call, ctx] { call->Answer(base::Err(ScopeStatus(ctx))); }));
  }

 private:
  std::mutex mu_;
  bool answered_ = false;
  Done<Resp> done_;
  std::vector<base::OnDoneHandle> handles_;
};

std::optional<std::string> CanonicalMAC(std::string_view s) {
  std::vector<unsigned char> bytes;
  if (s.size() < 14) return std::nullopt;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    char sep = s[2];
    for (size_t i = 0; i < s.size(); i += 3) {
      int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 5) {
      for (size_t j = 0; j < 4; j += 2) {
        int hi = HexVal(s[i + j]), lo = HexVal(s[i + j + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (bytes.size() != 6 && bytes.size() != 8 && bytes.size() != 20) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += Hex2(bytes[i]);
  }
  return out;
}

// ---- device map

std::shared_ptr<DeviceTask> Manager::DeviceMap::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}
void Manager::DeviceMap::Put(const std::string& id, std::shared_ptr<DeviceTask> d) {
  std::unique_lock lock(mu_);
  m_[id] = std::move(d);
}
void Manager::DeviceMap::Erase(const std::string& id) {
  std::unique_lock lock(mu_);
  m_.erase(id);
}
std::vector<std::shared_ptr<DeviceTask>> Manager::DeviceMap::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<DeviceTask>> out;
  out.reserve(m_.size());
  for (const auto& [id, d] : m_) out.push_back(d);
  return out;
}
size_t Manager::DeviceMap::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

// ---- construction and makers

base::Result<std::unique_ptr<Manager>> Manager::NewManager(Config cfg,
                                                           asyncio::Executor* executor) {
  if (!cfg.Logger) return base::Err("device.NewManager nil logger");
  BackendMode mode = cfg.backend != nullptr ? cfg.backend->Mode() : BackendMode::kInvalid;
  if (mode != BackendMode::kRW && mode != BackendMode::kRO) {
    return base::Err("device.NewManager invalid backend");
  }
  std::unique_ptr<Manager> m(new Manager());
  m->cfg_ = std::move(cfg);
  // One gate for the writes of all devices: a store that fails, fails them all.
  if (!m->cfg_.Writes) m->cfg_.Writes = WriteGate::New(m->cfg_.Clock, m->cfg_.FlushInterval);
  // The tasks only compute (their writes hold no thread), so the process's executor, about a
  // thread per core, carries every device task however many devices there are.
  m->executor_ = executor != nullptr ? executor : &asyncio::Shared();
  return m;
}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(logutil::FieldLoggerPtr logger,
                                                           base::Context ctx, Backend* backend,
                                                           base::Duration flushInterval,
                                                           base::Duration refreshRate) {
  Config cfg;
  cfg.Logger = std::move(logger);
  cfg.Context = std::move(ctx);
  cfg.backend = backend;
  cfg.FlushInterval = flushInterval;
  cfg.RefreshRate = refreshRate;
  return NewManager(std::move(cfg));
}

Manager::~Manager() {
  // Device tasks must not outlive what they use (the Backend, the executor): the end waits for
  // them, unless a stop has given up on them already (their owner then keeps what they use until
  // the process ends).
  if (!LeftBehind()) {
    Removed all = devices_.Snapshot();
    for (auto& d : all) d->Cancel();
    for (auto& d : all) (void)d->Done().Recv();
  }
  // A Delete answered by its caller's scope may still be deleting the record, and its last step
  // uses the manager.
  std::unique_lock lock(deletes_->mu);
  deletes_->idle.wait(lock, [this] { return deletes_->held.empty(); });
}

// One Delete under way, released when the last step that holds it lets it go, or when a stop
// could not do the deletion (Lost): then it counts as a record not stored, in the same step.
class Manager::DeleteHold {
 public:
  DeleteHold(std::shared_ptr<Deletes> deletes, std::string id)
      : deletes_(std::move(deletes)), at_(Take(*deletes_, std::move(id))) {}
  ~DeleteHold() { release(false); }
  DeleteHold(const DeleteHold&) = delete;
  DeleteHold& operator=(const DeleteHold&) = delete;

  void Lost() { release(true); }

 private:
  static std::multiset<std::string>::iterator Take(Deletes& d, std::string id) {
    std::lock_guard lock(d.mu);
    return d.held.insert(std::move(id));
  }
  void release(bool lost) {
    std::lock_guard lock(deletes_->mu);
    if (released_) return;
    released_ = true;
    deletes_->held.erase(at_);
    if (lost) ++deletes_->lost;
    if (deletes_->held.empty()) deletes_->idle.notify_all();
  }

  const std::shared_ptr<Deletes> deletes_;
  const std::multiset<std::string>::iterator at_;  // in deletes_->held until released
  bool released_ = false;                          // guarded by deletes_->mu
};

std::shared_ptr<Manager::DeleteHold> Manager::holdDelete(const std::string& id) {
  return std::make_shared<DeleteHold>(deletes_, id);
}

std::shared_ptr<DeviceTask> Manager::rwDevice(Device_State record) {
  if (record.id().empty()) base::Invariant("device.Manager.rwService missing id");
  if (devices_.Get(record.id())) {
    base::Invariant("device.Manager.rwService existing id: " + record.id());
  }
  return DeviceTask::NewRW(cfg_, std::move(record), *executor_);
}

std::shared_ptr<DeviceTask> Manager::roDevice(Device_State record) {
  if (record.id().empty()) base::Invariant("device.Manager.roService missing id");
  return DeviceTask::NewRO(std::move(record), UnixNanos(base::TimeOf(cfg_.Clock).WallNow()));
}

base::Error Manager::NotStoredAtStop(size_t n) {
  return base::Error("device.Manager " + std::to_string(n) + " device records not stored at stop");
}

base::Error Manager::invalidMode(BackendMode m) const {
  return base::Error("device.Mananger invalid mode: " + std::to_string(static_cast<int>(m)) +
                     " (\"" + String(m) + "\")");
}

size_t Manager::Len() { return devices_.Size(); }

std::string Manager::Owner(const std::string& mac) {
  std::lock_guard lock(mutex_);
  auto it = macs_.find(mac);
  return it == macs_.end() ? "" : it->second;
}

// ---- loading

base::Status Manager::Init(base::Duration limit) {
  // Under the manager's scope: a stop ends a load that waits on a store which never answers.
  base::Context ctx = cfg_.Context;
  base::CancelFunc cancel = [] {};
  if (limit > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(ctx, limit);
  BackendMode m = cfg_.backend->Mode();
  mode_.store(m);
  base::Status st;
  if (m == BackendMode::kRW) {
    st = init(ctx, &Manager::rwDevice);
  } else if (m == BackendMode::kRO) {
    st = init(ctx, &Manager::roDevice);
  } else {
    st = base::Err(invalidMode(m));
  }
  cancel();
  if (!st) return st;
  std::lock_guard lock(mutex_);
  ready_ = true;
  return base::Ok();
}

base::Status Manager::init(const base::Context& ctx, Maker maker) {
  std::string mode = String(mode_.load());
  cfg_.Logger->WithField("mode", mode)->Info("starting initial range");
  base::TimeSource& clock = base::TimeOf(cfg_.Clock);
  base::TimePoint start = clock.Now();
  Reload r = reinit(ctx, maker);
  base::Duration took = clock.Now() - start;
  if (r.deleted > 0) {
    base::Invariant("device.Manager.init unexpected delete: loaded=" + std::to_string(r.loaded) +
                    " deleted=" + std::to_string(r.deleted) +
                    " err=" + (r.error ? r.error->Text() : std::string("<nil>")));
  }
  logutil::Fields f{{"mode", mode}, {"loaded", r.loaded}, {"duration", took}};
  if (r.error) {
    cfg_.Logger->WithError(*r.error)->WithFields(f)->Error("initial range error");
    return base::Err(*r.error);
  }
  cfg_.Logger->WithFields(f)->Info("initial range success");
  return base::Ok();
}

Manager::Reload Manager::reinit(const base::Context& ctx, Maker maker) {
  struct Seen {
    std::mutex mu;
    bool closed = false;
    std::set<std::string> ids;
  };
  auto seen = std::make_shared<Seen>();
  Reload r;
  base::Status st = cfg_.backend->Range(ctx, [&, seen](Device_State record) {
    std::lock_guard plock(seen->mu);
    if (seen->closed) return;
    if (seen->ids.contains(record.id())) {
      base::Invariant("device.Manager.reinit backend duplicated device: " + record.id());
    }
    std::string id = record.id();
    Removed removed;
    {
      std::lock_guard lock(mutex_);
      replace(maker, std::move(record), removed);
    }
    (void)awaitEnds(removed);
    seen->ids.insert(std::move(id));
  });
  {
    std::lock_guard plock(seen->mu);
    seen->closed = true;
    r.loaded = seen->ids.size();
  }
  if (!st) {
    r.error = st.error();
    return r;
  }
  for (auto& d : devices_.Snapshot()) {
    if (ctx.Done()) {
      r.error = *ctx.Err();
      return r;
    }
    if (seen->ids.contains(d->ID())) continue;
    {
      std::lock_guard lock(mutex_);
      if (devices_.Get(d->ID()) != d) continue;
      deleteDevice(d);
    }
    (void)awaitEnds({d});
    ++r.deleted;
  }
  return r;
}

void Manager::replace(Maker maker, Device_State record, Removed& removed) {
  std::string id = record.id();
  // A record from the store may hold what Publish refuses; its view leaves such targets out.
  for (const auto& scan : record.nmap_scans()) {
    auto skipped = SkippedTargets(scan);
    if (skipped.empty()) continue;
    std::string targets;
    for (const auto& t : skipped) targets += (targets.empty() ? "" : ", ") + base::Quote(t);
    cfg_.Logger
        ->WithFields({{"id", id}, {"node", scan.node().id()}, {"targets", std::move(targets)}})
        ->Warn("scan targets left out of a stored record's view");
  }
  auto previous = remap(record);
  for (const auto& [mac, owner] : previous) {
    if (owner.empty() || owner == id || deviceMacs_.contains(owner)) continue;
    if (auto d = devices_.Get(owner)) {
      deleteDevice(d);
      removed.push_back(std::move(d));
    }
  }
  devices_.Put(id, (this->*maker)(std::move(record)));
}

std::map<std::string, std::string> Manager::remap(const Device_State& record) {
  const std::string& id = record.id();
  auto unavailable = mapNodeUnavailability(record.unavailable_nmap_scans());
  std::vector<std::string> old;
  if (auto it = deviceMacs_.find(id); it != deviceMacs_.end()) {
    old = std::move(it->second);
    deviceMacs_.erase(it);
  }
  std::map<std::string, std::string> previous;
  bool rw = mode_.load() == BackendMode::kRW;
  for (const auto& scan : record.nmap_scans()) {
    NodeReference node = NodeReference::From(scan.has_node() ? &scan.node() : nullptr);
    for (const auto& host : scan.response().hosts()) {
      if (rw && !unavailable.contains(node)) nmapScanHosts_[node][host.ip_address()] = id;
      const std::string& mac = host.mac_address();
      if (previous.contains(mac)) continue;
      std::string owner;
      if (auto it = macs_.find(mac); it != macs_.end()) owner = it->second;
      previous[mac] = owner;
      if (!owner.empty() && owner != id) removeDeviceMac(owner, mac);
      macs_[mac] = id;
      deviceMacs_[id].push_back(mac);
    }
  }
  for (const auto& mac : old) {
    if (!previous.contains(mac)) macs_.erase(mac);
  }
  return previous;
}

void Manager::removeDeviceMac(const std::string& id, const std::string& mac) {
  auto it = deviceMacs_.find(id);
  if (it == deviceMacs_.end()) return;
  std::erase(it->second, mac);
  if (it->second.empty()) deviceMacs_.erase(it);
}

void Manager::deleteDevice(const std::shared_ptr<DeviceTask>& d) {
  d->Cancel();
  devices_.Erase(d->ID());
  if (auto it = deviceMacs_.find(d->ID()); it != deviceMacs_.end()) {
    for (const auto& mac : it->second) macs_.erase(mac);
    deviceMacs_.erase(it);
  }
}

size_t Manager::awaitEnds(const Removed& tasks) {
  if (tasks.empty()) return 0;  // as for most records that a load installs
  // Counted down by the tasks' ends and woken by the end of the scope; shared with the tasks
  // that end after the wait.
  struct Left {
    std::mutex mu;
    std::condition_variable ended;
    size_t n = 0;
  };
  auto left = std::make_shared<Left>();
  left->n = tasks.size();
  for (const auto& d : tasks) {
    d->WhenDone([left] {
      std::lock_guard lock(left->mu);
      if (--left->n == 0) left->ended.notify_all();
    });
  }
  base::OnDoneHandle stop = cfg_.Context.OnDone([left] {
    std::lock_guard lock(left->mu);
    left->ended.notify_all();
  });
  std::unique_lock lock(left->mu);
  left->ended.wait(lock, [&] { return left->n == 0 || cfg_.Context.Done(); });
  if (left->n > 0) {
    lock.unlock();
    const auto deadline = stopDeadline();
    lock.lock();
    left->ended.wait_until(lock, deadline, [&] { return left->n == 0; });
  }
  if (left->n > 0) leftBehind_.store(true);
  return left->n;
}

size_t Manager::awaitDeletesUntil(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> left;
  size_t lost = 0;
  {
    std::unique_lock lock(deletes_->mu);
    deletes_->idle.wait_until(lock, deadline, [this] { return deletes_->held.empty(); });
    left.assign(deletes_->held.begin(), deletes_->held.end());
    lost = deletes_->lost + left.size();
  }
  if (!left.empty()) leftBehind_.store(true);
  for (const auto& id : left) {
    cfg_.Logger->WithError(base::DeadlineExceeded())
        ->WithField("id", id)
        ->Error("device delete error");
  }
  return lost;
}

size_t Manager::unstored(const Removed& tasks) {
  size_t n = 0;
  for (const auto& d : tasks) {
    if (!d->Done().Closed() || d->Unstored()) ++n;
  }
  return n;
}

std::chrono::steady_clock::time_point Manager::stopDeadline() {
  std::lock_guard lock(mutex_);
  if (!stopDeadline_) stopDeadline_ = std::chrono::steady_clock::now() + kStopWait;
  return *stopDeadline_;
}

base::Status Manager::reset() {
  Removed all;
  {
    std::lock_guard lock(mutex_);
    nmapScanHosts_.clear();
    all = devices_.Snapshot();
    for (auto& d : all) d->Cancel();
    for (auto& d : all) deleteDevice(d);
  }
  // Every task has ended (and written what was pending) before the registry is loaded again; a
  // stop that comes meanwhile waits for them as long as it waits for the last writes.
  if (awaitEnds(all) > 0) return base::Err(NotStoredAtStop(unstored(all)));
  return base::Ok();
}

// ---- loops

Signal Manager::done() {
  ModeWatch w = cfg_.backend->Watch();
  return w.mode == mode_.load() ? w.changed : ClosedSignal();
}

base::Status Manager::Run() {
  for (;;) {
    if (cfg_.Context.Done()) return base::Err(*cfg_.Context.Err());
    BackendMode m = mode_.load();
    base::Status st;
    if (m == BackendMode::kRW) {
      st = primary();
    } else if (m == BackendMode::kRO) {
      st = secondary();
    } else {
      return base::Err(invalidMode(m));
    }
    if (!st) return st;
    BackendMode now = cfg_.backend->Mode();
    if (now == m) continue;
    mode_.store(now);
    if (auto left = reset(); !left) return left;
    if (now == BackendMode::kRW) {
      if (auto e = init(cfg_.Context, &Manager::rwDevice); !e) return e;
    } else if (now == BackendMode::kRO) {
      if (auto e = init(cfg_.Context, &Manager::roDevice); !e) return e;
    }
  }
}

base::Status Manager::primary() {
  cfg_.Logger->WithFields({{"mode", String(mode_.load())}, {"handler", "primary"}})
      ->Info("running manager");
  Signal sig = done();
  while (!cfg_.Context.Done()) {
    bool changed = false;
    std::shared_ptr<Message> msg;
    base::Select({base::RecvCase(messages_,
                                 [&](std::optional<std::shared_ptr<Message>> m) {
                                   if (m) msg = std::move(*m);
                                 }),
                  base::RecvCase(sig, [&](auto) { changed = true; }),
                  base::DoneCase(cfg_.Context)});
    if (changed) return base::Ok();
    // An order whose caller has been answered already is left unhandled, as one that was
    // never taken.
    if (!msg || !msg->call->Open()) continue;
    base::Status st = handle(*msg);
    if (st) {
      msg->call->Answer(DevicesPublish_Response());
    } else {
      msg->call->Answer(base::Err(st.error()));
    }
  }
  // Changes that the devices' final writes could not store, or had not stored by the end of the
  // wait, are lost, and so is a deletion still under way then: the stop says how many.
  Removed all = devices_.Snapshot();
  (void)awaitEnds(all);
  const size_t lost = unstored(all) + awaitDeletesUntil(stopDeadline());
  if (lost > 0) return base::Err(NotStoredAtStop(lost));
  return base::Err(*cfg_.Context.Err());
}

base::Status Manager::secondary() {
  cfg_.Logger->WithFields({{"mode", String(mode_.load())}, {"handler", "secondary"}})
      ->Info("running manager");
  if (cfg_.Context.Done()) return base::Err(*cfg_.Context.Err());
  Signal sig = done();
  auto [s, cancel] = base::WithCancel(cfg_.Context);
  auto watcher = base::StartThread("device.Manager mode watcher", [sig, s = s, cancel = cancel] {
    bool fired = false;
    base::Select({base::RecvCase(sig, [&](auto) { fired = true; }), base::DoneCase(s)});
    if (fired) cancel();
  });
  if (!watcher) {
    cancel();
    return base::Err(watcher.error());
  }
  base::Result<std::thread> refresher;
  if (cfg_.RefreshRate > base::Duration::zero()) {
    refresher = base::StartThread("device.Manager refresh worker", [this, s = s] {
      base::TimeSource& clock = base::TimeOf(cfg_.Clock);
      base::Ticks ticks(clock, cfg_.RefreshRate);
      std::string period = base::Value(cfg_.RefreshRate).String();
      while (ticks.Wait(s)) {
        cfg_.Logger->WithField("period", period)->Info("starting periodic range");
        base::TimePoint start = clock.Now();
        Reload r = reinit(s, &Manager::roDevice);
        logutil::Fields f{{"period", period},
                          {"loaded", r.loaded},
                          {"deleted", r.deleted},
                          {"duration", clock.Now() - start}};
        if (r.error) {
          cfg_.Logger->WithError(*r.error)->WithFields(f)->Error("periodic range error");
        } else {
          cfg_.Logger->WithFields(f)->Info("periodic range success");
        }
      }
    });
    if (!refresher) {
      cancel();
      watcher->join();
      return base::Err(refresher.error());
    }
  }
  base::Status st = cfg_.backend->Subscribe(s, [this](Device_State record) {
    Removed removed;
    {
      std::lock_guard lock(mutex_);
      replace(&Manager::roDevice, std::move(record), removed);
    }
    (void)awaitEnds(removed);
  });
  // A failure that a mode change caused is no failure: the loop ends and Run follows the new
  // mode. The mode signal tells it even when the store refused the subscription because it had
  // already switched, before the watcher ended S.
  if (!st && (s.Done() || sig.Closed()) && !cfg_.Context.Done()) st = base::Ok();
  cancel();
  watcher->join();
  if (refresher && refresher->joinable()) refresher->join();
  return st;
}

// ---- the calls of the Devices service

void Manager::Publish(const base::Context& ctx, const DevicesPublish_Request& req,
                      Done<DevicesPublish_Response> done) {
  ModeWatch watch = cfg_.backend->Watch();
  if (watch.mode != BackendMode::kRW) {
    return done(base::Err(base::CodeError(base::StatusCode::kFailedPrecondition,
                                          "unsupported backend mode: " + String(watch.mode))));
  }
  auto msg = std::make_shared<Message>();
  msg->update = req;
  // A MAC address's part past its limits is cut to them; the rest of the scan goes on as it is.
  std::vector<TrimmedPart> trimmed;
  if (msg->update.has_nmap_scan()) trimmed = TrimParts(msg->update.mutable_nmap_scan());
  if (auto st = CheckPublish(msg->update); !st) return done(base::Err(st.error()));
  for (const auto& t : trimmed) {
    cfg_.Logger
        ->WithFields({{"mac", t.mac},
                      {"node", msg->update.nmap_scan().node().id()},
                      {"kept", t.kept},
                      {"dropped", t.dropped}})
        ->Warn("scan part of a MAC address cut to its limits");
  }
  auto call = std::make_shared<Call<DevicesPublish_Response>>(std::move(done));
  Call<DevicesPublish_Response>::AnswerAtEnd(call, ctx);
  call->Keep(watch.scope.OnDone([this, call] { followMode(call); }));
  msg->call = call;
  // The queue is unbounded and never closed: the order is taken at once.
  (void)messages_.TrySend(std::move(msg));
}

void Manager::followMode(const std::shared_ptr<Call<DevicesPublish_Response>>& call) {
  ModeWatch watch = cfg_.backend->Watch();
  if (watch.mode != BackendMode::kRW) {
    return call->Answer(base::Err(base::CodeError(
        base::StatusCode::kAborted, "unsupported backend mode: " + String(watch.mode))));
  }
  call->Keep(watch.scope.OnDone([this, call] { followMode(call); }));
}

void Manager::Delete(const base::Context& ctx, const DevicesDelete_Request& req,
                     Done<DevicesDelete_Response> done) {
  auto d = devices_.Get(req.id());
  if (!d) return done(DevicesDelete_Response());
  auto call = std::make_shared<Call<DevicesDelete_Response>>(std::move(done));
  Call<DevicesDelete_Response>::AnswerAtEnd(call, ctx);
  // A caller gone before the order is handed over deletes nothing.
  if (!call->Open()) return;
  d->SendDelete();
  d->WhenDone([this, d, id = req.id(), call, hold = holdDelete(req.id())] {
    if (!d->Device()->delete_()) {
      return call->Answer(base::Err(base::CodeError(
          base::StatusCode::kUnavailable, "device not (currently) deletable: " + base::Shown(id))));
    }
    // Once the device has taken the order, its record is deleted whether or not its caller still
    // waits (the device's end waited for its write, which may wait behind every other device's):
    // else the record would stay behind a device deleted in memory, until a second Delete, and
    // come back at the next start. A stop lets the deletion run on as it lets the final writes;
    // one that fails once the stop has come counts as a record not stored, unless the store has
    // left read-write (the record is then another instance's to keep).
    auto [scope, end] = StopWriteScope(cfg_.Context);
    cfg_.backend->DeleteAsync(scope, id, [this, d, id, call, hold, end = end](base::Status st) {
      end();
      if (!st) {
        if (cfg_.Context.Done() && cfg_.backend->Mode() == BackendMode::kRW) {
          cfg_.Logger->WithError(st.error())->WithField("id", id)->Error("device delete error");
          hold->Lost();
        }
        return call->Answer(base::Err(st.error()));
      }
      {
        std::lock_guard lock(mutex_);
        if (devices_.Get(id) == d) deleteDevice(d);
      }
      call->Answer(DevicesDelete_Response());
    });
  });
}

base::Result<DevicesLoad_Response> Manager::Load(const base::Context&,
                                                 const DevicesLoad_Request& req) {
  auto d = devices_.Get(req.id());
  if (!d) {
    return base::Err(base::CodeError(base::StatusCode::kNotFound,
                                     "device " + base::Shown(req.id()) + " not found"));
  }
  DevicesLoad_Response resp;
  *resp.mutable_device() = *d->Device();
  return resp;
}

std::shared_ptr<const Device> Manager::Walk::Next() {
  if (next_ == devices_.size()) return nullptr;
  // Each device is let go once its view is taken.
  std::shared_ptr<DeviceTask> d = std::move(devices_[next_++]);
  return d->Device();
}

Manager::Walk Manager::Range() {
  Walk w;
  w.devices_ = devices_.Snapshot();
  return w;
}

base::Result<DevicesStatus_Response> Manager::Status(const base::Context&,
                                                     const DevicesStatus_Request&) {
  DevicesStatus_Response resp;
  {
    std::lock_guard lock(mutex_);
    resp.set_ready(ready_);
  }
  resp.set_read_only(cfg_.backend->Mode() == BackendMode::kRO);
  *resp.mutable_stats()->mutable_backend() = cfg_.backend->Stats();
  return resp;
}

}  // namespace tsydevices::device
