#include "cmd/dellwyn-remote/server/readiness.h"

#include <optional>
#include <variant>

#include "base/ticker.h"

namespace dellwynremote::server {
namespace {

// Waits for the ticker's next tick; false when ctx ends first.
bool NextTick(const base::Context& ctx, base::Ticker& ticker) {
  bool ticked = false;
  base::Select({
      base::RecvCase(ticker.C(), [&](std::optional<base::TimePoint>) { ticked = true; }),
      base::DoneCase(ctx),
  });
  return ticked;
}

// One attempt: watch the link with hooks that run firewalld.sh, then run it once. Hooks that
// fire meanwhile wait at the gate, so the attempt's own run comes first.
base::Status Attempt(const base::Context& ctx, const std::shared_ptr<service::Executor>& executor,
                     const std::shared_ptr<Firewalld>& link, const logutil::FieldLoggerPtr& log) {
  fwutil::Signal gate;
  fwutil::FirewalldHooks hooks;
  hooks.Err = [log](std::optional<base::Error> err) {
    auto l = log->WithField("reason", "check");
    if (err) {
      l->WithError(*err)->Warning("firewalld dbus error");
    } else {
      l->Info("firewalld dbus ok");
    }
  };
  auto trigger = [gate, ctx, executor, log](const char* event) {
    (void)gate.Recv(base::Background());  // returns once the gate is open (closed)
    log->WithField("event", event)->Debug("firewalld dbus triggered");
    auto r = executor->Firewalld(ctx);
    auto l = log->WithField("reason", "hook");
    if (!r) {
      l->WithError(r.error())->Error("firewalld dbus error");
    } else {
      l->Debug("firewalld dbus ok");
    }
  };
  hooks.Start = [trigger] { trigger("start"); };
  hooks.Stop = [trigger] { trigger("stop"); };
  hooks.Reload = [trigger] { trigger("reload"); };

  auto fail = [&](const char* stage, const base::Error& err) -> base::Status {
    log->WithFields({{"reason", "init"}, {"stage", stage}})
        ->WithError(err)
        ->Error("firewalld dbus error");
    gate.Close();
    link->Close();
    return base::Err(err);
  };
  if (auto w = link->Watch(std::move(hooks)); !w) return fail("watch", w.error());
  if (auto r = executor->Firewalld(ctx); !r) return fail("configure", r.error());
  gate.Close();
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Firewalld>> StartFirewalldDbus(
    const base::Context& ctx, int count, base::Duration interval,
    std::shared_ptr<service::Executor> executor, std::shared_ptr<Firewalld> link,
    logutil::FieldLoggerPtr log, base::TimeSource* time) {
  std::optional<base::Ticker> ticker;
  std::optional<base::Error> last;
  for (int attempt = 0; count < 0 || attempt < count; ++attempt) {
    if (attempt == 0) {
      if (count != 1) ticker.emplace(interval, time);
    } else if (!NextTick(ctx, *ticker)) {
      return base::Err(ctx.Err().value_or(base::Canceled()));
    }
    auto r = Attempt(ctx, executor, link, log);
    if (r) {
      log->WithField("reason", "init")->Info("firewalld dbus ok");
      return link;
    }
    last = r.error();
  }
  return base::Err(last.value_or(base::Error("server.startFirewalldDbus no attempt")));
}

void ReadinessWorker(const base::Context& ctx, base::Duration interval, base::Chan<bool> readiness,
                     ResetFunc reset, FirewalldStarter starter, logutil::FieldLoggerPtr log,
                     base::TimeSource* time) {
  std::optional<base::Ticker> ticker;
  std::shared_ptr<Firewalld> link;
  auto close_link = [&] {
    if (link) link->Close();
    link.reset();
  };
  for (bool first = true;; first = false) {
    if (ctx.Done()) break;
    if (first) {
      ticker.emplace(interval, time);
    } else if (!NextTick(ctx, *ticker)) {
      break;
    }
    close_link();
    if (starter) {
      if (auto r = starter(ctx, 1, interval)) link = *r;
    }
    if (!link) {
      if (auto r = reset(ctx); !r) {
        log->WithError(r.error())->Error("reset error");
        continue;
      }
    }
    if (!readiness.Send(ctx, true)) break;
    if (!link && !starter) {
      log->WithField("firewall", "direct")->Info("service ready");
      ctx.Wait();
      break;
    }
    if (!link) {
      log->WithField("firewall", "firewalld")->Warning("service ready sans firewall");
      auto r = starter(ctx, -1, interval);
      if (!r) continue;  // ctx has ended: the next pass ends the task
      link = *r;
    }
    log->WithField("firewall", "firewalld")->Info("service ready");
    bool ended = false;
    auto done = link->Done();
    if (done) {
      base::Select({
          base::RecvCase(*done, [&](std::optional<std::monostate>) { ended = true; }),
          base::DoneCase(ctx),
      });
    } else {
      ctx.Wait();
    }
    if (!ended) break;
    auto l = log;
    if (auto err = link->Err()) l = log->WithError(*err);
    l->Warning("firewalld dbus reset");
  }
  if (ticker) ticker->Stop();
  close_link();
}

}  // namespace dellwynremote::server
