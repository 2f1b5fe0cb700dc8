// Test support: a real MariaDB server in a temporary data directory (mariadb-install-db, then
// mariadbd --no-defaults on a free port of 127.0.0.1), stopped by its pid. The data directory is
// made once per test program and copied for each server.
//
// Thread safety: create, use and destroy on one thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tsydevices::cvdb::testutil {

inline int Spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int Run(const std::vector<std::string>& argv, const std::string& out) {
  int pid = Spawn(argv, out);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class MariaDB {
 public:
  // Installs (once per program) and starts a server; ok() tells whether it came up.
  MariaDB() {
    char tmpl[] = "/tmp/pellix-mariadb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string tmpl_dir = Template();
    if (tmpl_dir.empty()) return;
    std::filesystem::copy(tmpl_dir, dir_ + "/data", std::filesystem::copy_options::recursive);
    port_ = FreePort();
    ok_ = Start() && SQL("CREATE DATABASE corvath;"
                         "CREATE TABLE corvath.files (namespace varchar(255) NOT NULL, `key` "
                         "varchar(255) NOT NULL,"
                         " data longblob, etag varchar(64), size bigint, created_at bigint,"
                         " created_by varchar(255), modified_at bigint, modified_by varchar(255),"
                         " PRIMARY KEY (namespace, `key`)) DEFAULT CHARSET=utf8mb4;"
                         "CREATE USER 'pellix'@'%' IDENTIFIED BY 's3cret';"
                         "GRANT ALL ON corvath.* TO 'pellix'@'%';"
                         "GRANT PROCESS ON *.* TO 'pellix'@'%';");
  }
  ~MariaDB() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const { return dir_ + "/server.log"; }
  // The connection string of the test database as the password-holding user.
  std::string DSN() const {
    return "pellix:s3cret@tcp(127.0.0.1:" + std::to_string(port_) + ")/corvath";
  }
  // Runs SQL as root through the server's socket; true on success.
  bool SQL(const std::string& sql) const {
    return Run({"mariadb", "--no-defaults", "-S", dir_ + "/sock", "-uroot", "-e", sql},
               dir_ + "/client.log") == 0;
  }
  // Stops the server by its pid and waits for it to end.
  void Stop() {
    if (pid_ <= 0) return;
    Resume();
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops the server's process where it is (SIGSTOP), as a server that no longer answers:
  // connections are still accepted by the kernel, and nothing is answered. Resume goes on.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Starts the server again on the same port and data.
  bool Start() {
    std::filesystem::remove(dir_ + "/sock");
    std::filesystem::create_directory(dir_ + "/tmp");
    pid_ = Spawn({"mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data",
                  "--tmpdir=" + dir_ + "/tmp", "--socket=" + dir_ + "/sock",
                  "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--user=root",
                  "--skip-name-resolve", "--pid-file=" + dir_ + "/pid"},
                 dir_ + "/server.log");
    if (pid_ < 0) return false;
    for (int i = 0; i < 300; ++i) {
      if (std::filesystem::exists(dir_ + "/sock") && SQL("select 1")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // A freshly installed data directory.
  static std::string Template() {
    static std::string made = [] {
      char tmpl[] = "/tmp/pellix-mariadb-tmpl-XXXXXX";
      std::string dir = mkdtemp(tmpl);
      static std::string root;
      root = dir;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
      });
      std::string data = dir + "/data";
      // A temporary folder of its own: parallel installs sharing /tmp collide on their
      // temporary table names.
      std::filesystem::create_directory(dir + "/tmp");
      if (Run({"mariadb-install-db", "--no-defaults", "--datadir=" + data,
               "--tmpdir=" + dir + "/tmp", "--user=root",
               "--auth-root-authentication-method=normal", "--skip-test-db"},
              dir + "/install.log") != 0) {
        return std::string();
      }
      return data;
    }();
    return made;
  }

  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  bool ok_ = false;
};

}  // namespace tsydevices::cvdb::testutil
