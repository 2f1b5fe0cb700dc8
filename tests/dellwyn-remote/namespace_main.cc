// main of the tests that change the packet filter: the process first moves into network and
// mount namespaces of its own (mounts private, so nothing it binds reaches the host), then runs
// the tests. Where namespaces cannot be made, the tests skip and say why.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "namespace_main.h"

namespace dbustest {
namespace {
std::string g_namespace_error;
}

const std::string& NamespaceError() { return g_namespace_error; }

}  // namespace dbustest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    dbustest::g_namespace_error = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    dbustest::g_namespace_error = std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  return RUN_ALL_TESTS();
}
