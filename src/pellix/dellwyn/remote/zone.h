// The zone's short text form, used on the command line: "" for ZONE_UNKNOWN, then the enum name
// without "ZONE_" in lower case ("lan", "wan"). The binary form is the number and the JSON form
// the enum name.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/dellwyn/remote/models.pb.h"

namespace pellix::dellwyn::remote {

// The enum name ("ZONE_LAN"); a number without a name in decimal.
std::string String(Net_Zone zone);

// The text form of a zone. Fails with "remote.Net_Zone value <n> invalid" for a number that is no
// value of the enum.
base::Result<std::string> MarshalText(Net_Zone zone);

// Sets *zone from its text form: the text in upper case after "ZONE_" names the value exactly
// ("lan", "LAN" and "Lan" give ZONE_LAN; "" and "unknown" ZONE_UNKNOWN). Any other text fails
// with "remote.Net_Zone invalid text: <text>" and leaves *zone as it was.
base::Status UnmarshalText(std::string_view text, Net_Zone* zone);

// The text forms of all values in descending byte order: "wan", "lan", "".
const std::vector<std::string>& ZoneTexts();

// The package's schema files in the runtime's registry: models, sessions, system.
std::vector<const google::protobuf::FileDescriptor*> SchemaFiles();

}  // namespace pellix::dellwyn::remote
