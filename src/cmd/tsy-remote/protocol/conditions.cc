#include "cmd/tsy-remote/protocol/conditions.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <vector>

namespace tsyremote::protocol {

pellix::tessary::Condition MakeCondition(std::string_view type, std::string_view status,
                                         std::string_view reason, std::string_view message) {
  pellix::tessary::Condition c;
  c.set_type(std::string(type));
  c.set_status(std::string(status));
  c.set_reason(std::string(reason));
  c.set_message(std::string(message));
  return c;
}

bool OnlyFields(const google::protobuf::Message& m, std::initializer_list<std::string_view> names) {
  const google::protobuf::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return false;
  std::vector<const google::protobuf::FieldDescriptor*> set;
  r->ListFields(m, &set);
  for (const auto* f : set) {
    bool allowed = false;
    for (auto n : names) allowed = allowed || f->name() == n;
    if (!allowed) return false;
  }
  return true;
}

void LogTransitions(const logutil::FieldLoggerPtr& log, const std::string& name,
                    const pellix::tessary::ConditionList& old,
                    const pellix::tessary::ConditionList& next) {
  for (const auto& c : next) {
    std::string before = pellix::tessary::GetCondition(old, c.type()).status();
    if (before == c.status()) continue;
    log->WithFields({{"name", name},
                     {"condition", c.type()},
                     {"old", before},
                     {"new", c.status()},
                     {"reason", c.reason()}})
        ->Info("resource transition");
  }
}

}  // namespace tsyremote::protocol
