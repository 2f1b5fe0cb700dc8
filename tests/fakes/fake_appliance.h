// FakeAppliance: starts tests/fakes/appliance.py (the fake Corvath appliance) for one test,
// with certificates made by tests/fakes/certs.sh, and scripts it through its control port.
// Link the CMake target pellix_fake_appliance.
//
//   auto fa = fakes::FakeAppliance::Start();            // HTTPS on 127.0.0.1:fa->port()
//   fa->Script({{"path", "/api/v3.7/nodes"}, {"responses", {{{"status", 503}}}}});
//   ... requests to fa->URL() + "/api/v3.7/nodes" with fa->Cert("client.crt") ...
//   auto log = fa->Requests();                          // JSON array of request entries
//
// The control API and the log format are described at the top of appliance.py. The process is
// stopped (SIGTERM, then SIGKILL) when the object is destroyed, and ends by itself when this
// process does (its standard input closes).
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

// The directory of test certificates, made once per process (removed at exit).
base::Result<std::string> CertsDir();

class FakeAppliance {
 public:
  struct Options {
    std::string server_cert = "server";  // "server" (127.0.0.1, localhost) or "wrong"
    bool client_certs_required = true;
  };
  static base::Result<std::unique_ptr<FakeAppliance>> Start(Options options);
  static base::Result<std::unique_ptr<FakeAppliance>> Start() { return Start(Options()); }
  ~FakeAppliance();
  FakeAppliance(const FakeAppliance&) = delete;
  FakeAppliance& operator=(const FakeAppliance&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // "https://127.0.0.1:<port>"
  std::string URL() const;
  // Path of a file of the certificate directory ("ca.crt", "client.key", ...).
  std::string Cert(std::string_view name) const;

  base::Status Script(const nlohmann::json& rule);
  // Opens a gate that scripted answers hold their bodies at ("hold"). Fails when an answer gave
  // up waiting there, so a test learns that the body went out without its say.
  base::Status OpenGate(std::string_view gate);
  base::Result<nlohmann::json> Requests();
  base::Status ClearRequests();
  // PUT of a state resource: "/nodes", "/secondary", "/webui_timeout", "/sessions", "/rights".
  base::Status Put(std::string_view path, const nlohmann::json& value);
  base::Result<nlohmann::json> Files();
  base::Status Reset();

  // One control request; returns the status code and body.
  base::Result<std::pair<int, std::string>> Control(std::string_view method, std::string_view path,
                                                    std::string_view body);

 private:
  FakeAppliance() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the write end of the fake's standard input
  int port_ = 0;
  int control_port_ = 0;
  std::string certs_;
  std::string dir_;
};

}  // namespace fakes
