#include "cvapi/retry.h"

#include <gtest/gtest.h>

namespace cvapi {
namespace {

using namespace std::chrono_literals;

httputil::Response Answer(int code, std::vector<std::string> retry_after = {}) {
  httputil::Response r;
  r.status_code = code;
  std::string_view text = httputil::StatusText(code);
  r.status = std::to_string(code) + (text.empty() ? "" : " " + std::string(text));
  for (auto& v : retry_after) r.header.Add("Retry-After", std::move(v));
  return r;
}

base::Error Transport(bool unknown_authority, bool unsupported_scheme) {
  auto d = std::make_shared<httputil::TransportError>();
  d->unknown_authority = unknown_authority;
  d->unsupported_scheme = unsupported_scheme;
  return base::Error::WithDetail(d, "Get \"https://a/x\": failed");
}

TEST(RetryPolicyTest, Judgement) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    std::string name;
    base::Result<httputil::Response> resp;
    bool ended = false;
    bool retry = false;
    std::string reason{};  // "" for none
  } cases[] = {
      {"200", Answer(200), false, false, ""},
      {"404", Answer(404), false, false, ""},
      {"501", Answer(501), false, false, ""},
      {"500", Answer(500), false, true, "unexpected HTTP status 500 Internal Server Error"},
      {"503", Answer(503), false, true, "unexpected HTTP status 503 Service Unavailable"},
      // Judged as a 503, with the answer's own status line as the reason.
      {"429", Answer(429), false, true, "unexpected HTTP status 429 Too Many Requests"},
      {"no status", Answer(0), false, true, "unexpected HTTP status 0"},
      {"dropped", base::Err(Transport(false, false)), false, true, "Get \"https://a/x\": failed"},
      {"unknown authority", base::Err(Transport(true, false)), false, false,
       "Get \"https://a/x\": failed"},
      {"unsupported scheme", base::Err(Transport(false, true)), false, false,
       "Get \"https://a/x\": failed"},
      {"ended scope", Answer(503), true, false, "context canceled"},
  };
  for (const auto& tc : cases) {
    RetryVerdict v = JudgeAttempt(tc.ended ? ended : base::Background(), tc.resp);
    EXPECT_EQ(v.retry, tc.retry) << tc.name;
    EXPECT_EQ(v.reason ? v.reason->Text() : "", tc.reason) << tc.name;
  }
}

TEST(RetryPolicyTest, Backoff) {
  struct Case {
    int attempt;
    std::optional<httputil::Response> resp;
    base::Duration want;
  } cases[] = {
      {0, std::nullopt, 1s},
      {1, Answer(503), 2s},
      {3, Answer(500), 8s},
      {4, std::nullopt, 16s},
      {5, std::nullopt, 30s},
      {60, std::nullopt, 30s},
      // A numeric Retry-After on a 429 or a 503, not bounded; its first value only.
      {0, Answer(429, {"3"}), 3s},
      {0, Answer(503, {"100"}), 100s},
      {2, Answer(503, {"0"}), 0s},
      {2, Answer(503, {"-5"}), 0s},
      {1, Answer(503, {"x", "3"}), 2s},
      {1, Answer(500, {"3"}), 2s},
      {1, Answer(503, {" 3"}), 2s},
      {1, Answer(503, {"3s"}), 2s},
      {1, Answer(503, {""}), 2s},
      {1, Answer(503, {"99999999999999999999"}), 2s},
      // Longer than the clock can count: as long as it can.
      {1, Answer(503, {"10000000000000"}), base::Duration::max()},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(RetryBackoff(tc.attempt, tc.resp ? &*tc.resp : nullptr), tc.want)
        << tc.attempt << " " << (tc.resp ? tc.resp->header.Get("Retry-After") : "-");
  }
}

TEST(RetryPolicyTest, IdempotentMethods) {
  httputil::Request req;
  for (std::string m : {"GET", "HEAD", "TRACE", "DELETE", "OPTIONS"}) {
    req.method = m;
    EXPECT_TRUE(RetryIdempotent(req)) << m;
  }
  for (std::string m : {"POST", "PUT", "PATCH", "CONNECT", "get"}) {
    req.method = m;
    EXPECT_FALSE(RetryIdempotent(req)) << m;
  }
}

}  // namespace
}  // namespace cvapi
