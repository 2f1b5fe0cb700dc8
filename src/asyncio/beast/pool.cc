#include "asyncio/beast/pool.h"

#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <list>
#include <mutex>

namespace asyncio::beast {

namespace {

// True when the socket has something to read, or its peer has closed it: not reusable.
bool Readable(Conn& c) {
  if (!c.IsOpen()) return true;
  pollfd p{};
  p.fd = c.socket().native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

struct ConnPool::State : std::enable_shared_from_this<ConnPool::State> {
  struct Entry {
    Entry(boost::asio::io_context& io, std::string k, std::unique_ptr<Conn> c)
        : key(std::move(k)), conn(std::move(c)), timer(io) {}
    std::string key;
    std::unique_ptr<Conn> conn;
    boost::asio::steady_timer timer;
    bool gone = false;  // taken or closed: the watches leave it alone
  };

  State(boost::asio::io_context& i, Options o) : io(i), opts(o) {}

  // Removes e and closes its connection. Under mu.
  void DropLocked(const std::shared_ptr<Entry>& e) {
    if (e->gone) return;
    e->gone = true;
    e->timer.cancel();
    e->conn->Close();
    idle.remove(e);
  }

  // Starts the watches of a new idle entry. Under mu, so that a Get cannot take the connection
  // before its watch is registered.
  void WatchLocked(const std::shared_ptr<Entry>& e) {
    auto self = shared_from_this();
    e->timer.expires_after(opts.idle_timeout);
    e->timer.async_wait([self, e](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->mu);
      self->DropLocked(e);
    });
    e->conn->socket().async_wait(Tcp::socket::wait_read, [self, e](boost::system::error_code) {
      std::lock_guard lock(self->mu);
      self->DropLocked(e);
    });
  }

  boost::asio::io_context& io;
  const Options opts;
  mutable std::mutex mu;
  std::list<std::shared_ptr<Entry>> idle;  // guarded by mu: oldest first
};

ConnPool::ConnPool(boost::asio::io_context& io, Options opts)
    : s_(std::make_shared<State>(io, opts)) {}

ConnPool::~ConnPool() { CloseIdle(); }

std::unique_ptr<Conn> ConnPool::Get(const std::string& key) {
  std::lock_guard lock(s_->mu);
  for (auto it = s_->idle.rbegin(); it != s_->idle.rend();) {
    std::shared_ptr<State::Entry> e = *it;
    if (e->key != key) {
      ++it;
      continue;
    }
    if (Readable(*e->conn)) {
      s_->DropLocked(e);  // invalidates it: start over from the newest
      it = s_->idle.rbegin();
      continue;
    }
    e->gone = true;
    e->timer.cancel();
    boost::system::error_code ignored;
    e->conn->socket().cancel(ignored);  // the read watch ends with operation_aborted
    s_->idle.remove(e);
    return std::move(e->conn);
  }
  return nullptr;
}

void ConnPool::Put(const std::string& key, std::unique_ptr<Conn> conn) {
  if (!conn || !conn->IsOpen()) return;
  std::lock_guard lock(s_->mu);
  size_t same = 0;
  for (const auto& e : s_->idle) same += e->key == key ? 1 : 0;
  if (same >= s_->opts.max_idle_per_key || s_->opts.max_idle == 0) {
    conn->Close();
    return;
  }
  if (s_->idle.size() >= s_->opts.max_idle) s_->DropLocked(s_->idle.front());
  auto e = std::make_shared<State::Entry>(s_->io, key, std::move(conn));
  s_->idle.push_back(e);
  s_->WatchLocked(e);
}

void ConnPool::CloseIdle() {
  std::lock_guard lock(s_->mu);
  while (!s_->idle.empty()) s_->DropLocked(s_->idle.front());
}

size_t ConnPool::Idle() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

}  // namespace asyncio::beast
