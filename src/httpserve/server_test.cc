#include "httpserve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "asyncio/procstat.h"
#include "base/chan.h"
#include "httpserve/content.h"

namespace httpserve {
namespace {

// A blocking test client on one connection.
class Client {
 public:
  struct Response {
    std::string line;  // the status line, without its end
    int status = 0;
    std::map<std::string, std::string> header;  // lower-case names
    std::string body;
  };

  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; head: the request was HEAD (no body follows).
  std::optional<Response> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream lines(head_text);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.line = line;
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.header[name] = line.substr(colon + 2);
    }
    if (r.status / 100 == 1 || r.status == 204 || r.status == 304 || head) return r;
    if (auto it = r.header.find("content-length"); it != r.header.end()) {
      const size_t n = std::stoul(it->second);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True once the server has closed the connection (after what was sent).
  bool ClosedByServer() {
    while (Fill()) {
    }
    return eof_;
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Content over a string, read on the pool.
class StringContent : public Content {
 public:
  explicit StringContent(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= static_cast<int64_t>(s_.size())) return base::Err(base::EndOfFile());
    n = std::min(n, s_.size() - static_cast<size_t>(off));
    std::memcpy(buf, s_.data() + off, n);
    return n;
  }

 private:
  std::string s_;
};

// Content over a file, sent with sendfile.
class FileContent : public Content {
 public:
  explicit FileContent(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileContent() override { ::close(fd_); }
  int FileDescriptor() override { return fd_; }
  base::Result<size_t> ReadAt(char*, size_t, int64_t) override { return base::Err("not used"); }

 private:
  int fd_;
};

// Content whose reads wait at a gate, and which tells whether it was destroyed while a read was
// under way.
class GatedContent : public Content {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;
    bool open = false;
    bool destroyed = false;
    bool destroyed_while_reading = false;
  };
  explicit GatedContent(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~GatedContent() override {
    std::lock_guard lock(st_->mu);
    st_->destroyed = true;
    st_->cv.notify_all();
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t) override {
    std::shared_ptr<State> st = st_;  // the state outlives this object
    std::unique_lock lock(st->mu);
    st->reading = true;
    st->cv.notify_all();
    st->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st->open; });
    if (st->destroyed) st->destroyed_while_reading = true;
    std::memset(buf, 'g', n);
    return n;
  }

 private:
  std::shared_ptr<State> st_;
};

class TestHandler : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    ++served;
    if (r.path == "/echo") {
      auto body = base::ReadAll(r.Body());
      if (!body) {
        std::lock_guard lock(mu);
        body_errors.push_back(body.error().Text());
        w.WriteHeader(400);
        return;
      }
      w.Header().Set("X-Path", r.path);
      (void)w.Write(*body);
      return;
    }
    if (r.path == "/hold") {
      // Reads a little, then waits for the test (or the server's stop).
      char buf[10];
      (void)r.Body().Read(buf, sizeof buf);
      held.Open();
      (void)release.Recv(r.ctx);
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/park") {
      // Waits on a channel for its answer (or the server's stop).
      auto v = answers.Recv(r.ctx);
      (void)w.Write(v ? *v : "stopped");
      return;
    }
    if (r.path == "/block") {
      held.Open();
      r.ctx.Wait();
      saw_stop = true;
      return;
    }
    if (r.path == "/count") {
      // Reads the body into a buffer of 64 KiB; answers it with the number of reads it took.
      std::string body;
      std::vector<char> buf(64 << 10);
      int reads = 0;
      for (;;) {
        auto n = r.Body().Read(buf.data(), buf.size());
        if (!n) {
          if (n.error().Is(base::ErrorKind::kEOF)) break;
          std::lock_guard lock(mu);
          body_errors.push_back(n.error().Text());
          w.WriteHeader(400);
          return;
        }
        ++reads;
        body.append(buf.data(), *n);
      }
      w.Header().Set("X-Reads", std::to_string(reads));
      (void)w.Write(body);
      return;
    }
    if (r.path == "/gated") {
      ServeContent(w, r, std::nullopt, 1 << 20, std::make_shared<GatedContent>(gated));
      return;
    }
    if (r.path == "/noread") {
      (void)w.Write("ignored");
      return;
    }
    if (r.path == "/mem" || r.path == "/file") {
      std::shared_ptr<Content> c;
      int64_t size = 0;
      if (r.path == "/mem") {
        c = std::make_shared<StringContent>(mem);
        size = static_cast<int64_t>(mem.size());
      } else {
        c = std::make_shared<FileContent>(file);
        size = static_cast<int64_t>(std::filesystem::file_size(file));
      }
      w.Header().Set("ETag", "\"v1\"");
      w.Header().Set("Content-Type", "text/plain");
      ServeContent(w, r, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                   size, c);
      return;
    }
    w.Header().Set("X-Query", r.Query("q"));
    w.Header().Set("X-Decoded", r.path);
    (void)w.Write(r.method);
  }

  // "/quick..." is answered on the connection's thread ("/quick-slow" after 50 us of work);
  // "/decline" is declined after writing.
  bool ServeWithoutWaiting(ResponseWriter& w, Request& r) override {
    {
      std::lock_guard lock(mu);
      offered.push_back(r.method + " " + r.path);
      if (pool != nullptr && pool->InPool()) offered_in_pool = true;
    }
    if (r.path == "/decline") {
      w.Header().Set("X-Junk", "1");
      w.WriteHeader(418);
      (void)w.Write("junk");
      w.SendContent(std::make_shared<StringContent>("more"), {Segment{"", 0, 4}});
      return false;
    }
    if (r.path == "/quick-slow") {
      // An answer that takes a while to make, as a store's look-up does: slower than a client
      // that pipelines sends the requests.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
      (void)w.Write("slow");
      return true;
    }
    if (r.path == "/quick") {
      w.Header().Set("X-Quick", "1");
      (void)w.Write("quick " + std::string(base::ReadAll(r.Body()).value_or("?")));
      return true;
    }
    if (r.path == "/quick-file" || r.path == "/quick-mem") {
      std::shared_ptr<Content> c;
      if (r.path == "/quick-file") {
        c = std::make_shared<FileContent>(file);
      } else {
        c = std::make_shared<StringContent>(mem);
      }
      ServeContent(w, r, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                   static_cast<int64_t>(mem.size()), c);
      return true;
    }
    return false;
  }

  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> offered;
  bool offered_in_pool = false;
  asyncio::CallPool* pool = nullptr;
  std::vector<std::string> body_errors;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
    bool Wait() {
      std::unique_lock l(mu);
      return cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    }
  } held;
  base::Chan<bool> release{1};
  base::Chan<std::string> answers;
  std::atomic<bool> saw_stop{false};
  std::string mem;
  std::string file;
  std::shared_ptr<GatedContent::State> gated = std::make_shared<GatedContent::State>();
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_ = std::move(*asyncio::Executor::New(2));
    pool_ = std::move(*asyncio::CallPool::New(8, 100));
    handler_ = std::make_shared<TestHandler>();
    handler_->pool = pool_.get();
    Options o;
    o.executor = exec_.get();
    o.pool = pool_.get();
    o.header_limit = 16 << 10;
    Configure(o);
    server_ = std::make_unique<Server>(handler_, o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { result_ = server_->Serve(ctx); });
  }
  void TearDown() override { Stop(); }
  virtual void Configure(Options&) {}
  void Stop() {
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
    server_.reset();
    pool_->Stop();
    exec_->Stop();
  }
  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<asyncio::Executor> exec_;
  std::unique_ptr<asyncio::CallPool> pool_;
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Status result_;
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequests) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("GET /a?q=x%20y HTTP/1.1\r\nHost: h\r\n\r\n"
             "DELETE /b%2Fc HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET");
  EXPECT_EQ(r1->header["x-query"], "x y");
  EXPECT_EQ(r1->header["content-length"], "3");
  EXPECT_FALSE(r1->header["date"].empty());
  EXPECT_EQ(r2->body, "DELETE");
  EXPECT_EQ(r2->header["x-decoded"], "/b/c");
  // And again on the same connection.
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r3 = c.Read(true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->header["content-length"], "4");
  ASSERT_TRUE(c.Send("GET /y HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "GET");
  EXPECT_EQ(r4->header["connection"], "close");
  EXPECT_TRUE(c.ClosedByServer());
}

// Requests pipelined in writes of random sizes, many more in a row than a connection takes before
// it gives way to others, get the answers that the same requests get one at a time.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredAsOneAtATime) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Sent {
      std::string bytes;
      bool head = false;
    };
    std::vector<Sent> requests;
    std::string all;
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      Sent r;
      switch (rng() % 6) {
        case 0:
          r.bytes = "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n";
          break;
        case 1:
          r.bytes = "GET /p" + n + "?q=" + n + " HTTP/1.1\r\nHost: h\r\n\r\n";
          break;
        case 2:
          r.bytes = "HEAD /h" + n + " HTTP/1.1\r\nHost: h\r\n\r\n";
          r.head = true;
          break;
        case 3: {
          const std::string body(rng() % 3000, static_cast<char>('a' + i % 26));
          r.bytes =
              "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
          break;
        }
        case 4:
          r.bytes = "DELETE /d" + n + " HTTP/1.1\r\nHost: h\r\n\r\n";
          break;
        default:
          r.bytes = "GET /decline HTTP/1.1\r\nHost: h\r\n\r\n";
      }
      all += r.bytes;
      requests.push_back(std::move(r));
    }
    auto same = [](const Client::Response& a, const Client::Response& b) {
      auto ha = a.header, hb = b.header;
      ha.erase("date");
      hb.erase("date");
      return a.line == b.line && ha == hb && a.body == b.body;
    };
    Client alone(port());
    std::vector<Client::Response> want;
    for (const Sent& r : requests) {
      ASSERT_TRUE(alone.Send(r.bytes));
      auto got = alone.Read(r.head);
      ASSERT_TRUE(got);
      want.push_back(std::move(*got));
    }
    std::vector<size_t> cuts;  // the sizes of the writes, each sent as it is
    for (size_t left = all.size(); left > 0;) {
      cuts.push_back(std::min<size_t>(left, 1 + rng() % 4096));
      left -= cuts.back();
    }
    std::vector<Client::Response> got;
    {
      Client piped(port());
      const int one = 1;
      ::setsockopt(piped.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread sender([&] {
        size_t at = 0;
        for (size_t k : cuts) {
          if (!piped.Send(std::string_view(all).substr(at, k))) return;
          at += k;
        }
      });
      // However the reads end, a sender held up by a fault goes, and is joined.
      struct Joined {
        Client& c;
        std::thread& t;
        ~Joined() {
          ::shutdown(c.fd(), SHUT_RDWR);
          t.join();
        }
      } joined{piped, sender};
      for (const Sent& r : requests) {
        auto answer = piped.Read(r.head);
        if (!answer) break;
        got.push_back(std::move(*answer));
      }
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same(got[i], want[i])) << i << ": " << got[i].line << " " << got[i].body;
    }
  }
}

// Connections that send requests, and read what comes back, on threads of their own until End
// (or destruction).
class Flood {
 public:
  Flood(uint16_t port, int n, std::string block) : block_(std::move(block)) {
    for (int i = 0; i < n; ++i) {
      clients_.push_back(std::make_unique<Client>(port));
      Client* c = clients_.back().get();
      threads_.emplace_back([this, c] {
        while (!stop_ && c->Send(block_)) {
        }
      });
      threads_.emplace_back([this, c] {
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while (!stop_ && (n = ::recv(c->fd(), buf.data(), buf.size(), 0)) > 0) {
          received_ += static_cast<size_t>(n);
        }
      });
    }
  }
  ~Flood() { End(); }
  void End() {
    stop_ = true;
    for (auto& c : clients_) ::shutdown(c->fd(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Waits up to 5 s until at least n bytes more than `than` have come back; the bytes so far.
  size_t AwaitReceived(size_t than, size_t n) {
    for (int i = 0; i < 500 && received_ < than + n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received_;
  }

 private:
  const std::string block_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
};

// Clients that pipeline requests answered on their connections' own threads, as fast as the
// server takes them and more of them than the executor has threads, leave another client
// answered. (Each used to keep an executor thread for as long as it sent: nothing else ran.)
TEST_F(ServerTest, PipeliningClientsLeaveOthersAnswered) {
  std::string block;
  for (int i = 0; i < 1000; ++i) block += "GET /quick-slow HTTP/1.1\r\nHost: h\r\n\r\n";
  Flood flood(port(), 8, block);
  size_t seen = flood.AwaitReceived(0, 256 << 10);
  ASSERT_GE(seen, 256u << 10);
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    Client fresh(port());
    timeval tv{10, 0};
    ::setsockopt(fresh.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(fresh.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = fresh.Read();
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->body, "quick ");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3))
        << "round " << round << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The pipelining clients are answered meanwhile.
    const size_t now = flood.AwaitReceived(seen, 256 << 10);
    EXPECT_GE(now, seen + (256 << 10));
    seen = now;
  }
}

TEST_F(ServerTest, HTTP10ClosesUnlessAskedToKeepAlive) {
  Client c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header["connection"], "keep-alive");
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, ExpectContinueAndChunkedBodies) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Each request of a connection gets its own 100 Continue.
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
             "Expect: 100-continue\r\n\r\n"));
  cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hi"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");

  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4;ext=1\r\nwxyz\r\n2\r\n12\r\n0\r\nTrailer: t\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "wxyz12");
}

// The chunked framing of a body in chunk sizes and splits across the socket's reads: the data
// reach the handler whole, in reads that fill its buffer with every chunk at hand (a body of many
// small chunks sent at once is not read one chunk at a time).
TEST_F(ServerTest, ChunkedBodiesAreDecodedInLargeReads) {
  auto chunked = [](const std::string& data, size_t chunk) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += chunk) {
      const size_t n = std::min(chunk, data.size() - i);
      char size[32];
      std::snprintf(size, sizeof size, "%zx", n);
      out += size;
      out += i == 0 ? ";ext=\"a b\"\r\n" : "\r\n";
      out.append(data, i, n);
      out += "\r\n";
    }
    return out + "0\r\nTrailer: t\r\n\r\n";
  };
  std::string data;
  for (size_t i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::string body;  // the data
    size_t chunk;      // the chunk size
    size_t step;       // bytes per send; 0: all at once
    int max_reads;     // reads the handler may need
  };
  const Case cases[] = {
      {"1 MiB in 100-byte chunks", data, 100, 0, 256},
      {"one chunk over the buffer", data.substr(0, 300000), 300000, 0, 64},
      {"split at every byte", "hello, chunked world", 3, 1, 1000},
      {"split inside the framing", data.substr(0, 20000), 1000, 7, 20000},
  };
  for (const Case& c : cases) {
    Client cl(port());
    int one = 1;
    ::setsockopt(cl.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string wire =
        "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked(c.body, c.chunk) + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
    if (c.step == 0) {
      ASSERT_TRUE(cl.Send(wire)) << c.name;
    } else {
      for (size_t i = 0; i < wire.size(); i += c.step) {
        ASSERT_TRUE(cl.Send(std::string_view(wire).substr(i, c.step))) << c.name;
        if (c.step == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_TRUE(r->body == c.body) << c.name << ": " << r->body.size() << " bytes";
    EXPECT_LE(std::stoi(r->header["x-reads"]), c.max_reads) << c.name;
    // The request after the body is read from where the body ended.
    r = cl.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->header["x-decoded"], "/after") << c.name;
  }
}

// A chunked body whose framing is broken or cut: the handler's read fails with the cause.
TEST_F(ServerTest, BrokenChunkedBodiesFailTheRead) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"size not hexadecimal", "3\r\nabc\r\nzz\r\nxx\r\n0\r\n\r\n", "read tcp: bad chunk"},
      {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", "read tcp: bad chunk"},
      {"cut in a chunk", "10\r\nabc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(handler_->mu);
      handler_->body_errors.clear();
    }
    Client cl(port());
    ASSERT_TRUE(
        cl.Send("POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body))
        << c.name;
    ::shutdown(cl.fd(), SHUT_WR);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(handler_->mu);
        if (!handler_->body_errors.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(handler_->mu);
    EXPECT_EQ(handler_->body_errors, std::vector<std::string>{c.error}) << c.name;
  }
}

// A body the handler does not read: a small one is drained and the connection kept, a large
// one closes the connection after the answer.
TEST_F(ServerTest, UnreadBodies) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
             "GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header["x-decoded"], "/after");

  Client big(port());
  const size_t n = 4 << 20;
  ASSERT_TRUE(big.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) +
                       "\r\n\r\n"));
  std::thread writer([&] { (void)big.Send(std::string(n, 'x')); });
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header["connection"], "close");
  ::shutdown(big.fd(), SHUT_WR);
  writer.join();

  // Expect: 100-continue that the handler never answers by reading: no body is awaited.
  Client e(port());
  ASSERT_TRUE(
      e.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n"
             "Expect: 100-continue\r\n\r\n"));
  r = e.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header["connection"], "close");
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  const std::map<int, std::string> reasons = {
      {400, "Bad Request"}, {431, "Request Header Fields Too Large"}, {501, "Not Implemented"}};
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two Hosts
      {"GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /%2 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"GET / HTTP/1.1\nHost: h\n\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(20 << 10, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    Client cl(port());
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.Read();
    if (c.request.find("zz\r\n") != std::string::npos) {
      // The bad chunk is found while the handler reads: it fails and the connection ends.
      EXPECT_TRUE(cl.ClosedByServer());
      continue;
    }
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    // The status line and the body both carry the reason phrase.
    const std::string status = std::to_string(c.status) + " " + reasons.at(c.status);
    EXPECT_EQ(r->line, "HTTP/1.1 " + status) << c.request.substr(0, 60);
    EXPECT_EQ(r->body, status) << c.request.substr(0, 60);
    EXPECT_EQ(r->header["connection"], "close");
    EXPECT_TRUE(cl.ClosedByServer()) << c.request.substr(0, 60);
  }
}

TEST_F(ServerTest, AbsoluteTargetsAndStars) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("GET http://example.com/p%41th?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header["x-decoded"], "/pAth");
  EXPECT_EQ(r->header["x-query"], "1");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header["x-decoded"], "*");
}

// The body is read no faster than the handler takes it: a client that writes without end gets
// only as far as the socket buffers while the handler holds.
TEST_F(ServerTest, UploadsHaveBackpressure) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n0123456789"));
  ASSERT_TRUE(handler_->held.Wait());
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  const std::string chunk(1 << 20, 'x');
  size_t sent = 0;
  for (int quiet = 0; quiet < 20 && sent < (1u << 30);) {
    ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      quiet = 0;
      continue;
    }
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 50) == 0) ++quiet;  // a full second without room: the server holds
  }
  EXPECT_LT(sent, 64u << 20) << "the server read ahead of its handler";
  handler_->release.Send(true);
}

TEST_F(ServerTest, ClientGoneMidUploadFailsTheBodyRead) {
  {
    Client c(port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nabc"));
    // Closing with the body unfinished.
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(handler_->mu);
      if (!handler_->body_errors.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(handler_->mu);
  ASSERT_EQ(handler_->body_errors.size(), 1u);
  EXPECT_EQ(handler_->body_errors[0], "unexpected EOF");
}

TEST_F(ServerTest, StopEndsHandlersAndClosesConnections) {
  Client idle(port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  Client busy(port());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(handler_->held.Wait());
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_TRUE(handler_->saw_stop);
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(busy.ClosedByServer());
}

// A stop closes a connection while its content is being read on the pool: the content stays
// until that read has returned.
TEST_F(ServerTest, StopWhileContentIsReadKeepsTheContent) {
  auto st = handler_->gated;
  Client c(port());
  ASSERT_TRUE(c.Send("GET /gated HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock lock(st->mu);
    ASSERT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st->reading; }));
  }
  cancel_();
  EXPECT_TRUE(c.ClosedByServer());
  {
    // Let go of (here: destroyed) at once if the close takes it from the read.
    std::unique_lock lock(st->mu);
    st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->destroyed; });
    st->open = true;
    st->cv.notify_all();
  }
  Stop();
  std::lock_guard lock(st->mu);
  EXPECT_FALSE(st->destroyed_while_reading);
  EXPECT_TRUE(st->destroyed);
}

// Requests without a body are offered to the handler on the connection's thread first: what it
// answers there goes out as from ServeHTTP, and what it declines reaches ServeHTTP on the pool
// with nothing of what it wrote before declining. Requests with a body go to the pool.
TEST_F(ServerTest, RequestsAnsweredWithoutWaiting) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("httpserve-quick-" + std::to_string(::getpid()));
  handler_->mem = std::string(100000, 'm');
  std::ofstream(path, std::ios::binary) << handler_->mem;
  handler_->file = path;
  Client c(port());
  ASSERT_TRUE(
      c.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /decline HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /quick HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
             "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto quick = c.Read();
  auto declined = c.Read();
  auto posted = c.Read();
  auto again = c.Read();
  ASSERT_TRUE(quick && declined && posted && again);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "quick ");  // an empty body
  EXPECT_EQ(quick->header["x-quick"], "1");
  EXPECT_FALSE(quick->header["date"].empty());
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(declined->body, "GET");
  EXPECT_EQ(declined->header.count("x-junk"), 0u);
  EXPECT_EQ(declined->header["x-decoded"], "/decline");
  EXPECT_EQ(posted->body, "POST");
  EXPECT_EQ(again->body, "quick ");
  EXPECT_EQ(handler_->served, 2);
  for (const char* p : {"/quick-file", "/quick-mem"}) {
    for (const char* range : {"", "Range: bytes=5-9\r\n"}) {
      ASSERT_TRUE(c.Send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\n" + range + "\r\n"));
      auto r = c.Read();
      ASSERT_TRUE(r);
      if (*range) {
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->body, "mmmmm");
      } else {
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == handler_->mem) << p;
      }
    }
  }
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->offered,
            (std::vector<std::string>{"GET /quick", "GET /decline", "GET /quick", "GET /quick-file",
                                      "GET /quick-file", "GET /quick-mem", "GET /quick-mem"}));
  EXPECT_FALSE(handler_->offered_in_pool);
  std::filesystem::remove(path);
}

// Content read on the call pool (too large to go with the head) is written back on the
// connection's side: a request that came behind it is still offered off the pool.
TEST_F(ServerTest, RequestsBehindContentReadOnThePoolAreOfferedOffIt) {
  handler_->mem = std::string(100000, 'm');
  Client c(port());
  ASSERT_TRUE(
      c.Send("GET /mem HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto mem = c.Read();
  auto quick = c.Read();
  ASSERT_TRUE(mem && quick);
  EXPECT_TRUE(mem->body == handler_->mem);
  EXPECT_EQ(quick->header["x-quick"], "1");
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->offered, (std::vector<std::string>{"GET /mem", "GET /quick"}));
  EXPECT_FALSE(handler_->offered_in_pool);
}

TEST_F(ServerTest, NoThreadPerConnection) {
  const size_t before = asyncio::ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Read());
  EXPECT_EQ(asyncio::ThreadCount(), before);
}

// Uploads whose clients stall hold no thread: more of them than the pool has threads, and a GET
// (answered on the pool) and an upload of another client are still answered, each body whole.
TEST_F(ServerTest, StalledUploadsHoldNoThread) {
  const size_t before = asyncio::ThreadCount();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 40; ++i) {  // the pool has 8 threads
    stalled.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(
        stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nx"));
  }
  Client get(port());
  ASSERT_TRUE(get.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto got = get.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "GET");
  Client post(port());
  const std::string body(300000, 'b');
  ASSERT_TRUE(post.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto posted = post.Read();
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->body == body);
  // The stalled clients go on: each body arrives whole.
  for (auto& c : stalled) ASSERT_TRUE(c->Send("123456789"));
  for (auto& c : stalled) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x123456789");
  }
  EXPECT_LE(asyncio::ThreadCount(), before + 8);  // the server's own small pool at most
}

// Handlers that wait on a channel hold no thread: more of them than the pool has threads, and
// another request is still answered; each goes on with what it was sent.
TEST_F(ServerTest, HandlersWaitingOnAChannelHoldNoThread) {
  const size_t before = asyncio::ThreadCount();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 40; ++i) {  // the pool has 8 threads
    waiting.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(waiting.back()->Send("GET /park HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Every handler waits before the other request comes.
  for (int i = 0; i < 2000 && handler_->served < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(handler_->served, 40);
  Client other(port());
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto got = other.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "GET");
  std::set<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.insert("answer " + std::to_string(i));
    ASSERT_TRUE(handler_->answers.Send(base::Background(), "answer " + std::to_string(i)));
  }
  std::set<std::string> answered;
  for (auto& c : waiting) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    answered.insert(r->body);
  }
  EXPECT_EQ(answered, sent);
  EXPECT_LE(asyncio::ThreadCount(), before + 8);  // the server's own small pool at most
}

class TimeLimitTest : public ServerTest {
 protected:
  void Configure(Options& o) override {
    o.idle_timeout = std::chrono::milliseconds(1500);
    o.header_timeout = std::chrono::milliseconds(1500);
    o.body_timeout = std::chrono::milliseconds(1500);
  }
};

// A connection idle between requests, a head that does not finish and a body that stalls are
// cut; a body read that fails on its limit names the cause.
TEST_F(TimeLimitTest, WaitsAreCut) {
  struct Case {
    const char* name;
    std::string send;
    bool answered;  // one answer comes before the cut
  };
  const Case cases[] = {
      {"silent", "", false},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"head unfinished", "GET / HTTP/1.1\r\nHo", false},
      {"body stalled", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", false},
      {"chunked body stalled",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->Send(c.send)) << c.name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].answered) {
      auto r = clients[i]->Read();
      ASSERT_TRUE(r) << cases[i].name;
    }
    EXPECT_TRUE(clients[i]->ClosedByServer()) << cases[i].name;
  }
  // The handlers of the cut bodies end after the close.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(handler_->mu);
      if (handler_->body_errors.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->body_errors,
            (std::vector<std::string>(2, "read tcp: request body timed out")));
}

// The limits are on each wait, not on the whole: a body that keeps coming in small runs and
// a connection that keeps sending requests stay, longer than any one limit.
TEST_F(TimeLimitTest, ActiveConnectionsStay) {
  Client c(port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n"));
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(c.Send("x"));
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(16, 'x'));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.Read()) << i;
  }
}

TEST_F(ServerTest, ServesFilesAndMemoryWholeAndInRanges) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string path =
      std::filesystem::temp_directory_path() / ("httpserve-test-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << data;
  handler_->file = path;
  handler_->mem = data;
  for (const char* p : {"/file", "/mem"}) {
    Client c(port());
    ASSERT_TRUE(c.Send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == data) << p;
    EXPECT_EQ(r->header["accept-ranges"], "bytes");
    EXPECT_EQ(r->header["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
    ASSERT_TRUE(
        c.Send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\nRange: bytes=1-2,-3\r\n\r\n"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    const std::string ct = r->header["content-type"];
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
    const std::string b = ct.substr(ct.find('=') + 1);
    const std::string size = std::to_string(data.size());
    EXPECT_EQ(r->body, "--" + b + "\r\nContent-Range: bytes 1-2/" + size +
                           "\r\nContent-Type: text/plain\r\n\r\nbc\r\n--" + b +
                           "\r\nContent-Range: bytes " + std::to_string(data.size() - 3) + "-" +
                           std::to_string(data.size() - 1) + "/" + size +
                           "\r\nContent-Type: text/plain\r\n\r\n" + data.substr(data.size() - 3) +
                           "\r\n--" + b + "--\r\n");
    EXPECT_EQ(r->header["content-length"], std::to_string(r->body.size()));
    // Small ranges go with the header, large ones through the content path.
    ASSERT_TRUE(
        c.Send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\nRange: bytes=100000-\r\n\r\n"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->body == data.substr(100000));
  }
  std::filesystem::remove(path);
}

TEST_F(ServerTest, ConditionalRequests) {
  handler_->mem = "0123456789";
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"", 200, "0123456789"},
      {"If-None-Match: \"v1\"\r\n", 304, ""},
      {"If-None-Match: W/\"v1\"\r\n", 304, ""},
      {"If-None-Match: \"other\", \"v1\"\r\n", 304, ""},
      {"If-None-Match: *\r\n", 304, ""},
      {"If-None-Match: \"other\"\r\n", 200, "0123456789"},
      {"If-Match: \"v1\"\r\n", 200, "0123456789"},
      {"If-Match: W/\"v1\"\r\n", 412, ""},
      {"If-Match: \"other\"\r\n", 412, ""},
      {"If-Match: *\r\n", 200, "0123456789"},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304, ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "0123456789"},
      {"If-Modified-Since: not a date\r\n", 200, "0123456789"},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, ""},
      {"If-Unmodified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 200, "0123456789"},
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200,
       "0123456789"},
      {"Range: bytes=0-1\r\n", 206, "01"},
      {"Range: bytes=8-100\r\n", 206, "89"},
      {"Range: bytes=-3\r\n", 206, "789"},
      {"Range: bytes=-30\r\n", 206, "0123456789"},
      {"Range: bytes=20-\r\n", 416, "invalid range: failed to overlap\n"},
      {"Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n"},
      {"Range: bytes=3-1\r\n", 416, "invalid range\n"},
      {"Range: bytes=x-1\r\n", 416, "invalid range\n"},
      {"Range: bytes=--1\r\n", 416, "invalid range\n"},
      {"Range: 0-1\r\n", 416, "invalid range\n"},
      {"Range: items=0-1\r\n", 200, "0123456789"},
      {"Range: bytes=0-5,3-9\r\n", 200, "0123456789"},  // overlapping beyond the size
      {"Range: bytes=0-99999999999999999999\r\n", 416, "invalid range\n"},
      {"Range: bytes=0-9223372036854775807\r\n", 206, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: \"v1\"\r\n", 206, "01"},
      {"Range: bytes=0-1\r\nIf-Range: \"v2\"\r\n", 200, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 206, "01"},
      {"Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n", 200, "0123456789"},
  };
  Client c(port());
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send("GET /mem HTTP/1.1\r\nHost: h\r\n" + k.headers + "\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.headers;
    EXPECT_EQ(r->status, k.status) << k.headers;
    EXPECT_EQ(r->body, k.body) << k.headers;
    if (k.status == 304) {
      EXPECT_EQ(r->header.count("content-type"), 0u);
      EXPECT_EQ(r->header.count("last-modified"), 0u);
      EXPECT_EQ(r->header["etag"], "\"v1\"");
    }
    if (k.status == 206 && k.body.size() < 10) {
      EXPECT_TRUE(r->header["content-range"].starts_with("bytes ")) << k.headers;
    }
    if (k.body.starts_with("invalid range: failed")) {
      EXPECT_EQ(r->header["content-range"], "bytes */10");
    }
  }
  // HEAD: the headers of the GET, no body.
  ASSERT_TRUE(c.Send("HEAD /mem HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1\r\n\r\n"));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->header["content-length"], "2");
  ASSERT_TRUE(c.Send("GET /mem HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789") << "the connection is still in step after HEAD";
}

TEST(ParseRangeTest, ThousandRanges) {
  std::string h = "bytes=";
  for (int i = 0; i < 1000; ++i) h += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  std::vector<internal::Range> ranges;
  EXPECT_EQ(internal::ParseRange(h, 5000, &ranges), internal::RangeResult::kRanges);
  EXPECT_EQ(ranges.size(), 1000u);
  EXPECT_EQ(internal::ParseRange("bytes=,,", 5, &ranges), internal::RangeResult::kNone);
  EXPECT_EQ(internal::ParseRange("bytes= 1 - 2 ", 5, &ranges), internal::RangeResult::kRanges);
  EXPECT_EQ(ranges[0].ContentRange(5), "bytes 1-2/5");
}

TEST(UnescapePathTest, Table) {
  EXPECT_EQ(*internal::UnescapePath("/a%2Fb%41%00"), std::string("/a/bA\0", 6));
  EXPECT_EQ(*internal::UnescapePath("/+%20"), "/+ ");
  EXPECT_FALSE(internal::UnescapePath("/%"));
  EXPECT_FALSE(internal::UnescapePath("/%4"));
  EXPECT_FALSE(internal::UnescapePath("/%g0"));
  EXPECT_EQ(internal::UnescapePath("/%zz").error().Text(), "invalid URL escape \"%zz\"");
}

TEST(ListenTest, Errors) {
  auto exec = std::move(*asyncio::Executor::New(1));
  Options o;
  o.executor = exec.get();
  Server s(std::make_shared<TestHandler>(), o);
  auto st = s.Listen("nonsense");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "listen tcp nonsense: address: not host:port with a port of 0 to 65535");
  Server a(std::make_shared<TestHandler>(), o);
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b(std::make_shared<TestHandler>(), o);
  st = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace httpserve
