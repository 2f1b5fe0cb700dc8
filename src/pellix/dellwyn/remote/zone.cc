#include "pellix/dellwyn/remote/zone.h"

#include <algorithm>
#include <functional>

#include "pellix/dellwyn/remote/sessions.pb.h"
#include "pellix/dellwyn/remote/system.pb.h"
#include "rpcutil/proto.h"

namespace pellix::dellwyn::remote {

namespace {
constexpr std::string_view kPrefix = "ZONE_";
}  // namespace

std::string String(Net_Zone zone) { return rpcutil::EnumString(zone); }

base::Result<std::string> MarshalText(Net_Zone zone) {
  const int n = static_cast<int>(zone);
  if (zone == Net_Zone_ZONE_UNKNOWN) return std::string();
  const auto* value = Net_Zone_descriptor()->FindValueByNumber(n);
  if (value == nullptr) {
    return base::Err("remote.Net_Zone value " + std::to_string(n) + " invalid");
  }
  const std::string& name = value->name();
  if (name.rfind(kPrefix, 0) != 0) {
    return base::Err("remote.Net_Zone value " + std::to_string(n) + " unexpected name: " + name);
  }
  std::string text = name.substr(kPrefix.size());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return text;
}

base::Status UnmarshalText(std::string_view text, Net_Zone* zone) {
  if (text.empty()) {
    *zone = Net_Zone_ZONE_UNKNOWN;
    return base::Ok();
  }
  std::string name(kPrefix);
  for (unsigned char c : text) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const auto* value = Net_Zone_descriptor()->FindValueByName(name);
  if (value == nullptr) {
    return base::Err("remote.Net_Zone invalid text: " + std::string(text));
  }
  *zone = static_cast<Net_Zone>(value->number());
  return base::Ok();
}

const std::vector<std::string>& ZoneTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const auto* type = Net_Zone_descriptor();
    for (int i = 0; i < type->value_count(); ++i) {
      if (auto text = MarshalText(static_cast<Net_Zone>(type->value(i)->number()))) {
        out.push_back(*text);
      }
    }
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  }();
  return texts;
}

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {Metadata::descriptor()->file(), SessionsCreateRequest::descriptor()->file(),
          SystemMetadataRequest::descriptor()->file()};
}

}  // namespace pellix::dellwyn::remote
