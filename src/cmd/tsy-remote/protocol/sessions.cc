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

// Offers a record of req to the controller's queue and answers what the controller answered.
template <typename R>
base::Result<decltype(R::res)> Ask(Core& core, const base::Context& ctx,
                                   const base::Chan<std::shared_ptr<R>>& queue,
                                   const decltype(R::req)& req) {
  auto rec = std::make_shared<R>();
  rec->req = req;
  if (auto st = core.Handover(ctx, queue, rec); !st) return base::Err(st.error());
  return Answer(rec);
}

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
base::Result<S> Core::CreateSession(const base::Context& ctx,
                                    const typename SessionTypes<S>::CreateRequest& req) {
  std::atomic<uint32_t>& creating = Queues<S>().creating;
  creating.fetch_add(1);
  Cleanup uncount([&creating] { creating.fetch_sub(1); });
  return Ask(*this, ctx, Queues<S>().create, req);
}

template <typename S>
base::Result<S> Core::UpdateSession(const base::Context& ctx,
                                    const typename SessionTypes<S>::UpdateRequest& req) {
  return Ask(*this, ctx, Queues<S>().update, req);
}

template <typename S>
base::Result<Empty> Core::DeleteSession(const base::Context& ctx,
                                        const typename SessionTypes<S>::DeleteRequest& req) {
  return Ask(*this, ctx, Queues<S>().del, req);
}

// ---- The controller ----

template <typename S>
void Core::SessionController() {
  SessionQueues<S>& q = Queues<S>();
  for (;;) {
    std::shared_ptr<CreateRecord<S>> create;
    std::shared_ptr<UpdateRecord<S>> update;
    std::shared_ptr<DeleteRecord<S>> del;
    bool stopping = false;
    base::Select({base::RecvCase(q.del, [&](auto v) { del = v.value_or(nullptr); }),
                  base::RecvCase(q.update, [&](auto v) { update = v.value_or(nullptr); }),
                  base::RecvCase(q.create, [&](auto v) { create = v.value_or(nullptr); }),
                  base::DoneCase(stop, [&] { stopping = true; })});
    if (stopping) return;
    if (del) {
      auto [ctx, cancel] = BackgroundContext(kSessionLimit);
      auto r = DeleteSessionWithContext<S>(ctx, del->req);
      cancel();
      Reply(del, std::move(r));
    } else if (update) {
      Reply(update, UpdateSessionOnController<S>(update->req));
    } else if (create) {
      base::Result<S> r;
      {
        q.creating.fetch_add(1);
        Cleanup uncount([&q] { q.creating.fetch_sub(1); });
        r = CreateSessionOnController(create->req);
      }
      Reply(create, std::move(r));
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
#define PROTOCOL_SESSION_KIND(S)                                                              \
  template base::Result<SessionTypes<S>::ListResponse> Core::ListSessions<S>(                 \
      const base::Context&);                                                                  \
  template base::Result<S> Core::GetSession<S>(const std::string&);                           \
  template base::Result<S> Core::CreateSession<S>(const base::Context&,                       \
                                                  const SessionTypes<S>::CreateRequest&);     \
  template base::Result<S> Core::UpdateSession<S>(const base::Context&,                       \
                                                  const SessionTypes<S>::UpdateRequest&);     \
  template base::Result<Empty> Core::DeleteSession<S>(const base::Context&,                   \
                                                      const SessionTypes<S>::DeleteRequest&); \
  template void Core::SessionController<S>();                                                 \
  template base::Status Core::DeleteExistingSessionIfLimitReached<S>(const base::Context&, size_t);
PROTOCOL_SESSION_KIND(GuacamoleSession)
PROTOCOL_SESSION_KIND(SshttydSession)
#undef PROTOCOL_SESSION_KIND

}  // namespace tsyremote::protocol
