#include "rpcutil/process.h"

#include <absl/synchronization/mutex.h>

namespace rpcutil {

void SkipLockOrderCheck() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace rpcutil
