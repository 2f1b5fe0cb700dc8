#include "cvapi/options.h"

#include <map>

#include <gtest/gtest.h>

namespace cvapi {
namespace {

// The options as a program's command line and environment give them reach the connection's
// HTTP settings each in its own place: the certificate is not taken for the key, nor the CA for
// either.
TEST(ConnectionOptionsTest, CommandLineAndEnvironmentReachTheHTTPSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases = {
      {"command line",
       {"--corvath-host", "cv.example:8443", "--corvath-key-path", "k.pem", "--corvath-cert-path",
        "c.pem", "--corvath-ca-path", "ca.pem", "--corvath-insecure"},
       {}},
      {"environment",
       {},
       {{"APP_CORVATH_HOST", "cv.example:8443"},
        {"APP_CORVATH_KEY_PATH", "k.pem"},
        {"APP_CORVATH_CERT_PATH", "c.pem"},
        {"APP_CORVATH_CA_PATH", "ca.pem"},
        {"APP_CORVATH_INSECURE", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions opts;
    optutil::App app;
    app.flags = opts.Flags();
    optutil::Io io{.getenv = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    }};
    auto r = optutil::Parse(app, c.args, io);
    ASSERT_TRUE(r) << r.error().Text();
    HTTPConfig http = opts.HTTP();
    EXPECT_EQ(http.URL, "https://cv.example:8443");
    EXPECT_EQ(opts.BaseURL(), http.URL);
    EXPECT_TRUE(http.Insecure);
    EXPECT_EQ(http.TLS.Crt, "c.pem");
    EXPECT_EQ(http.TLS.Key, "k.pem");
    EXPECT_EQ(http.TLS.CA, "ca.pem");
  }
  // The host's help is the program's own; the others are shared.
  auto flags = ConnectionOptions().Flags("host for any target corvath api");
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(flags[0].Usage(), "host for any target corvath api");
  EXPECT_EQ(ConnectionOptions().Flags()[0].Usage(), "corvath api host");
}

}  // namespace
}  // namespace cvapi
