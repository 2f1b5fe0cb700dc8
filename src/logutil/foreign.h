// What the hooks that route a library's own log output through a logger share (protolog for
// the Protocol Buffers runtime, grpclog for the RPC framework): the logger they forward to, set
// by each Route, and the forwarding of one message.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <source_location>
#include <string_view>

#include "logutil/logger.h"

namespace logutil {

class ForeignLog {
 public:
  constexpr ForeignLog() = default;

  // From now on messages go through logger (a later call replaces it).
  void Set(FieldLoggerPtr logger);

  // Writes message at level through the logger set (nothing before the first Set), with the
  // library's source position, file's base name and line, under "caller". site is the entry's
  // call site, by default the hook's: a limiter counts each hook's messages as one category.
  void Write(Level level, const char* file, int line, std::string_view message,
             std::source_location site = std::source_location::current());

 private:
  std::mutex mu_;
  // Never freed: a library may log until the very end.
  FieldLoggerPtr* routed_ = nullptr;  // guarded by mu_
};

}  // namespace logutil
