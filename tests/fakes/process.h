// Child processes and temporary folders for test harnesses: start a program by its argument
// vector (no shell), stop it by its pid, and make or remove a private folder.
//
// Thread safety: the functions keep no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace fakes {

// Starts argv[0] (a path) with argv and the process environment; standard input from
// /dev/null, standard output and error appended to output (or /dev/null when empty).
base::Result<pid_t> SpawnProcess(const std::vector<std::string>& argv,
                                 const std::string& output = "");
// Waits up to grace for the child to end after SIGTERM; past it writes the child's threads to
// standard error (DumpThreads), then kills it with SIGKILL and reaps it. Nothing happens for
// pid <= 0.
void StopProcess(pid_t pid, std::chrono::milliseconds grace);
// Writes the stacks of every thread of pid to standard error, as gdb gives them, for a harness
// about to kill a process that did not end in time. Bounded by limit (gdb itself may hang; it
// is killed then), and harmless where gdb is missing or may not trace the process: a line that
// says so, or gdb's own message, is all that is written.
void DumpThreads(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));
// True once the child has ended (it is reaped then).
bool ProcessExited(pid_t pid);
// A new private folder below the temporary directory ("<prefix>XXXXXX").
base::Result<std::string> MakeTempDir(const std::string& prefix);
void RemoveDir(const std::string& dir);

}  // namespace fakes
