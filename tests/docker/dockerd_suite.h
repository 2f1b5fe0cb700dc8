// Test support: a GoogleTest suite whose tests share one private engine (dockerd.h), started
// before the suite's first test with the images it needs and stopped after its last; each test
// gets a client of the engine (api_) and an owner label of its own (owner_). On a machine where
// the engine cannot start every test is skipped, saying why; an image that did not import fails
// every test.
//
//   class EngineTest : public dockertest::DockerdSuite<EngineTest> {
//    protected:
//     static void SetUpTestSuite() {
//       StartEngine("the engine tests", [](dockertest::Dockerd& d) {
//         return std::vector{d.ImportBusybox("pellix-busybox:1")};
//       });
//     }
//     void SetUp() override {
//       DockerdSuite::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//     }
//   };
//
// Thread safety: for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"
#include "docker/dockerd.h"
#include "dockerapi/client.h"

namespace dockertest {

// Suite is the deriving suite, so that each suite has an engine of its own.
template <typename Suite>
class DockerdSuite : public ::testing::Test {
 protected:
  // The imports' outcomes, in the order made.
  using Imports = std::function<std::vector<base::Status>(Dockerd&)>;

  // For the suite's SetUpTestSuite: starts the engine and makes the imports; what names the
  // suite in the line that says it is skipped.
  static void StartEngine(const char* what, const Imports& imports) {
    auto d = Dockerd::Start();
    if (!d) {
      skip_ = "dockerd cannot start on this machine: " + d.error().Text();
      std::fprintf(stderr, "SKIPPING %s: %s\n", what, skip_.c_str());
      return;
    }
    dockerd_ = std::move(*d);
    for (const base::Status& st : imports(*dockerd_)) {
      if (!st && import_error_.empty()) import_error_ = st.error().Text();
    }
  }
  static void TearDownTestSuite() { dockerd_.reset(); }

  void SetUp() override {
    if (!dockerd_) GTEST_SKIP() << skip_;
    ASSERT_TRUE(import_error_.empty()) << import_error_;
    auto api = dockerapi::Client::New({dockerd_->Host(), "", "", false});
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    owner_ = "test-" + base::NewUUID().substr(0, 8);
  }

  static inline std::unique_ptr<Dockerd> dockerd_;
  static inline std::string skip_;
  static inline std::string import_error_;

  std::shared_ptr<dockerapi::Client> api_;
  std::string owner_;
};

}  // namespace dockertest
