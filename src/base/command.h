// Command: one run of a child process, bound to a Context.
//
// The program is started with posix_spawn (never through a shell) from an argument vector, with
// the caller's environment and working directory, standard input on /dev/null, every signal at
// its default action and none blocked, in a process group of its own, and no descriptor of the
// program's beyond its three standard ones (libraries open some without close-on-exec). Its
// standard output and standard error are copied to the given writers (one pipe for both when
// both are the same writer, so their order is kept; /dev/null for a missing writer). Run returns
// once the child has exited and both pipes have reached their end.
//
// When the context ends first, the child's whole process group is killed (SIGKILL), and the
// wait for the pipes is bounded by wait_delay after the kill: a grandchild that escaped the
// kill and keeps a pipe open does not hold the caller. With exit_grace set, the run ends at the
// child's exit instead: descendants that inherited the pipes (a background job) keep them at
// most that long after it. The child is reaped only at the end, so its process-group id cannot
// be reused while Run may still signal it.
//
// Run blocks the calling thread (one poll loop over the pipes, a pidfd and a wake-up descriptor
// for the context): it is for start-up, tools and tests. Code that must not hold a thread while
// the child runs uses asyncio::RunCommand (asyncio/command.h), the same run on the shared
// executor. Both are built on the steps in base/child.h.
//
// Thread safety: a Command is a plain value; Run may be called from any thread, and several
// runs may proceed at once. A writer is written by the running thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// How a child ended, on the errors of Command::Run: code for an exit (0..255) or -1, signal
// for a death by a signal or 0.
struct ExitStatus final : ErrorDetail {
  ExitStatus(int c, int s) : code(c), signal(s) {}
  int code;
  int signal;
};

struct Command {
  // The program: a path, or a bare name looked up in PATH.
  std::string path;
  // The whole argument vector, the program's own first word included; empty means {path}.
  std::vector<std::string> args;
  // Where the child's output goes; nullptr sends it to /dev/null.
  Writer* stdout_writer = nullptr;
  Writer* stderr_writer = nullptr;
  // How long the pipes are still read after the kill of a cancelled run.
  Duration wait_delay = std::chrono::seconds(5);
  // When set, how long the pipes are still read after the child has exited by itself; then they
  // are closed (a descendant's later writes to them fail) and the answer follows the exit status
  // alone. Unset: the run waits until both pipes reach their end.
  std::optional<Duration> exit_grace = std::nullopt;
  // With exit_grace set, asyncio::RunCommand only: the pipes still open at the answer are not
  // closed but copied on to the writers until their end, and the run answers as soon as the
  // output the child wrote before its exit is copied (exit_grace bounds that wait). Command::Run,
  // which returns with its answer, closes them as without it.
  bool copy_after_answer = false;

  // Runs the program to its end. Errors:
  //   the context ended before the start: its error, nothing is started;
  //   the start failed: "exec <path>: <reason>";
  //   a non-zero exit: "exit status <n>" (ExitStatus detail);
  //   a death by a signal: "signal: <name>" such as "signal: killed" (ExitStatus detail);
  //   killed because the context ended: "signal: killed", wrapping the context's error, so it
  //     Is kCanceled or kDeadlineExceeded;
  //   the child exited with 0 but the pipes were still open when the wait after the kill ran
  //     out: "exec: output still open after the kill", wrapping the context's error;
  //   the child exited with 0 and a writer failed: that writer's error (the pipe is then
  //     closed, so the child's later writes to it fail);
  //   a system call of the run failed: "<call> <path>: <reason>" (pipe, eventfd, pidfd_open,
  //     poll, wait); a child already started is then killed.
  Status Run(const Context& ctx) const;
};

}  // namespace base
