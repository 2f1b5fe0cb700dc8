// Wire, JSON and text forms of the tessary messages.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"
#include "pellix/tessary/tessary.h"
#include "rpcutil/proto.h"
#include "rpcutil/testutil/schema.h"

namespace pellix::tessary {
namespace {

using google::protobuf::Message;
using rpcutil::testutil::Hex;

struct WireCase {
  const char* name;
  std::function<std::string()> encode;
  const char* hex;
};

template <typename M>
std::function<std::string()> Encode(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    return rpcutil::Marshal(m);
  };
}

TEST(MessagesTest, WireBytes) {
  const WireCase cases[] = {
      {"empty chunk frame", Encode<HttpStream_Request>([](auto& m) { m.mutable_chunk(); }),
       "1a 00"},
      {"chunk frame with bytes",
       Encode<HttpStream_Request>([](auto& m) { m.mutable_chunk()->set_data("ab"); }),
       "1a 04 0a 02 61 62"},
      {"scan answer with one warning and no hosts",
       Encode<NmapScan_Response>([](auto& m) { m.add_warnings("w"); }), "52 01 77"},
      {"host names under field 5, services under 15", Encode<Nmap_Host>([](auto& m) {
         m.add_hostnames("h");
         m.add_services();
       }),
       "2a 01 68 7a 00"},
      {"service scripts under field 15", Encode<Nmap_Service>([](auto& m) { m.add_scripts(); }),
       "7a 00"},
      {"script with an empty protocol list set",
       Encode<Nmap_Script>([](auto& m) { m.mutable_rdp_enum_encryption(); }), "1a 00"},
      {"protocols packed, a number without a name kept",
       Encode<Nmap_Script_RdpEnumEncryption>([](auto& m) {
         m.add_protocols(Nmap_Script_RdpEnumEncryption_Protocol_PROTOCOL_NATIVE);
         m.add_protocols(static_cast<Nmap_Script_RdpEnumEncryption_Protocol>(9));
       }),
       "0a 02 01 09"},
      {"proxy request trailer is field 7 of KV",
       Encode<HttpProxy_Request>([](auto& m) { m.add_trailer(); }), "3a 00"},
      {"stream request header trailer is field 6 of names",
       Encode<HttpStream_Request_Header>([](auto& m) { m.add_trailer("X"); }), "32 01 58"},
      {"stream response header trailer is field 4",
       Encode<HttpStream_Response_Header>([](auto& m) { m.add_trailer("X"); }), "22 01 58"},
      {"guacamole session fields 5, 6, 9, 11, 12", Encode<GuacamoleSession>([](auto& m) {
         m.set_protocol("p");
         (*m.mutable_parameters())["k"] = "v";
         m.set_url("u");
         m.set_password("s");
         m.add_conditions();
       }),
       "2a 01 70 32 06 0a 01 6b 12 01 76 4a 01 75 5a 01 73 62 00"},
      {"web-terminal session host 3, url 9", Encode<SshttydSession>([](auto& m) {
         m.set_host("h");
         m.set_url("u");
       }),
       "1a 01 68 4a 01 75"},
      // Messages whose fields are all zero encode to nothing.
      {"script without id, output or member", Encode<Nmap_Script>([](auto&) {}), ""},
      {"publish order with no case", Encode<DevicesPublish_Request>([](auto&) {}), ""},
      {"status answer not ready, writable, no stats", Encode<DevicesStatus_Response>([](auto& m) {
         m.set_ready(false);
         m.set_read_only(false);
       }),
       ""},
      {"session list without sessions", Encode<ListGuacamoleSessionsResponse>([](auto&) {}), ""},
      {"device with zero values", Encode<Device>([](auto& m) {
         m.set_id("");
         m.set_delete_(false);
       }),
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.encode()), c.hex) << c.name;
  }
}

TEST(MessagesTest, AllZeroMessageDecodesEqualToReset) {
  Device d;
  d.set_name("x");
  d.Clear();
  Device back;
  back.set_flush(true);
  ASSERT_TRUE(rpcutil::Unmarshal("", &back));  // parsing replaces the message
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, d));
}

TEST(MessagesTest, EmptyChunkReadsBackAsChunkFrame) {
  HttpStream_Request frame;
  ASSERT_TRUE(rpcutil::Unmarshal(std::string("\x1a\x00", 2), &frame));
  EXPECT_EQ(frame.data_case(), HttpStream_Request::kChunk);
  EXPECT_EQ(frame.chunk().data(), "");
}

TEST(MessagesTest, SettingOneCaseReplacesTheOther) {
  HttpStream_Request frame;
  frame.mutable_header()->set_id("1");
  frame.mutable_chunk()->set_data("d");
  EXPECT_EQ(frame.data_case(), HttpStream_Request::kChunk);
  EXPECT_FALSE(frame.has_header());
  EXPECT_EQ(Hex(rpcutil::Marshal(frame)), "1a 03 0a 01 64");

  DevicesPublish_Request order;
  order.mutable_nmap_scan()->mutable_node()->set_id("n");
  (*order.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:dd:ee:ff"] = "printer";
  EXPECT_EQ(order.data_case(), DevicesPublish_Request::kManualMacName);
  EXPECT_FALSE(order.has_nmap_scan());
}

TEST(MessagesTest, ProtocolsReadPackedAndUnpackedAndKeepUnnamedNumbers) {
  const std::string unpacked("\x08\x01\x08\x09", 4);
  const std::string packed("\x0a\x02\x01\x09", 4);
  for (const auto& wire : {unpacked, packed}) {
    Nmap_Script_RdpEnumEncryption m;
    ASSERT_TRUE(rpcutil::Unmarshal(wire, &m));
    ASSERT_EQ(m.protocols_size(), 2);
    EXPECT_EQ(m.protocols(0), Nmap_Script_RdpEnumEncryption_Protocol_PROTOCOL_NATIVE);
    EXPECT_EQ(static_cast<int>(m.protocols(1)), 9);
    EXPECT_EQ(rpcutil::Marshal(m), packed);
  }
}

TEST(MessagesTest, StoredRecordKeepsFieldsItDoesNotKnow) {
  Device_State state;
  state.set_id("d1");
  // Field 99 (varint 7), which the schema does not declare.
  const std::string stored = rpcutil::Marshal(state) + std::string("\x98\x06\x07", 3);
  Device_State read;
  ASSERT_TRUE(rpcutil::Unmarshal(stored, &read));
  EXPECT_EQ(read.id(), "d1");
  EXPECT_EQ(rpcutil::Marshal(read), stored);
}

TEST(MessagesTest, MapsEqualWhateverTheirOrderAndMarshalSorted) {
  Manual_MacName a, b;
  (*a.mutable_data())["02:00:00:00:00:01"] = "one";
  (*a.mutable_data())["02:00:00:00:00:02"] = "two";
  (*b.mutable_data())["02:00:00:00:00:02"] = "two";
  (*b.mutable_data())["02:00:00:00:00:01"] = "one";
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b));
  EXPECT_EQ(rpcutil::Marshal(a), rpcutil::Marshal(b));
  const std::string bytes = rpcutil::Marshal(a);
  EXPECT_LT(bytes.find("00:01"), bytes.find("00:02"));
}

std::string Json(const Message& m) {
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(m, &out);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return out;
}

TEST(MessagesTest, JsonNamesAndSixtyFourBitIntegersAsStrings) {
  Nmap_Host host;
  host.set_mac_address("02:00:00:00:00:01");
  host.set_ip_address("10.0.0.1");
  EXPECT_EQ(Json(host), R"({"ipAddress":"10.0.0.1","macAddress":"02:00:00:00:00:01"})");

  DevicesStatus_Stats_Backend backend;
  backend.set_rw_transition_count(5);
  backend.mutable_rw_store_count()->set_pending(18446744073709551615ull);
  EXPECT_EQ(Json(backend),
            R"({"rwTransitionCount":"5","rwStoreCount":{"pending":"18446744073709551615"}})");

  Device_State state;
  state.set_id("d1");
  state.mutable_updated()->set_first(-1);
  state.mutable_unavailable_nmap_scans()->Add()->mutable_node()->set_ip_address("10.0.0.2");
  EXPECT_EQ(Json(state), R"({"id":"d1","updated":{"first":"-1"},)"
                         R"("unavailableNmapScans":[{"node":{"ipAddress":"10.0.0.2"}}]})");

  // The JSON form reads back to the same record.
  Device_State back;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(Json(state), &back).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, state));
}

TEST(MessagesTest, EnumText) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {rpcutil::EnumString(Nmap_Service_State_STATE_CLOSED), "STATE_CLOSED"},
      {rpcutil::EnumString(static_cast<Nmap_Service_State>(9)), "9"},
      {rpcutil::EnumString(static_cast<Nmap_Service_State>(-3)), "-3"},
      {rpcutil::EnumString(Device_Source_Type_TYPE_NMAP_SCAN), "TYPE_NMAP_SCAN"},
      {rpcutil::EnumString(Device_Service_Type_TYPE_SSH), "TYPE_SSH"},
      {rpcutil::EnumString(Nmap_Service_Protocol_PROTOCOL_SCTP), "PROTOCOL_SCTP"},
      {rpcutil::EnumString(Nmap_Script_RdpEnumEncryption_Protocol_PROTOCOL_HYBRID_EX),
       "PROTOCOL_HYBRID_EX"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MessagesTest, UnnamedEnumNumberTravelsUnchanged) {
  Nmap_Service svc;
  ASSERT_TRUE(rpcutil::Unmarshal(std::string("\x18\x09", 2), &svc));  // state = 9
  EXPECT_EQ(static_cast<int>(svc.state()), 9);
  EXPECT_EQ(rpcutil::Marshal(svc), std::string("\x18\x09", 2));
}

TEST(ResourceIDTest, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},
      {"a" + std::string(61, '_') + "b", true},
      {"r0f3c_9", true},
      {"a9", true},
      {"", false},
      {"A1", false},
      {"1a", false},
      {"a_", false},
      {"a-b", false},
      {"a" + std::string(62, 'b'), true},
      {"a" + std::string(63, 'b'), false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsResourceID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace pellix::tessary
