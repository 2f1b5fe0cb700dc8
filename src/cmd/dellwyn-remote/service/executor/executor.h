// The hook-script executor: finds the six hook scripts at start, builds each script's argument
// vector from a session or the settings, runs the script as a child process bound to the
// caller's context, and copies its standard output and standard error line by line, each line
// prefixed with the script's name and the stream ("script=connect.sh handle=stderr "), to the
// given writers.
//
// A script's end is its exit: the run answers by the exit status once the output the script
// wrote is copied (at most 1 s after the exit). A background job it leaves (a daemon it starts)
// may hold the output pipes: what it writes is copied on, in the same form, until the pipes end,
// without holding the caller (the copying for a job that never closes them ends with the shared
// executor, at the program's stop). A run whose context ends before the script's exit kills the
// script's whole process group and waits at most 5 s after the kill for the output pipes, so a
// grandchild that keeps a pipe open cannot hold the caller.
//
// Every run is watched by the shared executor (asyncio::RunCommand): no thread waits for the
// scripts that do not wait (Start), and their output is copied to the writers on the executor's
// threads, so the writers must not block for long (the log, a buffer).
//
// Thread safety: the executor is immutable after New; runs may overlap, from any thread. One
// lock shared by all its output writers keeps every write to the targets whole. The completion
// of a run that does not wait is called on the shared executor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/dellwyn-remote/service/service.h"

namespace dellwynremote::executor {

// One hook script.
struct ExecutorTarget {
  std::string Prefix;                  // "script=" and the file name
  std::string Name;                    // the script's absolute path
  std::vector<std::string> Args;       // fixed leading arguments
  std::shared_ptr<std::mutex> Locker;  // shared by all targets of one executor
  std::shared_ptr<base::Writer> Stdout;
  std::shared_ptr<base::Writer> Stderr;

  // Runs the script once with Args followed by args and waits for the answer (Start's, so not on
  // the shared executor's threads); OK on exit status 0, otherwise the child-process error
  // unchanged (start failure, exit status, death by a signal).
  base::Status Run(const base::Context& ctx, const std::vector<std::string>& args) const;
  // The same without waiting: done gets the outcome once the script has ended, on the shared
  // executor.
  void Start(const base::Context& ctx, std::vector<std::string> args,
             service::ScriptDone done) const;
};

// The executor over the scripts in dir. Fails with "invalid input" for an empty dir or a
// missing writer, and with "failed to find <quoted script> in <quoted dir>: <reason>" for the
// first of init.sh, deinit.sh, create.sh, connect.sh, disconnect.sh and firewalld.sh whose path
// cannot be examined or is a directory (reason "is dir").
base::Result<std::shared_ptr<service::Executor>> New(const std::string& dir,
                                                     std::shared_ptr<base::Writer> stdout_writer,
                                                     std::shared_ptr<base::Writer> stderr_writer);

}  // namespace dellwynremote::executor
