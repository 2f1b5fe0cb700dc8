#include "httpserve/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asyncio/executor.h"
#include "base/process.h"
#include "progutil/listen.h"

namespace httpserve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr base::Duration kIdle = std::chrono::seconds(2);
constexpr int64_t kAnswerSize = 16 << 20;
constexpr size_t kRun = 64 << 10;

// What an answer is made from; the test sees when the connection lets go of it.
struct Source {
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// What the test sees of each connection, by its request's target.
class Record {
 public:
  void Began(const std::string& target, const std::shared_ptr<Source>& s) {
    std::lock_guard lock(mu_);
    sources_[target] = s;
  }
  void Closed(const std::string& target) {
    std::lock_guard lock(mu_);
    closed_[target] = Clock::now();
  }
  std::optional<Clock::time_point> ClosedAt(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = closed_.find(target);
    if (it == closed_.end()) return std::nullopt;
    return it->second;
  }
  // The source was given and has been let go of.
  bool Released(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = sources_.find(target);
    return it != sources_.end() && it->second.expired();
  }
  bool Began(const std::string& target) {
    std::lock_guard lock(mu_);
    return sources_.count(target) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Source>> sources_;
  std::map<std::string, Clock::time_point> closed_;
};

// Answers by path (the query names the connection), each larger than a client cares to read, or
// with nothing to send:
//   /file           a file's range (SendFile)
//   /bytes          one gather of bytes
//   /stream         a chunked answer whose chunks are made one after the other, for ever
//   /upgrade        a 101, then bytes for ever on the upgraded connection
//   /quiet-stream   a chunked answer's head, then nothing (its next chunk is still being made)
//   /quiet-upgrade  a 101, then nothing
// Only the engine's writes keep the source of an answer that is being written.
class AnswerDriver : public Driver, public std::enable_shared_from_this<AnswerDriver> {
 public:
  AnswerDriver(std::shared_ptr<Conn> conn, std::shared_ptr<Record> record, std::string file)
      : conn_(std::move(conn)), record_(std::move(record)), file_(std::move(file)) {}

  void OnRequest(Head& head) override {
    target_ = head.target;
    const std::string path = target_.substr(0, target_.find('?'));
    auto src = std::make_shared<Source>();
    record_->Began(target_, src);
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string upgraded =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
    if (path == "/file") {
      src->fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      conn_->Write(
          Gather("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswerSize) + "\r\n\r\n"));
      conn_->SendFile(src->fd, 0, kAnswerSize, [src] {});
      conn_->Done();
    } else if (path == "/bytes") {
      conn_->Write(
          Gather("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswerSize) + "\r\n\r\n",
                 std::string(kAnswerSize, 'b'), ""),
          [src] {});
      conn_->Done();
    } else if (path == "/stream") {
      conn_->Write(Gather(chunked));
      Pump(std::move(src), true);
    } else if (path == "/upgrade") {
      conn_->Write(Gather(upgraded));
      conn_->Upgrade();
      Pump(std::move(src), false);
    } else if (path == "/quiet-stream") {
      conn_->Write(Gather(chunked));
      held_ = std::move(src);
    } else if (path == "/quiet-upgrade") {
      conn_->Write(Gather(upgraded));
      conn_->Upgrade();
      held_ = std::move(src);
    } else {
      conn_->Refuse(404);
    }
  }

  void OnClosed() override {
    held_.reset();
    record_->Closed(target_);
  }

 private:
  // The next run once the last one is out.
  void Pump(std::shared_ptr<Source> src, bool chunk) {
    Gather run("", std::string(kRun, 's'), "");
    if (chunk) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", kRun);
      run.lead = size;
      run.tail = "\r\n";
    }
    conn_->Write(std::move(run), [self = shared_from_this(), src = std::move(src),
                                  chunk]() mutable { self->Pump(std::move(src), chunk); });
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Record> record_;
  const std::string file_;
  std::string target_;
  std::shared_ptr<Source> held_;  // of an answer that has nothing to send yet
};

// A client socket with a receive buffer of 4 KiB, set before it connects.
int Connect(const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(fd, addr, len), 0) << std::strerror(errno);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer ends the connection: 0 at its end, else the failure's errno (EAGAIN when
// nothing came for the receive timeout).
int ReadToEnd(int fd) {
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return 0;
    if (n < 0) return errno;
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the programs: a file range sent to a client that has gone is an error, not the end
    // of the process.
    base::IgnoreSigpipe();
    dir_ =
        std::filesystem::temp_directory_path() / ("httpserve-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "answer";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kAnswerSize), 0);
    ::close(fd);
    exec_ = std::move(*asyncio::Executor::New(2));
    record_ = std::make_shared<Record>();
    auto tcp = progutil::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(progutil::BoundPort(*tcp)));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&tcp_addr_, &in, sizeof in);
    const std::string path = dir_ / "sock";
    auto unix_fd = progutil::ListenUnix(path);
    ASSERT_TRUE(unix_fd);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    std::memcpy(&unix_addr_, &un, sizeof un);
    for (int fd : {*tcp, *unix_fd}) {
      Listener::Options o;
      o.executor = exec_.get();
      o.conn.idle_timeout = kIdle;
      o.accept = [record = record_, file = file_](const std::shared_ptr<Conn>& c) {
        return std::make_shared<AnswerDriver>(c, record, file);
      };
      listeners_.push_back(Listener::New(std::move(o)));
      ASSERT_TRUE(listeners_.back()->Serve(fd));
    }
  }

  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    for (auto& l : listeners_) {
      l->Stop();
      for (int i = 0; i < 2000 && l->Connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    listeners_.clear();
    if (exec_) exec_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // A connection over TCP or the Unix socket that has sent a GET of target.
  int Get(bool tcp, const std::string& target) {
    const int fd =
        tcp ? Connect(reinterpret_cast<const sockaddr*>(&tcp_addr_), sizeof(sockaddr_in))
            : Connect(reinterpret_cast<const sockaddr*>(&unix_addr_), sizeof(sockaddr_un));
    clients_.push_back(fd);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  }

  // Waits (until `until` at most) for the connection of target to close; its time.
  std::optional<Clock::time_point> AwaitClosed(const std::string& target, Clock::time_point until) {
    while (Clock::now() < until) {
      if (auto at = record_->ClosedAt(target)) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return record_->ClosedAt(target);
  }

  std::filesystem::path dir_;
  std::string file_;
  std::unique_ptr<asyncio::Executor> exec_;
  std::shared_ptr<Record> record_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  sockaddr_storage tcp_addr_{};
  sockaddr_storage unix_addr_{};
  std::vector<int> clients_;
};

// A write whose peer takes nothing is cut after the idle limit, whatever is being written, over
// TCP and Unix sockets alike, and what the answer was made from is let go of; a connection with
// nothing to write is not cut, and a slow reader keeps its connection for as long as it reads
// (much longer than the limit, taking a small part of what the socket holds), then is cut once
// it has stopped for the limit.
TEST_F(EngineTest, WritesThatMakeNoProgressAreCut) {
  struct Case {
    const char* target;
    bool cut;  // the client never reads: is the connection cut?
  };
  const Case cases[] = {
      {"/file", true},    {"/bytes", true},         {"/stream", true},
      {"/upgrade", true}, {"/quiet-stream", false}, {"/quiet-upgrade", false},
  };
  struct Held {
    std::string key;  // the target, with the transport
    const Case* c;
    int fd;
    Clock::time_point sent;
  };
  std::vector<Held> conns;
  for (bool tcp : {true, false}) {
    const std::string net = tcp ? "tcp" : "unix";
    for (const Case& c : cases) {
      const std::string key = c.target + std::string("?") + net;
      conns.push_back(Held{key, &c, Get(tcp, key), Clock::now()});
    }
  }
  // A slow reader on each: a few KiB every 50 ms.
  struct Slow {
    std::string key;
    int fd;
    std::atomic<bool> failed{false};
    Clock::time_point stopped;
  };
  Slow slow[2] = {{"/file?slow-tcp", Get(true, "/file?slow-tcp"), {}, {}},
                  {"/file?slow-unix", Get(false, "/file?slow-unix"), {}, {}}};
  const auto reading_for = 4 * kIdle;
  std::vector<std::thread> readers;
  for (Slow& s : slow) {
    readers.emplace_back([&s, reading_for] {
      const auto until = Clock::now() + reading_for;
      char buf[8 << 10];
      while (Clock::now() < until) {
        if (::recv(s.fd, buf, sizeof buf, 0) <= 0) {
          s.failed = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      s.stopped = Clock::now();
    });
  }
  for (auto& t : readers) t.join();
  for (const Slow& s : slow) {
    EXPECT_FALSE(s.failed) << s.key;
    EXPECT_FALSE(record_->ClosedAt(s.key)) << s.key;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (const Held& c : conns) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(record_->Began(c.key));
    if (!c.c->cut) {
      EXPECT_FALSE(record_->ClosedAt(c.key));
      EXPECT_FALSE(record_->Released(c.key));
      continue;
    }
    auto closed = AwaitClosed(c.key, deadline);
    if (!closed) {
      ADD_FAILURE() << "not cut";
      continue;
    }
    EXPECT_GE(*closed - c.sent, kIdle);
    EXPECT_TRUE(record_->Released(c.key));
    // TCP: what the socket still held is dropped with a reset.
    if (c.key.ends_with("tcp")) {
      EXPECT_EQ(ReadToEnd(c.fd), ECONNRESET);
    }
  }
  // The slow readers, now stopped, are cut once the limit has passed since.
  for (const Slow& s : slow) {
    SCOPED_TRACE(s.key);
    auto closed = AwaitClosed(s.key, Clock::now() + std::chrono::seconds(30));
    if (!closed) {
      ADD_FAILURE() << "not cut";
      continue;
    }
    EXPECT_GE(*closed - s.stopped, kIdle - std::chrono::milliseconds(500));
    EXPECT_TRUE(record_->Released(s.key));
  }
}

}  // namespace
}  // namespace httpserve
