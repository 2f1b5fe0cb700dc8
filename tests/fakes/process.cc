#include "fakes/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace fakes {

base::Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const std::string& output) {
  if (argv.empty()) return base::Err("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = output.empty() ? "/dev/null" : output.c_str();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Err("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool ProcessExited(pid_t pid) {
  int status;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  if (ProcessExited(pid)) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProcessExited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  DumpThreads(pid);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

void DumpThreads(pid_t pid, std::chrono::seconds limit) {
  std::fprintf(stderr, "process %d did not end in time; threads:\n", static_cast<int>(pid));
  std::fflush(stderr);
  std::vector<std::string> argv = {
      "gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t gdb;
  int rc = posix_spawnp(&gdb, "gdb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "(no thread dump: gdb: %s)\n", std::strerror(rc));
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status;
  while (waitpid(gdb, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(gdb, SIGKILL);
      waitpid(gdb, &status, 0);
      std::fprintf(stderr, "(gdb did not end within %llds)\n",
                   static_cast<long long>(limit.count()));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return base::Err("mkdtemp: " + std::string(std::strerror(errno)));
  return tmpl;
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace fakes
