// FollowRole: the role task of a store that follows its source's role, writable or read-only
// (the tollan and cvdb stores). Every period it runs the store's check (true: read-only). A
// failed check is logged at warning level with the store's own text and leaves the role as it
// is. An answer that differs from the store's role becomes its role, and the store hands its
// matching face to the store mode switcher on its queue (ReadOnly or ReadWrite), waiting there
// until the switcher takes it.
//
// Thread safety: runs on the store's role task; the store's change function guards the role.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"
#include "cmd/tsy-devices/device/backend.h"
#include "logutil/logger.h"

namespace tsydevices::device {

struct RoleTask {
  base::Context scope;  // the task ends when it ends
  base::Duration rate;
  // One role check under the task's scope: true for a read-only store.
  std::function<base::Result<bool>(const base::Context&)> check;
  logutil::FieldLoggerPtr logger;
  std::string warning;  // the message of a failed check
  // Takes an answer as the store's role; false when it was the role already.
  std::function<bool(bool readOnly)> change;
};

enum class RoleEnd {
  kStopped,  // the scope ended, a hand-over was cut short, or the store is being destroyed
  kGone,     // the task held the store's last reference and let go of it: the store is gone
};

// Store: a ReadWriteBackend and ReadOnlyBackend that derives from enable_shared_from_this.
template <typename Store>
RoleEnd FollowRole(Store& store, const RoleTask& t) {
  base::Ticker ticker(t.rate);
  for (;;) {
    bool stopped = false;
    base::Select({base::RecvCase(ticker.C()), base::DoneCase(t.scope, [&] { stopped = true; })});
    if (stopped) return RoleEnd::kStopped;
    base::Result<bool> ro = t.check(t.scope);
    if (t.scope.Done()) return RoleEnd::kStopped;
    if (!ro) {
      t.logger->WithError(ro.error())->Warn(t.warning);
      continue;
    }
    if (!t.change(*ro)) continue;
    std::shared_ptr<Store> self = store.weak_from_this().lock();
    if (!self) return RoleEnd::kStopped;
    base::Status sent = *ro ? store.ReadOnly().Send(t.scope, ReadOnlyBackendPtr(self))
                            : store.ReadWrite().Send(t.scope, ReadWriteBackendPtr(self));
    std::weak_ptr<Store> alive = self;
    self.reset();
    if (alive.expired()) return RoleEnd::kGone;
    if (!sent) return RoleEnd::kStopped;
  }
}

}  // namespace tsydevices::device
