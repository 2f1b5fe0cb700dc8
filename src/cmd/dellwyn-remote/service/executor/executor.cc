#include "cmd/dellwyn-remote/service/executor/executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "asyncio/command.h"
#include "base/chan.h"
#include "base/command.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "cliutil/prefix_writer.h"

namespace dellwynremote::executor {
namespace {

using pellix::dellwyn::remote::Config;
using pellix::dellwyn::remote::Session;

// How long a run's answer may wait after the script's exit for the output the script wrote.
constexpr base::Duration kExitGrace = std::chrono::seconds(1);

constexpr const char* kScripts[] = {"init.sh",    "deinit.sh",     "create.sh",
                                    "connect.sh", "disconnect.sh", "firewalld.sh"};

class ExecutorImpl final : public service::Executor {
 public:
  explicit ExecutorImpl(std::vector<ExecutorTarget> t) : targets_(std::move(t)) {}

  void Init(const base::Context& ctx, const Config& config, service::ScriptDone done) override {
    targets_[0].Start(ctx, {"-b", config.bridge_ip()}, std::move(done));
  }
  void Deinit(const base::Context& ctx, service::ScriptDone done) override {
    targets_[1].Start(ctx, {}, std::move(done));
  }
  void Create(const base::Context& ctx, const Session& session, service::ScriptDone done) override {
    targets_[2].Start(ctx, {"-s", session.id()}, std::move(done));
  }
  void Connect(const base::Context& ctx, const Session& session,
               service::ScriptDone done) override {
    if (!session.state().confirmed()) {
      return done(base::Err("executor: connect failed unconfirmed session: " + session.id()));
    }
    if (session.state().connected()) {
      return done(base::Err("executor: connect failed connected session: " + session.id()));
    }
    std::vector<std::string> args = {"-m", session.config().user_mac()};
    AddDevices(session, args);
    args.push_back("-l");
    args.push_back(session.config().corvath_ip());
    args.push_back("-n");
    args.push_back(session.config().node_ip());
    targets_[3].Start(ctx, std::move(args), std::move(done));
  }
  void Disconnect(const base::Context& ctx, const Session& session,
                  service::ScriptDone done) override {
    if (!session.state().confirmed()) {
      return done(base::Err("executor: disconnect failed unconfirmed session: " + session.id()));
    }
    if (!session.state().connected()) {
      return done(base::Err("executor: disconnect failed disconnected session: " + session.id()));
    }
    std::vector<std::string> args = {"-m", session.config().user_mac()};
    AddDevices(session, args);
    targets_[4].Start(ctx, std::move(args), std::move(done));
  }
  base::Status Firewalld(const base::Context& ctx) override { return targets_[5].Run(ctx, {}); }

 private:
  // "-d" and the name of each device the session's state holds, in order.
  static void AddDevices(const Session& session, std::vector<std::string>& args) {
    for (const auto& d : session.state().devices()) {
      args.push_back("-d");
      args.push_back(d.name());
    }
  }

  std::vector<ExecutorTarget> targets_;
};

}  // namespace

namespace {

// One run of a target: its command, and the writers that prefix its output (which the command
// points to, so a run does not move once made) with the targets and the lock they use.
struct ScriptRun {
  ScriptRun(const ExecutorTarget& t, const std::vector<std::string>& args)
      : stdout_target(t.Stdout),
        stderr_target(t.Stderr),
        locker(t.Locker),
        out(Writer(t.Prefix, *stdout_target, "stdout")),
        err(Writer(t.Prefix, *stderr_target, "stderr")) {
    cmd.path = t.Name;
    cmd.args.push_back(t.Name);
    cmd.args.insert(cmd.args.end(), t.Args.begin(), t.Args.end());
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_writer = &out;
    cmd.stderr_writer = &err;
    cmd.wait_delay = std::chrono::seconds(5);
    cmd.exit_grace = kExitGrace;
    cmd.copy_after_answer = true;
  }
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  cliutil::PrefixWriter Writer(const std::string& name, base::Writer& target,
                               const char* handle) const {
    cliutil::PrefixWriter w;
    w.Target = &target;
    w.Locker = locker.get();
    std::string prefix = name + " handle=" + handle + " ";
    w.Prefixer = [prefix] { return prefix; };
    return w;
  }

  const std::shared_ptr<base::Writer> stdout_target, stderr_target;
  const std::shared_ptr<std::mutex> locker;
  cliutil::PrefixWriter out, err;
  base::Command cmd;
};

}  // namespace

base::Status ExecutorTarget::Run(const base::Context& ctx,
                                 const std::vector<std::string>& args) const {
  // The run on the shared executor, which copies a background job's output on after the answer.
  base::Chan<base::Status> ended(1);
  Start(ctx, args, [ended](base::Status st) { (void)ended.TrySend(std::move(st)); });
  return *ended.Recv();
}

void ExecutorTarget::Start(const base::Context& ctx, std::vector<std::string> args,
                           service::ScriptDone done) const {
  // The completion keeps the run, its writers and their targets, until the script has ended
  // and its output pipes, which a background job it left may hold, have reached their end.
  auto run = std::make_shared<ScriptRun>(*this, args);
  asyncio::RunCommand(ctx, run->cmd,
                      [run, done = std::move(done)](base::Status st) { done(std::move(st)); });
}

base::Result<std::shared_ptr<service::Executor>> New(const std::string& dir,
                                                     std::shared_ptr<base::Writer> stdout_writer,
                                                     std::shared_ptr<base::Writer> stderr_writer) {
  if (dir.empty() || !stdout_writer || !stderr_writer) return base::Err("invalid input");
  auto locker = std::make_shared<std::mutex>();
  std::vector<ExecutorTarget> targets;
  for (const char* script : kScripts) {
    const std::string path = (std::filesystem::path(dir) / script).string();
    struct stat st {};
    std::string reason;
    if (::stat(path.c_str(), &st) != 0) {
      reason = base::OsError("stat", path, errno).Text();
    } else if (S_ISDIR(st.st_mode)) {
      reason = "is dir";
    }
    if (!reason.empty()) {
      return base::Err("failed to find " + base::Quote(script) + " in " + base::Quote(dir) + ": " +
                       reason);
    }
    targets.push_back(ExecutorTarget{
        std::string("script=") + script, path, {}, locker, stdout_writer, stderr_writer});
  }
  return std::make_shared<ExecutorImpl>(std::move(targets));
}

}  // namespace dellwynremote::executor
