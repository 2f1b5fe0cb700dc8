// The retry waits as the appliance sees them, in real time: 1, 2, 4 and 8 s between five
// attempts, and a numeric Retry-After honoured. Slow (about 20 s).
#include <gtest/gtest.h>

#include "cvapi/client.h"
#include "fakes/fake_appliance.h"

namespace {

using namespace std::chrono_literals;

std::vector<double> Gaps(const nlohmann::json& log, const std::string& path) {
  std::vector<double> times, gaps;
  for (const auto& e : log) {
    if (e.value("path", "") == path) times.push_back(e["time"].get<double>());
  }
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

TEST(RetryTimingTest, WaitsMeasuredAtTheAppliance) {
  auto fa = fakes::FakeAppliance::Start();
  ASSERT_TRUE(fa) << fa.error().Text();
  auto& f = **fa;
  cvapi::HTTPConfig http{
      .Retry = [](const httputil::Request&) { return true; },
      .TLS = {.Crt = f.Cert("client.crt"), .Key = f.Cert("client.key"), .CA = f.Cert("ca.crt")}};
  auto c = cvapi::Client::New(cvapi::Config{
      .Context = base::Background(),
      .BaseURL = f.URL(),
      .GracePeriod = 10s,
      .ClientProvider = [http](const base::Context& ctx) { return http.ClientProvider(ctx); }});
  ASSERT_TRUE(c);

  nlohmann::json busy = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) busy.push_back({{"status", 503}});
  ASSERT_TRUE(f.Script({{"path", "/api/v3/zem/modules/status"}, {"responses", busy}}));
  auto r = (*c)->ZEM()->GetStatus(base::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("giving up after 5 attempt(s)"), std::string::npos);

  ASSERT_TRUE(f.Script({{"path", "/api/v3/zem/modules/state"},
                        {"responses",
                         {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}},
                          {{"status", 200}, {"body", "{}"}}}}}));
  r = (*c)->ZEM()->GetState(base::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  (void)r->body->Close();

  auto log = f.Requests();
  ASSERT_TRUE(log);
  auto gaps = Gaps(*log, "/api/v3/zem/modules/status");
  ASSERT_EQ(gaps.size(), 4u);
  const double want[] = {1, 2, 4, 8};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(gaps[i], want[i] - 0.05) << i;
    EXPECT_LT(gaps[i], want[i] + 0.8) << i;
  }
  auto after = Gaps(*log, "/api/v3/zem/modules/state");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GE(after[0], 2.95);
  EXPECT_LT(after[0], 3.8);
}

}  // namespace
