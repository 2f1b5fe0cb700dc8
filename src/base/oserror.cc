#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string ReasonText(std::string message) {
  if (message.size() > 1 && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message[1] >= 'A' && message[1] <= 'Z') && message[1] != '/') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

std::string ErrnoText(int err) { return ReasonText(std::strerror(err)); }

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
