#include "dbus_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/oserror.h"

extern char** environ;

namespace dbustest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFirewalldName[] = "org.fedoraproject.FirewallD1";
constexpr char kFirewalldPath[] = "/org/fedoraproject/FirewallD1";

std::string NsOf(const char* pid, const char* kind) {
  std::error_code ec;
  auto target = fs::read_symlink(std::string("/proc/") + pid + "/ns/" + kind, ec);
  return ec ? std::string() : target.string();
}

// True once firewalld answers getDefaultZone on the bus of DBUS_SYSTEM_BUS_ADDRESS.
bool FirewalldAnswers() {
  try {
    auto conn = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*conn, kFirewalldName, kFirewalldPath);
    std::string zone;
    auto call = proxy->createMethodCall(kFirewalldName, "getDefaultZone");
    auto reply = proxy->callMethod(call, std::chrono::seconds(5));
    reply >> zone;
    return !zone.empty();
  } catch (const sdbus::Error&) {
    return false;
  }
}

}  // namespace

base::Result<std::string> TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Err(base::OsError("mkdtemp", tmpl, errno));
  return tmpl;
}

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

base::Result<std::unique_ptr<Child>> Child::Start(Options options) {
  std::unique_ptr<Child> c(new Child());
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0)
    return base::Err(base::OsError("pipe", "", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Err(base::OsError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (options.stderr_path.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&c->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    c->pid_ = -1;
    return base::Err("spawn " + options.argv[0] + ": " + base::ErrnoText(rc));
  }
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

int Child::Stop(int signo) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signo);
  return Wait();
}

bool Child::Exited() const {
  siginfo_t info{};
  return pid_ > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

int Child::Wait() {
  if (pid_ <= 0) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

base::Result<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Err("no line within the limit; read so far: " + buf_);
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Err("output ended; read so far: " + buf_);
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

base::Status Child::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(in_, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Err(base::OsError("write", "", errno));
    done += static_cast<size_t>(w);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<TestBus>> TestBus::Start(const std::string& dir) {
  std::unique_ptr<TestBus> b(new TestBus());
  b->dir_ = dir;
  std::ofstream(dir + "/bus.conf")
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
      << dir << R"(/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.fedoraproject.FirewallD1"/>
    <allow send_destination="org.fedoraproject.FirewallD1.config"/>
  </policy>
  <policy user="root">
    <allow own="org.fedoraproject.FirewallD1"/>
    <allow own="org.fedoraproject.FirewallD1.config"/>
  </policy>
</busconfig>
)";
  if (auto s = b->Launch(); !s) return base::Err(s.error());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", b->address_.c_str(), 1);
  return b;
}

base::Status TestBus::Launch() {
  ::unlink((dir_ + "/bus.sock").c_str());
  auto c = Child::Start({.argv = {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                                  "--print-address"},
                         .stderr_path = dir_ + "/dbus-daemon.log"});
  if (!c) return base::Err(c.error());
  auto line = (*c)->ReadLine();
  if (!line) return base::Err(line.error().Wrap("dbus-daemon did not start"));
  child_ = std::move(*c);
  address_ = "unix:path=" + dir_ + "/bus.sock";
  return base::Ok();
}

void TestBus::Kill() {
  if (child_) child_->Stop(SIGKILL);
  child_.reset();
}

base::Status TestBus::Restart() {
  Kill();
  return Launch();
}

base::Result<std::unique_ptr<FakeFirewalld>> FakeFirewalld::Start(const std::string& log_dir) {
  std::unique_ptr<FakeFirewalld> f(new FakeFirewalld());
  auto c =
      Child::Start({.argv = {"/usr/bin/python3", std::string(PELLIX_FAKES_DIR) + "/firewalld.py"},
                    .stderr_path = log_dir + "/fake-firewalld.log",
                    .stdin_pipe = true});
  if (!c) return base::Err(c.error());
  auto line = (*c)->ReadLine();
  if (!line || !line->starts_with("ready ")) {
    std::ifstream log(log_dir + "/fake-firewalld.log");
    std::stringstream s;
    s << log.rdbuf();
    return base::Err("fake firewalld did not start: " + (line ? *line : line.error().Text()) +
                     "\n" + s.str());
  }
  f->unique_name_ = line->substr(6);
  f->child_ = std::move(*c);
  return f;
}

base::Result<std::string> FakeFirewalld::Command(const std::string& line) {
  if (auto w = child_->WriteLine(line); !w) return base::Err(w.error());
  return child_->ReadLine();
}

base::Status FakeFirewalld::Do(const std::string& line) {
  auto r = Command(line);
  if (!r) return base::Err(r.error());
  if (*r != "ok") return base::Err("fake firewalld: " + line + ": " + *r);
  return base::Ok();
}

base::Result<std::vector<std::string>> FakeFirewalld::Calls() {
  auto r = Command("calls");
  if (!r) return base::Err(r.error());
  if (!r->starts_with("calls ")) return base::Err("fake firewalld: calls: " + *r);
  std::vector<std::string> out;
  for (const auto& call : nlohmann::json::parse(r->substr(6))) {
    std::string text;
    for (const auto& w : call) {
      if (!text.empty()) text += ' ';
      text += w.get<std::string>();
    }
    out.push_back(text);
  }
  return out;
}

base::Result<std::unique_ptr<RealFirewalld>> RealFirewalld::Start(const std::string& dir) {
  if (::geteuid() != 0) return base::Err("firewalld needs root");
  if (::access("/usr/sbin/firewalld", X_OK) != 0) return base::Err("firewalld is not installed");
  if (NsOf("self", "mnt") == NsOf("1", "mnt") || NsOf("self", "net") == NsOf("1", "net")) {
    return base::Err(
        "the test must run in network and mount namespaces of its own "
        "(unshare -n -m)");
  }
  std::unique_ptr<RealFirewalld> f(new RealFirewalld());
  f->dir_ = dir;
  f->log_ = dir + "/firewalld.log";
  std::error_code ec;
  fs::copy("/etc/firewalld", dir + "/etc-firewalld", fs::copy_options::recursive, ec);
  if (ec) return base::Err("copy /etc/firewalld: " + ec.message());
  auto m = RunProgram({"mount", "--bind", dir + "/etc-firewalld", "/etc/firewalld"});
  if (!m) return base::Err(m.error());
  if (m->first != 0) return base::Err("mount --bind: " + m->second);
  // firewalld keeps run-time files below /run; a /run of the namespace's own keeps them off
  // the host.
  m = RunProgram({"mount", "-t", "tmpfs", "tmpfs", "/run"});
  if (!m) return base::Err(m.error());
  if (m->first != 0) return base::Err("mount tmpfs on /run: " + m->second);
  // The loopback device is down in a new network namespace.
  (void)RunProgram({"ip", "link", "set", "lo", "up"});
  if (auto s = f->Launch(); !s) return base::Err(s.error());
  return f;
}

base::Status RealFirewalld::Launch() {
  // Its log goes to a file: a pipe nobody reads would stop it once full.
  auto c = Child::Start({.argv = {"/usr/sbin/firewalld", "--nofork", "--nopid", "--log-target",
                                  "console", "--debug=1"},
                         .stderr_path = log_,
                         .stdout_path = log_});
  if (!c) return base::Err(c.error());
  child_ = std::move(*c);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FirewalldAnswers()) return base::Ok();
    if (child_->Exited()) break;
    std::this_thread::sleep_for(200ms);
  }
  std::ifstream log(log_);
  std::stringstream s;
  s << log.rdbuf();
  std::string text = s.str();
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return base::Err("firewalld did not answer; its log ends:\n" + text);
}

RealFirewalld::~RealFirewalld() {
  Stop();
  (void)RunProgram({"umount", "/run"});
  (void)RunProgram({"umount", "/etc/firewalld"});
}

void RealFirewalld::Stop() {
  if (child_) child_->Stop(SIGTERM);
  child_.reset();
}

base::Status RealFirewalld::Restart() {
  Stop();
  return Launch();
}

base::Result<std::pair<int, std::string>> RunProgram(const std::vector<std::string>& argv) {
  auto c = Child::Start({.argv = argv, .stderr_path = ""});
  if (!c) return base::Err(c.error());
  std::string out;
  for (;;) {
    auto line = (*c)->ReadLine(std::chrono::seconds(60));
    if (!line) break;
    out += *line + "\n";
  }
  int status = (*c)->Wait();
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
}

}  // namespace dbustest
