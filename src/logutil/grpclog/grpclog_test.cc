#include "logutil/grpclog/grpclog.h"

#include <gmock/gmock.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "logutil/test_capture.h"

namespace logutil::grpclog {
namespace {

using ::testing::ElementsAre;

TEST(RouteTest, FrameworkMessagesBecomeEntries) {
  Captured c;
  c.writer->SetLevel(Level::kDebug);
  Route(c.log->WithField("component", "grpc"));
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_log_message("src/core/lib/a/chttp2.cc", 42, GPR_LOG_SEVERITY_ERROR, "connect failed");
  gpr_log_message("x.cc", 7, GPR_LOG_SEVERITY_INFO, "ready");
  EXPECT_THAT(
      c.Take(),
      ElementsAre("level=error msg=\"connect failed\" caller=\"chttp2.cc:42\" component=grpc\n",
                  "level=info msg=ready caller=\"x.cc:7\" component=grpc\n"));
  // The writer's own threshold still applies.
  c.writer->SetLevel(Level::kInfo);
  gpr_log_message("x.cc", 8, GPR_LOG_SEVERITY_DEBUG, "chatter");
  EXPECT_THAT(c.Take(), ElementsAre());
  Route(std::make_shared<Discard>());
}

}  // namespace
}  // namespace logutil::grpclog
