// Small helpers of the session files: conditions, field checks, the update rules shared by both
// kinds of session.
#pragma once

#include <google/protobuf/message.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/timer.h"
#include "logutil/logger.h"
#include "pellix/tessary/resource.h"

namespace tsyremote::protocol {

inline constexpr const char* kConditionReady = "Ready";
inline constexpr const char* kConditionActive = "Active";
inline constexpr const char* kConditionInitialized = "Initialized";

// A condition of the type and status, with the other fields as given.
pellix::tessary::Condition MakeCondition(std::string_view type, std::string_view status,
                                         std::string_view reason = "",
                                         std::string_view message = "");

// The conditions of a session just made: active since its creation time, neither ready nor
// initialized yet.
template <typename S>
void SetCreatedConditions(S* session) {
  namespace tessary = pellix::tessary;
  tessary::Condition active = MakeCondition(kConditionActive, tessary::kConditionTrue);
  *active.mutable_last_heartbeat_time() = session->create_time();
  *active.mutable_last_transition_time() = session->create_time();
  tessary::UpdateConditions(session,
                            {MakeCondition(kConditionReady, tessary::kConditionFalse), active,
                             MakeCondition(kConditionInitialized, tessary::kConditionFalse)});
}

// True when the message sets no field but the named ones and carries no unknown fields.
bool OnlyFields(const google::protobuf::Message& m, std::initializer_list<std::string_view> names);

// Logs "resource transition" at info for every condition of next whose status differs from the
// status of its type in old ("Unknown" when absent).
void LogTransitions(const logutil::FieldLoggerPtr& log, const std::string& name,
                    const pellix::tessary::ConditionList& old,
                    const pellix::tessary::ConditionList& next);

}  // namespace tsyremote::protocol
