#include "base/fdwriter.h"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace base {

Result<size_t> FdWriter::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(OsError("write", "", errno));
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

}  // namespace base
