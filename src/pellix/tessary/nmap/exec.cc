#include "pellix/tessary/nmap/exec.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "asyncio/command.h"
#include "base/command.h"
#include "base/io.h"

namespace pellix::tessary::nmap {
namespace {

// The two output streams of one run, as they are collected.
struct Collected {
  base::StringWriter out;
  base::StringWriter err;
};

base::Command NmapCommand(const std::string& path, const std::vector<std::string>& args,
                          Collected& into) {
  base::Command cmd;
  cmd.path = path;
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdout_writer = &into.out;
  cmd.stderr_writer = &into.err;
  // The caller's end is answered at once: the pipes are not read after the kill.
  cmd.wait_delay = base::Duration::zero();
  return cmd;
}

// What a run answers: the output whatever the exit status, or the context's error once it has
// ended, or the failure to start.
base::Result<Output> Answer(const base::Context& ctx, const base::Status& st, Collected& got) {
  if (!st) {
    if (auto e = ctx.Err()) return base::Err(*e);
    if (st.error().As<base::ExitStatus>() == nullptr) return base::Err(st.error());
  }
  return Output{std::move(got.out.data), std::move(got.err.data)};
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string file(dir);
    if (file.back() != '/') file += '/';
    file += name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return file;
    }
  }
  return std::nullopt;
}

base::Result<Output> Run(const base::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  Collected got;
  base::Status st = NmapCommand(path, args, got).Run(ctx);
  return Answer(ctx, st, got);
}

void RunAsync(const base::Context& ctx, const std::string& path,
              const std::vector<std::string>& args,
              std::function<void(base::Result<Output>)> done) {
  auto got = std::make_shared<Collected>();
  asyncio::RunCommand(
      ctx, NmapCommand(path, args, *got),
      [ctx, got, done = std::move(done)](base::Status st) { done(Answer(ctx, st, *got)); });
}

}  // namespace pellix::tessary::nmap
