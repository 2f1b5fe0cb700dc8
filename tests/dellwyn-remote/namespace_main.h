// For tests linked with namespace_main.cc: why the process could not move into namespaces of
// its own, or "" when it did.
#pragma once

#include <string>

namespace dbustest {
const std::string& NamespaceError();
}  // namespace dbustest

// Skips the test, saying so in its output, when the namespaces could not be made.
#define SKIP_WITHOUT_NAMESPACES()                                                             \
  do {                                                                                        \
    if (!dbustest::NamespaceError().empty()) {                                                \
      GTEST_SKIP() << "no network and mount namespaces of its own (" +                        \
                          dbustest::NamespaceError() + "): the packet filter is not touched"; \
    }                                                                                         \
  } while (0)
