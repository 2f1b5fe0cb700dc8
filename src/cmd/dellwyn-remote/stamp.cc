#include "cmd/dellwyn-remote/stamp.h"

#include "optutil/optutil.h"

#ifndef PELLIX_BUILD_HOST
#define PELLIX_BUILD_HOST "unknown"
#endif

namespace dellwynremote {

pellix::dellwyn::remote::Metadata BuildMetadata() {
  const optutil::BuildInfo& b = optutil::Stamped();
  pellix::dellwyn::remote::Metadata m;
  m.set_version(kVersion);
  std::string date = b.date;  // UTC, ending in "Z"
  if (date.ends_with('Z')) date = date.substr(0, date.size() - 1) + "+0000";
  m.set_build_date(date);
  m.set_build_user(b.user + "@" + PELLIX_BUILD_HOST);
  m.set_build_version(std::string("dellwyn-remote ") + kVersion + " (" + b.version + ")");
  return m;
}

}  // namespace dellwynremote
