// The pellix.tessary protocol: the messages of auth.proto, devices.proto, models.proto and
// remote.proto (generated), and what the package adds by hand.
//
// Thread safety: everything here is read-only after start and may be used from any thread.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

namespace pellix::tessary {

// The pattern of a session's resource id: a lower-case letter, then optionally up to 61
// characters from lower-case letters, digits and "_" and one lower-case letter or digit (1 to 63
// characters that never end in "_").
inline constexpr std::string_view kResourceIDPattern = "^[a-z](?:[_a-z0-9]{0,61}[a-z0-9])?$";
// Whether id matches the pattern (compiled once, on first use).
bool IsResourceID(std::string_view id);

// The package's schema files in the runtime's registry: auth, devices, models, remote. Calling it
// also makes sure a program links (and so registers) all four.
std::vector<const google::protobuf::FileDescriptor*> SchemaFiles();

}  // namespace pellix::tessary
