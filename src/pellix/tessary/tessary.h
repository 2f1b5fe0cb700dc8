// The pellix.tessary protocol: the messages of auth.proto, devices.proto, models.proto and
// remote.proto (generated), and what the package adds by hand.
//
// Thread safety: everything here is read-only after start and may be used from any thread.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

#include "pellix/tessary/resource.h"

namespace pellix::tessary {

// The package's schema files in the runtime's registry: auth, devices, models, remote. Calling it
// also makes sure a program links (and so registers) all four.
std::vector<const google::protobuf::FileDescriptor*> SchemaFiles();

}  // namespace pellix::tessary
