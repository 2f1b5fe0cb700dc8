// The interfaces through which the access manager of dellwyn-remote reaches its collaborators:
// the session store (Sessions), the user-address pool (Addresses), the hook-script runner
// (Executor) and the packet filter (Firewall).
//
// Thread safety: every implementation may be called from any thread; calls may overlap. A
// ScriptDone or FirewallDone may be called on any thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/dellwyn/remote/models.pb.h"

namespace dellwynremote::service {

// The session store: private deep copies in and out, so that no record is shared between the
// store and a caller.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Removes the record if present.
  virtual void Delete(const std::string& id) = 0;
  // A copy of the record; nullopt when no record has this id.
  virtual std::optional<pellix::dellwyn::remote::Session> Load(const std::string& id) = 0;
  // Calls fn with a copy of each record, in no fixed order, until fn returns false.
  virtual void Range(const std::function<bool(pellix::dellwyn::remote::Session)>& fn) = 0;
  // Keeps a copy of session under its id, replacing any earlier record.
  virtual void Store(const pellix::dellwyn::remote::Session& session) = 0;
};

// The user addresses: a session create takes one, a session delete gives it back.
class Addresses {
 public:
  virtual ~Addresses() = default;
  // n address texts ("10.0.0.2/24").
  virtual base::Result<std::vector<std::string>> Allocate(int64_t n) = 0;
  // Gives the addresses back, all or none.
  virtual base::Status Free(std::span<const std::string> addresses) = 0;
};

// Addresses over any pool with these two operations (netutil::IPPool).
template <typename Pool>
class AddressesOf final : public Addresses {
 public:
  explicit AddressesOf(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  base::Result<std::vector<std::string>> Allocate(int64_t n) override { return pool_->Allocate(n); }
  base::Status Free(std::span<const std::string> addresses) override {
    return pool_->Free(addresses);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

// The end of one hook-script run: OK on exit status 0, else the run's error.
using ScriptDone = std::function<void(base::Status)>;

// Runs the hook scripts, each bound to the caller's context (its end kills the script).
//
// The manager's scripts (Init, Deinit, Create, Connect, Disconnect) return at once and call
// done once when the script has ended, on another thread (no thread waits for the script) or,
// for a run refused before it starts, before they return: the manager keeps serving while one
// runs. Firewalld runs to its end on the calling thread (the readiness task and the firewalld
// link's hooks, threads of their own).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Init(const base::Context& ctx, const pellix::dellwyn::remote::Config& config,
                    ScriptDone done) = 0;
  virtual void Deinit(const base::Context& ctx, ScriptDone done) = 0;
  virtual void Create(const base::Context& ctx, const pellix::dellwyn::remote::Session& session,
                      ScriptDone done) = 0;
  virtual void Connect(const base::Context& ctx, const pellix::dellwyn::remote::Session& session,
                       ScriptDone done) = 0;
  virtual void Disconnect(const base::Context& ctx, const pellix::dellwyn::remote::Session& session,
                          ScriptDone done) = 0;
  virtual base::Status Firewalld(const base::Context& ctx) = 0;
};

// The end of one packet-filter call: the output, or the call's error.
using FirewallDone = std::function<void(base::Result<std::string>)>;

// The node's packet filter. Both calls return at once and call done once, when the answer is
// there: from another thread, or before they return when the call is refused or fails before
// anything runs.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Runs iptables with these arguments; the output.
  virtual void Iptables(const base::Context& ctx, std::vector<std::string> args,
                        FirewallDone done) = 0;
  // The firewall zone of a network interface.
  virtual void ZoneOfInterface(const base::Context& ctx, std::string name, FirewallDone done) = 0;
};

}  // namespace dellwynremote::service
