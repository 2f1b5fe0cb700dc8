// Random (version 4) UUIDs in their 36-character lowercase text form, from the operating
// system's secure random source.
//
// Thread safety: NewUUID may be called from any thread.
#pragma once

#include <string>

namespace base {

// A new random UUID, e.g. "3f0c2a9e-5b7d-4c1e-9a2f-0d6b8e4c7a15". A failing random source ends
// the process.
std::string NewUUID();

}  // namespace base
