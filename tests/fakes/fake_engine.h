// FakeEngine: starts tests/fakes/engine.py (the scripted fake container engine) for one test in
// a temporary folder of its own, and scripts it through its control socket. Link the CMake
// target pellix_fake_engine.
//
//   auto fe = fakes::FakeEngine::Start();                // serves fe->Host()
//   fe->Script({{"method", "GET"}, {"path", "/containers/abc/json"},
//               {"responses", {{{"status", 500}, {"json", {{"message", "boom"}}}}}}});
//   ... requests through a client made with Host fe->Host() ...
//   auto log = fe->Requests();                           // JSON array of request entries
//
// The control API and the log format are described at the top of engine.py. The process is
// stopped (SIGTERM, then SIGKILL) and the folder removed when the object is destroyed.
//
// Thread safety: the control calls may be made from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fakes {

class FakeEngine {
 public:
  struct Options {
    std::string api_version = "1.41";  // the ping answer's "API-Version" by default
    std::string tls_certs;             // a folder certs.sh made: the engine is also served over TLS
  };
  static base::Result<std::unique_ptr<FakeEngine>> Start(Options options);
  static base::Result<std::unique_ptr<FakeEngine>> Start() { return Start(Options()); }
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix://<folder>/engine.sock"
  std::string Host() const { return "unix://" + SocketPath(); }
  std::string SocketPath() const { return dir_ + "/engine.sock"; }
  const std::string& Dir() const { return dir_; }
  // "tcp://127.0.0.1:<port>" of the TLS engine (with Options::tls_certs only).
  std::string TLSHost() const { return "tcp://127.0.0.1:" + std::to_string(tls_port_); }

  base::Status Script(const nlohmann::json& rule);
  base::Result<nlohmann::json> Requests();
  base::Status Reset();

 private:
  FakeEngine() = default;
  base::Result<std::pair<long, std::string>> Control(const char* method, std::string_view path,
                                                     std::string_view body);
  pid_t pid_ = -1;
  int tls_port_ = 0;
  std::string dir_;
};

}  // namespace fakes
