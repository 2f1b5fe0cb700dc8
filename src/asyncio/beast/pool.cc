#include "asyncio/beast/pool.h"

#include <poll.h>

#include <algorithm>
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
    std::string key;
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };

  State(boost::asio::io_context& i, Options o) : opts(o), sweep(i) {}

  // One timer for every idle connection, armed while there are some: nothing to cancel when
  // a connection is taken (a cancel from a thread outside the executor's would wake one of
  // them), at the price of closing a connection its peer closed a tick late. Under mu.
  void ArmLocked() {
    if (sweeping || idle.empty()) return;
    sweeping = true;
    sweep.expires_after(std::min<base::Duration>(opts.idle_timeout, std::chrono::seconds(1)));
    sweep.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      std::lock_guard lock(self->mu);
      self->sweeping = false;
      if (ec) return;
      self->SweepLocked();
      self->ArmLocked();
    });
  }

  // Closes the connections idle for idle_timeout, and those with something to read.
  void SweepLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->since >= opts.idle_timeout || Readable(*it->conn)) {
        it->conn->Close();
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Options opts;
  mutable std::mutex mu;
  std::list<Entry> idle;            // guarded by mu: oldest first
  boost::asio::steady_timer sweep;  // guarded by mu
  bool sweeping = false;            // guarded by mu
};

ConnPool::ConnPool(boost::asio::io_context& io, Options opts)
    : s_(std::make_shared<State>(io, opts)) {}

ConnPool::~ConnPool() {
  CloseIdle();
  std::lock_guard lock(s_->mu);
  s_->sweep.cancel();
}

std::unique_ptr<Conn> ConnPool::Get(const std::string& key) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(s_->mu);
      for (auto it = s_->idle.end(); it != s_->idle.begin();) {
        --it;
        if (it->key != key) continue;
        conn = std::move(it->conn);
        s_->idle.erase(it);
        break;
      }
    }
    if (!conn) return nullptr;
    // The check is a system call: made outside the lock, which every exchange takes.
    if (!Readable(*conn)) return conn;
    conn->Close();
  }
}

void ConnPool::Put(const std::string& key, std::unique_ptr<Conn> conn) {
  if (!conn || !conn->IsOpen()) return;
  std::lock_guard lock(s_->mu);
  size_t same = 0;
  for (const auto& e : s_->idle) same += e.key == key ? 1 : 0;
  if (same >= s_->opts.max_idle_per_key || s_->opts.max_idle == 0) {
    conn->Close();
    return;
  }
  if (s_->idle.size() >= s_->opts.max_idle) {
    s_->idle.front().conn->Close();
    s_->idle.pop_front();
  }
  s_->idle.push_back({key, std::move(conn), std::chrono::steady_clock::now()});
  s_->ArmLocked();
}

void ConnPool::CloseIdle() {
  std::lock_guard lock(s_->mu);
  for (auto& e : s_->idle) e.conn->Close();
  s_->idle.clear();
}

size_t ConnPool::Idle() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

}  // namespace asyncio::beast
