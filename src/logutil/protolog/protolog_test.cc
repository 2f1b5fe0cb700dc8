#include "logutil/protolog/protolog.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "logutil/test_capture.h"

namespace logutil::protolog {
namespace {

using ::testing::ElementsAre;

TEST(RouteTest, RuntimeMessagesBecomeEntries) {
  Captured c;
  Route(c.log->WithField("component", "protobuf"));
  GOOGLE_LOG(ERROR) << "String field contains invalid UTF-8";
  GOOGLE_LOG(WARNING) << "odd";
  EXPECT_THAT(c.Take(), ElementsAre(testing::StartsWith(
                                        "level=error msg=\"String field contains invalid UTF-8\" "
                                        "caller=\"protolog_test.cc:"),
                                    testing::StartsWith("level=warning msg=odd caller=")));
  Route(std::make_shared<Discard>());
}

}  // namespace
}  // namespace logutil::protolog
