#include "pellix/tessary/tessary.h"

#include "pellix/tessary/auth.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"

// g++ 12 reports std::function members inside libstdc++'s regex compiler as maybe uninitialized
// in sanitizer builds; the warning is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace pellix::tessary {

bool IsResourceID(std::string_view id) {
  static const std::regex pattern(kResourceIDPattern.begin(), kResourceIDPattern.end());
  return std::regex_match(id.begin(), id.end(), pattern);
}

#pragma GCC diagnostic pop

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {CreateTokenRequest::descriptor()->file(), DevicesPublish::descriptor()->file(),
          KV::descriptor()->file(), GuacamoleSession::descriptor()->file()};
}

}  // namespace pellix::tessary
