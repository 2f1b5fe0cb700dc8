#include "pellix/tessary/resource.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pellix::tessary {
namespace {

using ::testing::ExitedWithCode;

Condition Cond(std::string type, std::string status, std::string reason = "") {
  Condition c;
  c.set_type(std::move(type));
  c.set_status(std::move(status));
  c.set_reason(std::move(reason));
  return c;
}

std::string Types(const ConditionList& list) {
  std::string out;
  for (const auto& c : list)
    out += c.type() + "=" + c.status() + (c.reason().empty() ? "" : "/" + c.reason()) + " ";
  return out;
}

TEST(ResourceTest, GetAndSetResourceID) {
  GuacamoleSession g;
  SetResourceID(g, "a");
  EXPECT_EQ(g.name(), "guacamole_sessions/a");
  EXPECT_EQ(GetResourceID(g), "a");

  SshttydSession s;
  std::string longest = "a" + std::string(62, '9');
  SetResourceID(s, longest);
  EXPECT_EQ(s.name(), "sshttyd_sessions/" + longest);
  EXPECT_EQ(GetResourceID(s), longest);
  EXPECT_EQ(GetParent(g), "guacamole_sessions");
  EXPECT_EQ(GetParent(s), "sshttyd_sessions");
}

TEST(ResourceDeathTest, MalformedNamesStopTheProcess) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"guacamole_sessions/A1", "tsy.GetResourceID id \"A1\" regexp"},
      {"sshttyd_sessions/abc",
       "tsy.GetResourceID name \"sshttyd_sessions/abc\" parent "
       "\"guacamole_sessions\" mismatch"},
      {"guacamole_sessions/a_", "tsy.GetResourceID id \"a_\" regexp"},
      {"guacamole_sessions/1a", "tsy.GetResourceID id \"1a\" regexp"},
      {"guacamole_sessions/a" + std::string(63, 'b'), "regexp"},
      {"guacamole_sessions/", "tsy.GetResourceID id \"\" regexp"},
  };
  for (const auto& c : cases) {
    GuacamoleSession g;
    g.set_name(c.name);
    EXPECT_EXIT(GetResourceID(g), ExitedWithCode(2), c.message) << c.name;
  }
  GuacamoleSession g;
  EXPECT_EXIT(SetResourceID(g, "a_"), ExitedWithCode(2),
              "tsy.SetResourceID id \"a_\" regexp \"\\^\\[a-z\\]");
  EXPECT_EXIT(SetResourceID(Resource(g, ""), "a"), ExitedWithCode(2),
              "tsy.SetResourceID empty parent");
  EXPECT_EXIT(GetResourceID(Resource(g, "")), ExitedWithCode(2), "tsy.GetResourceID empty parent");
  Condition no_name;  // a message whose "name" is missing
  EXPECT_EXIT(SetResourceID(Resource(no_name, "x"), "a"), ExitedWithCode(2),
              "tsy.SetResourceID message pellix.tessary.Condition missing name field");
}

TEST(ResourceDeathTest, NameFieldOfAnotherKind) {
  // A message made here whose "name" is a number.
  google::protobuf::FileDescriptorProto file;
  file.set_name("resource_test.proto");
  file.set_package("test");
  auto* msg = file.add_message_type();
  msg->set_name("Numbered");
  auto* field = msg->add_field();
  field->set_name("name");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  google::protobuf::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> m(
      factory.GetPrototype(pool.FindMessageTypeByName("test.Numbered"))->New());
  EXPECT_EXIT(SetResourceID(Resource(*m, "x"), "a"), ExitedWithCode(2),
              "tsy.SetResourceID message test.Numbered name field kind int32 not string");
}

TEST(ResourceTest, UpdateConditionsMergesByType) {
  ConditionList list;
  UpdateConditions(
      &list, {Cond("b", "True", "first"), Cond("a", "False"), Cond("b", "Unknown", "second")});
  EXPECT_EQ(Types(list), "a=False b=Unknown/second ");

  // An unsorted list with two entries of one type: sorted stably, the update replaces the first.
  ConditionList messy;
  *messy.Add() = Cond("c", "True");
  *messy.Add() = Cond("a", "True", "one");
  *messy.Add() = Cond("a", "True", "two");
  UpdateConditions(&messy, {Cond("a", "False", "new"), Cond("b", "True")});
  EXPECT_EQ(Types(messy), "a=False/new a=True/two b=True c=True ");
}

TEST(ResourceDeathTest, InvalidUpdatesStopTheProcess) {
  ConditionList list;
  EXPECT_EXIT(UpdateConditions(&list, {Cond("Ready", "true")}), ExitedWithCode(2),
              "invalid conditions\\[0\\]: type: \"Ready\" status: \"true\"");
  EXPECT_EXIT(UpdateConditions(&list, {Cond("Ready", "True"), Cond("", "True")}), ExitedWithCode(2),
              "invalid conditions\\[1\\]: ");
}

TEST(ResourceTest, GetConditionCopiesAndLeavesTheListAlone) {
  SshttydSession s;
  *s.add_conditions() = Cond("b", "bogus");
  *s.add_conditions() = Cond("a", "True", "r");
  s.mutable_conditions(1)->mutable_last_heartbeat_time()->set_seconds(7);

  Condition a = GetCondition(&s, "a");
  EXPECT_EQ(a.status(), "True");
  EXPECT_EQ(a.last_heartbeat_time().seconds(), 7);
  a.set_status("False");
  EXPECT_EQ(s.conditions(1).status(), "True");
  EXPECT_EQ(s.conditions(0).type(), "b");  // not sorted in place

  EXPECT_EQ(GetCondition(&s, "b").status(), "Unknown");  // an invalid stored status
  EXPECT_EQ(s.conditions(0).status(), "bogus");
  Condition missing = GetCondition(&s, "Active");
  EXPECT_EQ(missing.type(), "Active");
  EXPECT_EQ(missing.status(), "Unknown");
  EXPECT_FALSE(missing.has_last_transition_time());
  EXPECT_EQ(GetCondition(static_cast<const GuacamoleSession*>(nullptr), "Ready").status(),
            "Unknown");
}

}  // namespace
}  // namespace pellix::tessary
