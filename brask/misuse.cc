#include "brask/misuse.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brask::internal {

void Misuse(std::string_view msg) {
  std::string line(msg);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(2);
}

}  // namespace brask::internal
