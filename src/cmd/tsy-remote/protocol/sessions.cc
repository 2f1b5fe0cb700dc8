// What both kinds of session do alike: the reads of the store, the requests to the kind's
// controller, the controller's loop, its updates and deletions, and the limit on their number.
// The creations differ and stay with their kind (guacamole.cc, sshttyd.cc).
#include <algorithm>

#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"

namespace tsyremote::protocol {

namespace tessary = pellix::tessary;
using grpc::StatusCode;

namespace {

// A Guacamole session's own container goes with it; a web-terminal session owns none.
base::Status RemoveSessionContainer(Core& core, const base::Context& ctx,
                                    const GuacamoleSession& s) {
  return core.RemoveContainer(ctx, tessary::GetResourceID(s));
}
base::Status RemoveSessionContainer(Core&, const base::Context&, const SshttydSession&) {
  return base::Ok();
}

}  // namespace

// ---- Reads ----

template <typename S>
std::optional<std::shared_ptr<const S>> Core::LoadSession(const std::string& name) {
  std::shared_lock lock(resourcesMu);
  auto it = resources.find(name);
  if (it == resources.end()) return std::nullopt;
  if (auto* s = std::get_if<std::shared_ptr<const S>>(&it->second)) return *s;
  return std::nullopt;
}

template <typename S>
base::Result<std::vector<std::shared_ptr<const S>>> Core::SortedSessions(const base::Context& ctx) {
  std::vector<std::shared_ptr<const S>> list;
  std::optional<base::Error> err;
  RangeResources([&](const std::string&, const StoredResource& r) {
    if (auto* s = std::get_if<std::shared_ptr<const S>>(&r)) {
      auto at = std::lower_bound(list.begin(), list.end(), *s, [](const auto& a, const auto& b) {
        return LessResourceCreateTime(*a, *b);
      });
      list.insert(at, *s);
    }
    if (ctx.Done()) {
      err = ScopeError(ctx);
      return false;
    }
    return true;
  });
  if (err) return base::Err(*err);
  return list;
}

template <typename S>
base::Result<typename SessionTypes<S>::ListResponse> Core::ListSessions(const base::Context& ctx) {
  auto list = SortedSessions<S>(ctx);
  if (!list) return base::Err(list.error());
  typename SessionTypes<S>::ListResponse out;
  for (const auto& s : *list) *SessionTypes<S>::Add(out) = *s;
  return out;
}

template <typename S>
base::Result<S> Core::GetSession(const std::string& name) {
  auto s = LoadSession<S>(name);
  if (!s) return base::Err(ResourceNotFound(name));
  return **s;
}

// ---- Requests to the controller ----

template <typename S>
void Core::CreateSession(const base::Context& ctx,
                         const typename SessionTypes<S>::CreateRequest& req, Completion<S> done) {
  SessionQueues<S>& q = Queues<S>();
  q.creating.fetch_add(1);
  auto rec = std::make_shared<CreateRecord<S>>(
      req, [self = shared_from_this(), done = std::move(done)](base::Result<S> r) {
        self->Queues<S>().creating.fetch_sub(1);
        done(std::move(r));
      });
  Ask(ctx, q.create, q.wake, rec);
}

template <typename S>
void Core::UpdateSession(const base::Context& ctx,
                         const typename SessionTypes<S>::UpdateRequest& req, Completion<S> done) {
  SessionQueues<S>& q = Queues<S>();
  Ask(ctx, q.update, q.wake, std::make_shared<UpdateRecord<S>>(req, std::move(done)));
}

template <typename S>
void Core::DeleteSession(const base::Context& ctx,
                         const typename SessionTypes<S>::DeleteRequest& req,
                         Completion<Empty> done) {
  SessionQueues<S>& q = Queues<S>();
  Ask(ctx, q.del, q.wake, std::make_shared<DeleteRecord<S>>(req, std::move(done)));
}

// ---- The controller ----

// Deletions first, then updates, then creations; one at a time until the stop.
template <typename S>
void Core::SessionController() {
  SessionQueues<S>& q = Queues<S>();
  while (!stop.Done()) {
    if (auto del = q.del.Take()) {
      auto [ctx, cancel] = BackgroundContext(kSessionLimit);
      auto r = DeleteSessionWithContext<S>(ctx, del->req);
      cancel();
      del->Answer(std::move(r));
    } else if (auto update = q.update.Take()) {
      update->Answer(UpdateSessionOnController<S>(update->req));
    } else if (auto create = q.create.Take()) {
      base::Result<S> r;
      {
        q.creating.fetch_add(1);
        Cleanup uncount([&q] { q.creating.fetch_sub(1); });
        r = CreateSessionOnController(create->req);
      }
      create->Answer(std::move(r));
    } else {
      base::Select({base::RecvCase(q.wake), base::DoneCase(stop)});
    }
  }
}

template <typename S>
base::Result<S> Core::UpdateSessionOnController(
    const typename SessionTypes<S>::UpdateRequest& req) {
  const std::string& name = SessionTypes<S>::Of(req).name();
  if (req.has_update_mask()) {
    const auto& paths = req.update_mask().paths();
    if (paths.empty()) {
      auto stored = LoadSession<S>(name);
      if (!stored) return base::Err(ResourceNotFound(name));
      return **stored;
    }
    if (paths.size() != 1 || paths[0] != "conditions") return base::Err(InvalidUpdateMask(paths));
  }
  auto stored = LoadSession<S>(name);
  if (!stored) return base::Err(ResourceNotFound(name));
  auto next = std::make_shared<S>(**stored);
  *next->mutable_conditions() = SessionTypes<S>::Of(req).conditions();
  StoreResource(next);
  LogTransitions(log, name, (*stored)->conditions(), next->conditions());
  return *next;
}

template <typename S>
base::Result<Empty> Core::DeleteSessionWithContext(
    const base::Context& ctx, const typename SessionTypes<S>::DeleteRequest& req) {
  auto stored = LoadSession<S>(req.name());
  if (!stored) return base::Err(ResourceNotFound(req.name()));
  auto deleting = std::make_shared<S>(**stored);
  tessary::UpdateConditions(deleting.get(),
                            {MakeCondition(kConditionReady, tessary::kConditionFalse, "Deleting")});
  StoreResource(deleting);
  if (auto st = RemoveSessionContainer(*this, ctx, *deleting); !st) {
    return base::Err(Mapped(StatusCode::INTERNAL, st.error()));
  }
  StopStatusController(req.name());
  DeleteResource(req.name());
  return Empty();
}

template <typename S>
base::Status Core::DeleteExistingSessionIfLimitReached(const base::Context& ctx, size_t limit) {
  auto list = SortedSessions<S>(ctx);
  if (!list) return base::Err(Mapped(StatusCode::INTERNAL, list.error()));
  if (list->size() < limit) return base::Ok();
  const S* victim = list->front().get();
  for (const auto& s : *list) {
    if (tessary::GetCondition(s.get(), kConditionActive).status() == tessary::kConditionFalse) {
      victim = s.get();
      break;
    }
  }
  typename SessionTypes<S>::DeleteRequest del;
  del.set_name(victim->name());
  if (auto r = DeleteSessionWithContext<S>(ctx, del); !r) {
    return base::Err(Mapped(StatusCode::INTERNAL, r.error()));
  }
  return base::Ok();
}

// The two kinds of session, for the files that see only the declarations.
#define PROTOCOL_SESSION_KIND(S)                                                                  \
  template base::Result<SessionTypes<S>::ListResponse> Core::ListSessions<S>(                     \
      const base::Context&);                                                                      \
  template base::Result<S> Core::GetSession<S>(const std::string&);                               \
  template void Core::CreateSession<S>(const base::Context&,                                      \
                                       const SessionTypes<S>::CreateRequest&, Completion<S>);     \
  template void Core::UpdateSession<S>(const base::Context&,                                      \
                                       const SessionTypes<S>::UpdateRequest&, Completion<S>);     \
  template void Core::DeleteSession<S>(const base::Context&,                                      \
                                       const SessionTypes<S>::DeleteRequest&, Completion<Empty>); \
  template void Core::SessionController<S>();                                                     \
  template base::Status Core::DeleteExistingSessionIfLimitReached<S>(const base::Context&, size_t);
PROTOCOL_SESSION_KIND(GuacamoleSession)
PROTOCOL_SESSION_KIND(SshttydSession)
#undef PROTOCOL_SESSION_KIND

}  // namespace tsyremote::protocol
