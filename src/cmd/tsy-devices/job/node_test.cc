#include "cmd/tsy-devices/job/node.h"

#include <gtest/gtest.h>

namespace tsydevices::job {
namespace {

TEST(NodeListTest, Decodes) {
  auto nodes = DecodeNodeList(
      R"({"nodes":[{"approved":true,"id":"nodes-3","cvvpn_address":"10.8.0.3",
          "mac_address":"00:00:00:00:00:03","model":"m","name":"n","extra":[1],
          "zem_modules":[{"name":"tsy","version":"1"},{"name":7},{}]},
         {"approved":null,"id":null}],"total":2})");
  ASSERT_TRUE(nodes) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 2u);
  const CorvathNode& n = (*nodes)[0];
  EXPECT_TRUE(n.Approved);
  EXPECT_EQ(n.ID, "nodes-3");
  EXPECT_EQ(n.CvvpnAddress, "10.8.0.3");
  EXPECT_EQ(n.MacAddress, "00:00:00:00:00:03");
  EXPECT_EQ(n.Model, "m");
  EXPECT_EQ(n.Name, "n");
  ASSERT_EQ(n.Modules.size(), 3u);
  EXPECT_EQ(n.Modules[0], "tsy");
  EXPECT_EQ(n.Modules[1], 7);
  EXPECT_TRUE(n.Modules[2].is_null());
  EXPECT_FALSE((*nodes)[1].Approved);

  for (const char* empty : {"{}", R"({"nodes":null})", "null", R"({"nodes":[]})"}) {
    auto r = DecodeNodeList(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
  }
  for (const char* bad :
       {"", "[]", R"({"nodes":{}})", R"({"nodes":[{"approved":"yes"}]})", R"({"nodes":[{"id":3}]})",
        R"({"nodes":[{"zem_modules":["tsy"]}]})", R"({"nodes":[1]})"}) {
    EXPECT_FALSE(DecodeNodeList(bad)) << bad;
  }
}

}  // namespace
}  // namespace tsydevices::job
