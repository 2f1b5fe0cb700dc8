#include "pellix/tessary/resource.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>

#include "base/process.h"
#include "base/quote.h"

// g++ 12 reports std::function members inside libstdc++'s regex compiler as maybe uninitialized
// in sanitizer builds; the warning is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace pellix::tessary {

bool IsResourceID(std::string_view id) {
  static const std::regex pattern(kResourceIDPattern.begin(), kResourceIDPattern.end());
  return std::regex_match(id.begin(), id.end(), pattern);
}

#pragma GCC diagnostic pop

namespace {

using google::protobuf::FieldDescriptor;

bool ValidStatus(std::string_view s) {
  return s == kConditionTrue || s == kConditionFalse || s == kConditionUnknown;
}

const FieldDescriptor* NameField(const google::protobuf::Message& m) {
  return m.GetDescriptor()->FindFieldByName("name");
}

}  // namespace

std::string_view GetParent(const GuacamoleSession&) { return kGuacamoleSessionsParent; }
std::string_view GetParent(const SshttydSession&) { return kSshttydSessionsParent; }

std::string Resource::GetName() const {
  const FieldDescriptor* f = NameField(*msg_);
  if (f == nullptr || f->is_repeated() || f->type() != FieldDescriptor::TYPE_STRING) return "";
  return msg_->GetReflection()->GetString(*msg_, f);
}

std::string GetResourceID(const Resource& r) {
  const std::string& parent = r.GetParent();
  if (parent.empty()) base::Invariant("tsy.GetResourceID empty parent");
  std::string name = r.GetName();
  std::string prefix = parent + "/";
  if (!name.starts_with(prefix)) {
    base::Invariant("tsy.GetResourceID name " + base::Quote(name) + " parent " +
                    base::Quote(parent) + " mismatch");
  }
  std::string id = name.substr(prefix.size());
  if (!IsResourceID(id)) {
    base::Invariant("tsy.GetResourceID id " + base::Quote(id) + " regexp " +
                    base::Quote(kResourceIDPattern) + " mismatch");
  }
  return id;
}

void SetResourceID(const Resource& r, std::string_view id) {
  if (!IsResourceID(id)) {
    base::Invariant("tsy.SetResourceID id " + base::Quote(id) + " regexp " +
                    base::Quote(kResourceIDPattern) + " mismatch");
  }
  const std::string& parent = r.GetParent();
  if (parent.empty()) base::Invariant("tsy.SetResourceID empty parent");
  const google::protobuf::Message& m = r.Message();
  const std::string& full = m.GetDescriptor()->full_name();
  const FieldDescriptor* f = NameField(m);
  if (f == nullptr) base::Invariant("tsy.SetResourceID message " + full + " missing name field");
  if (f->is_repeated() || f->type() != FieldDescriptor::TYPE_STRING) {
    base::Invariant("tsy.SetResourceID message " + full + " name field kind " +
                    std::string(f->type_name()) + " not string");
  }
  google::protobuf::Message* target = r.ProtoReflect();
  if (target == nullptr) base::Invariant("tsy.SetResourceID message " + full + " is read-only");
  target->GetReflection()->SetString(target, f, parent + "/" + std::string(id));
}

std::pair<int, bool> ConditionSearch(const ConditionList& list, const Condition& c) {
  auto it = std::lower_bound(list.begin(), list.end(), c.type(),
                             [](const Condition& e, const std::string& t) { return e.type() < t; });
  int i = static_cast<int>(it - list.begin());
  return {i, i < list.size() && list.Get(i).type() == c.type()};
}

void ConditionInsertSort(ConditionList* list, Condition c) {
  auto [i, found] = ConditionSearch(*list, c);
  if (found) {
    *list->Mutable(i) = std::move(c);
    return;
  }
  *list->Add() = std::move(c);
  // Move the new entry from the end down to its place.
  for (int k = list->size() - 1; k > i; --k) list->SwapElements(k, k - 1);
}

void UpdateConditions(ConditionList* list, const std::vector<Condition>& updates) {
  std::stable_sort(list->pointer_begin(), list->pointer_end(),
                   [](const Condition* a, const Condition* b) { return a->type() < b->type(); });
  for (size_t i = 0; i < updates.size(); ++i) {
    const Condition& u = updates[i];
    if (u.type().empty() || !ValidStatus(u.status())) {
      base::Invariant("invalid conditions[" + std::to_string(i) + "]: " + u.ShortDebugString());
    }
    ConditionInsertSort(list, u);
  }
}

void UpdateConditions(GuacamoleSession* session, const std::vector<Condition>& updates) {
  UpdateConditions(session->mutable_conditions(), updates);
}

void UpdateConditions(SshttydSession* session, const std::vector<Condition>& updates) {
  UpdateConditions(session->mutable_conditions(), updates);
}

Condition GetCondition(const ConditionList& list, std::string_view type) {
  // A stable sort keeps entries of one type in their order, so the entry a search of the sorted
  // list finds is the first of that type in the list itself: the list needs no copy.
  for (const Condition& c : list) {
    if (c.type() != type) continue;
    Condition out = c;
    if (!ValidStatus(out.status())) out.set_status(std::string(kConditionUnknown));
    return out;
  }
  Condition out;
  out.set_type(std::string(type));
  out.set_status(std::string(kConditionUnknown));
  return out;
}

Condition GetCondition(const GuacamoleSession* session, std::string_view type) {
  return GetCondition(session ? session->conditions() : ConditionList(), type);
}

Condition GetCondition(const SshttydSession* session, std::string_view type) {
  return GetCondition(session ? session->conditions() : ConditionList(), type);
}

}  // namespace pellix::tessary
