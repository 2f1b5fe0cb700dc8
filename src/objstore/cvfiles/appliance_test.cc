// The client against the fake appliance's files API over HTTPS with a client certificate.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/io.h"
#include "fakes/appliance_suite.h"
#include "httputil/client.h"
#include "objstore/cvfiles/cache.h"
#include "objstore/cvfiles/client.h"
#include "objstore/filesystem.h"
#include "objstore/sync.h"
#include "objstore/union.h"

namespace cvfiles {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApplianceTest : public fakes::ApplianceSuite {
 protected:
  void SetUp() override {
    ApplianceSuite::SetUp();
    if (HasFatalFailure()) return;
    client_.Doer = *doer_;
    client_.Address = fake_->URL() + "/api/v3/files";
    client_.Namespace = "n";
  }

  // The methods and raw targets of the logged requests.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    auto log = fake_->Requests();
    EXPECT_TRUE(log.has_value());
    if (!log) return out;
    for (const auto& e : *log) {
      out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
    }
    return out;
  }

  Client client_;
};

using Lines = std::vector<std::string>;

TEST_F(ApplianceTest, StoreLoadAndDeleteSequences) {
  const std::string target = "/api/v3/files/n/a%2Fb%20c";
  base::StringReader one("first");
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", &one).has_value());
  base::StringReader two("second");
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", &two).has_value());
  auto o = client_.Load(base::Background(), "a/b c");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  ASSERT_NE(*o, nullptr);
  EXPECT_EQ(base::ReadAll(**o).value(), "second");
  EXPECT_EQ((*o)->StrongETag().size(), 32u);  // the fake tags content with its MD5
  EXPECT_TRUE((*o)->LastModified().has_value());
  EXPECT_TRUE((*o)->Close().has_value());
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", nullptr).has_value());
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", nullptr).has_value());
  auto gone = client_.Load(base::Background(), "a/b c");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, nullptr);
  EXPECT_EQ(Log(), (Lines{"HEAD " + target, "POST " + target, "HEAD " + target, "PUT " + target,
                          "HEAD " + target, "GET " + target, "DELETE " + target, "DELETE " + target,
                          "HEAD " + target}));
  auto log = fake_->Requests();
  EXPECT_EQ((*log)[1]["body"], "first");
  EXPECT_EQ((*log)[1]["client_cert"], "pellix-client");
}

TEST_F(ApplianceTest, ATooLargeBodyMakesNoRequest) {
  client_.MaxBytes = 10;
  base::StringReader big("more than ten bytes");
  auto s = client_.Store(base::Background(), "k", &big);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(objstore::IsUnsupportedObject(s.error()));
  EXPECT_TRUE(Log().empty());
}

TEST_F(ApplianceTest, TheCacheSavesARequest) {
  base::StringReader v("cached content");
  ASSERT_TRUE(client_.Store(base::Background(), "k", &v).has_value());
  ASSERT_TRUE(fake_->ClearRequests().has_value());
  auto [ctx, cancel] = Cache(base::Background());
  auto o = client_.Load(ctx, "k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(base::ReadAll(**o).value(), "cached content");
  EXPECT_EQ(Log(), (Lines{"GET /api/v3/files/n/k"}));
  cancel();
}

TEST_F(ApplianceTest, UnionWithALocalDirectory) {
  std::string tmpl = (fs::temp_directory_path() / "cvfiles-union-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  client_.MaxBytes = 1 << 20;
  auto appliance = std::make_shared<Client>(client_);
  auto local = objstore::Sync(std::make_shared<objstore::FileSystem>(root, 0));
  objstore::Union u({appliance, local});

  // An old copy in the appliance goes when a 2 MiB body lands in the local directory.
  base::StringReader old("old");
  ASSERT_TRUE(client_.Store(base::Background(), "k", &old).has_value());
  std::string big(2 << 20, 'b');
  base::StringReader body(big);
  ASSERT_TRUE(u.Store(base::Background(), "k", &body).has_value());
  EXPECT_EQ(Slurp(root + "/k"), big);
  auto there = client_.Load(base::Background(), "k");
  ASSERT_TRUE(there.has_value());
  EXPECT_EQ(*there, nullptr);

  // A small body goes to the appliance and the local file goes.
  base::StringReader small("small");
  ASSERT_TRUE(u.Store(base::Background(), "k", &small).has_value());
  EXPECT_FALSE(fs::exists(root + "/k"));
  auto o = u.Load(base::Background(), "k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(base::ReadAll(**o).value(), "small");
  fs::remove_all(root);
}

}  // namespace
}  // namespace cvfiles
