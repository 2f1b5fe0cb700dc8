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

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;

  void Complete(base::Result<std::string> r) {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(r);
    cv.notify_all();
  }
  base::Result<std::string> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
};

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

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake.get(), &one, sizeof one);
  }

  // Marks the connection lost: waiting calls end with the connection-closed error, later ones
  // fail at once, and the signal queue closes (which ends the worker).
  void Lose() {
    std::unordered_set<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mu);
      lost = true;
      waiting.swap(pending);
    }
    for (const auto& p : waiting) p->Complete(base::Err(ConnectionClosedError()));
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

  // Calls interface.member with the arguments serialised by args, and reads a text reply.
  base::Result<std::string> Call(const std::string& method,
                                 const std::function<void(sdbus::MethodCall&)>& args) {
    auto p = std::make_shared<Pending>();
    {
      std::lock_guard lock(mu);
      if (lost) return base::Err(ConnectionClosedError());
      pending.insert(p);
    }
    const std::string full = std::string(kName) + "." + method;
    const size_t dot = full.rfind('.');
    try {
      auto msg = obj->createMethodCall(full.substr(0, dot), full.substr(dot + 1));
      if (args) args(msg);
      obj->callMethod(
          msg,
          [p](sdbus::MethodReply& reply, const sdbus::Error* error) {
            if (error) {
              if (error->getName() == "org.freedesktop.DBus.Error.NoReply" &&
                  error->getMessage() == "Connection terminated") {
                p->Complete(base::Err(ConnectionClosedError()));
              } else if (error->getName() == "org.freedesktop.DBus.Error.NoReply" &&
                         error->getMessage() == "Method call timed out") {
                // The client's own time-out, not an answer of firewalld.
                p->Complete(base::Err(ClientError(*error)));
              } else {
                p->Complete(base::Err(CallError(error->getName(), error->getMessage())));
              }
              return;
            }
            try {
              std::string s;
              reply >> s;
              p->Complete(std::move(s));
            } catch (const sdbus::Error& e) {
              p->Complete(base::Err(ClientError(e)));
            }
          },
          call_timeout_us);
    } catch (const sdbus::Error& e) {
      p->Complete(base::Err(ClientError(e)));
    }
    Wake();
    auto r = p->Wait();
    std::lock_guard lock(mu);
    pending.erase(p);
    return r;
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
  // The worker may want the write lock once more before it sees the end: it is not held here.
  if (c) c->Shutdown();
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

base::Result<std::string> Firewalld::Iptables(std::span<const std::string> args) {
  std::shared_lock lock(mu_);
  if (err_) return base::Err(*err_);
  if (!conn_) return base::Err(ConnectionClosedError());
  std::vector<std::string> list(args.begin(), args.end());
  auto r = conn_->Call("direct.passthrough", [&](sdbus::MethodCall& m) { m << "ipv4" << list; });
  if (!r && IsFirewalldCall(r.error()) &&
      r.error().Text().find(kNotProvided) == std::string::npos) {
    return base::Err(PassthroughError(r.error()));
  }
  return r;
}

base::Result<std::string> Firewalld::ZoneOfInterface(std::string_view name) {
  std::shared_lock lock(mu_);
  if (err_) return base::Err(*err_);
  if (!conn_) return base::Err(ConnectionClosedError());
  std::string iface(name);
  auto r = conn_->Call("zone.getZoneOfInterface", [&](sdbus::MethodCall& m) { m << iface; });
  if (r && r->empty()) return base::Err("fwutil.Firewalld.zoneOfInterface empty zone");
  return r;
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
