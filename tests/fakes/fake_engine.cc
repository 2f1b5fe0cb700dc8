#include "fakes/fake_engine.h"

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/process.h"

namespace fakes {
namespace {

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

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
  CURL* e = curl_easy_init();
  if (!e) return base::Err("curl_easy_init failed");
  std::string url = "http://fake" + std::string(path);
  std::string socket = dir_ + "/control.sock";
  std::string payload(body);
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) {
    return base::Err(std::string("fake engine control: ") + curl_easy_strerror(rc));
  }
  return std::make_pair(status, std::move(out));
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
