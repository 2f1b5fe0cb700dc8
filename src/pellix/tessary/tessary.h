// The pellix.tessary protocol: the messages of auth.proto, devices.proto, models.proto and
// remote.proto (generated), and what the package adds by hand.
//
// Thread safety: everything here is read-only after start and may be used from any thread.
#pragma once

#include <regex>
#include <string_view>

namespace pellix::tessary {

// The pattern of a session's resource id: a lower-case letter, then optionally up to 61
// characters from lower-case letters, digits and "_" and one lower-case letter or digit (1 to 63
// characters that never end in "_").
const std::regex& ResourceIDPattern();
bool IsResourceID(std::string_view id);

}  // namespace pellix::tessary
