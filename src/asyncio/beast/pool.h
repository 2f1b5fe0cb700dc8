// ConnPool: idle keep-alive connections by key (for HTTP, the scheme and host:port), for reuse
// by the next exchange to the same place. Bounded: at most max_idle connections in all and
// max_idle_per_key per key (a connection put beyond that is closed; beyond max_idle the one idle
// longest goes first). An idle connection is closed once it has been idle for idle_timeout, or
// once its peer has closed it or sent anything (an idle HTTP connection has nothing to read),
// found by a sweep of the idle connections every second (or every idle_timeout, if shorter).
//
// Get returns the connection used last (a warm one), having checked that its socket has nothing
// to read; a peer may still close it at any moment, so a caller that reuses a connection must
// be ready for a failure before the first answer byte.
//
// Thread safety: every member may be called from any thread. A connection handed to Put must
// have no pending operation; the one Get returns has none.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "asyncio/beast/conn.h"
#include "base/timer.h"

namespace asyncio::beast {

class ConnPool {
 public:
  struct Options {
    size_t max_idle = 100;
    size_t max_idle_per_key = 2;
    base::Duration idle_timeout = std::chrono::seconds(90);
  };

  // Timers and watches run on io.
  explicit ConnPool(boost::asio::io_context& io, Options opts);
  explicit ConnPool(boost::asio::io_context& io) : ConnPool(io, Options()) {}
  // Closes every idle connection.
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle connection for key, or nullptr.
  std::unique_ptr<Conn> Get(const std::string& key);
  // Keeps conn idle under key, or closes it (closed already, or no room).
  void Put(const std::string& key, std::unique_ptr<Conn> conn);
  // Closes every idle connection now.
  void CloseIdle();
  // Idle connections now.
  size_t Idle() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace asyncio::beast
