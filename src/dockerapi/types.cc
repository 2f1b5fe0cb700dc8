#include "dockerapi/types.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace dockerapi {
namespace {

using json = nlohmann::json;

// ---- encoding ----

json StringList(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json StringObject(const StringMap& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json EncodeHealth(const HealthConfig& h) {
  json o = json::object();
  if (!h.Test.empty()) o["Test"] = StringList(h.Test);
  if (h.Interval.count() != 0) o["Interval"] = h.Interval.count();
  if (h.Timeout.count() != 0) o["Timeout"] = h.Timeout.count();
  if (h.StartPeriod.count() != 0) o["StartPeriod"] = h.StartPeriod.count();
  if (h.Retries != 0) o["Retries"] = h.Retries;
  return o;
}

json EncodeHost(const HostConfig& h) {
  json o = json::object();
  if (!h.NetworkMode.empty()) o["NetworkMode"] = h.NetworkMode;
  if (h.AutoRemove) o["AutoRemove"] = true;
  if (h.Memory != 0) o["Memory"] = h.Memory;
  if (h.MemorySwap != 0) o["MemorySwap"] = h.MemorySwap;
  if (h.NanoCpus != 0) o["NanoCpus"] = h.NanoCpus;
  if (h.PidsLimit) o["PidsLimit"] = *h.PidsLimit;
  if (h.ReadonlyRootfs) o["ReadonlyRootfs"] = true;
  if (!h.Mounts.empty()) {
    json a = json::array();
    for (const auto& m : h.Mounts) {
      json e = {{"Type", m.Type}, {"Target", m.Target}};
      if (!m.Source.empty()) e["Source"] = m.Source;
      if (m.ReadOnly) e["ReadOnly"] = true;
      a.push_back(std::move(e));
    }
    o["Mounts"] = std::move(a);
  }
  if (!h.Tmpfs.empty()) o["Tmpfs"] = StringObject(h.Tmpfs);
  return o;
}

// ---- decoding ----

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Reads typed fields out of parsed JSON; the first mismatch is kept as the error and later
// reads do nothing.
class Decoder {
 public:
  explicit Decoder(std::string what) : what_(std::move(what)) {}

  bool ok() const { return !error_; }
  base::Error error() const { return *error_; }

  // The value under key, or nullptr when it is absent or null.
  static const json* Field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Fail(const std::string& path, const char* want, const json& got) {
    if (error_) return;
    error_ = base::Error("dockerapi: invalid " + what_ + " answer: " + path + ": want " + want +
                         ", got " + TypeName(got));
  }

  void Str(const json& obj, const char* key, std::string& out, const std::string& path) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    if (!v->is_string()) return Fail(Join(path, key), "a string", *v);
    out = v->get_ref<const std::string&>();
  }

  void Bool(const json& obj, const char* key, bool& out, const std::string& path) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    if (!v->is_boolean()) return Fail(Join(path, key), "a boolean", *v);
    out = v->get<bool>();
  }

  void Int(const json& obj, const char* key, int64_t& out, const std::string& path) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Join(path, key), "a 64-bit integer", *v);
      }
      out = static_cast<int64_t>(u);
      return;
    }
    if (!v->is_number_integer()) return Fail(Join(path, key), "an integer", *v);
    out = v->get<int64_t>();
  }

  void StrList(const json& obj, const char* key, std::vector<std::string>& out,
               const std::string& path) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    std::string p = Join(path, key);
    if (!v->is_array()) return Fail(p, "an array", *v);
    out.clear();
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(p + "[]", "a string", e);
      out.push_back(e.get_ref<const std::string&>());
    }
  }

  void StrMap(const json& obj, const char* key, StringMap& out, const std::string& path) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    std::string p = Join(path, key);
    if (!v->is_object()) return Fail(p, "an object", *v);
    out.clear();
    for (const auto& [k, e] : v->items()) {
      if (!e.is_string()) return Fail(p + "." + k, "a string", e);
      out[k] = e.get_ref<const std::string&>();
    }
  }

  // Calls fill with the object under key when there is one.
  template <typename F>
  void Object(const json& obj, const char* key, const std::string& path, F&& fill) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    std::string p = Join(path, key);
    if (!v->is_object()) return Fail(p, "an object", *v);
    fill(*v, p);
  }

  // Calls fill with each element of the array under key; null elements are skipped.
  template <typename F>
  void Array(const json& obj, const char* key, const std::string& path, F&& fill) {
    const json* v = Field(obj, key);
    if (!v || !ok()) return;
    std::string p = Join(path, key);
    if (!v->is_array()) return Fail(p, "an array", *v);
    for (const auto& e : *v) {
      if (!ok()) return;
      if (e.is_null()) continue;
      if (!e.is_object()) return Fail(p + "[]", "an object", e);
      fill(e, p + "[]");
    }
  }

  static std::string Join(const std::string& path, const char* key) {
    return path.empty() ? std::string(key) : path + "." + key;
  }

 private:
  std::string what_;
  std::optional<base::Error> error_;
};

base::Result<json> ParseObject(std::string_view body, const std::string& what, bool array) {
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Err("dockerapi: invalid " + what + " answer: not JSON");
  if (array ? !j.is_array() : !j.is_object()) {
    return base::Err("dockerapi: invalid " + what + " answer: want " +
                     (array ? "an array" : "an object") + ", got " + TypeName(j));
  }
  return j;
}

void DecodeHealthConfig(Decoder& d, const json& o, const std::string& p, HealthConfig& h) {
  d.StrList(o, "Test", h.Test, p);
  int64_t n = 0;
  d.Int(o, "Interval", n, p);
  h.Interval = std::chrono::nanoseconds(n);
  n = 0;
  d.Int(o, "Timeout", n, p);
  h.Timeout = std::chrono::nanoseconds(n);
  n = 0;
  d.Int(o, "StartPeriod", n, p);
  h.StartPeriod = std::chrono::nanoseconds(n);
  d.Int(o, "Retries", h.Retries, p);
}

void DecodeConfig(Decoder& d, const json& o, const std::string& p, ContainerConfig& c) {
  d.Str(o, "Hostname", c.Hostname, p);
  d.Str(o, "User", c.User, p);
  d.StrList(o, "Env", c.Env, p);
  d.StrList(o, "Cmd", c.Cmd, p);
  d.StrList(o, "Entrypoint", c.Entrypoint, p);
  d.Str(o, "Image", c.Image, p);
  d.Str(o, "WorkingDir", c.WorkingDir, p);
  d.StrMap(o, "Labels", c.Labels, p);
  d.Object(o, "Volumes", p, [&](const json& v, const std::string&) {
    for (const auto& [k, e] : v.items()) {
      (void)e;
      c.Volumes.insert(k);
    }
  });
  d.Object(o, "Healthcheck", p, [&](const json& v, const std::string& hp) {
    DecodeHealthConfig(d, v, hp, c.Healthcheck.emplace());
  });
}

void DecodeHost(Decoder& d, const json& o, const std::string& p, HostConfig& h) {
  d.Str(o, "NetworkMode", h.NetworkMode, p);
  d.Bool(o, "AutoRemove", h.AutoRemove, p);
  d.Int(o, "Memory", h.Memory, p);
  d.Int(o, "MemorySwap", h.MemorySwap, p);
  d.Int(o, "NanoCpus", h.NanoCpus, p);
  if (Decoder::Field(o, "PidsLimit")) d.Int(o, "PidsLimit", h.PidsLimit.emplace(), p);
  d.Bool(o, "ReadonlyRootfs", h.ReadonlyRootfs, p);
  d.Array(o, "Mounts", p, [&](const json& e, const std::string& mp) {
    Mount m;
    d.Str(e, "Type", m.Type, mp);
    d.Str(e, "Source", m.Source, mp);
    d.Str(e, "Target", m.Target, mp);
    d.Bool(e, "ReadOnly", m.ReadOnly, mp);
    h.Mounts.push_back(std::move(m));
  });
  d.StrMap(o, "Tmpfs", h.Tmpfs, p);
}

void DecodeEndpoint(Decoder& d, const json& o, const std::string& p, EndpointSettings& e) {
  d.StrList(o, "Aliases", e.Aliases, p);
  d.Str(o, "NetworkID", e.NetworkID, p);
  d.Str(o, "EndpointID", e.EndpointID, p);
  d.Str(o, "Gateway", e.Gateway, p);
  d.Str(o, "IPAddress", e.IPAddress, p);
  d.Int(o, "IPPrefixLen", e.IPPrefixLen, p);
  d.Str(o, "IPv6Gateway", e.IPv6Gateway, p);
  d.Str(o, "GlobalIPv6Address", e.GlobalIPv6Address, p);
  d.Int(o, "GlobalIPv6PrefixLen", e.GlobalIPv6PrefixLen, p);
  d.Str(o, "MacAddress", e.MacAddress, p);
}

void DecodeNetworkSettings(Decoder& d, const json& o, const std::string& p, NetworkSettings& n) {
  d.Str(o, "IPAddress", n.IPAddress, p);
  d.Str(o, "Gateway", n.Gateway, p);
  d.Str(o, "MacAddress", n.MacAddress, p);
  d.Object(o, "Networks", p, [&](const json& v, const std::string& np) {
    for (const auto& [name, e] : v.items()) {
      if (!d.ok()) return;
      // An endpoint without settings is no endpoint.
      if (e.is_null()) continue;
      if (!e.is_object()) return d.Fail(np + "." + name, "an object", e);
      DecodeEndpoint(d, e, np + "." + name, n.Networks[name]);
    }
  });
}

void DecodeMounts(Decoder& d, const json& o, const std::string& p, std::vector<MountPoint>& out) {
  d.Array(o, "Mounts", p, [&](const json& e, const std::string& mp) {
    MountPoint m;
    d.Str(e, "Type", m.Type, mp);
    d.Str(e, "Name", m.Name, mp);
    d.Str(e, "Source", m.Source, mp);
    d.Str(e, "Destination", m.Destination, mp);
    d.Str(e, "Driver", m.Driver, mp);
    d.Str(e, "Mode", m.Mode, mp);
    d.Bool(e, "RW", m.RW, mp);
    d.Str(e, "Propagation", m.Propagation, mp);
    out.push_back(std::move(m));
  });
}

void DecodeState(Decoder& d, const json& o, const std::string& p, ContainerState& s) {
  d.Str(o, "Status", s.Status, p);
  d.Bool(o, "Running", s.Running, p);
  d.Bool(o, "Paused", s.Paused, p);
  d.Bool(o, "Restarting", s.Restarting, p);
  d.Bool(o, "OOMKilled", s.OOMKilled, p);
  d.Bool(o, "Dead", s.Dead, p);
  d.Int(o, "Pid", s.Pid, p);
  d.Int(o, "ExitCode", s.ExitCode, p);
  d.Str(o, "Error", s.Error, p);
  d.Str(o, "StartedAt", s.StartedAt, p);
  d.Str(o, "FinishedAt", s.FinishedAt, p);
  d.Object(o, "Health", p, [&](const json& v, const std::string& hp) {
    HealthState& h = s.Health.emplace();
    d.Str(v, "Status", h.Status, hp);
    d.Int(v, "FailingStreak", h.FailingStreak, hp);
    d.Array(v, "Log", hp, [&](const json& e, const std::string& lp) {
      HealthcheckResult r;
      d.Str(e, "Start", r.Start, lp);
      d.Str(e, "End", r.End, lp);
      d.Int(e, "ExitCode", r.ExitCode, lp);
      d.Str(e, "Output", r.Output, lp);
      h.Log.push_back(std::move(r));
    });
  });
}

}  // namespace

std::string EncodeCreateBody(const ContainerConfig& c, const HostConfig& host,
                             const NetworkingConfig& networking) {
  json o = json::object();
  if (!c.Hostname.empty()) o["Hostname"] = c.Hostname;
  if (!c.User.empty()) o["User"] = c.User;
  if (!c.Env.empty()) o["Env"] = StringList(c.Env);
  if (!c.Cmd.empty()) o["Cmd"] = StringList(c.Cmd);
  if (!c.Entrypoint.empty()) o["Entrypoint"] = StringList(c.Entrypoint);
  o["Image"] = c.Image;
  if (!c.WorkingDir.empty()) o["WorkingDir"] = c.WorkingDir;
  if (!c.Labels.empty()) o["Labels"] = StringObject(c.Labels);
  if (!c.Volumes.empty()) {
    json v = json::object();
    for (const auto& path : c.Volumes) v[path] = json::object();
    o["Volumes"] = std::move(v);
  }
  if (c.Healthcheck) o["Healthcheck"] = EncodeHealth(*c.Healthcheck);
  o["HostConfig"] = EncodeHost(host);
  json endpoints = json::object();
  for (const auto& [name, e] : networking.EndpointsConfig) {
    json s = json::object();
    if (!e.Aliases.empty()) s["Aliases"] = StringList(e.Aliases);
    endpoints[name] = std::move(s);
  }
  o["NetworkingConfig"] = {{"EndpointsConfig", std::move(endpoints)}};
  // Texts that are not UTF-8 are sent with U+FFFD in place of the bad bytes.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeFilters(const Filters& filters) {
  json o = json::object();
  for (const auto& [name, values] : filters) {
    json v = json::object();
    for (const auto& value : values) v[value] = true;
    o[name] = std::move(v);
  }
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FormatPlatform(const Platform& p) {
  std::string out = p.OS;
  if (!p.Architecture.empty() || !p.Variant.empty()) out += "/" + p.Architecture;
  if (!p.Variant.empty()) out += "/" + p.Variant;
  return out;
}

base::Result<CreateResponse> ParseCreateResponse(std::string_view body) {
  auto j = ParseObject(body, "create", false);
  if (!j) return base::Err(j.error());
  Decoder d("create");
  CreateResponse r;
  d.Str(*j, "Id", r.Id, "");
  d.StrList(*j, "Warnings", r.Warnings, "");
  if (!d.ok()) return base::Err(d.error());
  if (r.Id.empty()) return base::Err("dockerapi: invalid create answer: no container id");
  return r;
}

base::Result<ContainerJSON> ParseContainerJSON(std::string_view body) {
  auto j = ParseObject(body, "inspect", false);
  if (!j) return base::Err(j.error());
  Decoder d("inspect");
  ContainerJSON r;
  const json& o = *j;
  bool has_base = false;
  for (const auto& [k, v] : o.items()) {
    if (k != "Mounts" && k != "Config" && k != "NetworkSettings") has_base = true;
  }
  if (has_base) {
    ContainerJSONBase& b = r.Base.emplace();
    d.Str(o, "Id", b.Id, "");
    d.Str(o, "Created", b.Created, "");
    d.Str(o, "Path", b.Path, "");
    d.StrList(o, "Args", b.Args, "");
    d.Object(o, "State", "",
             [&](const json& v, const std::string& p) { DecodeState(d, v, p, b.State.emplace()); });
    d.Str(o, "Image", b.Image, "");
    d.Str(o, "Name", b.Name, "");
    d.Int(o, "RestartCount", b.RestartCount, "");
    d.Str(o, "Driver", b.Driver, "");
    d.Str(o, "Platform", b.Platform, "");
    d.Object(o, "HostConfig", "", [&](const json& v, const std::string& p) {
      DecodeHost(d, v, p, b.HostConfig.emplace());
    });
  }
  DecodeMounts(d, o, "", r.Mounts);
  d.Object(o, "Config", "",
           [&](const json& v, const std::string& p) { DecodeConfig(d, v, p, r.Config.emplace()); });
  d.Object(o, "NetworkSettings", "", [&](const json& v, const std::string& p) {
    DecodeNetworkSettings(d, v, p, r.NetworkSettings.emplace());
  });
  if (!d.ok()) return base::Err(d.error());
  return r;
}

base::Result<std::vector<Container>> ParseContainerList(std::string_view body) {
  auto j = ParseObject(body, "list", true);
  if (!j) return base::Err(j.error());
  Decoder d("list");
  std::vector<Container> out;
  for (const auto& e : *j) {
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.Fail("[]", "an object", e);
      break;
    }
    Container c;
    d.Str(e, "Id", c.Id, "[]");
    d.StrList(e, "Names", c.Names, "[]");
    d.Str(e, "Image", c.Image, "[]");
    d.Str(e, "ImageID", c.ImageID, "[]");
    d.Str(e, "Command", c.Command, "[]");
    d.Int(e, "Created", c.Created, "[]");
    d.StrMap(e, "Labels", c.Labels, "[]");
    d.Str(e, "State", c.State, "[]");
    d.Str(e, "Status", c.Status, "[]");
    d.Object(e, "NetworkSettings", "[]", [&](const json& v, const std::string& p) {
      DecodeNetworkSettings(d, v, p, c.NetworkSettings.emplace());
    });
    DecodeMounts(d, e, "[]", c.Mounts);
    if (!d.ok()) break;
    out.push_back(std::move(c));
  }
  if (!d.ok()) return base::Err(d.error());
  return out;
}

}  // namespace dockerapi
