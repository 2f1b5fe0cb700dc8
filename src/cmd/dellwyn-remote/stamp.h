// The build stamps of dellwyn-remote.
//
// Thread safety: BuildMetadata may be called from any thread.
#pragma once

#include "pellix/dellwyn/remote/models.pb.h"

namespace dellwynremote {

// The program's version, dotted numbers.
inline constexpr const char* kVersion = "1.0.0";

// version; build_date as 2006-01-02T15:04:05-0700; build_user as user@host; build_version
// naming the program, its version and the source revision.
pellix::dellwyn::remote::Metadata BuildMetadata();

}  // namespace dellwynremote
