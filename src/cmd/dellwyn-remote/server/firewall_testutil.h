// Test support: the packet filter's calls, each waited for (at most 30 s).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/dellwyn-remote/service/service.h"
#include "rpcutil/testutil/await.h"

namespace dellwynremote::server::testutil {

inline base::Result<std::string> Iptables(service::Firewall& fw, const base::Context& ctx,
                                          std::vector<std::string> args) {
  return rpcutil::Await<std::string>(
      [&](rpcutil::UnaryDone<std::string> done) { fw.Iptables(ctx, std::move(args), done); });
}

inline base::Result<std::string> ZoneOfInterface(service::Firewall& fw, const base::Context& ctx,
                                                 std::string name) {
  return rpcutil::Await<std::string>([&](rpcutil::UnaryDone<std::string> done) {
    fw.ZoneOfInterface(ctx, std::move(name), done);
  });
}

}  // namespace dellwynremote::server::testutil
