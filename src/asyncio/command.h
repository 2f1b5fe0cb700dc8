// RunCommand: a base::Command run on the shared executor, so that a running child holds no
// thread while it runs.
//
// The child is started as Command::Run starts it (base/command.h, with the steps of
// base/child.h: argument vector, descriptor and signal rules, process group). Its end is watched
// through its pidfd and its output pipes through stream descriptors, all on one strand of the
// shared executor; the context's end kills the process group, and the pipes are then read for
// at most the command's wait_delay (a timer); with an exit_grace, for at most that long after the
// child's exit (a timer). done gets exactly the errors Command::Run gives.
//
// With copy_after_answer (and an exit_grace), a background job of the child's that holds the
// pipes does not lose its output: done gets the outcome once the child has exited and what it
// wrote before is copied (within the grace), and the pipes are then read on, to the same
// writers, until they end; only then is done (with what it holds) released. The context is not
// looked at after the answer; the copying for a job that never closes the pipes ends when the
// shared executor stops.
//
//   asyncio::RunCommand(ctx, std::move(cmd), [](base::Status st) { ... });
//
// Writers are called on the shared executor, one call at a time for a run, and must not block
// (an in-memory buffer, the log); they must stay valid until done is called (with
// copy_after_answer, while done is held: done may own them).
//
// Thread safety: RunCommand may be called from any thread, the executor's own included. done
// runs once, on the shared executor, never inside RunCommand. If the shared executor stops
// before the run ends, done never runs, and the child is killed and reaped when the executor
// lets go of the run.
#pragma once

#include <functional>

#include "base/command.h"
#include "base/context.h"
#include "base/error.h"

namespace asyncio {

void RunCommand(const base::Context& ctx, base::Command cmd,
                std::function<void(base::Status)> done);

}  // namespace asyncio
