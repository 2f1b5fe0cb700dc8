#include "fakes/fake_engine.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/http_call.h"
#include "fakes/process.h"

namespace fakes {
base::Result<std::unique_ptr<FakeEngine>> FakeEngine::Start(Options options) {
  std::unique_ptr<FakeEngine> fe(new FakeEngine());
  auto dir = MakeTempDir("pellix-engine-");
  if (!dir) return base::Err(dir.error());
  fe->dir_ = *dir;
  std::vector<std::string> argv = {PELLIX_PYTHON,   PELLIX_FAKES_DIR "/engine.py",
                                   "--dir",         fe->dir_,
                                   "--api-version", options.api_version};
  if (!options.tls_certs.empty()) {
    argv.push_back("--tls-certs");
    argv.push_back(options.tls_certs);
  }
  auto pid = SpawnProcess(argv, fe->dir_ + "/engine.log");
  if (!pid) return base::Err(pid.error());
  fe->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(fe->dir_ + "/ready")) {
      if (!options.tls_certs.empty()) {
        std::ifstream in(fe->dir_ + "/tls_port");
        in >> fe->tls_port_;
      }
      return fe;
    }
    if (ProcessExited(fe->pid_)) {
      fe->pid_ = -1;
      return base::Err("fake engine exited at start (log in " + fe->dir_ + "/engine.log)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Err("fake engine did not start");
}

FakeEngine::~FakeEngine() {
  StopProcess(pid_, std::chrono::seconds(5));
  RemoveDir(dir_);
}

base::Result<std::pair<long, std::string>> FakeEngine::Control(const char* method,
                                                               std::string_view path,
                                                               std::string_view body) {
  auto r = SendHttp({.method = method,
                     .url = "http://fake" + std::string(path),
                     .body = std::string(body),
                     .content_type = "application/json",
                     .timeout = std::chrono::seconds(30),
                     .unix_socket = dir_ + "/control.sock"});
  if (!r) return base::Err("fake engine control: " + r.error().Text());
  return std::make_pair(r->status, std::move(r->body));
}

base::Status FakeEngine::Script(const nlohmann::json& rule) {
  auto r = Control("POST", "/script", rule.dump());
  if (!r) return base::Err(r.error());
  if (r->first != 200) return base::Err("fake engine script refused: " + r->second);
  return base::Ok();
}

base::Result<nlohmann::json> FakeEngine::Requests() {
  auto r = Control("GET", "/requests", "");
  if (!r) return base::Err(r.error());
  auto j = nlohmann::json::parse(r->second, nullptr, false);
  if (!j.is_array()) return base::Err("fake engine: bad request log");
  return j;
}

base::Status FakeEngine::Reset() {
  auto r = Control("POST", "/reset", "{}");
  if (!r) return base::Err(r.error());
  return base::Ok();
}

}  // namespace fakes
