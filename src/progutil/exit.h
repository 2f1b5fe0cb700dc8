// The end of a program's entry: the exit statuses the programs use, and the report of the
// error that ends a run.
//
// Thread safety: Exit and ExitNow may be called from any thread; they end the process.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/timer.h"

namespace progutil {

// The run ended without error (help and version output included).
inline constexpr int kExitOK = 0;
// The options, the start or the run failed; also what a fatal log line ends the process with.
inline constexpr int kExitError = 1;
// The program cannot go on at all: a broken invariant (base::Invariant), or a server whose end
// the program does not survive.
inline constexpr int kExitAbort = 2;

// Reports the error that ended a run, e.g. a fatal log line "run error" with the error.
using Report = std::function<void(const base::Error& err)>;

// Returns kExitOK when st is OK, for main to return. Otherwise calls report with the error
// (a fatal log line ends the process there, with kExitError) and, if report returns, ends
// the process with status as ExitNow does.
int Exit(const base::Status& st, const Report& report, int status = kExitError);

// As Exit, for a process that must end in time whatever its log does: a report still under way
// after limit (a log line that waits on an output nobody reads) does not hold the end, which
// then comes with status, without flushing the standard streams again.
int ExitWithin(const base::Status& st, const Report& report, base::Duration limit,
               int status = kExitError);

// Flushes standard output and standard error (ExitNow's first step).
void FlushStandardStreams();

// Flushes standard output and standard error, then ends the process with status at once,
// without running destructors or exit handlers.
[[noreturn]] void ExitNow(int status);

}  // namespace progutil
