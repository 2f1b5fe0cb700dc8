#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z') && reason[1] != '/') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown);
}

}  // namespace base
