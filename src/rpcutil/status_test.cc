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

using grpc::StatusCode;

struct AnswerCase {
  const char* name;
  StatusCode code;  // the operation's code
  base::Error err;
  bool none;  // no error answered
  StatusCode want;
  std::string message;
  std::string details;
};

base::Error Received(StatusCode code, std::string msg, std::string details = "") {
  return StatusError(grpc::Status(code, std::move(msg), std::move(details)));
}

TEST(AnswerErrorTest, Mapping) {
  const AnswerCase cases[] = {
      {"plain error takes the operation's code", StatusCode::INTERNAL, base::Error("x"), false,
       StatusCode::INTERNAL, "x", ""},
      {"plain error with OK code is none", StatusCode::OK, base::Error("x"), true, {}, "", ""},
      {"received status unchanged", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone", "bin"), false, StatusCode::NOT_FOUND, "gone", "bin"},
      {"coded error unchanged", StatusCode::INTERNAL,
       CodeError(StatusCode::ALREADY_EXISTS, "taken"), false, StatusCode::ALREADY_EXISTS, "taken",
       ""},
      {"status OK is none", StatusCode::INTERNAL, Received(StatusCode::OK, ""), true, {}, "", ""},
      {"wrapped status takes the whole text", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone", "bin").Wrap("load"), false, StatusCode::NOT_FOUND,
       "load: rpc error: code = NotFound desc = gone", "bin"},
      {"wrapped coded error takes the whole text", StatusCode::INTERNAL,
       CodeError(StatusCode::FAILED_PRECONDITION, "no guacd").Wrap("create").Wrap("a"), false,
       StatusCode::FAILED_PRECONDITION, "a: create: no guacd", ""},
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
       StatusError(grpc::Status(StatusCode::ABORTED, "stop"), base::DeadlineExceeded()), false,
       StatusCode::ABORTED, "stop", ""},
      {"outer deadline before inner status", StatusCode::INTERNAL,
       Received(StatusCode::NOT_FOUND, "gone").WrapAs("late", base::ErrorKind::kDeadlineExceeded),
       false, StatusCode::DEADLINE_EXCEEDED, "late", ""},
      {"a join ends the chain", StatusCode::INTERNAL,
       base::Join({base::Error("a"), base::DeadlineExceeded()}), false, StatusCode::INTERNAL,
       "a | context deadline exceeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> got = AnswerError(c.code, c.err);
    if (c.none) {
      EXPECT_FALSE(got) << got->Text();
      continue;
    }
    ASSERT_TRUE(got);
    grpc::Status st = ToStatus(*got);
    EXPECT_EQ(st.error_code(), c.want);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(st.error_details(), c.details);
  }
}

TEST(AnswerErrorTest, StatusForm) {
  EXPECT_TRUE(AnswerError(StatusCode::INTERNAL, base::Ok()));
  base::Status st = AnswerError(StatusCode::INTERNAL, base::Status(base::Err("boom")));
  ASSERT_FALSE(st);
  EXPECT_EQ(ToStatus(st).error_code(), StatusCode::INTERNAL);
}

}  // namespace
}  // namespace rpcutil
