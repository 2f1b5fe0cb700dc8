// The node's packet filter as dellwyn-remote drives it, in one of two modes chosen at start:
//   direct: Direct runs the iptables program itself and knows no zones;
//   firewalld: the firewalld link (fwutil::Firewalld) behind NewFirewalld, which runs iptables
//     through firewalld's passthrough and asks firewalld for zones, and runs iptables directly
//     (its fallback) whenever firewalld cannot be used.
// Either way an argument that would make iptables run a program of the caller's choice
// (--modprobe in any spelling, -M) is refused before anything runs.
//
// Thread safety: all operations may be called from any thread and may overlap.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/dellwyn-remote/service/service.h"
#include "fwutil/firewalld.h"

namespace dellwynremote::server {

// The firewalld-mode firewall as start-up and the readiness task see it: the link's life and
// health beside the firewall operations.
class Firewalld : public service::Firewall {
 public:
  virtual base::Status Open() = 0;
  virtual base::Status Close() = 0;
  virtual base::Status Watch(fwutil::FirewalldHooks hooks) = 0;
  virtual std::optional<fwutil::Signal> Done() = 0;
  virtual std::optional<base::Error> Err() = 0;
};

// The firewalld-mode firewall over link, falling back to fallback for iptables when firewalld
// cannot be used (no connection, a failed health check, firewalld not running, a D-Bus failure
// before the call was sent). A call that reached firewalld is never run again by the fallback:
// iptables failing in firewalld, a lost connection, the reply time-out and a malformed reply
// are answered as they are. Zones have no fallback. The calls wait for firewalld's reply without
// a thread (it comes on the link's event loop, which then calls done or starts the fallback). A
// missing link ends the process with "server.NewFirewalld invalid input".
std::shared_ptr<Firewalld> NewFirewalld(std::shared_ptr<fwutil::Firewalld> link,
                                        std::shared_ptr<service::Firewall> fallback);

// Runs iptables directly, as a child process watched by the shared executor: no thread waits
// for it.
class Direct final : public service::Firewall {
 public:
  // The program to run; a bare name is looked up in PATH.
  std::string IptablesCommand = "iptables";

  // Runs IptablesCommand with args, bound to ctx, standard output and standard error captured
  // together: the whole output on success; on failure the run's error, followed by a line feed
  // and the output trimmed of white space when any is left. done runs on the shared executor,
  // or at once for refused arguments.
  void Iptables(const base::Context& ctx, std::vector<std::string> args,
                service::FirewallDone done) override;
  // Always "server.ZoneOfInterface not implemented", at once.
  void ZoneOfInterface(const base::Context& ctx, std::string name,
                       service::FirewallDone done) override;
};

// Refuses, with kInvalidArgument, an argument that names a program for iptables to run as
// root: "--modprobe" with or without "=value" and its abbreviations down to "--mo", and the
// short form -M wherever iptables' option parser would read it: alone, or in a bundle after
// letters that take no value ("-nM/bin/x", "-fM/bin/x").
base::Status CheckIptablesArgs(std::span<const std::string> args);

}  // namespace dellwynremote::server
