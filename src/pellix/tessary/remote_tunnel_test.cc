// The Remote registration with tunnel handlers of the callback API: they serve HttpProxy and
// HttpStream, and the implementation every other method.
#include <gtest/gtest.h>

#include "asyncio/executor.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/server.h"
#include "rpcutil/testutil/loopback.h"

namespace pellix::tessary {
namespace {

using Bidi = grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>;

// Answers NmapScan.
class Impl : public UnimplementedRemoteServer {
 public:
  void NmapScan(const base::Context&, const NmapScan_Request&,
                rpcutil::UnaryDone<NmapScan_Response> done) override {
    NmapScan_Response resp;
    resp.add_warnings("scanned");
    done(std::move(resp));
  }
};

// A stream handler that refuses every call at once.
class Refuse final : public Bidi {
 public:
  Refuse() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "tunnel busy")); }
  void OnDone() override { delete this; }
};

TEST(RemoteTunnelHandlersTest, HandlersServeTheTunnelMethodsAndTheRestStaysWithTheImpl) {
  RemoteTunnelHandlers tunnel;
  tunnel.HttpProxy = [](const base::Context&, const HttpProxy_Request& r,
                        rpcutil::UnaryDone<HttpProxy_Response> done) {
    // Completes later, from another thread, as an asynchronous handler does.
    asyncio::Shared().Post([id = r.id(), done] {
      HttpProxy_Response out;
      out.set_id("tunnel:" + id);
      out.set_status(204);
      done(out);
    });
  };
  tunnel.HttpStream = [](grpc::CallbackServerContext*) -> Bidi* { return new Refuse; };
  Impl impl;
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, impl, tunnel); });
  ASSERT_TRUE(lb.ok());
  auto client = NewRemoteClient(lb.Channel());

  HttpProxy_Request req;
  req.set_id("x1");
  auto resp = client->HttpProxy(base::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->id(), "tunnel:x1");
  EXPECT_EQ(resp->status(), 204u);

  auto stream = client->HttpStream(base::Background());
  ASSERT_TRUE(stream.has_value());
  auto frame = (*stream)->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::UNAVAILABLE);

  auto scanned = client->NmapScan(base::Background(), NmapScan_Request());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(scanned->warnings(0), "scanned");
}

TEST(RemoteTunnelHandlersTest, AnAbsentHandlersMethodAnswersUnimplemented) {
  RemoteTunnelHandlers tunnel;
  tunnel.HttpStream = [](grpc::CallbackServerContext*) -> Bidi* { return new Refuse; };
  Impl impl;
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, impl, tunnel); });
  ASSERT_TRUE(lb.ok());
  auto client = NewRemoteClient(lb.Channel());
  HttpProxy_Request req;
  req.set_id("x2");
  auto resp = client->HttpProxy(base::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(resp.error().Text(),
            "rpc error: code = Unimplemented desc = method HttpProxy not implemented");
  // The stream's handler still serves.
  auto stream = client->HttpStream(base::Background());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->Recv().error().Code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace pellix::tessary
