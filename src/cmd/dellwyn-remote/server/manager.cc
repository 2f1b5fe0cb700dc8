#include "cmd/dellwyn-remote/server/manager.h"

#include <chrono>

#include "base/process.h"
#include "rpcutil/status.h"

namespace dellwynremote::server {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

const base::Context& ScopeOf(const service::Request& request) {
  return std::visit([](const auto& c) -> const base::Context& { return c.ctx; }, request);
}

// Answers a request that the manager does not take: CANCELLED "manager send error: <reason>".
void Refused(service::Request& request, const base::Error& reason) {
  base::Error err =
      rpcutil::CodeError(grpc::StatusCode::CANCELLED, "manager send error: " + reason.Text());
  std::visit([&](auto& c) { c.done(base::Err(err)); }, request);
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Manager::Manager(const base::Context& ctx, remote::Metadata metadata, remote::Config config,
                 Collaborators with)
    : metadata_(std::move(metadata)), config_(std::move(config)), with_(std::move(with)) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  auto state = std::make_shared<remote::State>();
  state->set_timestamp(NowNanos());
  state_ = std::move(state);
}

Manager::~Manager() {
  cancel_();
  Refuse(*ctx_.Err());
}

remote::State Manager::State() const {
  std::shared_ptr<const remote::State> s;
  {
    std::shared_lock lock(mu_);
    s = state_;
  }
  return *s;
}

void Manager::SetReady(bool ready) {
  auto next = std::make_shared<remote::State>(*state_);
  next->set_ready(ready);
  std::unique_lock lock(mu_);
  state_ = std::move(next);
}

void Manager::SetDisabled(bool disabled) {
  std::unique_lock lock(mu_);
  if (state_->disabled() != disabled) {
    auto next = std::make_shared<remote::State>(*state_);
    next->set_timestamp(NowNanos());
    next->set_disabled(disabled);
    state_ = std::move(next);
  }
}

base::Status Manager::Run() {
  bool first = false;
  std::call_once(once_, [&] { first = true; });
  if (!first) return base::Err("server.Manager already run once");
  base::Status st = Loop();
  cancel_();
  Refuse(*ctx_.Err());
  return st;
}

void Manager::Stop(int signo) {
  if (!Refuse(base::Error("exiting on signal"))) return;
  with_.logger->WithField("signal", base::SignalName(signo))->Info("exiting on signal");
  // The program's scope ends right after a stop signal: that end is the stop's, not a failure.
  if (!ctx_.Done()) stopped_.store(true);
  stop_.Close();
}

base::Status Manager::Loop() {
  std::optional<base::Chan<bool>> readiness = with_.readiness;
  if (!readiness) SetReady(true);
  // Once the loop sees either, both may be there: a stop that came first ends it OK, whichever
  // the select picks; an end of the scope that came first is its error.
  auto ended = [&]() -> base::Status {
    if (stopped_.load()) return base::Ok();
    return base::Err(*ctx_.Err());
  };
  for (;;) {
    std::optional<base::Status> result;
    std::vector<base::SelectCase> cases;
    if (readiness) {
      cases.push_back(base::RecvCase(*readiness, [&](std::optional<bool> v) {
        if (v) {
          SetReady(*v);
        } else {
          readiness.reset();  // closed: nothing more comes
        }
      }));
    }
    cases.push_back(
        base::RecvCase(stop_, [&](std::optional<std::monostate>) { result = ended(); }));
    cases.push_back(base::DoneCase(ctx_, [&] { result = ended(); }));
    cases.push_back(base::RecvCase(wake_, [](std::optional<std::monostate>) {}));
    bool waiting = false;
    {
      std::lock_guard lock(queue_mu_);
      waiting = !queue_.empty();
    }
    if (waiting) cases.push_back(base::DefaultCase());
    base::Select(cases);
    if (result) return *result;
    if (auto request = Take(nullptr)) Dispatch(std::move(*request));
  }
}

void Manager::Send(service::Request request) {
  const base::Context ctx = ScopeOf(request);
  std::unique_lock lock(queue_mu_);
  std::optional<base::Error> refused = refuse_;
  if (refused && admit_ && admit_(request)) refused.reset();
  if (!refused && ctx_.Done()) refused = *ctx_.Err();
  if (!refused && ctx.Done()) refused = *ctx.Err();
  if (refused) {
    lock.unlock();
    Refused(request, *refused);
    return;
  }
  const uint64_t id = next_id_++;
  queue_.push_back(Waiting{id, std::move(request), {}});
  lock.unlock();
  // Registered outside the lock: a scope that has ended meanwhile calls Abandon at once. The
  // entry may have been taken already; then Abandon finds nothing and the handle is dropped.
  base::OnDoneHandle watch = ctx.OnDone([this, id] { Abandon(id); });
  lock.lock();
  for (auto& w : queue_) {
    if (w.id == id) {
      w.watch = std::move(watch);
      break;
    }
  }
  lock.unlock();
  (void)wake_.TrySend({});
}

void Manager::Abandon(uint64_t id) {
  std::optional<service::Request> request;
  {
    std::lock_guard lock(queue_mu_);
    for (auto& w : queue_) {
      if (w.id == id && w.request) {
        request = std::move(w.request);
        w.request.reset();
        break;
      }
    }
  }
  if (request) Refused(*request, *ScopeOf(*request).Err());
}

std::optional<service::Request> Manager::Take(const Admit& admit) {
  std::vector<Waiting> gone;  // dropped outside the lock: a handle waits for its callback
  std::optional<service::Request> taken;
  {
    std::lock_guard lock(queue_mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!it->request) {
        gone.push_back(std::move(*it));
        it = queue_.erase(it);
        continue;
      }
      if (!taken && (!admit || admit(*it->request))) {
        taken = std::move(it->request);
        gone.push_back(std::move(*it));
        it = queue_.erase(it);
        if (admit) continue;  // drop the answered entries behind it too
        break;
      }
      ++it;
    }
  }
  gone.clear();
  // A request whose caller had gone by the time the loop reached it is answered as one that
  // could not be sent.
  if (taken && ScopeOf(*taken).Done()) {
    Refused(*taken, *ScopeOf(*taken).Err());
    taken.reset();
  }
  return taken;
}

bool Manager::Refuse(const base::Error& reason) {
  std::deque<Waiting> waiting;
  bool first = false;
  std::optional<base::Error> refused;
  {
    std::lock_guard lock(queue_mu_);
    first = !refuse_;
    if (first) refuse_ = reason;
    refused = refuse_;
    waiting.swap(queue_);
  }
  for (auto& w : waiting) {
    w.watch.Stop();
    if (w.request) Refused(*w.request, *refused);
  }
  return first;
}

void Manager::Dispatch(service::Request request) {
  std::visit(
      Overloaded{
          [&](service::Call<remote::SessionsCreateRequest>& c) {
            c.done(SessionsCreate(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsConnectRequest>& c) {
            c.done(SessionsConnect(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsDisconnectRequest>& c) {
            c.done(SessionsDisconnect(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsDeleteRequest>& c) {
            c.done(SessionsDelete(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsDisableRequest>& c) {
            c.done(SessionsDisable(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsEnableRequest>& c) {
            c.done(SessionsEnable(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsAddDeviceRequest>& c) {
            c.done(SessionsAddDevice(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsAddRouteRequest>& c) {
            c.done(SessionsAddRoute(c.ctx, c.req));
          },
          [&](service::Call<remote::SessionsSetUserMacRequest>& c) {
            c.done(SessionsSetUserMac(c.ctx, c.req));
          },
          [&](service::StreamCall<remote::SystemDisableRequest>& c) {
            c.done(SystemDisable(c.ctx, c.req, c.send));
          },
          [&](service::StreamCall<remote::SystemEnableRequest>& c) {
            c.done(SystemEnable(c.ctx, c.req, c.send));
          },
          [&](service::Call<remote::SystemResetRequest>& c) { c.done(SystemReset(c.ctx, c.req)); },
      },
      request);
}

base::Status Manager::AwaitScript(const std::function<void(service::ScriptDone)>& start,
                                  Admit admit) {
  base::Chan<base::Status> ended(1);
  if (admit) {
    std::lock_guard lock(queue_mu_);
    admit_ = admit;
  }
  start([ended](base::Status st) { (void)ended.TrySend(std::move(st)); });
  std::optional<base::Status> result;
  while (!result) {
    std::vector<base::SelectCase> cases;
    cases.push_back(base::RecvCase(ended, [&](std::optional<base::Status> st) {
      if (st) result = std::move(*st);  // ended is never closed
    }));
    if (admit) cases.push_back(base::RecvCase(wake_, [](std::optional<std::monostate>) {}));
    base::Select(cases);
    if (result || !admit) continue;
    while (auto request = Take(admit)) Dispatch(std::move(*request));
  }
  if (admit) {
    std::lock_guard lock(queue_mu_);
    admit_ = nullptr;
  }
  return *result;
}

}  // namespace dellwynremote::server
