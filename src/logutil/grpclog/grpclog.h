// Routes the RPC framework's own log output (gpr_log) through a logutil logger, so that no
// foreign line format reaches standard error. Programs call Route once at start, before they
// start the framework.
//
// Thread safety: Route may be called from any thread; the framework logs from any thread.
#pragma once

#include "logutil/logger.h"

namespace logutil::grpclog {

// From now on every framework message is written through logger: debug messages at debug,
// info at info, errors at error, the message as the entry's message and the framework's
// source position under "caller". Which framework messages are produced at all stays the
// framework's own verbosity setting.
void Route(FieldLoggerPtr logger);

}  // namespace logutil::grpclog
