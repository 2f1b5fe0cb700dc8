// dellwyn-remote end to end: the real program in network and mount namespaces of the test's
// own (iptables is real), hook scripts written by the test that call the program's own client
// back, the Sessions and System services over the Unix socket and TCP, and the client's output.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "asyncio/procstat.h"
#include "base/command_testutil.h"
#include "base/unique_fd.h"
#include "dbus_harness.h"
#include "fakes/process.h"
#include "namespace_main.h"
#include "pellix/dellwyn/remote/sessions.h"
#include "pellix/dellwyn/remote/system.h"
#include "progutil/grpcserver/h2_testutil.h"

namespace {

namespace remote = pellix::dellwyn::remote;
using dbustest::Child;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Scripts that log their name and arguments to calls.log. create.sh adds a device and a route
// to its own session through the client (only the device, while it takes a tenth of a second
// more, when the file "slow-create" exists; when the file "daemon-create" exists it only starts
// a background job that holds its output, writes the job's pid to job.pid, prints "created" and
// exits 0; when "late-create" exists it prints "started" and exits 0, leaving a job that 3 s
// later prints "late" on both streams and then writes "alive" to the file alive; when
// "job-create" exists it starts a job that sleeps for ten minutes holding its output, appends the
// job's pid to jobs.pid and exits 0); connect.sh
// hangs while the file "hang" exists; init.sh makes a chain through the client's iptables
// command. Trivial scripts only exit 0, but for create.sh, which with the file "sleep-create"
// present makes the file "create-sleeps" and sleeps for a minute.
void WriteScripts(const std::string& dir, bool trivial) {
  auto script = [&](const char* name, const std::string& body) {
    std::string text = "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n";
    if (!trivial) text += "echo " + std::string(name) + " \"$@\" >> calls.log\n";
    text += body;
    WriteFile(dir + "/" + name, text, 0755);
  };
  if (trivial) {
    for (const char* n : {"init.sh", "deinit.sh", "connect.sh", "disconnect.sh", "firewalld.sh"}) {
      script(n, "exit 0\n");
    }
    script("create.sh", "[ -e sleep-create ] && : > create-sleeps && exec sleep 60\nexit 0\n");
    return;
  }
  script("init.sh",
         "./dellwyn-remote-cli iptables -N PELLIXE2E >/dev/null 2>&1\n"
         "./dellwyn-remote-cli iptables -F PELLIXE2E || exit 1\n");
  script("deinit.sh", "exit 0\n");
  const std::string addDevice =
      "./dellwyn-remote-cli add session device -s \"$2\" -d dev1 -z LAN -n trusted >/dev/null";
  const std::string addRoute =
      "./dellwyn-remote-cli add session route \"$2\" 10.5.0.0/24 7 dev1 >/dev/null";
  // With the file "slow-create" present, create.sh only adds the device, while it takes a tenth
  // of a second more.
  std::string create = "[ -e fail-create ] && exit 3\n";
  create += "if [ -e daemon-create ]; then\n";
  create += "  (sleep 300) &\n";
  create += "  echo $! > job.pid\n";
  create += "  echo created\n";
  create += "  exit 0\n";
  create += "fi\n";
  create += "if [ -e job-create ]; then\n";
  create += "  sleep 600 &\n";
  create += "  echo $! >> jobs.pid\n";
  create += "  exit 0\n";
  create += "fi\n";
  create += "if [ -e late-create ]; then\n";
  create += "  ( sleep 3; echo late; echo late >&2; echo alive > alive ) &\n";
  create += "  echo started\n";
  create += "  exit 0\n";
  create += "fi\n";
  create += "if [ -e slow-create ]; then\n";
  create += "  " + addDevice + " & call=$!\n";
  create += "  sleep 0.1\n";
  create += "  wait $call\n";
  create += "  exit\n";
  create += "fi\n";
  create += addDevice + " || exit 1\n";
  create += addRoute + " || exit 1\n";
  script("create.sh", create);
  script("connect.sh",
         "while [ -e hang ]; do sleep 0.05; done\n"
         "./dellwyn-remote-cli iptables -A PELLIXE2E -m comment --comment \"$2\" -j ACCEPT\n");
  script("disconnect.sh", "exit 0\n");
  script("firewalld.sh", "exit 0\n");
}

class Server {
 public:
  Server(const std::string& dir, const std::string& listen, bool trivial = false) : dir_(dir) {
    WriteScripts(dir, trivial);
    ::symlink(PELLIX_DELLWYN_BIN, (dir + "/dellwyn-remote").c_str());
    ::symlink(PELLIX_DELLWYN_BIN, (dir + "/dellwyn-remote-cli").c_str());
    ::setenv("APP_BRIDGE_IP", "10.77.0.1/24", 1);
    ::setenv("APP_SOCKET_PATH", (dir + "/remote.sock").c_str(), 1);
    ::setenv("APP_PID_PATH", (dir + "/run/remote.pid").c_str(), 1);
    ::setenv("APP_LISTEN_ADDRESS", listen.c_str(), 1);
    ::unsetenv("APP_FIREWALLD_DBUS");
  }
  // With nofile ("soft:hard"), the program starts under that limit of open files (prlimit sets
  // it, then becomes the program).
  base::Status Start(const std::string& errName = "server.err", const std::string& nofile = "") {
    err_ = dir_ + "/" + errName;
    std::vector<std::string> argv = {dir_ + "/dellwyn-remote"};
    if (!nofile.empty()) argv.insert(argv.begin(), {"prlimit", "--nofile=" + nofile, "--"});
    auto c = Child::Start(
        {.argv = argv, .stderr_path = err_, .stdout_path = dir_ + "/" + errName + ".out"});
    if (!c) return base::Err(c.error());
    child_ = std::move(*c);
    return WaitReady();
  }
  // Waits (bounded) until State answers ready over the Unix socket.
  base::Status WaitReady() {
    for (int i = 0; i < 600; ++i) {
      auto st = System()->State(base::Background(), remote::SystemStateRequest());
      if (st && st->state().ready()) return base::Ok();
      if (child_->Exited()) return base::Err("server ended: " + ReadFile(err_));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return base::Err("server not ready: " + ReadFile(err_));
  }
  std::shared_ptr<grpc::Channel> Channel(const std::string& target = "") {
    return grpc::CreateChannel(target.empty() ? "unix://" + dir_ + "/remote.sock" : target,
                               grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<remote::SystemClient> System(const std::string& target = "") {
    return remote::NewSystemClient(Channel(target));
  }
  std::unique_ptr<remote::SessionsClient> Sessions(const std::string& target = "") {
    return remote::NewSessionsClient(Channel(target));
  }
  // The client's exit status, standard output and standard error.
  struct Out {
    int status;
    std::string out, err;
  };
  Out Cli(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {dir_ + "/dellwyn-remote-cli"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string errPath = dir_ + "/cli.err";
    auto c = Child::Start({.argv = argv, .stderr_path = errPath});
    if (!c) return {-1, "", c.error().Text()};
    std::string out;
    for (;;) {
      auto line = (*c)->ReadLine();
      if (!line) break;
      out += *line + "\n";
    }
    int ws = (*c)->Wait();
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, out, ReadFile(errPath)};
  }
  Child& Process() { return *child_; }
  std::string Log() { return ReadFile(err_); }
  std::string Calls() {
    std::string c = ReadFile(dir_ + "/calls.log");
    std::remove((dir_ + "/calls.log").c_str());
    return c;
  }

 private:
  std::string dir_;
  std::string err_;
  std::unique_ptr<Child> child_;
};

// Sessions streams whose reader never reads, each on a connection of its own whose window
// stays small (no BDP probing), until their deadline or End. The server has begun writing each
// once the constructor returns (its headers are there).
class StalledSessions {
 public:
  StalledSessions(const std::string& socket, int n,
                  std::chrono::system_clock::time_point deadline) {
    grpc::ChannelArguments narrow;
    narrow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    for (int i = 0; i < n; ++i) {
      stubs_.push_back(remote::System::NewStub(grpc::CreateCustomChannel(
          "unix://" + socket, grpc::InsecureChannelCredentials(), narrow)));
      auto c = std::make_unique<Call>();
      c->cc.set_deadline(deadline);
      c->reader = stubs_.back()->Sessions(&c->cc, remote::SystemSessionsRequest());
      calls_.push_back(std::move(c));
    }
    for (auto& c : calls_) c->reader->WaitForInitialMetadata();
  }
  StalledSessions(const StalledSessions&) = delete;
  StalledSessions& operator=(const StalledSessions&) = delete;
  ~StalledSessions() { End(); }

  // Cancels and finishes every stream.
  void End() {
    for (auto& c : calls_) {
      c->cc.TryCancel();
      (void)c->reader->Finish();
    }
    calls_.clear();
  }

 private:
  struct Call {
    grpc::ClientContext cc;
    std::unique_ptr<grpc::ClientReader<remote::SystemSessionsResponse>> reader;
  };
  std::vector<std::unique_ptr<remote::System::Stub>> stubs_;
  std::vector<std::unique_ptr<Call>> calls_;
};

class Program : public testing::Test {
 protected:
  void SetUp() override {
    auto d = dbustest::TempDir("dellwyn-e2e");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    // A new network namespace has its loopback down.
    if (dbustest::NamespaceError().empty())
      (void)dbustest::RunProgram({"ip", "link", "set", "lo", "up"});
  }
  void TearDown() override { dbustest::RemoveAll(dir_); }
  std::string dir_;
};

template <typename R>
void ExpectStatus(const base::Result<R>& r, grpc::StatusCode code, const std::string& desc) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), static_cast<int>(code)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("desc = " + desc), std::string::npos) << r.error().Text();
}

TEST_F(Program, SessionsEndToEnd) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39461");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_EQ(srv.Calls(), "deinit.sh\ninit.sh -b 10.77.0.1/24\n");
  auto sessions = srv.Sessions();
  auto bg = base::Background();

  // create.sh adds its device and route through the client while it runs.
  remote::SessionsCreateRequest create;
  create.mutable_config()->set_user_mac("02-00-00-00-00-01");
  create.mutable_config()->set_node_ip("192.0.2.1");
  auto created = sessions->Create(bg, create);
  ASSERT_TRUE(created.has_value()) << created.error().Text() << srv.Log();
  const remote::Session& s = created->session();
  const std::string id = s.id();
  EXPECT_EQ(s.config().user_mac(), "02:00:00:00:00:01");
  ASSERT_EQ(s.config().devices_size(), 1);
  ASSERT_EQ(s.state().devices_size(), 1);
  EXPECT_EQ(s.state().devices(0).name(), "dev1");
  ASSERT_EQ(s.state().routes_size(), 1);
  EXPECT_EQ(s.state().routes(0).metric_number(), 7u);
  EXPECT_EQ(srv.Calls(), "create.sh -s " + id + "\n");

  // A failing create.sh: nothing stored.
  WriteFile(dir_ + "/fail-create", "");
  remote::SessionsCreateRequest bare;
  auto failed = sessions->Create(bg, bare);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("create error: exit status 3"), std::string::npos)
      << failed.error().Text();
  std::remove((dir_ + "/fail-create").c_str());
  (void)srv.Calls();

  // Outside input that would change the arguments of a root-run script is refused before one
  // runs.
  remote::SessionsCreateRequest hostile;
  hostile.mutable_config()->set_node_ip("10.0.0.1 -j ACCEPT; $(touch x)");
  ExpectStatus(sessions->Create(bg, hostile), grpc::StatusCode::INVALID_ARGUMENT,
               "invalid node ip \"10.0.0.1 -j ACCEPT; $(touch x)\": not an IP address");
  hostile.mutable_config()->clear_node_ip();
  hostile.mutable_config()->add_devices()->set_name("-m");
  ExpectStatus(sessions->Create(bg, hostile), grpc::StatusCode::INVALID_ARGUMENT,
               "invalid device name \"-m\": not an interface name");
  EXPECT_EQ(srv.Calls(), "");

  // Connect: connect.sh adds a rule through the client's iptables over the Unix socket.
  remote::SessionsConnectRequest conn;
  conn.set_session_id(id);
  auto connected = sessions->Connect(bg, conn);
  ASSERT_TRUE(connected.has_value()) << connected.error().Text() << srv.Log();
  EXPECT_TRUE(connected->session().state().connected());
  EXPECT_EQ(srv.Calls(), "connect.sh -m 02:00:00:00:00:01 -d dev1 -l  -n 192.0.2.1\n");
  auto listed = dbustest::RunProgram({"iptables", "-S", "PELLIXE2E"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->second.starts_with("-N PELLIXE2E\n-A PELLIXE2E -m comment --comment "))
      << listed->second;
  EXPECT_NE(listed->second.find("02:00:00:00:00:01"), std::string::npos) << listed->second;

  // Refusals pass through with their status and text.
  remote::SessionsDeleteRequest del;
  del.set_session_id(id);
  ExpectStatus(sessions->Delete(bg, del), grpc::StatusCode::FAILED_PRECONDITION,
               "session " + id + " is connected");
  remote::SessionsAddDeviceRequest dev;
  dev.set_session_id(id);
  dev.mutable_device()->set_name("dev2");
  ExpectStatus(sessions->AddDevice(bg, dev), grpc::StatusCode::FAILED_PRECONDITION,
               "session " + id + " is confirmed");
  ExpectStatus(sessions->Create(bg, create), grpc::StatusCode::ALREADY_EXISTS,
               "user mac exists: 02:00:00:00:00:01");

  // Iptables and ZoneOfInterface: the Unix socket only.
  remote::SystemIptablesRequest ipt;
  ipt.add_args("-S");
  ipt.add_args("PELLIXE2E");
  auto viaUnix = srv.System()->Iptables(bg, ipt);
  ASSERT_TRUE(viaUnix.has_value()) << viaUnix.error().Text();
  EXPECT_EQ(viaUnix->output(), listed->second);
  auto tcp = srv.System("127.0.0.1:39461");
  ExpectStatus(tcp->Iptables(bg, ipt), grpc::StatusCode::PERMISSION_DENIED,
               "method Iptables is served on the unix socket only");
  remote::SystemZoneOfInterfaceRequest zoi;
  zoi.set_interface("lo");
  ExpectStatus(tcp->ZoneOfInterface(bg, zoi), grpc::StatusCode::PERMISSION_DENIED,
               "method ZoneOfInterface is served on the unix socket only");
  ExpectStatus(srv.System()->ZoneOfInterface(bg, zoi), grpc::StatusCode::UNKNOWN,
               "server.ZoneOfInterface not implemented");
  // The rest of both services is served over TCP too.
  auto viaTcp = tcp->State(bg, remote::SystemStateRequest());
  ASSERT_TRUE(viaTcp.has_value()) << viaTcp.error().Text();
  EXPECT_TRUE(viaTcp->state().ready());

  // System Disable through the client: one document per session taken off.
  auto disabled = srv.Cli({"disable"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_NE(disabled.out.find("\"disabled\": true"), std::string::npos) << disabled.out;
  EXPECT_EQ(srv.Calls(),
            "disconnect.sh -m 02:00:00:00:00:01 -d dev1\ndeinit.sh\ninit.sh -b 10.77.0.1/24\n");
  ExpectStatus(sessions->Create(bg, bare), grpc::StatusCode::FAILED_PRECONDITION,
               "session unable to create: system is disabled");
  auto enabled = srv.Cli({"enable"});
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("\"connected\": true"), std::string::npos) << enabled.out;
  EXPECT_EQ(srv.Cli({"reset"}).out, "{}\n");
  EXPECT_EQ(srv.Calls(),
            "connect.sh -m 02:00:00:00:00:01 -d dev1 -l  -n 192.0.2.1\n"
            "deinit.sh\ninit.sh -b 10.77.0.1/24\n"
            "connect.sh -m 02:00:00:00:00:01 -d dev1 -l  -n 192.0.2.1\n");

  // The Sessions stream: one message for the one session.
  auto stream = srv.System()->Sessions(bg, remote::SystemSessionsRequest());
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->session().id(), id);
  EXPECT_TRUE((*stream)->Recv().error().Is(base::ErrorKind::kEOF));

  // SIGTERM with the session open: status 0, no script runs, socket and pid file stay.
  int ws = srv.Process().Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << srv.Log();
  EXPECT_NE(srv.Log().find("level=info msg=\"exiting on signal\" signal=terminated"),
            std::string::npos)
      << srv.Log();
  EXPECT_EQ(srv.Calls(), "");
  struct stat st {};
  EXPECT_EQ(::stat((dir_ + "/remote.sock").c_str(), &st), 0);
  EXPECT_EQ(::stat((dir_ + "/run/remote.pid").c_str(), &st), 0);
}

// A connect.sh that hangs holds the manager until its caller gives up: the script is killed
// with the caller's scope, the session stays confirmed and not connected, and the manager
// serves again.
TEST_F(Program, HangingScriptAndCancellingCaller) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39462");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto sessions = srv.Sessions();
  remote::SessionsCreateRequest create;
  create.mutable_config()->set_user_mac("02:00:00:00:00:02");
  auto created = sessions->Create(base::Background(), create);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const std::string id = created->session().id();

  WriteFile(dir_ + "/hang", "");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(500));
  remote::SessionsConnectRequest conn;
  conn.set_session_id(id);
  auto r = sessions->Connect(ctx, conn);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().Text();

  // While the manager was busy, State answered beside it; now the manager answers again.
  std::remove((dir_ + "/hang").c_str());
  remote::SessionsDisconnectRequest disc;
  disc.set_session_id(id);
  auto after = sessions->Disconnect(base::Background(), disc);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(after->session().state().confirmed());
  EXPECT_FALSE(after->session().state().connected());
}

// However a test ends, the process group of every job whose pid is in pid_file (one a line)
// goes with it.
struct EndJob {
  std::string pid_file;
  ~EndJob() {
    std::istringstream lines(ReadFile(pid_file));
    std::vector<std::string> killed;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const pid_t pid = std::stoi(line);
      pid_t group = ::getpgid(pid);
      if (group > 1) ::kill(-group, SIGKILL);
      killed.push_back(std::to_string(pid));
    }
    for (const std::string& pid : killed) {
      EXPECT_TRUE(base::testutil::EventuallyDead(pid)) << "the background job is still running";
    }
  }
};

// Sends signo and waits, boundedly, for the process's end: its wait status, or -1 when it was
// still running after limit (it is then killed).
int StopWithin(Child& c, int signo, std::chrono::seconds limit = std::chrono::seconds(60)) {
  ::kill(c.pid(), signo);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!c.Exited() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!c.Exited()) {
    fakes::DumpThreads(c.pid());
    c.Stop(SIGKILL);
    return -1;
  }
  return c.Wait();
}

// True once pred holds, looked at every 50 ms for up to 20 s.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A create.sh that exits 0 but leaves a background job holding its output (a daemon it
// starts): the script's end is its exit, so the Create succeeds well within its deadline, the
// script's output reaches the program's output, and the manager serves the next call. The job
// is ended by the test.
TEST_F(Program, CreateWhoseScriptLeavesABackgroundJob) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39470");
  ASSERT_TRUE(srv.Start("daemon.err")) << srv.Log();
  WriteFile(dir_ + "/daemon-create", "");
  EndJob end_job{dir_ + "/job.pid"};

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  remote::SessionsCreateRequest create;
  create.mutable_config()->set_user_mac("02:00:00:00:00:03");
  auto created = srv.Sessions()->Create(ctx, create);
  cancel();
  ASSERT_TRUE(created.has_value()) << created.error().Text() << srv.Log();
  EXPECT_EQ(created->session().config().user_mac(), "02:00:00:00:00:03");
  const std::string job = ReadFile(dir_ + "/job.pid");
  ASSERT_FALSE(job.empty());
  const char state = base::testutil::ProcState(std::to_string(std::stoi(job)));
  EXPECT_TRUE(state != 0 && state != 'Z') << "the job runs on";
  EXPECT_NE(ReadFile(dir_ + "/daemon.err.out").find("script=create.sh handle=stdout created\n"),
            std::string::npos)
      << ReadFile(dir_ + "/daemon.err.out");

  std::remove((dir_ + "/daemon-create").c_str());
  auto [next_ctx, next_cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto next = srv.Sessions()->Create(next_ctx, remote::SessionsCreateRequest());
  next_cancel();
  ASSERT_TRUE(next.has_value()) << next.error().Text() << srv.Log();
}

// A create.sh that leaves a job which writes later (a daemon it starts): the Create answers at
// the script's exit, the job lives on, and its lines reach the program's output as the
// script's own do. A job that never closes the output does not hold the program's stop.
TEST_F(Program, BackgroundJobOfCreateKeepsItsOutput) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39471");
  ASSERT_TRUE(srv.Start("late.err")) << srv.Log();
  const std::string out = dir_ + "/late.err.out";
  WriteFile(dir_ + "/late-create", "");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto created = srv.Sessions()->Create(ctx, remote::SessionsCreateRequest());
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_TRUE(created.has_value()) << created.error().Text() << srv.Log();
  EXPECT_LT(took, std::chrono::seconds(2)) << "the Create waited for the job";
  EXPECT_NE(ReadFile(out).find("script=create.sh handle=stdout started\n"), std::string::npos)
      << ReadFile(out);
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir_ + "/alive") == "alive\n"; }))
      << "the job was cut off: " << ReadFile(out);
  EXPECT_TRUE(Eventually([&] {
    const std::string o = ReadFile(out);
    return o.find("script=create.sh handle=stdout late\n") != std::string::npos &&
           o.find("script=create.sh handle=stderr late\n") != std::string::npos;
  })) << ReadFile(out);

  std::remove((dir_ + "/late-create").c_str());
  WriteFile(dir_ + "/daemon-create", "");
  EndJob end_job{dir_ + "/job.pid"};
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto daemon = srv.Sessions()->Create(dctx, remote::SessionsCreateRequest());
  dcancel();
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Text() << srv.Log();
  int ws = StopWithin(srv.Process(), SIGTERM);
  ASSERT_TRUE(WIFEXITED(ws)) << "the stop was held: " << ws << srv.Log();
  EXPECT_EQ(WEXITSTATUS(ws), 0) << srv.Log();
}

// Under the limits of open files that service managers commonly start services with (soft
// 1,024, hard 8,192): 1,100 Creates whose create.sh leaves a job that holds its output, so
// that the program holds the two output pipes of each job while it copies what the job writes.
// Every Create succeeds, since the program raised its soft limit to the hard one. The jobs are
// ended by the test.
TEST_F(Program, CreatesWhoseJobsHoldTheirOutputPastTheSoftLimit) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr rlim_t kHard = 8192;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard) {
    own.rlim_max = kHard;  // only root sets a child a hard limit above its own
    if (::setrlimit(RLIMIT_NOFILE, &own) != 0) {
      GTEST_SKIP() << "a hard limit of open files below " << kHard << " that cannot be raised";
    }
  }
  Server srv(dir_, "127.0.0.1:39472");
  ::setenv("APP_BRIDGE_IP", "10.77.0.1/20", 1);  // an address for every session
  ASSERT_TRUE(srv.Start("nofile.err", "1024:" + std::to_string(kHard))) << srv.Log();
  WriteFile(dir_ + "/job-create", "");
  EndJob end_jobs{dir_ + "/jobs.pid"};
  constexpr int kCreates = 1100;
  auto sessions = srv.Sessions();
  // One bound on every Create together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  std::string failed;
  for (int i = 0; i < kCreates && failed.empty(); ++i) {
    auto created = sessions->Create(ctx, remote::SessionsCreateRequest());
    if (!created) failed = "Create " + std::to_string(i) + ": " + created.error().Text();
  }
  cancel();
  ASSERT_EQ(failed, "");
  // Every job runs on, holding its output.
  std::istringstream lines(ReadFile(dir_ + "/jobs.pid"));
  int running = 0;
  for (std::string pid; std::getline(lines, pid);) {
    const char state = base::testutil::ProcState(pid);
    running += state != 0 && state != 'Z';
  }
  EXPECT_EQ(running, kCreates);
}

// SIGTERM while a Create's script runs, with 100 more Creates waiting behind it over TCP, 20
// Sessions streams that are never read and State callers beside: the stop is no failure, and
// the program exits with status 0, run after run.
TEST_F(Program, StopWhileCreatesWaitExitsZero) {
  SKIP_WITHOUT_NAMESPACES();
  const base::Context bg = base::Background();
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::remove((dir_ + "/sleep-create").c_str());
    std::remove((dir_ + "/create-sleeps").c_str());
    std::remove((dir_ + "/stop.err").c_str());  // the log of this run only
    const std::string tcp = "127.0.0.1:" + std::to_string(39480 + run);
    Server srv(dir_, tcp, /*trivial=*/true);
    ASSERT_TRUE(srv.Start("stop.err")) << srv.Log();
    // Sessions of 64 KiB each, so that a stream of them outlasts an unread window.
    remote::SessionsCreateRequest big;
    big.mutable_config()->set_user_id(std::string(64 << 10, 'u'));
    for (int i = 0; i < 4; ++i) {
      auto r = srv.Sessions()->Create(bg, big);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    WriteFile(dir_ + "/sleep-create", "");

    StalledSessions stalled(dir_ + "/remote.sock", 20,
                            std::chrono::system_clock::now() + std::chrono::seconds(120));

    std::atomic<bool> stopping{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 100; ++i) {
      callers.emplace_back([&] {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
        (void)srv.Sessions(tcp)->Create(ctx, remote::SessionsCreateRequest());
        cancel();
      });
    }
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        auto system = srv.System();
        for (int k = 0; k < 100000 && !stopping.load(); ++k) {
          auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
          auto st = system->State(ctx, remote::SystemStateRequest());
          cancel();
          if (!st) break;  // the server has gone
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    // One create.sh sleeps (it logs its start), the other Creates wait behind it.
    const bool sleeping = Eventually([&] {
      struct stat st {};
      return ::stat((dir_ + "/create-sleeps").c_str(), &st) == 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int ws = StopWithin(srv.Process(), SIGTERM);
    stopping = true;
    for (auto& t : callers) t.join();
    stalled.End();
    EXPECT_TRUE(sleeping) << "no create.sh ran";
    ASSERT_TRUE(WIFEXITED(ws)) << ws << srv.Log();
    EXPECT_EQ(WEXITSTATUS(ws), 0) << srv.Log();
    EXPECT_EQ(srv.Log().find("run error"), std::string::npos) << srv.Log();
  }
  std::remove((dir_ + "/sleep-create").c_str());
}

// The server's number of threads now.
int Threads(pid_t pid) { return static_cast<int>(asyncio::ThreadCount(pid)); }

// Many session creates at once: each waits for the manager, which runs one create.sh at a time,
// and every create.sh calls the server back on the Unix socket (its own AddDevice) while it
// runs. The waiting calls hold no thread, so every script's call is served and every create
// completes, on a number of threads that does not grow with them. (Where waiting calls held
// threads, the second script's call already found every thread taken by the creates behind it:
// the fault needs no long script, and with one script at a time every tenth of a second of a
// script costs six seconds here.)
TEST_F(Program, ManyCreatesWhoseScriptsCallBack) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39468");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WriteFile(dir_ + "/slow-create", "");
  constexpr int kCreates = 64;
  std::vector<std::optional<base::Result<remote::SessionsCreateResponse>>> results(kCreates);
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCreates; ++i) {
    callers.emplace_back([&, i] {
      // A bound on the whole run: creates that cannot complete fail instead of hanging.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(480));
      results[i] = srv.Sessions()->Create(ctx, remote::SessionsCreateRequest());
      cancel();
      ++done;
    });
  }
  int peak = 0;
  for (int i = 0; i < 10000 && done.load() < kCreates; ++i) {
    peak = std::max(peak, Threads(srv.Process().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : callers) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kCreates; ++i) {
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << i << ": " << results[i]->error().Text();
    const remote::Session& s = (*results[i])->session();
    ids.insert(s.id());
    // The script's own call reached the session while it ran.
    ASSERT_EQ(s.config().devices_size(), 1) << i;
    EXPECT_EQ(s.config().devices(0).name(), "dev1");
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCreates));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(peak, 4 * cores + 64) << "thread peak";
  EXPECT_GT(peak, 0);
}

// Calls that wait hold no thread. 32 iptables commands are held by the packet filter and 32
// Sessions streams of large sessions are opened and never read; meanwhile State, a whole
// Sessions stream, ZoneOfInterface, and Disable and Enable through the manager each answer, on a
// number of threads that does not grow with the waiting calls. Then the held commands complete
// with their output.
TEST_F(Program, CallsThatWaitHoldNoThread) {
  SKIP_WITHOUT_NAMESPACES();
  // An iptables that logs its start, waits while the file "hold" exists, then prints its
  // arguments.
  ::mkdir((dir_ + "/bin").c_str(), 0755);
  WriteFile(dir_ + "/bin/iptables",
            "#!/bin/sh\necho started >> " + dir_ + "/held.log\nwhile [ -e " + dir_ +
                "/hold ]; do sleep 0.1; done\necho held \"$@\"\n",
            0755);
  WriteFile(dir_ + "/hold", "");
  Server srv(dir_, "127.0.0.1:39469", /*trivial=*/true);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_ + "/bin:" + path).c_str(), 1);
  auto started = srv.Start();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(started) << srv.Log();
  const base::Context bg = base::Background();

  // Sessions of 64 KiB each (one long field: cheap to copy, so that the streams cost little
  // CPU): a stream of them far outlasts the reader's window.
  constexpr int kSessions = 16;
  remote::SessionsCreateRequest big;
  big.mutable_config()->set_user_id(std::string(64 << 10, 'u'));
  auto sessions = srv.Sessions();
  for (int i = 0; i < kSessions; ++i) {
    auto r = sessions->Create(bg, big);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  constexpr int kHeld = 32;
  std::vector<std::optional<base::Result<remote::SystemIptablesResponse>>> held(kHeld);
  std::vector<std::thread> callers;
  for (int i = 0; i < kHeld; ++i) {
    callers.emplace_back([&, i] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
      remote::SystemIptablesRequest req;
      req.add_args("-L");
      req.add_args("n" + std::to_string(i));
      held[i] = srv.System()->Iptables(ctx, req);
      cancel();
    });
  }
  auto startedRuns = [&] {
    std::string log = ReadFile(dir_ + "/held.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  for (int i = 0; i < 600 && startedRuns() < kHeld; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(startedRuns(), kHeld) << "iptables runs started";

  StalledSessions stalled(dir_ + "/remote.sock", 32,
                          std::chrono::system_clock::now() + std::chrono::seconds(60));

  // Meanwhile, with a deadline each.
  auto within = [] { return base::WithTimeout(base::Background(), std::chrono::seconds(10)); };
  int peak = Threads(srv.Process().pid());
  {
    auto [ctx, cancel] = within();
    auto st = srv.System()->State(ctx, remote::SystemStateRequest());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    remote::SystemZoneOfInterfaceRequest zoi;
    zoi.set_interface("lo");
    ExpectStatus(srv.System()->ZoneOfInterface(ctx, zoi), grpc::StatusCode::UNKNOWN,
                 "server.ZoneOfInterface not implemented");
    cancel();
  }
  {
    auto [ctx, cancel] = within();
    auto stream = srv.System()->Sessions(ctx, remote::SystemSessionsRequest());
    ASSERT_TRUE(stream.has_value());
    int n = 0;
    for (; n <= kSessions; ++n) {
      auto m = (*stream)->Recv();
      if (!m) {
        EXPECT_TRUE(m.error().Is(base::ErrorKind::kEOF)) << m.error().Text();
        break;
      }
    }
    EXPECT_EQ(n, kSessions);
    cancel();
  }
  // No session is connected or disabled: both streams end without a message.
  auto expectNoMessage = [&](auto stream) {
    ASSERT_TRUE(stream.has_value());
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(base::ErrorKind::kEOF)) << end.error().Text();
  };
  {
    auto [ctx, cancel] = within();
    expectNoMessage(srv.System()->Disable(ctx, remote::SystemDisableRequest()));
    expectNoMessage(srv.System()->Enable(ctx, remote::SystemEnableRequest()));
    cancel();
  }
  peak = std::max(peak, Threads(srv.Process().pid()));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(peak, 4 * cores + 64) << "thread peak";

  stalled.End();
  std::remove((dir_ + "/hold").c_str());
  for (auto& t : callers) t.join();
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(held[i].has_value());
    ASSERT_TRUE(held[i]->has_value()) << i << ": " << held[i]->error().Text();
    EXPECT_EQ((*held[i])->output(), "held -L n" + std::to_string(i) + "\n");
  }
}

// A second server with the same paths takes the pid file over; the first stops with status 1.
TEST_F(Program, SecondServerTakesThePidFileOver) {
  SKIP_WITHOUT_NAMESPACES();
  Server first(dir_, "127.0.0.1:39463");
  ASSERT_TRUE(first.Start("first.err")) << first.Log();
  Server second(dir_, "127.0.0.1:39464");
  ASSERT_TRUE(second.Start("second.err")) << second.Log();
  int ws = first.Process().Wait();  // bounded by its watcher's next check
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  std::string log = first.Log();
  EXPECT_NE(log.find("level=error msg=\"pid error\" error=\"pidfile: mismatched process found\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=error msg=\"run error\" error=\"context canceled\""), std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir_ + "/run/remote.pid"), std::to_string(second.Process().pid()));
  EXPECT_TRUE(second.System()->State(base::Background(), remote::SystemStateRequest()));
}

// A server whose pid file no longer names it ends within about a second, with status 1: the
// file removed, or replaced by one that names another live process (the namespace's first).
TEST_F(Program, APidFileLostOrTakenEndsTheServer) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    std::string log;
    std::function<void(const std::string& path)> change;
    std::string error;
  };
  const Case cases[] = {
      {"removed.err", [](const std::string& path) { std::remove(path.c_str()); },
       "pidfile: no process found"},
      {"taken.err",
       [](const std::string& path) {
         WriteFile(path + ".new", "1");
         ::rename((path + ".new").c_str(), path.c_str());
       },
       "pidfile: mismatched process found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Server srv(dir_, "127.0.0.1:39473", /*trivial=*/true);
    ASSERT_TRUE(srv.Start(c.log)) << srv.Log();
    c.change(dir_ + "/run/remote.pid");
    ASSERT_TRUE(Eventually([&] { return srv.Process().Exited(); })) << srv.Log();
    int ws = srv.Process().Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << ws << srv.Log();
    EXPECT_EQ(WEXITSTATUS(ws), 1) << srv.Log();
    EXPECT_NE(srv.Log().find("level=error msg=\"pid error\" error=\"" + c.error + "\""),
              std::string::npos)
        << srv.Log();
  }
}

// A connection to 127.0.0.1:port, or to the Unix socket at path, that has sent sent; a read
// from it waits 20 s at most.
base::UniqueFd Bounded(base::UniqueFd fd) {
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  if (fd) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}
base::UniqueFd ConnectAndSend(int port, const std::string& sent) {
  base::UniqueFd fd = Bounded(base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sent.size())) {
    fd.reset();
  }
  return fd;
}
base::UniqueFd ConnectAndSend(const std::string& path, const std::string& sent) {
  base::UniqueFd fd = Bounded(base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sent.size())) {
    fd.reset();
  }
  return fd;
}

using progutil::grpcserver::h2test::kPreface;
using progutil::grpcserver::h2test::ReadFrame;
using progutil::grpcserver::h2test::Seen;
using progutil::grpcserver::h2test::Watch;
const std::string kEmptySettings = progutil::grpcserver::h2test::Settings(0);
const std::vector<std::string> kStalled = progutil::grpcserver::h2test::Stalled();

// A System client on a connection of its own (channels share their connections otherwise).
std::unique_ptr<remote::SystemClient> OwnSystem(const std::string& target) {
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return remote::NewSystemClient(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), own));
}

// The descriptors that a process holds open.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Under a limit of 200 open files, 300 idle connections to the TCP port (each has sent its
// preface and SETTINGS, so that the RPC framework holds it: connections that have not give way
// to others) fill the server's descriptor table for several of its pid-file checks, which then
// cannot open the file: the server lives on, says so once, and answers a Create once the
// connections are closed.
TEST_F(Program, ARunOutOfDescriptorsEndsNothing) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39474", /*trivial=*/true);
  ASSERT_TRUE(srv.Start("nofile.err", "200:200")) << srv.Log();
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(ConnectAndSend(39474, kPreface + kEmptySettings));
    ASSERT_TRUE(idle.back()) << i;
  }
  const pid_t pid = srv.Process().pid();
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(pid) >= 198; }))
      << OpenDescriptors(pid) << " open\n"
      << srv.Log();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few checks of the pid file
  ASSERT_FALSE(srv.Process().Exited()) << srv.Log();
  idle.clear();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto created = srv.Sessions("127.0.0.1:39474")->Create(ctx, remote::SessionsCreateRequest());
  cancel();
  ASSERT_TRUE(created.has_value()) << created.error().Text() << srv.Log();
  EXPECT_TRUE(Eventually([&] {
    return srv.Log().find("msg=\"pid check resumed\"") != std::string::npos;
  })) << srv.Log();
  const std::string log = srv.Log();
  EXPECT_NE(log.find("level=warning msg=\"pid check error\" error=\"open " + dir_ +
                     "/run/remote.pid: too many open files\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("msg=\"pid check error\""), log.rfind("msg=\"pid check error\"")) << log;
  EXPECT_EQ(log.find("pid error"), std::string::npos) << log;
  int ws = StopWithin(srv.Process(), SIGTERM);
  ASSERT_TRUE(WIFEXITED(ws)) << ws << log;
  EXPECT_EQ(WEXITSTATUS(ws), 0) << srv.Log();
}

// Under a limit of 200 open files, while 300 connections to the TCP port that send nothing, or
// one byte, are held open (the table full of them), a State call on a new connection is
// answered: the connections that have waited longest for their preface make room.
TEST_F(Program, StalledConnectionsDoNotKeepCallersOut) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39475", /*trivial=*/true);
  ASSERT_TRUE(srv.Start("nofile.err", "200:200")) << srv.Log();
  const pid_t pid = srv.Process().pid();
  for (const std::string sent : {"", "P"}) {
    SCOPED_TRACE("sent \"" + sent + "\"");
    std::vector<base::UniqueFd> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(ConnectAndSend(39475, sent));
      ASSERT_TRUE(held.back()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors(pid) >= 198; }))
        << OpenDescriptors(pid) << " open\n"
        << srv.Log();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto state = OwnSystem("127.0.0.1:39475")->State(ctx, remote::SystemStateRequest());
    cancel();
    EXPECT_TRUE(state.has_value()) << state.error().Text() << srv.Log();
  }
  int ws = StopWithin(srv.Process(), SIGTERM);
  ASSERT_TRUE(WIFEXITED(ws)) << ws << srv.Log();
}

// The stalled connections and one that sends the preface and an empty SETTINGS frame, side by
// side, to the TCP port and to the Unix socket: the stalled ones are closed once the 120 s
// handshake deadline has passed, having heard nothing; the others are answered at once and
// still served after it.
TEST_F(Program, ConnectionsThatStopBeforeTheirFirstFrameAreClosedAfter120s) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39476", /*trivial=*/true);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string socket = dir_ + "/remote.sock";
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, base::UniqueFd>> stalled;
  std::vector<std::pair<std::string, base::UniqueFd>> served;
  for (const bool tcp : {true, false}) {
    const std::string where = tcp ? "tcp" : "unix";
    auto connect = [&](const std::string& sent) {
      return tcp ? ConnectAndSend(39476, sent) : ConnectAndSend(socket, sent);
    };
    for (size_t i = 0; i < kStalled.size(); ++i) {
      stalled.emplace_back(where + " " + std::to_string(i), connect(kStalled[i]));
      ASSERT_TRUE(stalled.back().second) << stalled.back().first;
    }
    served.emplace_back(where, connect(kPreface + kEmptySettings));
    ASSERT_TRUE(served.back().second) << where;
    auto settings = ReadFrame(served.back().second.get());
    ASSERT_TRUE(settings.has_value()) << where << ": no answer";
    EXPECT_EQ(settings->type, 0x4) << where << ": the server's own SETTINGS";
  }
  // All within 200 s of the start.
  for (auto& [name, fd] : stalled) {
    const Seen seen =
        Watch(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(
                            start + std::chrono::seconds(200) - std::chrono::steady_clock::now()));
    EXPECT_TRUE(seen.closed) << name << " is still open";
    EXPECT_EQ(seen.bytes, 0u) << name << " was handed over";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  // The others are the framework's: a PING is answered (after the acknowledgement of its
  // SETTINGS) on each.
  const std::string ackAndPing = std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9) +
                                 std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) +
                                 "pingpong";
  for (auto& [name, fd] : served) {
    ASSERT_EQ(::send(fd.get(), ackAndPing.data(), ackAndPing.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ackAndPing.size()))
        << name;
    bool answered = false;
    for (int i = 0; i < 16 && !answered; ++i) {
      auto f = ReadFrame(fd.get());
      if (!f) break;
      answered = f->type == 0x6 && f->flags == 0x1 && f->payload == "pingpong";
    }
    EXPECT_TRUE(answered) << name << ": no answer to a PING after the deadline";
  }
  int ws = StopWithin(srv.Process(), SIGTERM);
  ASSERT_TRUE(WIFEXITED(ws)) << ws << srv.Log();
  EXPECT_EQ(WEXITSTATUS(ws), 0) << srv.Log();
}

TEST_F(Program, StartUpFailures) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    const char* var;
    const char* value;
    const char* line;
  } cases[] = {
      {"APP_FIREWALLD_DBUS", "yes",
       "level=error msg=\"firewalld dbus error\" error=\"strconv.ParseBool: parsing \\\"yes\\\": "
       "invalid syntax\" reason=config"},
      {"APP_BRIDGE_IP", "bogus",
       "level=error msg=\"ip pool error\" error=\"state.NewIPPool error: invalid CIDR address: "
       "bogus\""},
      {"APP_LISTEN_ADDRESS", "127.0.0.1:99999", "level=error msg=\"listen error\""},
  };
  for (const Case& c : cases) {
    Server srv(dir_, "127.0.0.1:39465");
    ::setenv(c.var, c.value, 1);
    auto child = Child::Start({.argv = {dir_ + "/dellwyn-remote"}, .stderr_path = dir_ + "/e"});
    ASSERT_TRUE(child.has_value());
    int ws = (*child)->Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 1) << c.var;
    EXPECT_NE(ReadFile(dir_ + "/e").find(c.line), std::string::npos) << ReadFile(dir_ + "/e");
  }
}

// The client's output of every read command, against hand-written text.
TEST_F(Program, ClientOutput) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39466");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto config = srv.Cli({"get", "config"});
  EXPECT_EQ(config.status, 0);
  EXPECT_EQ(config.out,
            "{\n"
            "  \"config\": {\n"
            "    \"bridge_ip\": \"10.77.0.1/24\",\n"
            "    \"listen_address\": \"127.0.0.1:39466\",\n"
            "    \"socket_path\": \"" +
                dir_ +
                "/remote.sock\",\n"
                "    \"pid_path\": \"" +
                dir_ +
                "/run/remote.pid\",\n"
                "    \"firewalld_dbus\": false\n"
                "  }\n"
                "}\n");
  auto state = srv.Cli({"get", "state"});
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.out.find("    \"disabled\": false,\n    \"ready\": true\n"), std::string::npos)
      << state.out;
  EXPECT_NE(state.out.find("\"timestamp\": \""), std::string::npos) << state.out;
  auto meta = srv.Cli({"get", "metadata"});
  EXPECT_EQ(meta.status, 0);
  EXPECT_NE(meta.out.find("\"version\": \"1.0.0\""), std::string::npos) << meta.out;
  EXPECT_EQ(srv.Cli({}).out, "");  // no sessions: no document

  remote::SessionsCreateRequest create;
  create.mutable_config()->set_user_id("u1");
  auto* opt = create.mutable_config()->add_access_options();
  opt->mutable_policy_wan_lan()->set_enable_wan(true);
  create.mutable_config()->add_access_options();
  auto created = srv.Sessions()->Create(base::Background(), create);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const remote::Session& s = created->session();
  auto got = srv.Cli({"get", "sessions"});
  EXPECT_EQ(got.status, 0) << got.err;
  const std::string ts = std::to_string(s.state().timestamp());
  EXPECT_EQ(got.out,
            "{\n"
            "  \"session\": {\n"
            "    \"id\": \"" +
                s.id() +
                "\",\n"
                "    \"config\": {\n"
                "      \"corvath_ip\": \"\",\n"
                "      \"user_id\": \"u1\",\n"
                "      \"user_mac\": \"\",\n"
                "      \"node_ip\": \"\",\n"
                "      \"devices\": [\n"
                "        {\n"
                "          \"name\": \"dev1\",\n"
                "          \"zone\": \"ZONE_LAN\",\n"
                "          \"zone_name\": \"trusted\"\n"
                "        }\n"
                "      ],\n"
                "      \"routes\": [\n"
                "        {\n"
                "          \"to_prefix\": \"10.5.0.0/24\",\n"
                "          \"metric_number\": 7,\n"
                "          \"device_name\": \"dev1\"\n"
                "        }\n"
                "      ],\n"
                "      \"enable_wan\": false,\n"
                "      \"zone_overrides\": {},\n"
                "      \"access_options\": [\n"
                "        {\n"
                "          \"policy_wan_lan\": {\n"
                "            \"enable_wan\": true,\n"
                "            \"zone_overrides\": {}\n"
                "          }\n"
                "        },\n"
                "        {}\n"
                "      ]\n"
                "    },\n"
                "    \"state\": {\n"
                "      \"timestamp\": \"" +
                ts +
                "\",\n"
                "      \"user_ip\": \"10.77.0.2/24\",\n"
                "      \"confirmed\": false,\n"
                "      \"connected\": false,\n"
                "      \"disabled\": false,\n"
                "      \"devices\": [\n"
                "        {\n"
                "          \"name\": \"dev1\",\n"
                "          \"zone\": \"ZONE_LAN\",\n"
                "          \"zone_name\": \"trusted\"\n"
                "        }\n"
                "      ],\n"
                "      \"routes\": [\n"
                "        {\n"
                "          \"to_prefix\": \"10.5.0.0/24\",\n"
                "          \"metric_number\": 7,\n"
                "          \"device_name\": \"dev1\"\n"
                "        }\n"
                "      ],\n"
                "      \"access\": {\n"
                "        \"policy_wan_lan\": {\n"
                "          \"enable_wan\": true,\n"
                "          \"zone_overrides\": {}\n"
                "        }\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}\n");

  auto ipt = srv.Cli({"iptables", "-S", "PELLIXE2E"});
  EXPECT_EQ(ipt.status, 0);
  EXPECT_EQ(ipt.out, "-N PELLIXE2E\n");
  auto badIpt = srv.Cli({"iptables", "-S", "NOSUCHCHAIN"});
  EXPECT_EQ(badIpt.status, 1);
  EXPECT_NE(badIpt.err.find("rpc error: code = Unknown desc = exit status 1"), std::string::npos)
      << badIpt.err;

  // Usage and error texts and exit statuses.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"get", "foo"},
       1,
       "level=error msg=\"invalid args\" args=\"[get foo]\" command=get next=foo"},
      {{"get"}, 1, "msg=\"invalid args\" args=\"[get]\" command=get\n"},
      {{"add", "x"}, 1, "command=add next=x"},
      {{"add", "session"}, 1, "command=\"add session\"\n"},
      {{"frob"}, 1, "msg=\"invalid args\" args=\"[frob]\"\n"},
      {{"add", "session", "route", "a", "b", "c"},
       1,
       "level=error msg=\"args error\" args=\"[a b c]\" command=\"add session route\" "
       "error=\"expected 4 args got 3\""},
      {{"add", "session", "route", "a", "10.0.0.0/8", "4294967296", "d"},
       1,
       "error=\"metric number error: strconv.ParseUint: parsing \\\"4294967296\\\": value out of "
       "range\""},
      {{"add", "session", "device", "-s", "S"},
       1,
       "missing or empty device name (-d)\nUsage of " + dir_ +
           "/dellwyn-remote-cli add session device:\n  -d string\n    \tname of device "
           "(required)\n"},
      {{"add", "session", "device", "-d", "x"}, 1, "missing or empty session (-s)\n"},
      {{"add", "session", "device", "-s", "S", "-d", "x", "extra"}, 1, "expected no arguments\n"},
      {{"add", "session", "device", "-s", "S", "-d", "x", "-z", "dmz"},
       1,
       "invalid value \"dmz\" for flag -z: remote.Net_Zone invalid text: dmz"},
      {{"add", "session", "device", "-s", "S", "--d=x"},
       1,
       "level=error msg=\"client error\" command=\"" + dir_ +
           "/dellwyn-remote-cli add session device\" error=\"rpc error: code = NotFound desc = "
           "session S not found\""},
      {{"zone-of-interface", "a", "b"},
       1,
       "msg=\"client error\" command=zone-of-interface error=\"runZoneOfInterface args error\""},
      {{"zone-of-interface", ""}, 1, "runZoneOfInterface args error"},
  };
  for (const Case& c : cases) {
    auto r = srv.Cli(c.words);
    EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err << "\nwanted: " << c.err;
  }

  // "cli" as the first word, with a relative socket path taken from the working directory.
  ::setenv("APP_SOCKET_PATH", "remote.sock", 1);
  auto child =
      Child::Start({.argv = {"/bin/sh", "-c", "cd '" + dir_ + "' && ./dellwyn-remote cli reset"},
                    .stderr_path = dir_ + "/cli2.err"});
  ASSERT_TRUE(child.has_value());
  auto line = (*child)->ReadLine();
  EXPECT_EQ(line.value_or(""), "{}") << ReadFile(dir_ + "/cli2.err");
  int ws = (*child)->Wait();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

// Random requests, malformed ones among them: afterwards the Sessions stream shows exactly the
// sessions the replies described, and the addresses of the deleted ones can be leased again.
TEST_F(Program, RandomRequestsKeepTheStateConsistent) {
  SKIP_WITHOUT_NAMESPACES();
  Server srv(dir_, "127.0.0.1:39467", /*trivial=*/true);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto sessions = srv.Sessions();
  auto bg = base::Background();
  std::mt19937 rng(17);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> macs = {"",
                                         "02:00:00:00:00:01",
                                         "02-00-00-00-00-02",
                                         "0200.0000.0003",
                                         "02:00:00:00:00",
                                         "zz:00:00:00:00:01",
                                         std::string("02:00:00:00:00:0\0", 17),
                                         "02:00:00:00:00:01:02:03",
                                         "02:00:00:00:00:04"};
  auto name = [&]() -> std::string {
    switch (pick(4)) {
      case 0:
        return "";
      case 1:
        return std::string("eth\0x", 5);
      case 2:
        return "eth" + std::to_string(pick(3));
      default:
        return std::string(pick(300), 'n');
    }
  };
  std::map<std::string, std::string> model;  // id -> the binary form of the session
  std::vector<std::string> ids = {"", "not-a-session"};
  auto known = [&] { return ids[pick(static_cast<int>(ids.size()))]; };
  auto keep = [&](const remote::Session& s) { model[s.id()] = s.SerializeAsString(); };
  int ok = 0;
  for (int i = 0; i < 1000; ++i) {
    switch (pick(9)) {
      case 0: {
        remote::SessionsCreateRequest req;
        auto* cfg = req.mutable_config();
        cfg->set_user_mac(macs[pick(static_cast<int>(macs.size()))]);
        int n = pick(5) == 0 ? 2000 : pick(4);  // now and then a huge list
        // Most creates name interface-like devices; the rest any names (which are refused).
        const bool clean = pick(4) != 0;
        for (int k = 0; k < n; ++k) {
          auto* d = cfg->add_devices();
          d->set_name(clean ? "eth" + std::to_string(pick(3)) : name());
          d->set_zone(static_cast<remote::Net_Zone>(pick(5)));  // unknown numbers too
          d->set_zone_name(pick(2) ? "Trusted" : name());
        }
        if (pick(2)) cfg->add_access_options()->mutable_policy_allow_zone_names()->add_acl("x");
        auto r = sessions->Create(bg, req);
        if (r) {
          keep(r->session());
          ids.push_back(r->session().id());
          ++ok;
        }
        break;
      }
      case 1: {
        remote::SessionsConnectRequest req;
        req.set_session_id(known());
        if (auto r = sessions->Connect(bg, req)) keep(r->session()), ++ok;
        break;
      }
      case 2: {
        remote::SessionsDisconnectRequest req;
        req.set_session_id(known());
        if (auto r = sessions->Disconnect(bg, req)) keep(r->session()), ++ok;
        break;
      }
      case 3: {
        remote::SessionsDeleteRequest req;
        req.set_session_id(known());
        if (auto r = sessions->Delete(bg, req)) model.erase(r->session().id()), ++ok;
        break;
      }
      case 4: {
        remote::SessionsDisableRequest req;
        req.set_session_id(known());
        if (auto r = sessions->Disable(bg, req)) keep(r->session()), ++ok;
        break;
      }
      case 5: {
        remote::SessionsEnableRequest req;
        req.set_session_id(known());
        if (auto r = sessions->Enable(bg, req)) keep(r->session()), ++ok;
        break;
      }
      case 6: {
        remote::SessionsAddDeviceRequest req;
        req.set_session_id(known());
        if (pick(4)) {
          req.mutable_device()->set_name(name());
          req.mutable_device()->set_zone(static_cast<remote::Net_Zone>(pick(4)));
        }
        if (auto r = sessions->AddDevice(bg, req)) keep(r->session()), ++ok;
        break;
      }
      case 7: {
        remote::SessionsAddRouteRequest req;
        req.set_session_id(known());
        const char* prefixes[] = {"10.0.0.0/8", "10.0.0.1/8", "::/0", "bad", "", "10.0.0.0/33"};
        req.mutable_route()->set_to_prefix(prefixes[pick(6)]);
        req.mutable_route()->set_device_name(name());
        req.mutable_route()->set_metric_number(static_cast<uint32_t>(rng()));
        if (auto r = sessions->AddRoute(bg, req)) keep(r->session()), ++ok;
        break;
      }
      default: {
        remote::SessionsSetUserMacRequest req;
        req.set_session_id(known());
        req.set_user_mac(macs[pick(static_cast<int>(macs.size()))]);
        if (auto r = sessions->SetUserMac(bg, req)) keep(r->session()), ++ok;
        break;
      }
    }
  }
  EXPECT_GT(ok, 100);
  std::map<std::string, std::string> seen;
  std::set<std::string> seenMacs;
  auto stream = srv.System()->Sessions(bg, remote::SystemSessionsRequest());
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 100000; ++i) {
    auto m = (*stream)->Recv();
    if (!m) {
      EXPECT_TRUE(m.error().Is(base::ErrorKind::kEOF)) << m.error().Text();
      break;
    }
    const remote::Session& s = m->session();
    seen[s.id()] = s.SerializeAsString();
    if (!s.config().user_mac().empty()) {
      EXPECT_TRUE(seenMacs.insert(s.config().user_mac()).second) << "two sessions with one MAC";
    }
    if (s.state().connected()) {
      EXPECT_TRUE(s.state().confirmed());
    }
  }
  EXPECT_EQ(seen.size(), model.size());
  EXPECT_TRUE(seen == model) << "the stored sessions differ from the replies";
  auto state = srv.System()->State(bg, remote::SystemStateRequest());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->state().ready());
  EXPECT_FALSE(state->state().disabled());
}

}  // namespace
