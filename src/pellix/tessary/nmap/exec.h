// Child processes for the scan runner: a program found on the search path, run with an
// argument vector (never through a shell), its standard input empty and both of its output
// streams collected in full while it runs.
//
// Thread safety: the functions keep no state; each run owns its child.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellix::tessary::nmap {

// The path of the executable regular file called name in the first directory of PATH that
// holds one; nullopt when there is none. Only absolute directories are searched: an empty or
// relative entry would name the current directory.
std::optional<std::string> LookPath(std::string_view name);

struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program at path with args after the program name (argv[0] is path), as
// base::Command runs a program: in a process group of its own, with the environment of this
// process, standard input on /dev/null, default signal dispositions, no blocked signals and no
// descriptor of this process beyond the three. Both output streams are collected in full until
// both have ended and the child has exited; its exit status is not looked at. When ctx ends
// first, the child's process group is killed and the child reaped, and ctx's error is answered
// at once. Fails with base::Command's error when the child cannot be started ("exec <path>:
// <reason>"). Run waits on the calling thread.
base::Result<Output> Run(const base::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args);

// The same run on the shared executor (asyncio::RunCommand): no thread waits while it runs.
// done gets what Run would answer, on the shared executor, never inside RunAsync.
void RunAsync(const base::Context& ctx, const std::string& path,
              const std::vector<std::string>& args, std::function<void(base::Result<Output>)> done);

}  // namespace pellix::tessary::nmap
