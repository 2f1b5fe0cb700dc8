// The access policy: which of a session's devices and routes its user may reach.
#include <locale.h>
#include <wctype.h>

#include <set>

#include "cmd/dellwyn-remote/server/manager.h"

namespace dellwynremote::server {
namespace {

using Devices = google::protobuf::RepeatedPtrField<remote::Net_Device>;
using Routes = google::protobuf::RepeatedPtrField<remote::Net_Route>;

// The kept routes: those through an allowed device, the first of each destination prefix.
std::vector<remote::Net_Route> ConfigureAccessRoutes(const Routes& routes,
                                                     const std::set<std::string>& allowed) {
  std::vector<remote::Net_Route> kept;
  std::set<std::string> prefixes;
  for (const auto& r : routes) {
    if (!allowed.contains(r.device_name())) continue;
    if (!prefixes.insert(r.to_prefix()).second) continue;
    kept.push_back(r);
  }
  return kept;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The Unicode lower case of a UTF-8 text (simple case mapping); bytes that are not UTF-8 stay.
std::string LowerUnicode(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    char32_t c = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok || utf8 == nullptr) {
      out += s[i];
      ++i;
      continue;
    }
    AppendUTF8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8)));
    i += len;
  }
  return out;
}

}  // namespace

AccessResult AccessWanLan(const remote::Access_WanLan& policy, const Devices& devices,
                          const Routes& routes) {
  AccessResult out;
  std::set<std::string> allowed;
  for (const auto& d : devices) {
    remote::Net_Device copy = d;
    auto it = policy.zone_overrides().find(copy.name());
    remote::Net_Zone zone = it != policy.zone_overrides().end()
                                ? static_cast<remote::Net_Zone>(it->second)
                                : copy.zone();
    copy.set_zone(zone);
    if (zone == remote::Net_Zone_ZONE_LAN ||
        (zone == remote::Net_Zone_ZONE_WAN && policy.enable_wan())) {
      allowed.insert(copy.name());
      out.devices.push_back(std::move(copy));
    }
  }
  out.routes = ConfigureAccessRoutes(routes, allowed);
  return out;
}

AccessResult AccessAllowZoneNames(const remote::Access_AllowZoneNames& policy,
                                  const Devices& devices, const Routes& routes) {
  AccessResult out;
  std::set<std::string> acl;
  for (const auto& name : policy.acl()) acl.insert(LowerUnicode(name));
  std::set<std::string> allowed;
  for (const auto& d : devices) {
    std::string zone = LowerUnicode(d.zone_name());
    if (zone.empty() || d.name().empty() || !acl.contains(zone)) continue;
    allowed.insert(d.name());
    out.devices.push_back(d);
  }
  out.routes = ConfigureAccessRoutes(routes, allowed);
  return out;
}

AccessResult SelectAccessPolicy(const remote::Session_Config& config, bool firewalld) {
  google::protobuf::RepeatedPtrField<remote::Access> implicit;
  const google::protobuf::RepeatedPtrField<remote::Access>* options = &config.access_options();
  if (options->empty()) {
    remote::Access* a = implicit.Add();
    a->mutable_policy_wan_lan()->set_enable_wan(config.enable_wan());
    *a->mutable_policy_wan_lan()->mutable_zone_overrides() = config.zone_overrides();
    options = &implicit;
  }
  for (const auto& option : *options) {
    AccessResult r;
    if (option.has_policy_wan_lan()) {
      r = AccessWanLan(option.policy_wan_lan(), config.devices(), config.routes());
    } else if (option.has_policy_allow_zone_names() && firewalld) {
      r = AccessAllowZoneNames(option.policy_allow_zone_names(), config.devices(), config.routes());
    } else {
      continue;
    }
    r.access = option;
    return r;
  }
  return {};
}

}  // namespace dellwynremote::server
