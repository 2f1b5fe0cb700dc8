#include "optutil/optutil.h"
#include "optutil/stamp_values.h"

namespace optutil {

const BuildInfo& Stamped() {
  static const BuildInfo* info = new BuildInfo{kStampDate, kStampUser, kStampVersion};
  return *info;
}

}  // namespace optutil
