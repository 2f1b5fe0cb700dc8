// Routes the log output of the Protocol Buffers runtime (a "[libprotobuf ERROR ...]" line for a
// message that does not parse, for instance) through a logutil logger, so that no foreign line
// format reaches standard error and, given a rate-limited logger, a caller who sends bad
// messages cannot flood the log. Programs call Route once at start.
//
// Thread safety: Route may be called from any thread; the runtime logs from any thread.
#pragma once

#include "logutil/logger.h"

namespace logutil::protolog {

// From now on every runtime message is written through logger: info at info, warnings at
// warning, errors and fatal errors at error, the message as the entry's message and the
// runtime's source position under "caller". All of them share one call site, so a limiter
// counts them as one category.
void Route(FieldLoggerPtr logger);

}  // namespace logutil::protolog
