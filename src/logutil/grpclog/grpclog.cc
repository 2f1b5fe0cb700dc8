#include "logutil/grpclog/grpclog.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <string_view>

namespace logutil::grpclog {
namespace {

std::mutex mu;
FieldLoggerPtr* routed = nullptr;  // never freed: the framework may log until the very end

FieldLoggerPtr Current() {
  std::lock_guard<std::mutex> lock(mu);
  return routed ? *routed : nullptr;
}

void Forward(gpr_log_func_args* args) {
  FieldLoggerPtr log = Current();
  if (!log || args == nullptr) return;
  std::string caller = args->file ? args->file : "";
  if (size_t slash = caller.rfind('/'); slash != std::string::npos) caller.erase(0, slash + 1);
  caller += ':';
  caller += std::to_string(args->line);
  Level level = Level::kInfo;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = Level::kDebug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = Level::kInfo;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = Level::kError;
      break;
  }
  const base::Value message[] = {std::string_view(args->message ? args->message : "")};
  log->WithField("caller", std::move(caller))
      ->Output(level, std::source_location::current(), message);
}

}  // namespace

void Route(FieldLoggerPtr logger) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (routed == nullptr) {
      routed = new FieldLoggerPtr(std::move(logger));
    } else {
      *routed = std::move(logger);
    }
  }
  // Reads the framework's verbosity setting now, so messages from before its start are
  // filtered (and routed) too.
  gpr_log_verbosity_init();
  gpr_set_log_function(&Forward);
}

}  // namespace logutil::grpclog
