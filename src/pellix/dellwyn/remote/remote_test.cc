#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "pellix/dellwyn/remote/sessions.h"
#include "pellix/dellwyn/remote/system.h"
#include "pellix/dellwyn/remote/zone.h"
#include "rpcutil/proto.h"
#include "rpcutil/testutil/loopback.h"
#include "rpcutil/testutil/schema.h"

namespace pellix::dellwyn::remote {
namespace {

using rpcutil::testutil::Hex;

std::string Join(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + sep;
  return out;
}

TEST(SchemaTest, DescriptorSetAndLinkedDescriptorsMatchTable) {
  auto want = rpcutil::testutil::ReadTable(SCHEMA_TABLE);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  auto names = rpcutil::testutil::FileNames(*want);
  ASSERT_EQ(names, (std::vector<std::string>{"pellix/dellwyn/remote/models.proto",
                                             "pellix/dellwyn/remote/sessions.proto",
                                             "pellix/dellwyn/remote/system.proto"}));
  auto got = rpcutil::testutil::RenderSet(SCHEMA_DESCRIPTORS, names);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Join(rpcutil::testutil::Diff(*want, *got)), "");

  std::vector<std::string> linked;
  for (const auto* file : SchemaFiles()) {
    auto lines = rpcutil::testutil::Render(*file);
    linked.insert(linked.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(Join(rpcutil::testutil::Diff(*want, linked)), "");
}

// --- zone text form

TEST(ZoneTest, MarshalText) {
  struct Case {
    int zone;
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {0, "", nullptr},
      {1, "lan", nullptr},
      {2, "wan", nullptr},
      {7, nullptr, "remote.Net_Zone value 7 invalid"},
      {-1, nullptr, "remote.Net_Zone value -1 invalid"},
  };
  for (const auto& c : cases) {
    auto text = MarshalText(static_cast<Net_Zone>(c.zone));
    if (c.err == nullptr) {
      ASSERT_TRUE(text.has_value()) << c.zone;
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text.has_value()) << c.zone;
      EXPECT_EQ(text.error().Text(), c.err);
    }
  }
}

TEST(ZoneTest, UnmarshalText) {
  struct Case {
    const char* text;
    Net_Zone want;  // the zone after the call, which starts as ZONE_LAN
    bool ok;
  };
  const Case cases[] = {
      {"", Net_Zone_ZONE_UNKNOWN, true},        {"wan", Net_Zone_ZONE_WAN, true},
      {"WAN", Net_Zone_ZONE_WAN, true},         {"Lan", Net_Zone_ZONE_LAN, true},
      {"unknown", Net_Zone_ZONE_UNKNOWN, true}, {"UnKnOwN", Net_Zone_ZONE_UNKNOWN, true},
      {"zone_lan", Net_Zone_ZONE_LAN, false},   {"1", Net_Zone_ZONE_LAN, false},
      {"lan ", Net_Zone_ZONE_LAN, false},       {"dmz", Net_Zone_ZONE_LAN, false},
  };
  for (const auto& c : cases) {
    Net_Zone zone = Net_Zone_ZONE_LAN;
    auto st = UnmarshalText(c.text, &zone);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    EXPECT_EQ(zone, c.want) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), std::string("remote.Net_Zone invalid text: ") + c.text);
    }
  }
}

TEST(ZoneTest, ZoneTextsAndEnumName) {
  EXPECT_EQ(Join(ZoneTexts(), ","), "wan,lan,,");
  EXPECT_EQ(ZoneTexts().size(), 3u);
  EXPECT_EQ(String(Net_Zone_ZONE_LAN), "ZONE_LAN");
  EXPECT_EQ(String(static_cast<Net_Zone>(5)), "5");
}

// --- message forms

TEST(MessagesTest, WireBytes) {
  Access wan_lan;
  wan_lan.mutable_policy_wan_lan()->set_enable_wan(true);
  (*wan_lan.mutable_policy_wan_lan()->mutable_zone_overrides())["e"] = Net_Zone_ZONE_WAN;
  EXPECT_EQ(Hex(rpcutil::Marshal(wan_lan)), "2a 09 38 01 42 05 0a 01 65 10 02");

  Access zones;
  zones.mutable_policy_wan_lan();
  zones.mutable_policy_allow_zone_names()->add_acl("z");
  EXPECT_FALSE(zones.has_policy_wan_lan());
  EXPECT_EQ(Hex(rpcutil::Marshal(zones)), "32 03 0a 01 7a");

  SessionsConfigureRequest configure;
  configure.set_session_id("i");
  configure.mutable_config();
  EXPECT_EQ(Hex(rpcutil::Marshal(configure)), "0a 01 69 12 00");

  EXPECT_EQ(rpcutil::Marshal(SystemResetResponse()), "");
  EXPECT_EQ(rpcutil::Marshal(SessionsDeleteRequest()), "");
}

TEST(MessagesTest, ZoneOverrideToUnknownIsKept) {
  Session_Config config;
  (*config.mutable_zone_overrides())["eth0"] = Net_Zone_ZONE_UNKNOWN;
  const std::string bytes = rpcutil::Marshal(config);
  EXPECT_EQ(Hex(bytes), "42 08 0a 04 65 74 68 30 10 00");
  Session_Config back;
  ASSERT_TRUE(rpcutil::Unmarshal(bytes, &back));
  ASSERT_EQ(back.zone_overrides().count("eth0"), 1u);
  EXPECT_EQ(back.zone_overrides().at("eth0"), Net_Zone_ZONE_UNKNOWN);
}

TEST(MessagesTest, JsonForms) {
  SystemIptablesResponse out;
  out.set_output("ok\n");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(out, &json).ok());
  EXPECT_EQ(json, R"({"output":"b2sK"})");

  Session session;
  session.mutable_config()->set_corvath_ip("10.1.0.1");
  session.mutable_config()->add_devices()->set_zone(Net_Zone_ZONE_WAN);
  session.mutable_state()->set_timestamp(1700000000000000000);
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(session, &json).ok());
  EXPECT_EQ(json, R"({"config":{"corvathIp":"10.1.0.1","devices":[{"zone":"ZONE_WAN"}]},)"
                  R"("state":{"timestamp":"1700000000000000000"}})");
}

// --- services

template <typename T>
void ExpectUnimplemented(const base::Result<T>& r, const std::string& method) {
  ASSERT_FALSE(r.has_value()) << method;
  EXPECT_EQ(r.error().Code(), 12) << method;
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = Unimplemented desc = method " + method + " not implemented");
}

class ConnectOnly : public UnimplementedSessionsServer {
 public:
  void Connect(const base::Context&, const SessionsConnectRequest& req,
               rpcutil::UnaryDone<SessionsConnectResponse> done) override {
    SessionsConnectResponse resp;
    resp.mutable_session()->set_id(req.session_id());
    resp.mutable_session()->mutable_state()->set_connected(true);
    done(resp);
  }
};

TEST(SessionsServiceTest, UnprovidedMethodsAnswerUnimplemented) {
  ConnectOnly impl;
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = RegisterSessionsServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto client = NewSessionsClient(lb.Channel());
  auto ctx = base::Background();
  ExpectUnimplemented(client->Create(ctx, {}), "Create");
  ExpectUnimplemented(client->Disconnect(ctx, {}), "Disconnect");
  ExpectUnimplemented(client->Delete(ctx, {}), "Delete");
  ExpectUnimplemented(client->Disable(ctx, {}), "Disable");
  ExpectUnimplemented(client->Enable(ctx, {}), "Enable");
  ExpectUnimplemented(client->AddDevice(ctx, {}), "AddDevice");
  ExpectUnimplemented(client->AddRoute(ctx, {}), "AddRoute");
  ExpectUnimplemented(client->SetUserMac(ctx, {}), "SetUserMac");
  SessionsConnectRequest req;
  req.set_session_id("s1");
  auto resp = client->Connect(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->session().id(), "s1");
  EXPECT_TRUE(resp->session().state().connected());
}

// A stream's source over a list of sessions: at most room of them per batch, then end.
template <typename Resp>
class ListSource final : public rpcutil::StreamSource<Resp> {
 public:
  ListSource(int sessions, base::Status end) : left_(sessions), end_(std::move(end)) {}
  void Next(const base::Context&, size_t room,
            std::function<void(rpcutil::Batch<Resp>)> give) override {
    rpcutil::Batch<Resp> batch;
    for (; left_ > 0 && batch.messages.size() < room; --left_) {
      batch.messages.emplace_back().mutable_session()->set_id("s" + std::to_string(next_++));
    }
    if (left_ == 0) batch.end = end_;
    give(std::move(batch));
  }

 private:
  int left_;
  int next_ = 0;
  base::Status end_;
};

// Sessions sends the sessions it holds; Disable sends one, then fails.
class StreamingSystem : public UnimplementedSystemServer {
 public:
  explicit StreamingSystem(int sessions) : sessions_(sessions) {}
  StreamOf<System_SessionsServer> Sessions(const base::Context&,
                                           const SystemSessionsRequest&) override {
    return std::make_unique<ListSource<SystemSessionsResponse>>(sessions_, base::Ok());
  }
  StreamOf<System_DisableServer> Disable(const base::Context&,
                                         const SystemDisableRequest&) override {
    return std::make_unique<ListSource<SystemDisableResponse>>(
        1, base::Err(rpcutil::CodeError(grpc::StatusCode::FAILED_PRECONDITION, "hook failed")));
  }
  void Reset(const base::Context&, const SystemResetRequest&,
             rpcutil::UnaryDone<SystemResetResponse> done) override {
    done(SystemResetResponse());
  }

 private:
  int sessions_;
};

template <typename Stream>
std::vector<std::string> Drain(Stream& stream, base::Error* end) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto msg = stream.Recv();
    if (!msg) {
      *end = msg.error();
      break;
    }
    ids.push_back(msg->session().id());
  }
  return ids;
}

TEST(SystemServiceTest, DefaultsAnswerUnimplementedWithoutMessages) {
  UnimplementedSystemServer impl;
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = RegisterSystemServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto client = NewSystemClient(lb.Channel());
  auto ctx = base::Background();
  ExpectUnimplemented(client->Metadata(ctx, {}), "Metadata");
  ExpectUnimplemented(client->Config(ctx, {}), "Config");
  ExpectUnimplemented(client->State(ctx, {}), "State");
  ExpectUnimplemented(client->Reset(ctx, {}), "Reset");
  ExpectUnimplemented(client->Iptables(ctx, {}), "Iptables");
  ExpectUnimplemented(client->ZoneOfInterface(ctx, {}), "ZoneOfInterface");

  struct Case {
    const char* method;
    std::function<std::vector<std::string>(base::Error*)> run;
  };
  const Case cases[] = {
      {"Sessions", [&](base::Error* end) { return Drain(**client->Sessions(ctx, {}), end); }},
      {"Disable", [&](base::Error* end) { return Drain(**client->Disable(ctx, {}), end); }},
      {"Enable", [&](base::Error* end) { return Drain(**client->Enable(ctx, {}), end); }},
  };
  for (const auto& c : cases) {
    base::Error end("none");
    EXPECT_TRUE(c.run(&end).empty()) << c.method;
    EXPECT_EQ(end.Code(), 12) << c.method;
    EXPECT_EQ(end.Text(), std::string("rpc error: code = Unimplemented desc = method ") + c.method +
                              " not implemented");
  }
}

// Calls a method with raw request bytes that no message parses from (a field longer than the
// bytes left): the status and the number of messages received.
std::pair<grpc::Status, int> CallCutShort(rpcutil::testutil::Loopback& lb,
                                          const std::string& method, bool stream) {
  const std::string bytes(
      "\x0a\x05"
      "ab",
      4);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer req(&slice, 1), resp;
  grpc::ClientContext c;
  grpc::internal::RpcMethod m(method.c_str(), stream ? grpc::internal::RpcMethod::SERVER_STREAMING
                                                     : grpc::internal::RpcMethod::NORMAL_RPC);
  if (!stream) {
    return {grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
                lb.Channel().get(), m, &c, req, &resp),
            0};
  }
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(lb.Channel().get(), m, &c,
                                                                    req));
  int n = 0;
  while (reader->Read(&resp)) ++n;
  return {reader->Finish(), n};
}

TEST(ServicesTest, RequestsThatDoNotParseAreInvalidArgument) {
  UnimplementedSessionsServer sessions;
  UnimplementedSystemServer system;
  std::unique_ptr<grpc::Service> svc1, svc2;
  rpcutil::testutil::Loopback lb([&](grpc::ServerBuilder& b) {
    svc1 = RegisterSessionsServer(b, sessions);
    svc2 = RegisterSystemServer(b, system);
  });
  ASSERT_TRUE(lb.ok());
  struct Case {
    std::string service, method;
    bool stream = false;
  } cases[] = {
      {"Sessions", "Create"},       {"Sessions", "Connect"},     {"Sessions", "Disconnect"},
      {"Sessions", "Delete"},       {"Sessions", "Disable"},     {"Sessions", "Enable"},
      {"Sessions", "AddDevice"},    {"Sessions", "AddRoute"},    {"Sessions", "SetUserMac"},
      {"System", "Metadata"},       {"System", "Config"},        {"System", "State"},
      {"System", "Reset"},          {"System", "Iptables"},      {"System", "ZoneOfInterface"},
      {"System", "Sessions", true}, {"System", "Disable", true}, {"System", "Enable", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.service + "/" + tc.method);
    auto [st, n] =
        CallCutShort(lb, "/pellix.dellwyn.remote." + tc.service + "/" + tc.method, tc.stream);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "rpcutil: cannot parse the request as pellix.dellwyn.remote." +
                                      tc.service + tc.method + "Request");
    EXPECT_EQ(n, 0);
  }
}

TEST(SystemServiceTest, StreamsEndWithEndOfStreamOrTheStatusAfterTheMessagesSent) {
  struct Case {
    int sessions;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{0, {}}, {3, {"s0", "s1", "s2"}}};
  for (const auto& c : cases) {
    StreamingSystem impl(c.sessions);
    std::unique_ptr<grpc::Service> svc;
    rpcutil::testutil::Loopback lb(
        [&](grpc::ServerBuilder& b) { svc = RegisterSystemServer(b, impl); });
    ASSERT_TRUE(lb.ok());
    auto client = NewSystemClient(lb.Channel());
    auto stream = client->Sessions(base::Background(), {});
    ASSERT_TRUE(stream.has_value());
    base::Error end("none");
    EXPECT_EQ(Drain(**stream, &end), c.ids);
    EXPECT_TRUE(end.Is(base::ErrorKind::kEOF)) << end.Text();

    auto disable = client->Disable(base::Background(), {});
    ASSERT_TRUE(disable.has_value());
    EXPECT_EQ(Drain(**disable, &end), std::vector<std::string>{"s0"});
    EXPECT_EQ(end.Code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(end.Text(), "rpc error: code = FailedPrecondition desc = hook failed");

    auto reset = client->Reset(base::Background(), {});
    ASSERT_TRUE(reset.has_value()) << reset.error().Text();
    EXPECT_EQ(reset->ByteSizeLong(), 0u);
  }
}

TEST(SystemServiceTest, ServedOverUnixSocket) {
  char dir_template[] = "/tmp/dellwyn-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string target = "unix:" + dir + "/server.sock";
  StreamingSystem impl(1);
  std::unique_ptr<grpc::Service> svc;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials());
  svc = RegisterSystemServer(builder, impl);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  {
    auto client = NewSystemClient(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    auto stream = client->Sessions(base::Background(), {});
    ASSERT_TRUE(stream.has_value());
    base::Error end("none");
    EXPECT_EQ(Drain(**stream, &end), std::vector<std::string>{"s0"});
    EXPECT_TRUE(end.Is(base::ErrorKind::kEOF));
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellix::dellwyn::remote
