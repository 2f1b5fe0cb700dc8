// The server's background tasks beside the manager's loop. Each owns what it uses: the start-up
// that starts them returns (after a stop signal, or failing half-way) while they still run,
// until the program's scope has ended.
//
// Thread safety: called by the start-up thread; the tasks run on threads of their own.
#pragma once

#include <memory>
#include <string>

#include "base/timer.h"
#include "logutil/logger.h"
#include "progutil/grpcserver/connserver.h"
#include "progutil/program.h"

namespace dellwynremote {

// Every interval (the first check one interval after start) the pid file at path must name
// this process; otherwise logs "pid error" with the check's error and ends the program's scope.
// A check that could not look at the file for a passing reason (pidfile::IsTransient: no
// descriptor free, no memory) ends nothing: the next tick checks again, and the run of such
// failures is logged at warning ("pid check error") as it begins and at info ("pid check
// resumed", with the number of failed checks) as it ends, at most one run a minute.
void GoWatchPidFile(progutil::Program& prog, std::string path, base::Duration interval,
                    logutil::FieldLoggerPtr log);

// Serves srv on the listening socket fd until the server stops or the program's scope ends; a
// failure logs "serve error" with the field listener and the error, and ends the scope.
void GoServe(progutil::Program& prog, std::string listener,
             std::shared_ptr<progutil::grpcserver::ConnServer> srv, int fd,
             logutil::FieldLoggerPtr log);

}  // namespace dellwynremote
