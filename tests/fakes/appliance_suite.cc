#include "fakes/appliance_suite.h"

#include <fstream>
#include <iterator>

namespace fakes {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

httputil::TransportSettings ClientSettings(const FakeAppliance& fa) {
  httputil::TransportSettings t;
  t.tls.ca_pem = Slurp(fa.Cert("ca.crt"));
  t.tls.client_cert_pem = Slurp(fa.Cert("client.crt"));
  t.tls.client_key_pem = Slurp(fa.Cert("client.key"));
  return t;
}

FakeAppliance* ApplianceSuite::fake_ = nullptr;
std::shared_ptr<httputil::Client>* ApplianceSuite::doer_ = nullptr;

void ApplianceSuite::SetUpTestSuite() {
  auto fa = FakeAppliance::Start();
  ASSERT_TRUE(fa.has_value()) << fa.error().Text();
  fake_ = fa->release();
  doer_ = new std::shared_ptr<httputil::Client>(
      std::make_shared<httputil::Client>(ClientSettings(*fake_)));
}

void ApplianceSuite::TearDownTestSuite() {
  delete doer_;
  doer_ = nullptr;
  delete fake_;
  fake_ = nullptr;
}

void ApplianceSuite::SetUp() {
  ASSERT_NE(fake_, nullptr) << "the fake appliance did not start";
  auto reset = fake_->Reset();
  ASSERT_TRUE(reset.has_value()) << reset.error().Text();
}

}  // namespace fakes
