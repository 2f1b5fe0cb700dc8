// Process settings for programs that carry RPC traffic.
#pragma once

namespace rpcutil {

// Turns off the lock-order check of the lock library under the RPC framework. Unless told
// otherwise, that library records every lock acquisition in a process-wide graph under one
// lock and looks for cycles in it: every call of every request pays for it. Programs call it
// first in main, before any thread starts.
void SkipLockOrderCheck();

}  // namespace rpcutil
