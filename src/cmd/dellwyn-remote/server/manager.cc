#include "cmd/dellwyn-remote/server/manager.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "base/process.h"
#include "base/thread.h"

namespace dellwynremote::server {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <typename Resp>
service::Reply Wrap(base::Result<Resp> r) {
  if (!r) return service::Reply{nullptr, r.error()};
  return service::Reply{std::make_shared<Resp>(std::move(*r)), std::nullopt};
}

service::Reply Wrap(base::Status st) {
  if (!st) return service::Reply{nullptr, st.error()};
  return service::Reply{nullptr, std::nullopt};
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Manager::Manager(const base::Context& ctx, remote::Metadata metadata, remote::Config config)
    : metadata_(std::move(metadata)), config_(std::move(config)) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  auto state = std::make_shared<remote::State>();
  state->set_timestamp(NowNanos());
  state_ = std::move(state);
}

remote::State Manager::State() const {
  mu_.RLock();
  std::shared_ptr<const remote::State> s = state_;
  mu_.RUnlock();
  return *s;
}

void Manager::SetReady(bool ready) {
  auto next = std::make_shared<remote::State>(*state_);
  next->set_ready(ready);
  mu_.Lock();
  state_ = std::move(next);
  mu_.Unlock();
}

void Manager::SetDisabled(bool disabled) {
  mu_.Lock();
  if (state_->disabled() != disabled) {
    auto next = std::make_shared<remote::State>(*state_);
    next->set_timestamp(NowNanos());
    next->set_disabled(disabled);
    state_ = std::move(next);
  }
  mu_.Unlock();
}

void Manager::SetSend(SendOverride override) {
  mu_.Lock();
  if (override && send_) base::Invariant("server.Manager.setSend unexpected override");
  send_ = std::move(override);
  mu_.Unlock();
}

base::Status Manager::Run() {
  bool first = false;
  std::call_once(once_, [&] { first = true; });
  if (!first) return base::Err("server.Manager already run once");
  return Loop();
}

base::Status Manager::Loop() {
  base::Chan<int> signals(5);
  auto watcher = base::SignalWatcher::Notify(signals, {SIGINT, SIGTERM, SIGQUIT});
  struct End {
    std::unique_ptr<base::SignalWatcher>* w;
    base::Chan<int> signals;
    base::CancelFunc cancel;
    ~End() {
      if (*w) (*w)->Stop();
      signals.Close();
      cancel();
    }
  };
  std::unique_ptr<base::SignalWatcher> held;
  if (watcher) held = std::move(*watcher);
  End end{&held, signals, cancel_};
  if (!watcher) return base::Err(watcher.error());

  std::optional<base::Chan<bool>> readiness = Readiness;
  if (!readiness) SetReady(true);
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
    std::optional<Message> msg;
    cases.push_back(base::RecvCase(msgs_, [&](std::optional<Message> m) { msg = std::move(m); }));
    cases.push_back(base::RecvCase(signals, [&](std::optional<int> signo) {
      if (!signo) return;
      Logger->WithField("signal", SignalName(*signo))->Info("exiting on signal");
      stop_.Close();
      for (Stoppable* s : Servers) {
        if (*signo == SIGINT) {
          s->GracefulStop();
        } else {
          s->Stop();
        }
      }
      result = base::Ok();
    }));
    cases.push_back(base::DoneCase(ctx_, [&] { result = base::Err(*ctx_.Err()); }));
    base::Select(cases);
    if (msg) HandleAndSend(msg->request, msg->reply);
    if (result) return *result;
  }
}

base::Status Manager::Send(const base::Context& ctx, service::Request request,
                           std::optional<service::ReplyQueue> reply) {
  mu_.RLock();
  if (send_) {
    base::Result<bool> handled = send_(ctx, request, reply);
    mu_.RUnlock();
    if (!handled) return base::Err(handled.error());
    if (*handled) return base::Ok();
  } else {
    mu_.RUnlock();
  }
  std::optional<base::Status> result;
  base::Select({
      base::SendCase(msgs_, Message{std::move(request), std::move(reply)},
                     [&] { result = base::Ok(); }),
      base::RecvCase(
          stop_, [&](std::optional<std::monostate>) { result = base::Err("exiting on signal"); }),
      base::DoneCase(ctx_, [&] { result = base::Err(*ctx_.Err()); }),
      base::DoneCase(ctx, [&] { result = base::Err(*ctx.Err()); }),
  });
  if (!result) return base::Err("exiting on signal");  // stop_ closed while sending
  return *result;
}

void Manager::HandleAndSend(service::Request& request, std::optional<service::ReplyQueue>& reply) {
  service::Reply result = Handle(request);
  // The reply queue is the request's own and has room for its one result.
  if (reply) (void)reply->TrySend(std::move(result));
}

service::Reply Manager::Handle(service::Request& request) {
  using namespace service;
  return std::visit(
      Overloaded{
          [&](Call<remote::SessionsCreateRequest>& c) {
            return Wrap(SessionsCreate(c.ctx, c.req));
          },
          [&](Call<remote::SessionsConnectRequest>& c) {
            return Wrap(SessionsConnect(c.ctx, c.req));
          },
          [&](Call<remote::SessionsDisconnectRequest>& c) {
            return Wrap(SessionsDisconnect(c.ctx, c.req));
          },
          [&](Call<remote::SessionsDeleteRequest>& c) {
            return Wrap(SessionsDelete(c.ctx, c.req));
          },
          [&](Call<remote::SessionsDisableRequest>& c) {
            return Wrap(SessionsDisable(c.ctx, c.req));
          },
          [&](Call<remote::SessionsEnableRequest>& c) {
            return Wrap(SessionsEnable(c.ctx, c.req));
          },
          [&](Call<remote::SessionsAddDeviceRequest>& c) {
            return Wrap(SessionsAddDevice(c.ctx, c.req));
          },
          [&](Call<remote::SessionsAddRouteRequest>& c) {
            return Wrap(SessionsAddRoute(c.ctx, c.req));
          },
          [&](Call<remote::SessionsSetUserMacRequest>& c) {
            return Wrap(SessionsSetUserMac(c.ctx, c.req));
          },
          [&](SystemDisableCall& c) { return Wrap(SystemDisable(c.req, *c.stream)); },
          [&](SystemEnableCall& c) { return Wrap(SystemEnable(c.req, *c.stream)); },
          [&](Call<remote::SystemResetRequest>& c) { return Wrap(SystemReset(c.ctx, c.req)); },
      },
      request);
}

base::Status Manager::RunCreateScript(const base::Context& ctx, const remote::Session& session) {
  base::Chan<Handover> handover;
  const std::string id = session.id();
  auto task = base::StartThread("server.Manager create script", [this, handover, id] {
    for (;;) {
      auto item = handover.Recv();
      if (!item) return;  // closed
      bool mine = false;
      std::visit(Overloaded{
                     [&](service::Call<remote::SessionsAddDeviceRequest>& c) {
                       mine = c.req.session_id() == id;
                     },
                     [&](service::Call<remote::SessionsAddRouteRequest>& c) {
                       mine = c.req.session_id() == id;
                     },
                     [](auto&) {},
                 },
                 *item->request);
      if (mine) HandleAndSend(*item->request, *item->reply);
      (void)item->verdict.TrySend(mine);
    }
  });
  if (!task) return base::Err(task.error());
  SetSend([handover](const base::Context& c, service::Request& request,
                     std::optional<service::ReplyQueue>& reply) -> base::Result<bool> {
    base::Chan<base::Result<bool>> verdict(1);
    if (auto st = handover.Send(c, Handover{&request, &reply, verdict}); !st) {
      return base::Err(st.error());
    }
    auto v = verdict.Recv();
    if (!v) return base::Err(v.error());
    return *v;
  });
  base::Status st = Executor->Create(ctx, session);
  SetSend(nullptr);
  handover.Close();
  task->join();
  return st;
}

}  // namespace dellwynremote::server
