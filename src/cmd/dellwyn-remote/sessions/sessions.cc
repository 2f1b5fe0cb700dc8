#include "cmd/dellwyn-remote/sessions/sessions.h"

#include <vector>

#include "base/process.h"
#include "base/quote.h"

namespace dellwynremote::sessions {

using pellix::dellwyn::remote::Session;

Session CloneSession(const std::string& id, const Session& session) {
  if (id.empty()) base::Invariant("sessions: empty session id");
  Session copy = session;
  if (copy.id() != id) {
    base::Invariant("sessions: invalid session " + base::Quote(id) + ": " +
                    copy.ShortDebugString());
  }
  (void)copy.mutable_config();
  (void)copy.mutable_state();
  return copy;
}

void SessionMap::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  m_.erase(id);
}

std::optional<Session> SessionMap::Load(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return CloneSession(it->first, it->second);
}

void SessionMap::Range(const std::function<bool(Session)>& fn) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    ids.reserve(m_.size());
    for (const auto& [id, s] : m_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    std::optional<Session> s = Load(id);
    if (!s) continue;
    if (!fn(std::move(*s))) return;
  }
}

void SessionMap::Store(const Session& session) {
  Session copy = CloneSession(session.id(), session);
  std::unique_lock lock(mu_);
  m_.insert_or_assign(copy.id(), std::move(copy));
}

std::shared_ptr<service::Sessions> NewSessionMap() { return std::make_shared<SessionMap>(); }

}  // namespace dellwynremote::sessions
