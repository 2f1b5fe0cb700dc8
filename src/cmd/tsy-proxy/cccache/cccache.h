// ClientConnCache: one RPC client connection per node id and dial target, dialled the first
// time the node is asked for and kept for the life of the process. Entries are never removed,
// replaced or closed: a node whose address changes gets a second entry beside the first.
//
//   tsyproxy::cccache::ClientConnCache cache(std::make_shared<GrpcDialer>());
//   auto conn = cache.Get(node_id, tsyproxy::cccache::DialTarget(address, 9045));
//
// Thread safety: Get may be called from any number of threads at once. Lookups share the
// reader side of the lock; a new entry is made under the writer side, after a second lookup,
// so one key is dialled once however many callers ask for it first. The dial does not wait
// for the connection (the framework makes it, and re-makes it after losses, in the
// background), so the writer side is held only briefly.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/rwlock.h"
#include "base/timer.h"
#include "pellix/tessary/remote.grpc.pb.h"

namespace tsyproxy::cccache {

// The key: the node id and the dial target.
struct Node {
  std::string ID;
  std::string Host;
  auto operator<=>(const Node&) const = default;
};

struct CachedClientConn {
  std::shared_ptr<grpc::Channel> conn;
  // The node's Remote service over conn, made once with it (a stub may serve any number of
  // calls at once).
  std::shared_ptr<pellix::tessary::Remote::StubInterface> remote;
  base::Clock::time_point TimeCreated;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials target with these credentials; returns at once.
  virtual base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds) = 0;
};

// Dials with the given credentials and no deadline, with a fixed flow-control window per stream
// (1 MiB): what a node may send ahead of a stream's reader.
class GrpcDialer final : public Dialer {
 public:
  base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds) override;
};

class ClientConnCache {
 public:
  explicit ClientConnCache(std::shared_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}

  // The key's entry, dialled (plaintext) on first use. A dial error is returned and nothing is
  // stored, so the next call dials again.
  base::Result<CachedClientConn> Get(const std::string& id, const std::string& host);

  size_t size();

 private:
  std::optional<CachedClientConn> syncGetNodeConnection(const Node& key);
  base::Result<CachedClientConn> syncCreateConnection(const Node& key);

  base::RWLock mu_;
  std::map<Node, CachedClientConn> connByNode_;
  std::shared_ptr<Dialer> dialer_;
};

// host:port as a dial target; an IPv6 literal is bracketed ("[fd00::1]:9045"), so that its
// colons are not taken for the port's.
std::string DialTarget(const std::string& host, int port);

}  // namespace tsyproxy::cccache
