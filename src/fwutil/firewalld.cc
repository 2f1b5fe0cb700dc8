#include "fwutil/firewalld.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/thread.h"
#include "base/ticker.h"
#include "base/unique_fd.h"

namespace fwutil {
namespace {

constexpr char kName[] = "org.fedoraproject.FirewallD1";
constexpr char kPath[] = "/org/fedoraproject/FirewallD1";
constexpr char kNotProvided[] = "was not provided by any .service files";
constexpr auto kHealthPeriod = std::chrono::seconds(10);
constexpr auto kFailingWindow = std::chrono::seconds(10);

const std::string kReloadedRule = std::string("type='signal',path='") + kPath + "',interface='" +
                                  kName + "',sender='" + kName + "',member='Reloaded'";
const std::string kOwnerRule =
    std::string(
        "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "path='/org/freedesktop/DBus',sender='org.freedesktop.DBus',arg0='") +
    kName + "'";

// An error reply of a method call (passthrough: of the passthrough method, meaning iptables ran
// and failed).
struct CallDetail final : base::ErrorDetail {
  CallDetail(std::string n, bool p, std::optional<base::Error> c)
      : name(std::move(n)), passthrough(p), cause(std::move(c)) {}
  std::string name;
  bool passthrough;
  std::optional<base::Error> cause;  // the call error a passthrough error wraps
};

base::Error CallError(const std::string& name, const std::string& message) {
  return base::Error::WithDetail(std::make_shared<CallDetail>(name, false, std::nullopt),
                                 message.empty() ? name : message);
}

base::Error PassthroughError(const base::Error& call) {
  const auto* d = call.As<CallDetail>();
  return base::Error::WithDetail(
      std::make_shared<CallDetail>(d ? d->name : std::string(), true, call), call.Text());
}

// The D-Bus client's own failure (not an error reply).
base::Error ClientError(const sdbus::Error& e) {
  return base::Error(e.getMessage().empty() ? e.getName() : e.getMessage());
}

// Marks the D-Bus client's failure of a call that was sent: firewalld may have acted on it.
struct SentDetail final : base::ErrorDetail {};

base::Error SentError(const base::Error& e) {
  return base::Error::WithDetail(std::make_shared<SentDetail>(), e.Text(), e.Kind());
}

// The completion of one method call waiting for its reply. Complete calls done once; later
// calls (a reply after the connection was lost) are ignored.
class Pending {
 public:
  explicit Pending(Firewalld::Reply done) : done_(std::move(done)) {}
  void Complete(base::Result<std::string> r) {
    if (Firewalld::Reply done = Take()) done(std::move(r));
  }
  // The completion, unless it has been called; it is not called afterwards.
  Firewalld::Reply Take() {
    std::lock_guard lock(mu_);
    Firewalld::Reply done = std::move(done_);
    done_ = nullptr;
    return done;
  }

 private:
  std::mutex mu_;
  Firewalld::Reply done_;  // guarded by mu_
};

// Starts a call by start(done) and waits for its result.
base::Result<std::string> Wait(const std::function<void(Firewalld::Reply)>& start) {
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::string>> value;
  };
  auto result = std::make_shared<Result>();
  start([result](base::Result<std::string> r) {
    std::lock_guard lock(result->mu);
    result->value = std::move(r);
    result->cv.notify_all();
  });
  std::unique_lock lock(result->mu);
  result->cv.wait(lock, [&] { return result->value.has_value(); });
  return std::move(*result->value);
}

// A passthrough's error reply means that firewalld ran iptables and it failed, unless the reply
// says that firewalld is not there.
base::Result<std::string> PassthroughResult(base::Result<std::string> r) {
  if (!r && IsFirewalldCall(r.error()) &&
      r.error().Text().find(kNotProvided) == std::string::npos) {
    return base::Err(PassthroughError(r.error()));
  }
  return r;
}

base::Result<std::string> ZoneResult(base::Result<std::string> r) {
  if (r && r->empty()) return base::Err("fwutil.Firewalld.zoneOfInterface empty zone");
  return r;
}

// One entry of the signal queue: a signal's name (interface "." member) and its leading text
// arguments, or a health tick (none).
struct SignalEntry {
  std::string name;
  std::vector<std::string> body;
};
using Entry = std::optional<SignalEntry>;

}  // namespace

base::Error ErrFirewalldCall() {
  return base::Error::WithDetail(std::make_shared<CallDetail>("", false, std::nullopt),
                                 "fwutil.ErrFirewalldCall");
}

base::Error ErrFirewalldPassthrough() {
  return base::Error::WithDetail(std::make_shared<CallDetail>("", true, std::nullopt),
                                 "fwutil.ErrFirewalldPassthrough");
}

bool IsFirewalldCall(const base::Error& err) { return err.As<CallDetail>() != nullptr; }

bool IsFirewalldPassthrough(const base::Error& err) {
  const auto* d = err.As<CallDetail>();
  return d != nullptr && d->passthrough;
}

bool IsFirewalldSent(const base::Error& err) { return err.As<SentDetail>() != nullptr; }

std::string DBusErrorName(const base::Error& err) {
  const auto* d = err.As<CallDetail>();
  return d ? d->name : std::string();
}

base::Error ConnectionClosedError() {
  return base::Error("dbus: connection closed", base::ErrorKind::kClosed);
}

// One connection: the bus, the firewalld object, the match slots, the event-loop and worker
// threads, and the calls waiting for replies.
struct Firewalld::Conn {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> obj;
  std::vector<sdbus::Slot> matches;
  base::Chan<Entry> signals{50};
  Signal done;
  std::thread loop;
  std::thread worker;
  base::UniqueFd wake;
  std::atomic<bool> stopping{false};
  uint64_t call_timeout_us = 0;

  std::mutex mu;
  bool lost = false;
  std::unordered_set<std::shared_ptr<Pending>> pending;
  int calls = 0;                     // callers' calls not yet answered; guarded by mu
  std::condition_variable answered;  // notified when calls drops to 0

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake.get(), &one, sizeof one);
  }

  // Marks the connection lost: waiting calls end with the connection-closed error (marked as
  // sent), later ones fail at once, and the signal queue closes (which ends the worker).
  void Lose() {
    std::unordered_set<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mu);
      lost = true;
      waiting.swap(pending);
    }
    for (const auto& p : waiting) p->Complete(base::Err(SentError(ConnectionClosedError())));
    signals.Close();
  }

  // The event loop: dispatches replies and signals until Close stops it or the bus is lost.
  void Loop() {
    while (!stopping.load()) {
      try {
        while (bus->processPendingRequest()) {
          if (stopping.load()) return;
        }
        auto pd = bus->getEventLoopPollData();
        pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, pd.getPollTimeout());
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
          uint64_t v;
          [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof v);
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      } catch (const sdbus::Error&) {
        break;
      }
    }
    if (!stopping.load()) Lose();
  }

  void OnSignal(sdbus::Message& m) {
    SignalEntry e;
    e.name = m.getInterfaceName() + "." + m.getMemberName();
    try {
      // NameOwnerChanged carries three; a read past the end clears the message's state.
      for (int i = 0; i < 3; ++i) {
        std::string s;
        m >> s;
        if (!m) break;
        e.body.push_back(std::move(s));
      }
    } catch (const sdbus::Error&) {
      // A body that does not read as text arguments keeps what was read.
    }
    signals.TrySend(std::move(e));  // a full queue drops the signal
  }

  // Sends interface.member with the arguments serialised by args; done gets the text reply (on
  // the event loop), or the connection-closed error once the connection is lost. The error of
  // a call that cannot be sent is returned instead, and done is not called.
  std::optional<base::Error> Send(const std::string& method,
                                  const std::function<void(sdbus::MethodCall&)>& args,
                                  Firewalld::Reply done) {
    auto p = std::make_shared<Pending>(std::move(done));
    {
      std::lock_guard lock(mu);
      if (lost) return ConnectionClosedError();
      pending.insert(p);
    }
    const std::string full = std::string(kName) + "." + method;
    const size_t dot = full.rfind('.');
    try {
      auto msg = obj->createMethodCall(full.substr(0, dot), full.substr(dot + 1));
      if (args) args(msg);
      obj->callMethod(
          msg,
          [this, p](sdbus::MethodReply& reply, const sdbus::Error* error) {
            Forget(p);
            p->Complete(ReadReply(reply, error));
          },
          call_timeout_us);
    } catch (const sdbus::Error& e) {
      Forget(p);
      // Unless a lost connection has answered it meanwhile.
      if (p->Take()) return ClientError(e);
    }
    Wake();
    return std::nullopt;
  }

  // Send for a caller of the link: the call counts as in flight until done has returned.
  std::optional<base::Error> SendCounted(const std::string& method,
                                         const std::function<void(sdbus::MethodCall&)>& args,
                                         Firewalld::Reply done) {
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    auto refused = Send(method, args, [this, done = std::move(done)](base::Result<std::string> r) {
      done(std::move(r));
      Answered();
    });
    if (refused) Answered();
    return refused;
  }

  void Answered() {
    std::lock_guard lock(mu);
    if (--calls == 0) answered.notify_all();
  }

  // Waits until every caller's call has been answered (by firewalld, the client's reply
  // time-out, or the loss of the connection). The event loop runs meanwhile.
  void AwaitCalls() {
    std::unique_lock lock(mu);
    answered.wait(lock, [&] { return calls == 0; });
  }

  // Send, waiting for the reply.
  base::Result<std::string> Call(const std::string& method,
                                 const std::function<void(sdbus::MethodCall&)>& args) {
    return Wait([&](Firewalld::Reply done) {
      if (auto err = Send(method, args, done)) done(base::Err(*err));
    });
  }

  void Forget(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(mu);
    pending.erase(p);
  }

  // The outcome of a sent call. The D-Bus client's own failures are marked as sent.
  static base::Result<std::string> ReadReply(sdbus::MethodReply& reply, const sdbus::Error* error) {
    if (error) {
      if (error->getName() == "org.freedesktop.DBus.Error.NoReply" &&
          error->getMessage() == "Connection terminated") {
        return base::Err(SentError(ConnectionClosedError()));
      }
      if (error->getName() == "org.freedesktop.DBus.Error.NoReply" &&
          error->getMessage() == "Method call timed out") {
        // The client's own time-out, not an answer of firewalld.
        return base::Err(SentError(ClientError(*error)));
      }
      return base::Err(CallError(error->getName(), error->getMessage()));
    }
    try {
      std::string s;
      reply >> s;
      return s;
    } catch (const sdbus::Error& e) {
      return base::Err(SentError(ClientError(e)));
    }
  }

  // Ends the threads and releases the bus. The worker must not be the caller.
  void Shutdown() {
    stopping.store(true);
    if (wake) Wake();
    if (loop.joinable()) loop.join();
    Lose();
    if (worker.joinable()) worker.join();
    matches.clear();
    obj.reset();
    bus.reset();
  }
};

Firewalld::Firewalld(FirewalldOptions options) : options_(options) {}

Firewalld::~Firewalld() { Close(); }

base::Status Firewalld::Open() {
  std::lock_guard life(life_mu_);
  std::unique_lock lock(mu_);
  return ConnectLocked();
}

base::Status Firewalld::Watch(FirewalldHooks hooks) {
  std::lock_guard life(life_mu_);
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
  return ConnectLocked();
}

base::Status Firewalld::ConnectLocked() {
  if (conn_) return base::Ok();
  err_.reset();
  auto c = std::make_unique<Conn>();
  c->call_timeout_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(options_.call_timeout).count());
  try {
    c->bus = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return base::Err(ClientError(e));
  }
  c->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake) return base::Err("fwutil: eventfd failed");
  try {
    c->obj = sdbus::createProxy(*c->bus, kName, kPath);
  } catch (const sdbus::Error& e) {
    return base::Err(ClientError(e));
  }
  Conn* raw = c.get();
  auto loop = base::StartThread("fwutil event loop", [raw] { raw->Loop(); });
  if (!loop) {
    c->Shutdown();
    return base::Err(loop.error());
  }
  c->loop = std::move(*loop);
  try {
    for (const std::string* rule : {&kReloadedRule, &kOwnerRule}) {
      c->matches.push_back(c->bus->addMatch(*rule, [raw](sdbus::Message& m) { raw->OnSignal(m); }));
    }
  } catch (const sdbus::Error& e) {
    c->Shutdown();
    return base::Err(ClientError(e));
  }
  if (auto zone = c->Call("getDefaultZone", nullptr); !zone) {
    c->Shutdown();
    return base::Err(zone.error());
  }
  auto worker = base::StartThread("fwutil worker", [this, raw] { Worker(raw); });
  if (!worker) {
    c->Shutdown();
    return base::Err(worker.error());
  }
  c->worker = std::move(*worker);
  conn_ = std::move(c);
  return base::Ok();
}

base::Status Firewalld::Close() {
  std::lock_guard life(life_mu_);
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lock(mu_);
    c = std::move(conn_);
  }
  // From here on no call is sent on c (a new call finds no connection). The calls in flight
  // may already be firewalld's: the connection stays until each has its answer. The worker
  // may want the write lock once more before it sees the end: it is not held here.
  if (c) {
    c->AwaitCalls();
    c->Shutdown();
  }
  return base::Ok();
}

std::optional<Signal> Firewalld::Done() {
  std::shared_lock lock(mu_);
  if (!conn_) return std::nullopt;
  return conn_->done;
}

std::optional<base::Error> Firewalld::Err() {
  std::shared_lock lock(mu_);
  return err_;
}

void Firewalld::IptablesAsync(std::vector<std::string> args, Reply done) {
  auto refused = StartCall(
      "direct.passthrough", [&](sdbus::MethodCall& m) { m << "ipv4" << args; },
      [done](base::Result<std::string> r) { done(PassthroughResult(std::move(r))); });
  if (refused) done(base::Err(*refused));
}

void Firewalld::ZoneOfInterfaceAsync(std::string name, Reply done) {
  auto refused = StartCall(
      "zone.getZoneOfInterface", [&](sdbus::MethodCall& m) { m << name; },
      [done](base::Result<std::string> r) { done(ZoneResult(std::move(r))); });
  if (refused) done(base::Err(*refused));
}

std::optional<base::Error> Firewalld::StartCall(const std::string& method,
                                                const std::function<void(sdbus::MethodCall&)>& args,
                                                Reply done) {
  std::shared_lock lock(mu_);
  if (err_) return *err_;
  if (!conn_) return ConnectionClosedError();
  return conn_->SendCounted(method, args, std::move(done));
}

base::Result<std::string> Firewalld::Iptables(std::span<const std::string> args) {
  return Wait([&](Reply done) {
    IptablesAsync(std::vector<std::string>(args.begin(), args.end()), std::move(done));
  });
}

base::Result<std::string> Firewalld::ZoneOfInterface(std::string_view name) {
  return Wait([&](Reply done) { ZoneOfInterfaceAsync(std::string(name), std::move(done)); });
}

void Firewalld::Worker(Conn* c) {
  base::TimeSource& time = base::TimeOf(options_.time);
  base::Ticker status(kHealthPeriod, options_.time);
  bool running = true;
  std::optional<base::TimePoint> failing_since;
  for (;;) {
    Entry entry;
    bool closed = false;
    base::Select({
        base::RecvCase(c->signals,
                       [&](std::optional<Entry> v) {
                         if (v) {
                           entry = std::move(*v);
                         } else {
                           closed = true;
                         }
                       }),
        base::RecvCase(status.C(), [&](std::optional<base::TimePoint>) { entry.reset(); }),
    });
    if (closed) break;

    auto check = c->Call("getDefaultZone", nullptr);
    FirewalldHooks hooks;
    bool was_failing = false;
    {
      std::unique_lock lock(mu_);
      if (conn_.get() != c) break;  // closed meanwhile: the result is not this link's any more
      hooks = hooks_;
      was_failing = err_.has_value();
      if (check) {
        err_.reset();
      } else {
        err_ = check.error();
      }
    }
    const bool failing = !check.has_value();
    const bool changed = was_failing != failing;
    if (failing) {
      const base::TimePoint now = time.Now();
      if (changed || !failing_since) {
        failing_since = now;
      } else if (running && now - *failing_since >= kFailingWindow) {
        break;
      }
    }
    if (changed && hooks.Err) {
      hooks.Err(failing ? std::optional<base::Error>(check.error()) : std::nullopt);
    }
    if (!entry) continue;
    if (entry->name.find("NameOwnerChanged") != std::string::npos) {
      if (entry->body.size() < 3 || entry->body[0] != kName) continue;
      if (!entry->body[2].empty()) {
        running = true;
        if (hooks.Start) hooks.Start();
      } else if (!entry->body[1].empty()) {
        running = false;
        if (hooks.Stop) hooks.Stop();
      }
    } else if (entry->name.find("Reloaded") != std::string::npos) {
      if (hooks.Reload) hooks.Reload();
    }
  }
  status.Stop();
  c->done.Close();
}

}  // namespace fwutil
