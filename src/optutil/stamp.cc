#include "optutil/optutil.h"
#include "optutil/stamp_values.h"

namespace optutil {

// The values come from a header written when the build is configured (see CMakeLists.txt).
const BuildInfo& Stamped() {
  static const BuildInfo* info = new BuildInfo{kStampDate, kStampUser, kStampVersion};
  return *info;
}

}  // namespace optutil
