// Test support, preloaded (LD_PRELOAD) into the program under test: while the file named by
// ACCEPT_FAULT_FILE exists, accept and accept4 fail with EMFILE as they do when the
// descriptor table is full; otherwise they are the C library's. (A table filled for real would
// also make the sanitizers' own checks fail, which open pipes.)
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool Failing() {
  static const char* const path = std::getenv("ACCEPT_FAULT_FILE");
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  if (Failing()) {
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, len);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  if (Failing()) {
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, len, flags);
}
