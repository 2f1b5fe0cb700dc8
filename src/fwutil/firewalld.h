// Firewalld: the link to firewalld over the system D-Bus ("org.fedoraproject.FirewallD1" at
// "/org/fedoraproject/FirewallD1"): iptables through firewalld's direct passthrough, the zone of
// a network interface, and a watch on firewalld's health and life.
//
// Each connect makes a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set,
// names it), adds match rules for firewalld's Reloaded signal and for NameOwnerChanged of its
// bus name, and checks that firewalld answers "getDefaultZone". It then starts two threads: the
// connection's event loop and a worker. The worker checks firewalld's health ("getDefaultZone")
// every 10 s and on every signal, and calls the hooks: Err when the check turns from passing to
// failing or back, Start and Stop when firewalld takes or gives up its bus name, Reload on its
// reload. The worker ends, and Done fires, when the connection closes (by Close, or when the bus
// drops it) or when checks keep failing for 10 s while firewalld counts as running; the owner
// then calls Close, and may Open again.
//
// Method calls wait for their reply without a limit of the link's own (the D-Bus client's reply
// time-out still applies); a lost connection ends waiting calls with ConnectionClosedError.
// Close keeps the connection until every call in flight has its answer, and sends no call
// meanwhile (a call made then finds no connection). A call is sent at once and its reply comes
// on the connection's event loop: the asynchronous forms (IptablesAsync, ZoneOfInterfaceAsync)
// hold no thread while firewalld works on it; the blocking forms wait for the same reply.
//
// Thread safety: every member may be called from any thread. Open, Watch and Close run one at a
// time; calls may overlap each other. Hooks run on the worker thread, one at a time, outside the
// link's locks; a hook must not call Close. The completion of an asynchronous call runs once:
// on the event loop thread, on the thread that ends the connection, or at once on the caller's
// when the call cannot be sent; it must not block nor use the link's blocking forms.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "base/timer.h"

namespace sdbus {
class MethodCall;
}  // namespace sdbus

namespace fwutil {

// A signal that fires once, by being closed.
using Signal = base::Chan<std::monostate>;

// Called on the link's worker thread; a missing hook is skipped.
struct FirewalldHooks {
  std::function<void(std::optional<base::Error>)> Err;
  std::function<void()> Start;
  std::function<void()> Stop;
  std::function<void()> Reload;
};

// The marker errors: an error reply of firewalld's interface is a call error (its text is the
// reply's message); a passthrough error is a call error of the passthrough method meaning that
// firewalld ran iptables and it failed. A passthrough error is a call error too.
base::Error ErrFirewalldCall();         // "fwutil.ErrFirewalldCall"
base::Error ErrFirewalldPassthrough();  // "fwutil.ErrFirewalldPassthrough"
bool IsFirewalldCall(const base::Error& err);
bool IsFirewalldPassthrough(const base::Error& err);
// The D-Bus name of a call error's reply ("org.fedoraproject.FirewallD1.Exception"), or "".
std::string DBusErrorName(const base::Error& err);
// True for the D-Bus client's failure of a call that was sent, so that firewalld may have acted
// on it: the connection lost before the reply, the client's reply time-out, or a reply that
// does not read as the method's. Such an error keeps the client's text and kind.
bool IsFirewalldSent(const base::Error& err);

// The D-Bus client's error for a call on a closed or lost connection: "dbus: connection
// closed", kind kClosed.
base::Error ConnectionClosedError();

struct FirewalldOptions {
  // Where the 10 s health period and the failing window are measured (the real time when null).
  base::TimeSource* time = nullptr;
  // The reply time-out of each method call; zero keeps the D-Bus client's default (25 s).
  base::Duration call_timeout{};
};

class Firewalld {
 public:
  explicit Firewalld(FirewalldOptions options = {});
  // Closes.
  ~Firewalld();
  Firewalld(const Firewalld&) = delete;
  Firewalld& operator=(const Firewalld&) = delete;

  // Connects, unless connected. A failed connect leaves the link not connected.
  base::Status Open();
  // Stores the hooks (also when the connect then fails), then connects unless connected.
  base::Status Watch(FirewalldHooks hooks);
  // Disconnects once every call in flight has its answer (the caller's thread waits; the calls
  // hold none): ends the connection's threads and forgets it. The last health result stays.
  base::Status Close();

  // Fires when the worker of the current connection ends; none before the first connect and
  // after Close.
  std::optional<Signal> Done();
  // The latest health-check result; cleared by each connect.
  std::optional<base::Error> Err();

  // The completion of an asynchronous call: the text reply or the call's error.
  using Reply = std::function<void(base::Result<std::string>)>;

  // Runs iptables (family ipv4) through firewalld. A failed health check answers its error
  // without calling; not connected: ConnectionClosedError.
  void IptablesAsync(std::vector<std::string> args, Reply done);
  base::Result<std::string> Iptables(std::span<const std::string> args);
  // The zone of a network interface; an empty zone is the error
  // "fwutil.Firewalld.zoneOfInterface empty zone".
  void ZoneOfInterfaceAsync(std::string name, Reply done);
  base::Result<std::string> ZoneOfInterface(std::string_view name);

  struct Conn;

 private:
  // Sends method with the arguments that args writes on the current connection; done gets the
  // reply. The error of a call that is not sent (see IptablesAsync) is returned instead, and
  // done is not called.
  std::optional<base::Error> StartCall(const std::string& method,
                                       const std::function<void(sdbus::MethodCall&)>& args,
                                       Reply done);
  base::Status ConnectLocked();
  void Worker(Conn* c);

  const FirewalldOptions options_;
  std::mutex life_mu_;  // Open, Watch and Close, one at a time
  base::RWLock mu_;
  FirewalldHooks hooks_;            // guarded by mu_
  std::unique_ptr<Conn> conn_;      // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_
};

}  // namespace fwutil
