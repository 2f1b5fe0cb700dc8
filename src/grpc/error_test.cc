#include "grpc/error.h"

#include <gtest/gtest.h>

#include "rpcutil/status.h"

namespace grpcstatus {
namespace {

using grpc::StatusCode;

struct Case {
  const char* name;
  StatusCode code;  // the operation's code
  base::Error err;
  bool none;  // no error answered
  StatusCode want;
  std::string message;
  std::string details;
};

base::Error Received(StatusCode code, std::string msg, std::string details = "") {
  return rpcutil::StatusError(grpc::Status(code, std::move(msg), std::move(details)));
}

TEST(ErrorTest, Mapping) {
  const Case cases[] = {
      {"plain error takes the operation's code", StatusCode::INTERNAL, base::Error("x"), false,
       StatusCode::INTERNAL, "x", ""},
      {"plain error with OK code is none", StatusCode::OK, base::Error("x"), true, {}, "", ""},
      {"received status unchanged", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone", "bin"), false, StatusCode::NOT_FOUND, "gone", "bin"},
      {"coded error unchanged", StatusCode::INTERNAL,
       rpcutil::CodeError(StatusCode::ALREADY_EXISTS, "taken"), false, StatusCode::ALREADY_EXISTS,
       "taken", ""},
      {"status OK is none", StatusCode::INTERNAL, Received(StatusCode::OK, ""), true, {}, "", ""},
      {"wrapped status takes the whole text", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone", "bin").Wrap("load"), false, StatusCode::NOT_FOUND,
       "load: rpc error: code = NotFound desc = gone", "bin"},
      {"wrapped coded error takes the whole text", StatusCode::INTERNAL,
       rpcutil::CodeError(StatusCode::FAILED_PRECONDITION, "no guacd").Wrap("create").Wrap("a"),
       false, StatusCode::FAILED_PRECONDITION, "a: create: no guacd", ""},
      {"wrapped OK status is none",
       StatusCode::INTERNAL,
       Received(StatusCode::OK, "").Wrap("w"),
       true,
       {},
       "",
       ""},
      {"deadline keeps its own text", StatusCode::INTERNAL,
       base::DeadlineExceeded().Wrap("inspect"), false, StatusCode::DEADLINE_EXCEEDED,
       "context deadline exceeded", ""},
      {"cancellation keeps its own text", StatusCode::UNKNOWN, base::Canceled().Wrap("inspect"),
       false, StatusCode::CANCELLED, "context canceled", ""},
      {"outer status before inner deadline", StatusCode::INTERNAL,
       rpcutil::StatusError(grpc::Status(StatusCode::ABORTED, "stop"), base::DeadlineExceeded()),
       false, StatusCode::ABORTED, "stop", ""},
      {"outer deadline before inner status", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone").WrapAs("late", base::ErrorKind::kDeadlineExceeded),
       false, StatusCode::DEADLINE_EXCEEDED, "late", ""},
      {"a join ends the chain", StatusCode::INTERNAL,
       base::Join({base::Error("a"), base::DeadlineExceeded()}), false, StatusCode::INTERNAL,
       "a | context deadline exceeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> got = Error(c.code, c.err);
    if (c.none) {
      EXPECT_FALSE(got) << got->Text();
      continue;
    }
    ASSERT_TRUE(got);
    grpc::Status st = rpcutil::ToStatus(*got);
    EXPECT_EQ(st.error_code(), c.want);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(st.error_details(), c.details);
  }
}

TEST(ErrorTest, StatusForm) {
  EXPECT_TRUE(Error(StatusCode::INTERNAL, base::Ok()));
  base::Status st = Error(StatusCode::INTERNAL, base::Status(base::Err("boom")));
  ASSERT_FALSE(st);
  EXPECT_EQ(rpcutil::ToStatus(st).error_code(), StatusCode::INTERNAL);
}

}  // namespace
}  // namespace grpcstatus
