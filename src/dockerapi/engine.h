// Engine: the container engine as the sessions use it, a thin layer over the engine client's
// ContainerAPI: container creation and inspection in a request/response form of their own, the
// engine's not-found answers marked so that callers can test for them (IsNotFound,
// ErrNotFound), and the few facts the sessions read from an inspection, each with a precise
// error. Start, list, remove and the archive copy go straight through ContainerAPI.
//
// Nothing is logged here and nothing is retried.
//
// Thread safety: Engine is as safe as its ContainerAPI (the engine client is safe for
// concurrent use); the other types are plain values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "dockerapi/client.h"
#include "dockerapi/types.h"

namespace dockerapi {

// A container's state, as the engine names it.
using ContainerStatus = std::string;
inline constexpr std::string_view kContainerStatusCreated = "created";
inline constexpr std::string_view kContainerStatusRunning = "running";
inline constexpr std::string_view kContainerStatusPaused = "paused";
inline constexpr std::string_view kContainerStatusRestarting = "restarting";
inline constexpr std::string_view kContainerStatusRemoving = "removing";
inline constexpr std::string_view kContainerStatusExited = "exited";
inline constexpr std::string_view kContainerStatusDead = "dead";

// A container's health, as the engine names it; "none" when it has no health check.
using ContainerHealth = std::string;
inline constexpr std::string_view kContainerHealthNone = "none";
inline constexpr std::string_view kContainerHealthStarting = "starting";
inline constexpr std::string_view kContainerHealthHealthy = "healthy";
inline constexpr std::string_view kContainerHealthUnhealthy = "unhealthy";

// The marker of the engine's not-found answers: IsNotFound is true for it and for every error
// the wrapper marked (and for the engine client's own not-found errors).
const base::Error& ErrNotFound();
bool IsNotFound(const base::Error& err);

// A value that is answered even when its reading fails, together with the failure.
template <typename T>
struct Checked {
  T value{};
  std::optional<base::Error> error;
};

struct ContainerCreateRequest {
  ContainerConfig Config;
  dockerapi::HostConfig HostConfig;
  dockerapi::NetworkingConfig NetworkingConfig;
  std::optional<dockerapi::Platform> Platform;
  std::string Name;  // empty: the engine chooses the name
};

struct ContainerCreateResponse {
  std::string ID;
  std::vector<std::string> Warnings;
};

struct ContainerInspectRequest {
  std::string Container;  // name or id
};

struct ContainerInspectResponse {
  dockerapi::ContainerJSON ContainerJSON;
  ContainerInspectRequest Request;  // names the container in the accessors' errors

  // Each accessor's error reads "container %q error: " (the request's Container) and the reason.

  // The container's address in the network, in canonical form. Reasons: missing network %q;
  // network %q invalid ip address %q.
  base::Result<std::string> IPAddress(std::string_view network) const;
  // The name without the engine's leading "/". Reasons: missing name; invalid name %q.
  base::Result<std::string> Name() const;
  // The creation time (RFC 3339, fractional seconds up to nanoseconds). Reasons: missing
  // create time; the parse error.
  base::Result<base::SysTime> CreateTime() const;
  // Reasons: missing container state; invalid container status %q (the value is still given).
  Checked<ContainerStatus> Status() const;
  // "none" without a health check. Reasons: missing container state; invalid container
  // health %q (the value is still given).
  Checked<ContainerHealth> Health() const;
  // Running, and healthy when the container has a health check. Reason: status %s (the state
  // or the health that is not ready), or the errors of Status and Health.
  base::Status Ready() const;
};

struct Engine {
  std::shared_ptr<dockerapi::ContainerAPI> ContainerAPI;

  // Creates the container; an engine not-found answer (no such image) is marked.
  base::Result<ContainerCreateResponse> ContainerCreate(const base::Context& ctx,
                                                        const ContainerCreateRequest& req) const;
  // Inspects the container. An error is marked when the engine answered not found and reads
  // "container %q error: " and the engine's error; the response is given with its Request set
  // either way.
  Checked<ContainerInspectResponse> ContainerInspect(const base::Context& ctx,
                                                     const ContainerInspectRequest& req) const;
  // The same without waiting: done gets the same answer on the shared executor, never inside
  // this call; it must not block. The engine client is kept until done has run.
  void ContainerInspectAsync(const base::Context& ctx, const ContainerInspectRequest& req,
                             std::function<void(Checked<ContainerInspectResponse>)> done) const;
};

// Parses an RFC 3339 time with optional fractional seconds (up to nine digits) and a zone
// ("Z" or +hh:mm / -hh:mm). Errors: parsing time %q: the reason.
base::Result<base::SysTime> ParseRFC3339(std::string_view text);

}  // namespace dockerapi
