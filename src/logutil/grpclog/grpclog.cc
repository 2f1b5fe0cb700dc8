#include "logutil/grpclog/grpclog.h"

#include <grpc/support/log.h>

#include "logutil/foreign.h"

namespace logutil::grpclog {
namespace {

constinit ForeignLog routed;

void Forward(gpr_log_func_args* args) {
  if (args == nullptr) return;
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
  routed.Write(level, args->file, args->line, args->message ? args->message : "");
}

}  // namespace

void Route(FieldLoggerPtr logger) {
  routed.Set(std::move(logger));
  // Reads the framework's verbosity setting now, so messages from before its start are
  // filtered (and routed) too.
  gpr_log_verbosity_init();
  gpr_set_log_function(&Forward);
}

}  // namespace logutil::grpclog
