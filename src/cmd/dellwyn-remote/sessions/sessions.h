// The session store of dellwyn-remote: a concurrent map from session id to a private deep copy
// of the Session record. Load and Range hand out fresh copies and Store keeps one, so a caller
// never shares a record with the store or with another caller.
//
// A record whose id is empty, or differs from the key it is stored or read under, is a broken
// invariant and ends the process.
//
// Thread safety: every operation may be called from any thread at once; Range's function may
// call the store (it runs outside the store's lock).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "cmd/dellwyn-remote/service/service.h"

namespace dellwynremote::sessions {

// A deep copy of session for the store under id: an absent config or state becomes an empty
// one. Ends the process with "sessions: empty session id" or "sessions: invalid session <quoted
// id>: <session>" when the id is empty or the session's own id differs.
pellix::dellwyn::remote::Session CloneSession(const std::string& id,
                                              const pellix::dellwyn::remote::Session& session);

class SessionMap final : public service::Sessions {
 public:
  void Delete(const std::string& id) override;
  std::optional<pellix::dellwyn::remote::Session> Load(const std::string& id) override;
  // Visits the records present when each is reached: one stored meanwhile may or may not be
  // seen, one deleted before it is reached is not.
  void Range(const std::function<bool(pellix::dellwyn::remote::Session)>& fn) override;
  void Store(const pellix::dellwyn::remote::Session& session) override;

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, pellix::dellwyn::remote::Session> m_;
};

std::shared_ptr<service::Sessions> NewSessionMap();

}  // namespace dellwynremote::sessions
