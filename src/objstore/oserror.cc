#include "objstore/oserror.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace objstore {

base::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Reasons are written in lower case inside a longer text.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return base::Error(std::move(text),
                     err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kUnknown);
}

}  // namespace objstore
