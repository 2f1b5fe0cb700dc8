#include "rpcutil/status.h"

#include <gtest/gtest.h>

#include <functional>

namespace rpcutil {
namespace {

TEST(StatusErrorTest, CarriesCodeTextAndStatus) {
  base::Error e = StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "no device", "\x01\x02"));
  EXPECT_EQ(e.Text(), "rpc error: code = NotFound desc = no device");
  EXPECT_EQ(e.Code(), 5);
  EXPECT_TRUE(e.Is(base::ErrorKind::kStatus));
  EXPECT_FALSE(e.Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(
      StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), base::Canceled())
          .Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  EXPECT_EQ(CodeName(17), "Code(17)");
}

TEST(ToStatusTest, Mapping) {
  struct Case {
    const char* name;
    std::function<base::Error()> err;
    grpc::StatusCode code;
    std::string message;
    std::string details;
  };
  const Case cases[] = {
      {"plain error", [] { return base::Error("disk full"); }, grpc::StatusCode::UNKNOWN,
       "disk full", ""},
      {"error with a code",
       [] { return CodeError(grpc::StatusCode::NOT_FOUND, "no such session"); },
       grpc::StatusCode::NOT_FOUND, "no such session", ""},
      {"wrapped error with a code",
       [] { return CodeError(grpc::StatusCode::ABORTED, "busy").Wrap("session.Create"); },
       grpc::StatusCode::ABORTED, "session.Create: busy", ""},
      {"joined errors, one with a code",
       [] {
         return base::Join({base::Error("a"), CodeError(grpc::StatusCode::INTERNAL, "b")});
       },
       grpc::StatusCode::INTERNAL, "a | b", ""},
      {"a received status is handed on unchanged",
       [] { return StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down", "dd")); },
       grpc::StatusCode::UNAVAILABLE, "down", "dd"},
      {"a wrapped received status keeps code and details, takes the whole text",
       [] {
         return StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down", "dd")).Wrap("scan");
       },
       grpc::StatusCode::UNAVAILABLE, "scan: rpc error: code = Unavailable desc = down", "dd"},
      {"code OK is no success", [] { return base::Error::WithCode(0, "odd"); },
       grpc::StatusCode::UNKNOWN, "odd", ""},
      {"code out of range", [] { return base::Error::WithCode(42, "odd"); },
       grpc::StatusCode::UNKNOWN, "odd", ""},
      {"context ended", [] { return base::Canceled(); }, grpc::StatusCode::UNKNOWN,
       "context canceled", ""},
  };
  for (const auto& c : cases) {
    grpc::Status s = ToStatus(c.err());
    EXPECT_EQ(s.error_code(), c.code) << c.name;
    EXPECT_EQ(s.error_message(), c.message) << c.name;
    EXPECT_EQ(s.error_details(), c.details) << c.name;
  }
  EXPECT_TRUE(ToStatus(base::Ok()).ok());
  grpc::Status u = ToStatus(base::Status(base::Err(Unimplemented("Range"))));
  EXPECT_EQ(u.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(u.error_message(), "method Range not implemented");
}

}  // namespace
}  // namespace rpcutil
