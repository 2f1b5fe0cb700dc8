// Run by hand (tests/dellwyn-remote/bench_sessions.sh): starts dellwyn-remote with trivial hook
// scripts in a folder of its own, creates and deletes sessions through the Unix socket, and
// reports operations per second, the server's RSS, threads and descriptors before and after.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "asyncio/procstat.h"
#include "dbus_harness.h"
#include "pellix/dellwyn/remote/sessions.h"
#include "pellix/dellwyn/remote/system.h"

namespace remote = pellix::dellwyn::remote;

namespace {

struct Usage {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

Usage Measure(pid_t pid) {
  Usage u;
  u.rss_kb = static_cast<long>(asyncio::RssBytes(pid) / 1024);
  u.threads = static_cast<long>(asyncio::ThreadCount(pid));
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++u.fds;
  }
  return u;
}

// Creates and deletes n sessions one after the other; false on the first failure.
bool Cycle(remote::SessionsClient& c, int n) {
  for (int i = 0; i < n; ++i) {
    remote::SessionsCreateRequest create;
    create.mutable_config()->add_devices()->set_name("eth0");
    auto r = c.Create(base::Background(), create);
    if (!r) {
      std::fprintf(stderr, "create: %s\n", r.error().Text().c_str());
      return false;
    }
    remote::SessionsDeleteRequest del;
    del.set_session_id(r->session().id());
    if (auto d = c.Delete(base::Background(), del); !d) {
      std::fprintf(stderr, "delete: %s\n", d.error().Text().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dellwyn-remote> <sessions>\n", argv[0]);
    return 2;
  }
  int n = std::atoi(argv[2]);
  auto dir = dbustest::TempDir("dellwyn-bench");
  if (!dir) return 1;
  for (const char* s :
       {"init.sh", "deinit.sh", "create.sh", "connect.sh", "disconnect.sh", "firewalld.sh"}) {
    std::string p = *dir + "/" + s;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string bin = *dir + "/dellwyn-remote";
  std::filesystem::copy_file(argv[1], bin);
  ::chmod(bin.c_str(), 0755);
  ::setenv("APP_BRIDGE_IP", "10.200.0.1/16", 1);
  ::setenv("APP_SOCKET_PATH", (*dir + "/remote.sock").c_str(), 1);
  ::setenv("APP_PID_PATH", (*dir + "/remote.pid").c_str(), 1);
  ::setenv("APP_LISTEN_ADDRESS", "127.0.0.1:0", 1);
  auto srv = dbustest::Child::Start(
      {.argv = {bin}, .stderr_path = *dir + "/server.err", .stdout_path = "/dev/null"});
  if (!srv) return 1;
  auto channel =
      grpc::CreateChannel("unix://" + *dir + "/remote.sock", grpc::InsecureChannelCredentials());
  auto system = remote::NewSystemClient(channel);
  auto sessions = remote::NewSessionsClient(channel);
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    auto st = system->State(base::Background(), remote::SystemStateRequest());
    ready = st && st->state().ready();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = 1;
  if (ready && Cycle(*sessions, 20)) {  // warm-up: the connection and the framework's threads
    Usage before = Measure((*srv)->pid());
    auto start = std::chrono::steady_clock::now();
    bool ok = Cycle(*sessions, n);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Usage after = Measure((*srv)->pid());
    if (ok) {
      std::printf("sessions created and deleted: %d in %.2f s: %.0f sessions/s (%.0f calls/s)\n", n,
                  secs, n / secs, 2 * n / secs);
      std::printf("server before: rss %ld kB, threads %ld, fds %ld\n", before.rss_kb,
                  before.threads, before.fds);
      std::printf("server after:  rss %ld kB, threads %ld, fds %ld\n", after.rss_kb, after.threads,
                  after.fds);
      rc = 0;
    }
  }
  (*srv)->Stop(SIGTERM);
  dbustest::RemoveAll(*dir);
  return rc;
}
