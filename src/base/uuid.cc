#include "base/uuid.h"

#include <sys/random.h>
#include <uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

std::string NewUUID() {
  uuid_t id;
  // Read the bytes ourselves: libuuid's own generator falls back to a weak source silently.
  size_t got = 0;
  while (got < sizeof id) {
    ssize_t n = getrandom(id + got, sizeof id - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::exit(1);
    }
    got += static_cast<size_t>(n);
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace base
