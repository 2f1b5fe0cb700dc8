// Engine API types: the container settings a create sends and the engine's answers to create,
// inspect and list, with their JSON forms. Members carry the engine's JSON field names; only the
// fields the program uses or shows are kept, the rest of an answer is ignored.
//
// Decoding never trusts the engine: an answer that is not JSON, or whose fields have the wrong
// types, is an error, never a crash. A field that is absent or null keeps its default.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dockerapi {

using StringMap = std::map<std::string, std::string>;

// A container's health check. Durations of zero take the engine's defaults.
struct HealthConfig {
  std::vector<std::string> Test;  // {"CMD", arg...}, {"CMD-SHELL", command} or {"NONE"}
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds StartPeriod{0};
  int64_t Retries = 0;
};

// The container settings (the engine's container configuration).
struct ContainerConfig {
  std::string Hostname;
  std::string User;
  std::vector<std::string> Env;  // "NAME=value"
  std::vector<std::string> Cmd;
  std::vector<std::string> Entrypoint;
  std::string Image;
  std::string WorkingDir;
  StringMap Labels;
  std::set<std::string> Volumes;  // paths that get an anonymous volume each
  std::optional<HealthConfig> Healthcheck;
};

// A mount of the host settings ("bind", "volume" or "tmpfs").
struct Mount {
  std::string Type;
  std::string Source;  // empty for a tmpfs or an anonymous volume
  std::string Target;
  bool ReadOnly = false;
};

// The host settings of a container.
struct HostConfig {
  std::string NetworkMode;  // "bridge", "none", "host", a network's name; empty: the default
  bool AutoRemove = false;  // the engine removes the container once it stops
  int64_t Memory = 0;       // memory limit in bytes; 0: none
  int64_t MemorySwap = 0;   // memory plus swap in bytes; 0: the engine's default, -1: unlimited
  int64_t NanoCpus = 0;     // CPU limit in billionths of a CPU; 0: none
  std::optional<int64_t> PidsLimit;  // process limit; absent: the engine's default
  bool ReadonlyRootfs = false;
  std::vector<Mount> Mounts;
  StringMap Tmpfs;  // mount path -> tmpfs options ("size=64m,mode=1777")
};

// A container's endpoint in one network. A create sends only Aliases.
struct EndpointSettings {
  std::vector<std::string> Aliases;
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::string MacAddress;
};

// The network settings of a create: the endpoint per network name.
struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig;
};

// The platform a create asks for; empty parts are left out ("linux/amd64").
struct Platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};

// The engine's answer to a create.
struct CreateResponse {
  std::string Id;
  std::vector<std::string> Warnings;
};

struct HealthcheckResult {
  std::string Start;
  std::string End;
  int64_t ExitCode = 0;
  std::string Output;
};

// The state of a health check.
struct HealthState {
  std::string Status;  // "starting", "healthy", "unhealthy" (or "none")
  int64_t FailingStreak = 0;
  std::vector<HealthcheckResult> Log;
};

struct ContainerState {
  std::string Status;  // "created", "running", "paused", "restarting", "removing", "exited", "dead"
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<HealthState> Health;  // absent: the container has no health check
};

// The base facts of an inspection.
struct ContainerJSONBase {
  std::string Id;
  std::string Created;  // RFC 3339 with fractional seconds
  std::string Path;
  std::vector<std::string> Args;
  std::optional<ContainerState> State;
  std::string Image;
  std::string Name;  // with a leading "/"
  int64_t RestartCount = 0;
  std::string Driver;
  std::string Platform;
  std::optional<dockerapi::HostConfig> HostConfig;
};

struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;
};

struct NetworkSettings {
  std::string IPAddress;
  std::string Gateway;
  std::string MacAddress;
  std::map<std::string, EndpointSettings> Networks;  // null endpoints are left out
};

// The engine's inspection of a container. Base is absent when the answer carries none of the
// base facts.
struct ContainerJSON {
  std::optional<ContainerJSONBase> Base;
  std::vector<MountPoint> Mounts;
  std::optional<ContainerConfig> Config;
  std::optional<dockerapi::NetworkSettings> NetworkSettings;
};

// One container of a list answer.
struct Container {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;  // Unix seconds
  StringMap Labels;
  std::string State;
  std::string Status;
  std::optional<dockerapi::NetworkSettings> NetworkSettings;
  std::vector<MountPoint> Mounts;
};

// List filters: filter name -> values; a container must match every name, and one of the values
// of each ("label" -> {"a=b", "c"} matches label a with value b and label c with any value).
using Filters = std::map<std::string, std::vector<std::string>>;

struct ContainerListOptions {
  bool All = false;  // stopped containers too
  dockerapi::Filters Filters;
};

struct ContainerRemoveOptions {
  bool RemoveVolumes = false;  // anonymous volumes of the container too
  bool RemoveLinks = false;
  bool Force = false;  // kill a running container first
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;  // a file of the archive may replace a directory
  bool CopyUIDGID = false;  // owners become the container user's ids instead of the archive's
};

// The body of a create: the container settings with the host and network settings.
std::string EncodeCreateBody(const ContainerConfig& config, const HostConfig& host,
                             const NetworkingConfig& networking);
// The text of the "filters" query parameter: {"name":{"value":true,...},...}.
std::string EncodeFilters(const Filters& filters);
// "os/architecture/variant" without the empty parts at the end.
std::string FormatPlatform(const Platform& platform);

// Decoders of the engine's answers.
base::Result<CreateResponse> ParseCreateResponse(std::string_view body);
base::Result<ContainerJSON> ParseContainerJSON(std::string_view body);
base::Result<std::vector<Container>> ParseContainerList(std::string_view body);

}  // namespace dockerapi
