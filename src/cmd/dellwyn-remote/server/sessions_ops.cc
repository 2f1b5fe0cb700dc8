// The nine session operations, run on the manager's loop.
#include <google/protobuf/util/message_differencer.h>

#include "base/process.h"
#include "base/quote.h"
#include "cmd/dellwyn-remote/server/manager.h"
#include "netutil/netutil.h"
#include "rpcutil/status.h"

namespace dellwynremote::server {
namespace {

using grpc::StatusCode;

base::Error Code(StatusCode code, std::string text) {
  return rpcutil::CodeError(code, std::move(text));
}

base::Error NotFound(const std::string& id) {
  return Code(StatusCode::NOT_FOUND, "session " + base::Cut(id) + " not found");
}

// A network interface name as the kernel takes it: 1 to 15 bytes, not "." or "..", no "/", white
// space or control byte; and not starting with "-", which a hook script would read as an option.
bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '/') return false;
  }
  return true;
}

base::Status CheckDeviceName(const std::string& name) {
  if (IsInterfaceName(name)) return base::Ok();
  return base::Err(
      Code(StatusCode::INVALID_ARGUMENT,
           "invalid device name " + base::Quote(base::Cut(name)) + ": not an interface name"));
}

// An address that a hook script gets: empty, or an IPv4 or IPv6 address.
base::Status CheckAddress(const char* what, const std::string& address) {
  if (address.empty() || netutil::ParseIP(address)) return base::Ok();
  return base::Err(Code(StatusCode::INVALID_ARGUMENT, std::string("invalid ") + what + " " +
                                                          base::Quote(base::Cut(address)) +
                                                          ": not an IP address"));
}

// The fields of a new session's configuration that become arguments of the hook scripts. They
// come from outside and the scripts run as root, so none may read as an option or a second
// argument there.
base::Status CheckScriptFields(const remote::Session_Config& cfg) {
  if (auto st = CheckAddress("corvath ip", cfg.corvath_ip()); !st) return st;
  if (auto st = CheckAddress("node ip", cfg.node_ip()); !st) return st;
  for (const auto& d : cfg.devices()) {
    if (auto st = CheckDeviceName(d.name()); !st) return st;
  }
  return base::Ok();
}

// An AddDevice or AddRoute request for the session id.
bool ForSession(const service::Request& request, const std::string& id) {
  if (auto* c = std::get_if<service::Call<remote::SessionsAddDeviceRequest>>(&request)) {
    return c->req.session_id() == id;
  }
  if (auto* c = std::get_if<service::Call<remote::SessionsAddRouteRequest>>(&request)) {
    return c->req.session_id() == id;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> ParseMAC(std::string_view s) {
  auto invalid = [&] { return base::Err("address " + base::Cut(s) + ": invalid MAC address"); };
  std::string bytes;
  if (s.size() < 14) return invalid();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return invalid();
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      int hi = HexDigit(s[x]), lo = HexDigit(s[x + 1]);
      if (hi < 0 || lo < 0) return invalid();
      if (x + 2 < s.size() && s[x + 2] != s[2]) return invalid();
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalid();
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      int d[4];
      for (int k = 0; k < 4; ++k) {
        d[k] = HexDigit(s[x + k]);
        if (d[k] < 0) return invalid();
      }
      if (x + 4 < s.size() && s[x + 4] != '.') return invalid();
      bytes.push_back(static_cast<char>(d[0] * 16 + d[1]));
      bytes.push_back(static_cast<char>(d[2] * 16 + d[3]));
    }
  } else {
    return invalid();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool Manager::MacExists(const std::string& mac) {
  if (mac.empty()) return false;
  bool found = false;
  with_.sessions->Range([&](remote::Session s) {
    found = s.config().user_mac() == mac;
    return !found;
  });
  return found;
}

void Manager::ConfigureAccess(remote::Session& session) const {
  AccessResult r = SelectAccessPolicy(session.config(), config_.firewalld_dbus());
  remote::Session_State* st = session.mutable_state();
  st->clear_devices();
  for (auto& d : r.devices) *st->add_devices() = std::move(d);
  st->clear_routes();
  for (auto& rt : r.routes) *st->add_routes() = std::move(rt);
  if (r.access) {
    *st->mutable_access() = std::move(*r.access);
  } else {
    st->clear_access();
  }
}

base::Result<remote::SessionsCreateResponse> Manager::SessionsCreate(
    const base::Context& ctx, const remote::SessionsCreateRequest& req) {
  if (!state_->ready()) {
    return base::Err(
        Code(StatusCode::FAILED_PRECONDITION, "session unable to create: system is not ready"));
  }
  if (state_->disabled()) {
    return base::Err(
        Code(StatusCode::FAILED_PRECONDITION, "session unable to create: system is disabled"));
  }
  remote::Session session;
  *session.mutable_config() = req.config();
  remote::Session_Config* cfg = session.mutable_config();
  if (!cfg->user_mac().empty()) {
    auto mac = ParseMAC(cfg->user_mac());
    if (!mac) {
      return base::Err(Code(StatusCode::INVALID_ARGUMENT, "user mac error: " + mac.error().Text()));
    }
    cfg->set_user_mac(*mac);
  }
  if (auto st = CheckScriptFields(*cfg); !st) return base::Err(st.error());
  if (MacExists(cfg->user_mac())) {
    return base::Err(Code(StatusCode::ALREADY_EXISTS, "user mac exists: " + cfg->user_mac()));
  }
  auto ips = with_.addresses->Allocate(1);
  if (!ips) {
    return base::Err(
        Code(StatusCode::RESOURCE_EXHAUSTED, "ip address allocation error: " + ips.error().Text()));
  }
  session.set_id(with_.generate_uuid());
  session.mutable_state()->set_timestamp(NowNanos());
  session.mutable_state()->set_user_ip(ips->front());
  ConfigureAccess(session);
  with_.sessions->Store(session);

  // While create.sh runs, the AddDevice and AddRoute requests for this session are served at
  // once (the script adds its devices and routes through the command-line client).
  const std::string id = session.id();
  base::Status created = AwaitScript(
      [&](service::ScriptDone done) { with_.executor->Create(ctx, session, std::move(done)); },
      [id](const service::Request& r) { return ForSession(r, id); });
  if (!created) {
    with_.sessions->Delete(id);
    const std::string ip = session.state().user_ip();
    // The address was leased just before: giving it back cannot fail.
    (void)with_.addresses->Free(std::span<const std::string>(&ip, 1));
    return base::Err(
        Code(StatusCode::INTERNAL, "session " + id + " create error: " + created.error().Text()));
  }
  auto stored = with_.sessions->Load(id);
  if (!stored) base::Invariant("session unexpectedly not found after create");
  remote::SessionsCreateResponse resp;
  *resp.mutable_session() = std::move(*stored);
  return resp;
}

base::Result<remote::SessionsConnectResponse> Manager::SessionsConnect(
    const base::Context& ctx, const remote::SessionsConnectRequest& req) {
  const std::string& id = req.session_id();
  if (!state_->ready()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                          "session " + id + " unable to connect: system is not ready"));
  }
  if (state_->disabled()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                          "session " + id + " unable to connect: system is disabled"));
  }
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().disabled()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                          "session " + id + " unable to connect: session is disabled"));
  }
  if (session->config().user_mac().empty()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                          "session " + id + " unable to connect: user mac empty"));
  }
  if (!session->state().confirmed()) {
    session->mutable_state()->set_timestamp(NowNanos());
    session->mutable_state()->set_confirmed(true);
    with_.sessions->Store(*session);
  }
  if (!session->state().connected()) {
    base::Status st = AwaitScript(
        [&](service::ScriptDone done) { with_.executor->Connect(ctx, *session, std::move(done)); });
    if (!st) {
      return base::Err(
          Code(StatusCode::INTERNAL, "session " + id + " connect error: " + st.error().Text()));
    }
    session->mutable_state()->set_timestamp(NowNanos());
    session->mutable_state()->set_connected(true);
    with_.sessions->Store(*session);
  }
  remote::SessionsConnectResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsDisconnectResponse> Manager::SessionsDisconnect(
    const base::Context& ctx, const remote::SessionsDisconnectRequest& req) {
  const std::string& id = req.session_id();
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().connected()) {
    base::Status st = AwaitScript([&](service::ScriptDone done) {
      with_.executor->Disconnect(ctx, *session, std::move(done));
    });
    if (!st) {
      return base::Err(
          Code(StatusCode::INTERNAL, "session " + id + " disconnect error: " + st.error().Text()));
    }
    session->mutable_state()->set_timestamp(NowNanos());
    session->mutable_state()->set_connected(false);
    with_.sessions->Store(*session);
  }
  remote::SessionsDisconnectResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsDeleteResponse> Manager::SessionsDelete(
    const base::Context&, const remote::SessionsDeleteRequest& req) {
  const std::string& id = req.session_id();
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().connected()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION, "session " + id + " is connected"));
  }
  const std::string ip = session->state().user_ip();
  if (auto st = with_.addresses->Free(std::span<const std::string>(&ip, 1)); !st) {
    return base::Err(
        Code(StatusCode::INTERNAL, "session " + id + " delete error: " + st.error().Text()));
  }
  with_.sessions->Delete(id);
  remote::SessionsDeleteResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsDisableResponse> Manager::SessionsDisable(
    const base::Context&, const remote::SessionsDisableRequest& req) {
  const std::string& id = req.session_id();
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().connected()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                          "session " + id + " unable to disable: session is connected"));
  }
  if (!session->state().disabled()) {
    session->mutable_state()->set_timestamp(NowNanos());
    session->mutable_state()->set_disabled(true);
    with_.sessions->Store(*session);
  }
  remote::SessionsDisableResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsEnableResponse> Manager::SessionsEnable(
    const base::Context&, const remote::SessionsEnableRequest& req) {
  const std::string& id = req.session_id();
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().disabled()) {
    session->mutable_state()->set_timestamp(NowNanos());
    session->mutable_state()->set_disabled(false);
    with_.sessions->Store(*session);
  }
  remote::SessionsEnableResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsAddDeviceResponse> Manager::SessionsAddDevice(
    const base::Context&, const remote::SessionsAddDeviceRequest& req) {
  const std::string& id = req.session_id();
  if (!req.has_device() || req.device().name().empty()) {
    return base::Err(Code(StatusCode::INVALID_ARGUMENT, "empty device name"));
  }
  if (auto st = CheckDeviceName(req.device().name()); !st) return base::Err(st.error());
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().confirmed()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION, "session " + id + " is confirmed"));
  }
  for (const auto& d : session->config().devices()) {
    if (d.name() == req.device().name()) {
      return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                            "session " + id + " existing device name: " + d.name()));
    }
  }
  *session->mutable_config()->add_devices() = req.device();
  session->mutable_state()->set_timestamp(NowNanos());
  ConfigureAccess(*session);
  with_.sessions->Store(*session);
  remote::SessionsAddDeviceResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsAddRouteResponse> Manager::SessionsAddRoute(
    const base::Context&, const remote::SessionsAddRouteRequest& req) {
  const std::string& id = req.session_id();
  const std::string& prefix = req.route().to_prefix();
  auto cidr = netutil::ParseCIDR(prefix);
  if (!cidr) {
    return base::Err(
        Code(StatusCode::INVALID_ARGUMENT, "to prefix error: invalid CIDR address: " + prefix));
  }
  if (netutil::NormaliseIP(cidr->ip) != netutil::NormaliseIP(cidr->net.ip)) {
    return base::Err(Code(StatusCode::INVALID_ARGUMENT,
                          "invalid to prefix (must be subnet address): " + prefix));
  }
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (session->state().confirmed()) {
    return base::Err(Code(StatusCode::FAILED_PRECONDITION, "session " + id + " is confirmed"));
  }
  for (const auto& r : session->config().routes()) {
    if (r.to_prefix() == prefix && r.metric_number() == req.route().metric_number() &&
        r.device_name() == req.route().device_name()) {
      return base::Err(Code(StatusCode::FAILED_PRECONDITION,
                            "session " + id + " existing route: " + r.ShortDebugString()));
    }
  }
  *session->mutable_config()->add_routes() = req.route();
  session->mutable_state()->set_timestamp(NowNanos());
  ConfigureAccess(*session);
  with_.sessions->Store(*session);
  remote::SessionsAddRouteResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

base::Result<remote::SessionsSetUserMacResponse> Manager::SessionsSetUserMac(
    const base::Context&, const remote::SessionsSetUserMacRequest& req) {
  const std::string& id = req.session_id();
  std::string mac = req.user_mac();
  if (!mac.empty()) {
    auto parsed = ParseMAC(mac);
    if (!parsed) {
      return base::Err(
          Code(StatusCode::INVALID_ARGUMENT, "user mac error: " + parsed.error().Text()));
    }
    mac = *parsed;
  }
  auto session = with_.sessions->Load(id);
  if (!session) return base::Err(NotFound(id));
  if (mac != session->config().user_mac()) {
    if (session->state().confirmed()) {
      return base::Err(Code(StatusCode::FAILED_PRECONDITION, "session " + id + " is confirmed"));
    }
    if (MacExists(mac)) {
      return base::Err(Code(StatusCode::ALREADY_EXISTS, "user mac exists: " + mac));
    }
    session->mutable_config()->set_user_mac(mac);
    with_.sessions->Store(*session);
  }
  remote::SessionsSetUserMacResponse resp;
  *resp.mutable_session() = std::move(*session);
  return resp;
}

}  // namespace dellwynremote::server
