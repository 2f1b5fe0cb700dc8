// Test support: the node's tunnel methods served by a real gRPC server on 127.0.0.1, a client of
// it, the log lines and heartbeats they produce, and builders of frames.
//
// Thread safety: make and destroy on the test's thread; the recorders may be read from any.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "logutil/test_capture.h"
#include "pellix/tessary/http/node.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/testutil/loopback.h"

namespace pellix::tessary::http::testutil {

// The descriptors this process holds open now.
inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

inline KV Line(const std::string& k, const std::string& v) {
  KV kv;
  kv.set_key(k);
  kv.set_value(v);
  return kv;
}

inline HttpStream_Request HeaderFrame(const std::string& method, const std::string& url,
                                      std::vector<KV> header = {},
                                      std::vector<std::string> trailer = {}, int64_t timeout = 0) {
  HttpStream_Request f;
  auto* h = f.mutable_header();
  h->set_id("stream-1");
  h->set_method(method);
  h->set_url(url);
  for (auto& kv : header) *h->add_header() = kv;
  for (auto& t : trailer) *h->add_trailer() = t;
  h->set_timeout(timeout);
  return f;
}
inline HttpStream_Request ChunkFrame(const std::string& data) {
  HttpStream_Request f;
  f.mutable_chunk()->set_data(data);
  return f;
}
inline HttpStream_Request TrailerFrame(std::vector<KV> lines = {}) {
  HttpStream_Request f;
  auto* t = f.mutable_trailer();
  for (auto& kv : lines) *t->add_trailer() = kv;
  return f;
}

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override { Serve(std::make_shared<DeviceTransport>()); }
  void TearDown() override {
    client_.reset();
    lb_.reset();
  }

  // (Re)starts the server over this transport.
  void Serve(std::shared_ptr<DeviceTransport> transport) {
    client_.reset();
    lb_.reset();
    logs_.writer->SetLevel(logutil::Level::kDebug);
    transport_ = transport;
    tunnel_ = std::make_unique<NodeTunnel>(NodeTunnel::Options{.logger = logs_.log,
                                                               .heartbeat =
                                                                   [this](const std::string& host) {
                                                                     std::lock_guard lock(mu_);
                                                                     beats_.push_back(host);
                                                                   },
                                                               .transport = transport});
    lb_ = std::make_unique<rpcutil::testutil::Loopback>([&](grpc::ServerBuilder& b) {
      svc_ = RegisterRemoteServer(b, impl_, tunnel_->Handlers());
    });
    ASSERT_TRUE(lb_->ok());
    client_ = NewRemoteClient(lb_->Channel());
  }

  std::vector<std::string> Beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }

  // The outcome of one stream: the frames received, and the call's end (EOF for OK).
  struct StreamResult {
    std::vector<HttpStream_Response> frames;
    base::Error end = base::EndOfFile();
    bool ok() const { return end.Is(base::ErrorKind::kEOF); }
    std::string Body() const {
      std::string b;
      for (const auto& f : frames) {
        if (f.has_chunk()) b += f.chunk().data();
      }
      return b;
    }
    std::vector<std::string> Kinds() const {
      std::vector<std::string> k;
      for (const auto& f : frames) k.push_back(MemberKind(f));
      return k;
    }
  };

  // Sends the frames (and the half-close when asked), then receives until the call ends.
  StreamResult Exchange(const std::vector<HttpStream_Request>& frames, bool half_close = true,
                        const base::Context& ctx = base::Background()) {
    StreamResult r;
    auto s = client_->HttpStream(ctx);
    if (!s) {
      r.end = s.error();
      return r;
    }
    for (const auto& f : frames) {
      if (!(*s)->Send(f)) break;
    }
    if (half_close) (void)(*s)->CloseSend();
    return ReceiveAll(**s);
  }

  static StreamResult ReceiveAll(Remote_HttpStreamClient& s) {
    StreamResult r;
    for (int i = 0; i < 100000; ++i) {
      auto f = s.Recv();
      if (!f) {
        r.end = f.error();
        return r;
      }
      r.frames.push_back(std::move(*f));
    }
    r.end = base::Error("too many frames");
    return r;
  }

  logutil::Captured logs_;
  std::mutex mu_;
  std::vector<std::string> beats_;
  std::shared_ptr<DeviceTransport> transport_;
  std::unique_ptr<NodeTunnel> tunnel_;
  UnimplementedRemoteServer impl_;
  std::unique_ptr<grpc::Service> svc_;
  std::unique_ptr<rpcutil::testutil::Loopback> lb_;
  std::unique_ptr<RemoteClient> client_;
};

}  // namespace pellix::tessary::http::testutil
