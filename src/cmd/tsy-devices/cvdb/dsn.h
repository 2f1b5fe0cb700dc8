// The MySQL connection string of the cvdb store:
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
// net is "tcp" (address host:port, default 127.0.0.1:3306; an IPv6 host in brackets) or "unix"
// (address: the socket path); without net(address) the server is 127.0.0.1:3306. Parameters:
// timeout (connect), readTimeout and writeTimeout as durations ("10s"), and maxOpenConns, the
// most connections open at once (default 10). The password may hold any byte but "@" ends the
// credentials at the last "@" before the "/".
//
// The connection string holds a password: no error made here repeats any part of it.
//
// Thread safety: pure functions over values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"

namespace tsydevices::cvdb {

struct DSN {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string address = "127.0.0.1:3306";
  std::string dbname;
  base::Duration timeout = std::chrono::seconds(10);
  base::Duration read_timeout{};   // 0: none
  base::Duration write_timeout{};  // 0: none
  int max_open_conns = 10;

  // host and port of a tcp address.
  std::string Host() const;
  unsigned Port() const;
};

base::Result<DSN> ParseDSN(std::string_view text);

}  // namespace tsydevices::cvdb
