// Resource names and status conditions of the session messages (GuacamoleSession and
// SshttydSession). A session's name is its collection ("guacamole_sessions" or
// "sshttyd_sessions"), "/" and its id; its conditions are kept in canonical form: at most one
// entry per type, sorted by type in byte order.
//
// These functions are the only ones that touch names and condition lists. Their failures stop
// the process (status 2): they can only follow from a broken invariant of the calling code,
// never from a caller's input, which is checked before it reaches them.
//
// Built as its own library (pellix_tessary_resource) over the messages alone, without the RPC
// framework, so that every Tessary program links it cheaply.
//
// Thread safety: pure functions. GetCondition only reads the list it is given, so a stored
// session's list may be read by several threads at once.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.pb.h"

namespace pellix::tessary {

// The pattern of a session's resource id: a lower-case letter, then optionally up to 61
// characters from lower-case letters, digits and "_" and one lower-case letter or digit (1 to 63
// characters that never end in "_").
inline constexpr std::string_view kResourceIDPattern = "^[a-z](?:[_a-z0-9]{0,61}[a-z0-9])?$";
// Whether id matches the pattern.
bool IsResourceID(std::string_view id);

inline constexpr std::string_view kGuacamoleSessionsParent = "guacamole_sessions";
inline constexpr std::string_view kSshttydSessionsParent = "sshttyd_sessions";

// The valid statuses of a condition.
inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

using ConditionList = google::protobuf::RepeatedPtrField<Condition>;

// The collection of a session's kind.
std::string_view GetParent(const GuacamoleSession& session);
std::string_view GetParent(const SshttydSession& session);

// A message as the name functions see it: its name, its collection, and its reflection, through
// which SetResourceID writes the name. Made from a session (its own collection), or from any
// message and a collection. A Resource made from a const message can be read, not named.
class Resource {
 public:
  Resource(GuacamoleSession& m) : Resource(m, std::string(kGuacamoleSessionsParent)) {}  // NOLINT
  Resource(const GuacamoleSession& m)                                                    // NOLINT
      : Resource(m, std::string(kGuacamoleSessionsParent)) {}
  Resource(SshttydSession& m) : Resource(m, std::string(kSshttydSessionsParent)) {}  // NOLINT
  Resource(const SshttydSession& m)                                                  // NOLINT
      : Resource(m, std::string(kSshttydSessionsParent)) {}
  Resource(google::protobuf::Message& m, std::string parent)
      : msg_(&m), mutable_(&m), parent_(std::move(parent)) {}
  Resource(const google::protobuf::Message& m, std::string parent)
      : msg_(&m), parent_(std::move(parent)) {}

  // The message's string field "name" (empty when it has none).
  std::string GetName() const;
  const std::string& GetParent() const { return parent_; }
  // The message itself; null for a Resource made from a const message.
  google::protobuf::Message* ProtoReflect() const { return mutable_; }
  const google::protobuf::Message& Message() const { return *msg_; }

 private:
  const google::protobuf::Message* msg_;
  google::protobuf::Message* mutable_ = nullptr;
  std::string parent_;
};

// The id of the resource's name. Stops the process with "tsy.GetResourceID empty parent",
// "tsy.GetResourceID name %q parent %q mismatch" or "tsy.GetResourceID id %q regexp %q
// mismatch".
std::string GetResourceID(const Resource& r);
// Sets the resource's name to its parent, "/" and id. Stops the process with
// "tsy.SetResourceID id %q regexp %q mismatch", "tsy.SetResourceID empty parent",
// "tsy.SetResourceID message %s missing name field" or "tsy.SetResourceID message %s name field
// kind %s not %s".
void SetResourceID(const Resource& r, std::string_view id);

// Merges updates into list: the list is sorted by type (stable), then each update takes the
// place of the entry of its type, or is inserted at its place. An update without a type or with
// a status other than "True", "False" and "Unknown" stops the process with "invalid
// conditions[%d]: %s".
void UpdateConditions(ConditionList* list, const std::vector<Condition>& updates);
void UpdateConditions(GuacamoleSession* session, const std::vector<Condition>& updates);
void UpdateConditions(SshttydSession* session, const std::vector<Condition>& updates);

// A copy of the list's condition of the type (the first of that type, as a stable sort would
// order them); its status becomes "Unknown" when the stored one is not valid. A type that is
// absent gives a new condition of that type with the status "Unknown". The list is unchanged.
Condition GetCondition(const ConditionList& list, std::string_view type);
// A session that is absent (null) counts as one without conditions.
Condition GetCondition(const GuacamoleSession* session, std::string_view type);
Condition GetCondition(const SshttydSession* session, std::string_view type);

// The first index of the sorted list whose type is not less than the condition's, and whether
// the entry there has the condition's type.
std::pair<int, bool> ConditionSearch(const ConditionList& list, const Condition& c);
// Inserts c at its place in the sorted list, replacing the entry of its type.
void ConditionInsertSort(ConditionList* list, Condition c);

}  // namespace pellix::tessary
