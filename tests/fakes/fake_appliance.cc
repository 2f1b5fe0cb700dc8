#include "fakes/fake_appliance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fakes/http_call.h"

extern char** environ;

namespace fakes {
namespace {

// stdin_fd, when given, becomes the program's standard input.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Standard output goes nowhere: the fake reports its ports through the port file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Err("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

base::Status Run(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid) return base::Err(pid.error());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Err(argv[0] + " failed");
  return base::Ok();
}

std::string MakeTempDir(const char* prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

struct CertsHolder {
  std::string dir;
  std::optional<base::Error> error;
  ~CertsHolder() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

}  // namespace

base::Result<std::string> CertsDir() {
  static CertsHolder holder;
  static std::once_flag once;
  std::call_once(once, [] {
    holder.dir = MakeTempDir("pellix-certs-");
    if (holder.dir.empty()) {
      holder.error = base::Error("mkdtemp failed");
      return;
    }
    if (auto st = Run({"/bin/bash", PELLIX_FAKES_DIR "/certs.sh", holder.dir}); !st) {
      holder.error = st.error();
    }
  });
  if (holder.error) return base::Err(*holder.error);
  return holder.dir;
}

base::Result<std::unique_ptr<FakeAppliance>> FakeAppliance::Start(Options options) {
  auto certs = CertsDir();
  if (!certs) return base::Err(certs.error());
  std::unique_ptr<FakeAppliance> fa(new FakeAppliance());
  fa->certs_ = *certs;
  fa->dir_ = MakeTempDir("pellix-fake-");
  std::string port_file = fa->dir_ + "/ports.json";
  // The fake ends when its standard input closes: with this process, should the test crash.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Err(std::string("pipe: ") + std::strerror(errno));
  auto pid = Spawn({PELLIX_PYTHON, PELLIX_FAKES_DIR "/appliance.py", "--certs", fa->certs_,
                    "--server-cert", options.server_cert, "--client-certs",
                    options.client_certs_required ? "required" : "optional", "--port-file",
                    port_file, "--stdin-exit"},
                   in[0]);
  close(in[0]);
  if (!pid) {
    close(in[1]);
    return base::Err(pid.error());
  }
  fa->stdin_fd_ = in[1];
  fa->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    if (in) {
      nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_object()) {
        fa->port_ = j.value("port", 0);
        fa->control_port_ = j.value("control_port", 0);
        return fa;
      }
    }
    int status;
    if (waitpid(fa->pid_, &status, WNOHANG) == fa->pid_) {
      fa->pid_ = -1;
      return base::Err("fake appliance exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Err("fake appliance did not start");
}

FakeAppliance::~FakeAppliance() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FakeAppliance::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakeAppliance::Cert(std::string_view name) const {
  return certs_ + "/" + std::string(name);
}

base::Result<std::pair<int, std::string>> FakeAppliance::Control(std::string_view method,
                                                                 std::string_view path,
                                                                 std::string_view body) {
  auto r = SendHttp({.method = std::string(method),
                     .url = "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path),
                     .body = std::string(body),
                     .content_type = "application/json",
                     .timeout = std::chrono::seconds(10)});
  if (!r) return base::Err("fake appliance control: " + r.error().Text());
  return std::make_pair(static_cast<int>(r->status), std::move(r->body));
}

namespace {
base::Status Expect2xx(base::Result<std::pair<int, std::string>> r) {
  if (!r) return base::Err(r.error());
  if (r->first / 100 != 2)
    return base::Err("control answered " + std::to_string(r->first) + ": " + r->second);
  return base::Ok();
}
}  // namespace

base::Status FakeAppliance::Script(const nlohmann::json& rule) {
  return Expect2xx(Control("POST", "/script", rule.dump()));
}

base::Status FakeAppliance::OpenGate(std::string_view gate) {
  return Expect2xx(Control("POST", "/open", nlohmann::json{{"gate", gate}}.dump()));
}

base::Result<nlohmann::json> FakeAppliance::Requests() {
  auto r = Control("GET", "/requests", "");
  if (!r) return base::Err(r.error());
  return nlohmann::json::parse(r->second);
}

base::Status FakeAppliance::ClearRequests() {
  return Expect2xx(Control("DELETE", "/requests", ""));
}

base::Status FakeAppliance::Put(std::string_view path, const nlohmann::json& value) {
  return Expect2xx(Control("PUT", path, value.dump()));
}

base::Result<nlohmann::json> FakeAppliance::Files() {
  auto r = Control("GET", "/files", "");
  if (!r) return base::Err(r.error());
  return nlohmann::json::parse(r->second);
}

base::Status FakeAppliance::Reset() { return Expect2xx(Control("POST", "/reset", "{}")); }

}  // namespace fakes
