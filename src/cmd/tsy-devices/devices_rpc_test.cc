// The Devices service over a real loopback connection, in front of a registry on a fake store.
#include "cmd/tsy-devices/devices_rpc.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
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
  auto made = device::Manager::NewManager(std::make_shared<logutil::Discard>(), ctx, &backend,
                                          1h, 0s);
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

}  // namespace
}  // namespace tsydevices
