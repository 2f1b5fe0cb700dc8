// The compiled schema files against the hand-made table in testdata/schema.txt.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "pellix/tessary/auth.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"
#include "pellix/tessary/tessary.h"
#include "rpcutil/testutil/schema.h"

namespace pellix::tessary {
namespace {

using rpcutil::testutil::Diff;

std::vector<std::string> Table() {
  auto table = rpcutil::testutil::ReadTable(SCHEMA_TABLE);
  EXPECT_TRUE(table.has_value()) << table.error().Text();
  return table.value_or(std::vector<std::string>{});
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SchemaTest, DescriptorSetMatchesTable) {
  auto want = Table();
  auto names = rpcutil::testutil::FileNames(want);
  ASSERT_EQ(names, (std::vector<std::string>{
                       "pellix/tessary/auth.proto", "pellix/tessary/devices.proto",
                       "pellix/tessary/models.proto", "pellix/tessary/remote.proto"}));
  auto got = rpcutil::testutil::RenderSet(SCHEMA_DESCRIPTORS, names);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Join(Diff(want, *got)), "");
}

TEST(SchemaTest, LinkedDescriptorsMatchTable) {
  auto want = Table();
  std::vector<std::string> got;
  ASSERT_EQ(SchemaFiles().size(), 4u);
  for (const auto& name : rpcutil::testutil::FileNames(want)) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    auto lines = rpcutil::testutil::Render(*file);
    got.insert(got.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(Join(Diff(want, got)), "");
}

// The counts of the protocol's description, as a check on the table itself.
TEST(SchemaTest, FilesDeclareTheDescribedNumberOfTypes) {
  struct Case {
    const char* file;
    int messages;  // all levels, map entries included
    int enums;
  };
  const Case cases[] = {{"pellix/tessary/auth.proto", 6, 0},
                        {"pellix/tessary/devices.proto", 18, 0},
                        {"pellix/tessary/models.proto", 35, 5},
                        {"pellix/tessary/remote.proto", 13, 0}};
  SchemaFiles();
  for (const auto& c : cases) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr) << c.file;
    int messages = 0, enums = file->enum_type_count();
    std::function<void(const google::protobuf::Descriptor*)> count =
        [&](const google::protobuf::Descriptor* d) {
          ++messages;
          enums += d->enum_type_count();
          for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
        };
    for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
    EXPECT_EQ(messages, c.messages) << c.file;
    EXPECT_EQ(enums, c.enums) << c.file;
  }
}

}  // namespace
}  // namespace pellix::tessary
