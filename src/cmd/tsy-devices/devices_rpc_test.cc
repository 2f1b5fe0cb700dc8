// The Devices service over a real loopback connection, in front of a registry on a fake store.
#include "cmd/tsy-devices/devices_rpc.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cmd/tsy-devices/device/fakestore_testutil.h"
#include "pellix/tessary/devices.grpc.pb.h"
#include "rpcutil/testutil/loopback.h"

namespace tsydevices {
namespace {

using namespace std::chrono_literals;
using namespace pellix::tessary;
using google::protobuf::util::MessageDifferencer;

TEST(DevicesRPC, RangeStreamsEveryViewAndErrorsKeepTheirCodes) {
  auto store = std::make_shared<device::testutil::FakeStore>();
  device::Backend backend;
  backend.SetReadWrite(store);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto made =
      device::Manager::NewManager(std::make_shared<logutil::Discard>(), ctx, &backend, 1h, 0s);
  ASSERT_TRUE(made);
  std::unique_ptr<device::Manager> manager = std::move(*made);
  ASSERT_TRUE(manager->Init(0s));
  std::thread switcher([&, ctx = ctx] { (void)backend.Run(ctx); });
  std::thread loop([&] { (void)manager->Run(); });

  DevicesRPC rpc(*manager);
  std::unique_ptr<grpc::Service> service;
  rpcutil::testutil::Loopback server(
      [&](grpc::ServerBuilder& b) { service = RegisterDevicesServer(b, rpc); });
  ASSERT_TRUE(server.ok());
  auto stub = Devices::NewStub(server.Channel());

  {
    grpc::ClientContext c;
    DevicesRange_Response resp;
    auto reader = stub->Range(&c, DevicesRange_Request());
    EXPECT_FALSE(reader->Read(&resp));  // an empty registry: no message
    EXPECT_TRUE(reader->Finish().ok());
  }

  DevicesPublish_Request scan;
  auto* s = scan.mutable_nmap_scan();
  s->mutable_node()->set_id("nodes-1");
  for (const char* mac : {"aa:00:00:00:00:01", "aa:00:00:00:00:02"}) {
    auto* h = s->mutable_response()->add_hosts();
    h->set_ip_address(std::string("10.0.0.") + mac[16]);
    h->set_mac_address(mac);
  }
  {
    grpc::ClientContext c;
    DevicesPublish_Response resp;
    ASSERT_TRUE(stub->Publish(&c, scan, &resp).ok());
  }

  std::map<std::string, Device> streamed;
  {
    grpc::ClientContext c;
    DevicesRange_Response resp;
    auto reader = stub->Range(&c, DevicesRange_Request());
    while (reader->Read(&resp)) streamed[resp.device().id()] = resp.device();
    ASSERT_TRUE(reader->Finish().ok());
  }
  ASSERT_EQ(streamed.size(), 2u);
  for (const auto& [id, view] : streamed) {
    DevicesLoad_Request req;
    req.set_id(id);
    auto loaded = manager->Load(base::Background(), req);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(MessageDifferencer::Equals(view, loaded->device())) << id;
  }

  grpc::ClientContext c;
  DevicesLoad_Request req;
  req.set_id("nope");
  DevicesLoad_Response resp;
  grpc::Status st = stub->Load(&c, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "device nope not found");

  cancel();
  loop.join();
  switcher.join();
}

// A registry on a fake store served over loopback, for the tests below.
struct Served {
  Served() {
    backend.SetReadWrite(store);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    manager = std::move(
        *device::Manager::NewManager(std::make_shared<logutil::Discard>(), ctx, &backend, 1h, 0s));
    EXPECT_TRUE(manager->Init(0s));
    switcher = std::thread([this] { (void)backend.Run(ctx); });
    loop = std::thread([this] { (void)manager->Run(); });
    rpc = std::make_unique<DevicesRPC>(*manager);
    server = std::make_unique<rpcutil::testutil::Loopback>(
        [this](grpc::ServerBuilder& b) { service = RegisterDevicesServer(b, *rpc); });
    EXPECT_TRUE(server->ok());
  }
  ~Served() {
    server.reset();
    cancel();
    loop.join();
    switcher.join();
  }
  // Calls a method with raw request bytes: (status, messages received).
  std::pair<grpc::Status, int> Raw(const std::string& method, const std::string& bytes,
                                   bool stream) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer req(&slice, 1), resp;
    grpc::ClientContext c;
    grpc::internal::RpcMethod m(method.c_str(), stream ? grpc::internal::RpcMethod::SERVER_STREAMING
                                                       : grpc::internal::RpcMethod::NORMAL_RPC);
    if (!stream) {
      auto st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          server->Channel().get(), m, &c, req, &resp);
      return {st, 0};
    }
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(server->Channel().get(), m,
                                                                      &c, req));
    int n = 0;
    while (reader->Read(&resp)) ++n;
    return {reader->Finish(), n};
  }

  std::shared_ptr<device::testutil::FakeStore> store =
      std::make_shared<device::testutil::FakeStore>();
  device::Backend backend;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<device::Manager> manager;
  std::thread switcher, loop;
  std::unique_ptr<DevicesRPC> rpc;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<rpcutil::testutil::Loopback> server;
};

TEST(DevicesRPC, RequestsThatDoNotParseAreInvalidArgument) {
  Served s;
  const std::string badText("\x0a\x02\xff\xfe", 4);  // field 1: a text that is no UTF-8
  const std::string cutShort(
      "\x0a\x05"
      "ab",
      4);  // a field longer than the bytes left
  struct Case {
    std::string method, bytes, type;
    bool stream = false;
  } cases[] = {
      {"Load", badText, "pellix.tessary.DevicesLoad.Request"},
      {"Delete", badText, "pellix.tessary.DevicesDelete.Request"},
      {"Publish", cutShort, "pellix.tessary.DevicesPublish.Request"},
      {"Status", cutShort, "pellix.tessary.DevicesStatus.Request"},
      {"Range", cutShort, "pellix.tessary.DevicesRange.Request", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto [st, n] = s.Raw("/pellix.tessary.Devices/" + tc.method, tc.bytes, tc.stream);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "rpcutil: cannot parse the request as " + tc.type);
    EXPECT_EQ(n, 0);
  }
  // Well-formed bytes still reach the registry.
  auto [st, n] = s.Raw("/pellix.tessary.Devices/Load", std::string("\x0a\x01x", 3), false);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "device x not found");
}

TEST(DevicesRPC, LongIdsAreCutInErrorTexts) {
  Served s;
  auto stub = Devices::NewStub(s.server->Channel());
  const std::string id(3'000'000, 'i');
  const std::string cut = std::string(256, 'i') + "... (3000000 bytes)";
  {
    grpc::ClientContext c;
    DevicesLoad_Request req;
    req.set_id(id);
    DevicesLoad_Response resp;
    grpc::Status st = stub->Load(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "device " + cut + " not found");
  }
  {
    grpc::ClientContext c;
    DevicesPublish_Request req;
    req.mutable_unavailability()->set_id(id);
    DevicesPublish_Response resp;
    grpc::Status st = stub->Publish(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "device not found: " + cut);
  }
  {
    grpc::ClientContext c;
    DevicesLoad_Request req;
    req.set_id(std::string(256, 'i'));  // short enough: shown whole
    DevicesLoad_Response resp;
    EXPECT_EQ(stub->Load(&c, req, &resp).error_message(),
              "device " + std::string(256, 'i') + " not found");
  }
}

}  // namespace
}  // namespace tsydevices
