// The container-engine client: the Engine API over the engine's Unix socket or TCP (with TLS),
// configured from the engine's standard environment variables, for the container operations the
// program uses (ContainerAPI).
//
// Every request runs under the caller's Context: ending it aborts the exchange at once and the
// call answers the Context's error (wrapped). Requests go through the process's HTTP client
// (httputil, over the engine's Unix socket or TCP): the blocking operations wait on the
// caller's thread, ContainerInspectAsync holds no thread while it waits. The client starts no
// thread of its own.
//
// API version: DOCKER_API_VERSION pins it. Otherwise the client asks the engine (GET /_ping and
// its "API-Version" header) before its first request, or when NegotiateAPIVersion is called,
// and keeps the lower of the engine's version and kMaxAPIVersion ("1.24" when the engine names
// none). An ask that fails leaves the version as it was (ClientVersion reports kMaxAPIVersion
// until one succeeds); a request whose ask fails answers that failure, and the next request
// asks again.
//
// Errors: an answer with a status of 400 or more is an error "Error response from daemon: " and
// the engine's message, with an EngineError detail; 404 is of kind kNotFound. A malformed answer
// is an error, never a crash.
//
// Thread safety: a Client may be used by any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "dockerapi/types.h"

namespace dockerapi {

// The container operations of the engine.
class ContainerAPI {
 public:
  virtual ~ContainerAPI() = default;

  // Creates a container; an empty name lets the engine choose one.
  virtual base::Result<CreateResponse> ContainerCreate(const base::Context& ctx,
                                                       const ContainerConfig& config,
                                                       const HostConfig& host,
                                                       const NetworkingConfig& networking,
                                                       const std::optional<Platform>& platform,
                                                       std::string_view name) = 0;
  // Inspects the container with this name or id.
  virtual base::Result<ContainerJSON> ContainerInspect(const base::Context& ctx,
                                                       std::string_view container) = 0;
  // The same without waiting: done gets what ContainerInspect would answer, on the shared
  // executor (asyncio::Shared()), never inside this call; it must not block.
  virtual void ContainerInspectAsync(const base::Context& ctx, std::string_view container,
                                     std::function<void(base::Result<ContainerJSON>)> done) = 0;
  virtual base::Result<std::vector<Container>> ContainerList(
      const base::Context& ctx, const ContainerListOptions& options) = 0;
  virtual base::Status ContainerRemove(const base::Context& ctx, std::string_view container,
                                       const ContainerRemoveOptions& options) = 0;
  virtual base::Status ContainerStart(const base::Context& ctx, std::string_view container) = 0;
  // Unpacks the tar stream read from content into the directory path of the container. A read
  // of content that blocks holds the request up until it returns; a read error fails the copy
  // with that error.
  virtual base::Status CopyToContainer(const base::Context& ctx, std::string_view container,
                                       std::string_view path, base::Reader& content,
                                       const CopyToContainerOptions& options) = 0;
};

// What an engine's error answer said.
struct EngineError : base::ErrorDetail {
  long StatusCode = 0;
  std::string Message;
};

// True for an error that the engine answered with 404 (no such container, image or path).
bool IsErrNotFound(const base::Error& err);

// How a client reaches the engine.
struct ClientOptions {
  std::string Host = "unix:///var/run/docker.sock";  // unix://path or tcp://host:port[/path]
  std::string Version;     // a pinned API version ("1.41"); empty: negotiated
  std::string CertPath;    // folder of ca.pem, cert.pem and key.pem; empty: none
  bool TLSVerify = false;  // verify the engine's certificate
};

// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY through getenv
// (nullopt: not set). An empty value counts as not set. DOCKER_TLS_VERIFY turns verification on
// when it has any value. Client::New checks the values.
ClientOptions OptionsFromEnv(
    const std::function<std::optional<std::string>(const char* name)>& getenv);

class Client final : public ContainerAPI {
 public:
  // The highest API version this client speaks, and the one assumed for an engine that names
  // none in its ping answer.
  static constexpr std::string_view kMaxAPIVersion = "1.41";
  static constexpr std::string_view kFallbackAPIVersion = "1.24";

  // Checks the options: the host's form, the pinned version's form, and, with a certificate
  // folder, that its three files can be read. With a certificate folder or verification the
  // connection uses TLS (certificates from the folder, else the system's roots).
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the engine for its API version now (nothing to do when the version is pinned or was
  // already agreed). On failure the client keeps its current version and asks again later.
  base::Status NegotiateAPIVersion(const base::Context& ctx);
  // The API version requests use now.
  std::string ClientVersion() const;
  // Closes the connections the client keeps idle between requests. The client may still be
  // used afterwards.
  void Close();

  base::Result<CreateResponse> ContainerCreate(const base::Context& ctx,
                                               const ContainerConfig& config,
                                               const HostConfig& host,
                                               const NetworkingConfig& networking,
                                               const std::optional<Platform>& platform,
                                               std::string_view name) override;
  base::Result<ContainerJSON> ContainerInspect(const base::Context& ctx,
                                               std::string_view container) override;
  void ContainerInspectAsync(const base::Context& ctx, std::string_view container,
                             std::function<void(base::Result<ContainerJSON>)> done) override;
  base::Result<std::vector<Container>> ContainerList(const base::Context& ctx,
                                                     const ContainerListOptions& options) override;
  base::Status ContainerRemove(const base::Context& ctx, std::string_view container,
                               const ContainerRemoveOptions& options) override;
  base::Status ContainerStart(const base::Context& ctx, std::string_view container) override;
  base::Status CopyToContainer(const base::Context& ctx, std::string_view container,
                               std::string_view path, base::Reader& content,
                               const CopyToContainerOptions& options) override;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : s_(std::move(state)) {}

  // Shared with the completions of the requests under way, which may outlive the client.
  std::shared_ptr<State> s_;
};

}  // namespace dockerapi
