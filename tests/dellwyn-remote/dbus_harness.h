// Test peers of dellwyn-remote's firewall layer: child processes kept by pid, a private
// dbus-daemon with a system-bus policy, the fake firewalld of tests/fakes/firewalld.py, and
// the real firewalld.
//
//   auto dir = TempDir("fw");
//   auto bus = TestBus::Start(*dir);            // DBUS_SYSTEM_BUS_ADDRESS is set for the process
//   auto fake = FakeFirewalld::Start();         // owns org.fedoraproject.FirewallD1 on it
//   fake->Command("reply getDefaultZone error org.fedoraproject.FirewallD1.Exception BAD");
//
// Every process is stopped by its pid when its object goes (SIGKILL, then reaped).
//
// Thread safety: one object per thread; the objects share nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace dbustest {

// A fresh folder below /tmp, removed by RemoveAll.
base::Result<std::string> TempDir(const std::string& prefix);
void RemoveAll(const std::string& dir);

// A child process with pipes to its standard input (optional) and output; its standard error
// goes to a file.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::string stderr_path = "/dev/null";  // "" sends it into the output pipe
    bool stdin_pipe = false;
    std::string stdout_path = "";  // when set, standard output goes to this file
  };
  static base::Result<std::unique_ptr<Child>> Start(Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its newline; an error at its end or after limit.
  base::Result<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  base::Status WriteLine(const std::string& line);
  // Sends a signal, then waits for the end: the wait status.
  int Stop(int signo);
  // Waits for the end: the wait status.
  int Wait();
  // True once the process has ended (it is reaped later, by Stop or Wait).
  bool Exited() const;
  bool Running() const { return pid_ > 0; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A private dbus-daemon listening on <dir>/bus.sock, with the system bus's default policy and
// firewalld's own (root owns org.fedoraproject.FirewallD1 and may call it), and no service
// activation. Start sets DBUS_SYSTEM_BUS_ADDRESS.
class TestBus {
 public:
  static base::Result<std::unique_ptr<TestBus>> Start(const std::string& dir);
  const std::string& Address() const { return address_; }
  // Kills the daemon (SIGKILL): every connection is lost.
  void Kill();
  // Starts it again on the same socket.
  base::Status Restart();

 private:
  base::Status Launch();
  std::string dir_;
  std::string address_;
  std::unique_ptr<Child> child_;
};

// The fake firewalld, driven over its standard input (commands at the top of firewalld.py).
class FakeFirewalld {
 public:
  static base::Result<std::unique_ptr<FakeFirewalld>> Start(const std::string& log_dir);
  // One command; its answer line.
  base::Result<std::string> Command(const std::string& line);
  // Command that must answer "ok".
  base::Status Do(const std::string& line);
  // The calls it answered since the last look: "method arg arg..." each.
  base::Result<std::vector<std::string>> Calls();
  const std::string& UniqueName() const { return unique_name_; }

 private:
  std::unique_ptr<Child> child_;
  std::string unique_name_;
};

// The real firewalld (--nofork --nopid) on the bus of DBUS_SYSTEM_BUS_ADDRESS, with its
// configuration copied from /etc/firewalld into <dir>/etc-firewalld and bound over
// /etc/firewalld, and a tmpfs of its own on /run, so the process must run in network and mount
// namespaces of its own (namespace_main.cc). Start waits until it answers getDefaultZone, and
// says why when it cannot run.
class RealFirewalld {
 public:
  static base::Result<std::unique_ptr<RealFirewalld>> Start(const std::string& dir);
  // Stops it and takes the bound configuration away.
  ~RealFirewalld();
  // Stops it (SIGTERM, then waits); Start again with Restart.
  void Stop();
  base::Status Restart();
  const std::string& LogPath() const { return log_; }

 private:
  base::Status Launch();
  std::string dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// Runs a program to its end; its exit status and its standard output and error together.
base::Result<std::pair<int, std::string>> RunProgram(const std::vector<std::string>& argv);

}  // namespace dbustest
