#include "pellix/tessary/tessary.h"

#include "pellix/tessary/auth.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"

namespace pellix::tessary {

const std::regex& ResourceIDPattern() {
  static const std::regex pattern("^[a-z](?:[_a-z0-9]{0,61}[a-z0-9])?$");
  return pattern;
}

bool IsResourceID(std::string_view id) {
  return std::regex_match(id.begin(), id.end(), ResourceIDPattern());
}

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {CreateTokenRequest::descriptor()->file(), DevicesPublish::descriptor()->file(),
          KV::descriptor()->file(), GuacamoleSession::descriptor()->file()};
}

}  // namespace pellix::tessary
