#include "pellix/tessary/job/job.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "rpcutil/proto.h"
#include "rpcutil/testutil/loopback.h"
#include "rpcutil/testutil/schema.h"

namespace pellix::tessary::job {
namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(JobSchemaTest, DescriptorSetAndLinkedDescriptorsMatchTable) {
  auto want = rpcutil::testutil::ReadTable(SCHEMA_TABLE);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  auto names = rpcutil::testutil::FileNames(*want);
  ASSERT_EQ(names, (std::vector<std::string>{"pellix/tessary/job/models.proto",
                                             "pellix/tessary/job/nmap_scan.proto"}));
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

TEST(JobMessagesTest, ZeroJobEncodesToNothingAndJsonUsesCamelCase) {
  NmapScanJob job;
  job.set_status(NmapScanJob_Status_STATUS_UNKNOWN);
  EXPECT_EQ(rpcutil::Marshal(job), "");

  job.set_status(NmapScanJob_Status_STATUS_FAILURE);
  job.set_scan_end_time(1700000000);
  job.set_scan_duration(42);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(job, &json).ok());
  EXPECT_EQ(json, R"({"status":"STATUS_FAILURE","scanEndTime":"1700000000","scanDuration":"42"})");
  EXPECT_EQ(rpcutil::EnumString(static_cast<NmapScanJob_Status>(4)), "4");
}

class GetOnly : public UnimplementedNmapScanServer {
 public:
  base::Result<NmapScanGetJobResponse> GetJob(const base::Context&,
                                              const NmapScanGetJobRequest&) override {
    NmapScanGetJobResponse resp;
    resp.mutable_job()->set_status(NmapScanJob_Status_STATUS_RUNNING);
    return resp;
  }
};

TEST(JobServiceTest, UnprovidedMethodsAnswerUnimplemented) {
  struct Case {
    const char* name;
    std::unique_ptr<NmapScanServer> impl;
    grpc::StatusCode get_code;
  };
  Case cases[] = {{"defaults only", std::make_unique<UnimplementedNmapScanServer>(),
                   grpc::StatusCode::UNIMPLEMENTED},
                  {"GetJob only", std::make_unique<GetOnly>(), grpc::StatusCode::OK}};
  for (auto& c : cases) {
    std::unique_ptr<grpc::Service> svc;
    rpcutil::testutil::Loopback lb(
        [&](grpc::ServerBuilder& b) { svc = RegisterNmapScanServer(b, *c.impl); });
    ASSERT_TRUE(lb.ok());
    auto stub = NmapScan::NewStub(lb.Channel());
    {
      grpc::ClientContext cc;
      NmapScanGetJobResponse resp;
      grpc::Status st = stub->GetJob(&cc, {}, &resp);
      EXPECT_EQ(st.error_code(), c.get_code) << c.name;
      if (st.ok()) {
        EXPECT_EQ(resp.job().status(), NmapScanJob_Status_STATUS_RUNNING);
      } else {
        EXPECT_EQ(st.error_message(), "method GetJob not implemented") << c.name;
      }
    }
    grpc::ClientContext cc;
    NmapScanDeleteJobResponse resp;
    grpc::Status st = stub->DeleteJob(&cc, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    EXPECT_EQ(st.error_message(), "method DeleteJob not implemented") << c.name;
  }
}

}  // namespace
}  // namespace pellix::tessary::job
