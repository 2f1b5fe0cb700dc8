#include "rpcutil/proto.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

namespace rpcutil {
namespace {

TEST(MarshalTest, MapEntriesInKeyOrderWhateverTheInsertionOrder) {
  google::protobuf::Struct a, b;
  for (const char* k : {"zeta", "alpha", "mid", "beta"})
    (*a.mutable_fields())[k].set_bool_value(true);
  for (const char* k : {"beta", "mid", "zeta", "alpha"})
    (*b.mutable_fields())[k].set_bool_value(true);
  const std::string bytes = Marshal(a);
  EXPECT_EQ(bytes, Marshal(b));
  size_t last = 0;
  for (const char* k : {"alpha", "beta", "mid", "zeta"}) {
    size_t at = bytes.find(k);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, last) << k;
    last = at;
  }
  google::protobuf::Struct back;
  ASSERT_TRUE(Unmarshal(bytes, &back));
  EXPECT_EQ(back.fields_size(), 4);
  auto bad = Unmarshal("\x0a\x05", &back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "proto: cannot parse invalid wire-format data for google.protobuf.Struct");
}

TEST(EnumStringTest, NameOrDecimal) {
  using T = google::protobuf::FieldDescriptorProto_Type;
  EXPECT_EQ(EnumString(google::protobuf::FieldDescriptorProto_Type_TYPE_BOOL), "TYPE_BOOL");
  EXPECT_EQ(EnumString(static_cast<T>(99)), "99");
  EXPECT_EQ(EnumString(static_cast<T>(-7)), "-7");
}

}  // namespace
}  // namespace rpcutil
