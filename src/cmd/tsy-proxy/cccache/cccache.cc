#include "cmd/tsy-proxy/cccache/cccache.h"

#include <grpcpp/create_channel.h>

namespace tsyproxy::cccache {

namespace {

// What the node may send on one stream ahead of what tsy-proxy has taken: a fixed window in
// place of the framework's estimate of the link (which grew to tens of MiB per stream on a fast
// link), so that an exchange whose client stops reading holds that much at most. 1 MiB keeps a
// 100 Mbit/s link busy up to a round trip of 80 ms.
constexpr int kStreamWindow = 1 << 20;

}  // namespace

base::Result<std::shared_ptr<grpc::Channel>> GrpcDialer::Dial(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  auto ch = grpc::CreateCustomChannel(target, creds, args);
  if (ch == nullptr) return base::Err(base::Error("grpc: cannot dial " + target));
  return ch;
}

std::optional<CachedClientConn> ClientConnCache::syncGetNodeConnection(const Node& key) {
  std::shared_lock lock(mu_);
  if (auto it = connByNode_.find(key); it != connByNode_.end()) return it->second;
  return std::nullopt;
}

base::Result<CachedClientConn> ClientConnCache::syncCreateConnection(const Node& key) {
  std::unique_lock lock(mu_);
  // Another caller may have made it in between.
  if (auto it = connByNode_.find(key); it != connByNode_.end()) return it->second;
  auto conn = dialer_->Dial(key.Host, grpc::InsecureChannelCredentials());
  if (!conn) return base::Err(conn.error());
  CachedClientConn entry{*conn, pellix::tessary::Remote::NewStub(*conn), base::Clock::now()};
  connByNode_.emplace(key, entry);
  return entry;
}

base::Result<CachedClientConn> ClientConnCache::Get(const std::string& id,
                                                    const std::string& host) {
  Node key{id, host};
  if (auto found = syncGetNodeConnection(key)) return *found;
  return syncCreateConnection(key);
}

size_t ClientConnCache::size() {
  std::shared_lock lock(mu_);
  return connByNode_.size();
}

std::string DialTarget(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace tsyproxy::cccache
