// ApplianceSuite: a test fixture whose tests share one fake appliance (fake_appliance.h) and one
// HTTPS client that presents the fake's client certificate and trusts its CA. Each test starts
// with the fake reset: no scripted answers, no logged requests, no files. Link the CMake target
// pellix_appliance_suite.
//
//   class StoreTest : public fakes::ApplianceSuite {};
//   TEST_F(StoreTest, Post) { ... *doer_ ... fake_->URL() ... fake_->Requests() ... }
//
// A fixture that has a SetUp of its own calls ApplianceSuite::SetUp first.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_appliance.h"
#include "httputil/client.h"

namespace fakes {

// Client settings for fa: its client certificate and key, and its CA as the only root.
httputil::TransportSettings ClientSettings(const FakeAppliance& fa);

class ApplianceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static FakeAppliance* fake_;
  static std::shared_ptr<httputil::Client>* doer_;
};

}  // namespace fakes
