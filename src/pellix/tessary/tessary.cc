#include "pellix/tessary/tessary.h"

#include "pellix/tessary/auth.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"

namespace pellix::tessary {

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  return {CreateTokenRequest::descriptor()->file(), DevicesPublish::descriptor()->file(),
          KV::descriptor()->file(), GuacamoleSession::descriptor()->file()};
}

}  // namespace pellix::tessary
