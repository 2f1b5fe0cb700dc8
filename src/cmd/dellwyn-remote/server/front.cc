#include "cmd/dellwyn-remote/server/front.h"

#include <deque>
#include <mutex>
#include <optional>

#include "rpcutil/status.h"

namespace dellwynremote::server {
namespace {

template <typename Req>
void Pass(service::Manager& m, const base::Context& ctx, const Req& req,
          rpcutil::UnaryDone<typename service::ResponseOf<Req>::type> done) {
  m.Send(service::Call<Req>{ctx, req, std::move(done)});
}

// The messages of one System Disable or Enable call on their way from the manager's loop, which
// adds them without waiting, to the stream, which asks for them as it has room. The stream's
// ask that finds nothing waits here (no thread does) until the loop adds a message or ends.
template <typename Resp>
class Relay {
 public:
  using Give = std::function<void(rpcutil::Batch<Resp>)>;

  base::Status Add(const Resp& msg) {
    Hand([&] { queue_.push_back(msg); });
    return base::Ok();
  }
  // The manager's outcome, after the last Add.
  void End(base::Status st) {
    Hand([&] { end_ = std::move(st); });
  }
  void Next(size_t room, Give give) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !end_) {
      asked_ = std::move(give);
      room_ = room;
      return;
    }
    rpcutil::Batch<Resp> batch = TakeLocked(room);
    lock.unlock();
    give(std::move(batch));
  }

 private:
  // Makes the change, then answers a waiting ask outside the lock (it may ask again at once).
  template <typename Change>
  void Hand(Change change) {
    std::unique_lock lock(mu_);
    change();
    if (!asked_) return;
    Give give = std::move(asked_);
    asked_ = nullptr;
    rpcutil::Batch<Resp> batch = TakeLocked(room_);
    lock.unlock();
    give(std::move(batch));
  }
  rpcutil::Batch<Resp> TakeLocked(size_t room) {
    rpcutil::Batch<Resp> batch;
    while (!queue_.empty() && batch.messages.size() < room) {
      batch.messages.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (queue_.empty()) batch.end = end_;
    return batch;
  }

  std::mutex mu_;
  std::deque<Resp> queue_;           // guarded by mu_
  std::optional<base::Status> end_;  // guarded by mu_
  Give asked_;                       // guarded by mu_: an ask that found nothing
  size_t room_ = 0;                  // guarded by mu_: its room
};

template <typename Resp>
class RelaySource final : public rpcutil::StreamSource<Resp> {
 public:
  explicit RelaySource(std::shared_ptr<Relay<Resp>> relay) : relay_(std::move(relay)) {}
  void Next(const base::Context&, size_t room,
            std::function<void(rpcutil::Batch<Resp>)> give) override {
    relay_->Next(room, std::move(give));
  }

 private:
  std::shared_ptr<Relay<Resp>> relay_;
};

template <typename Req, typename Resp = typename service::ResponseOf<Req>::type>
remote::StreamOf<rpcutil::StreamSource<Resp>> PassStream(service::Manager& m,
                                                         const base::Context& ctx, const Req& req) {
  auto relay = std::make_shared<Relay<Resp>>();
  m.Send(service::StreamCall<Req>{ctx, req, [relay](const Resp& msg) { return relay->Add(msg); },
                                  [relay](base::Status st) { relay->End(std::move(st)); }});
  return std::make_unique<RelaySource<Resp>>(std::move(relay));
}

// The stored sessions, each read from the store when the stream reaches it: a session deleted
// before is left out, one stored after the call began is not seen.
class StoredSessions final : public remote::System_SessionsServer {
 public:
  explicit StoredSessions(service::Sessions& store) : store_(store) {
    store.Range([this](remote::Session s) {
      ids_.push_back(s.id());
      return true;
    });
  }
  void Next(const base::Context& ctx, size_t room,
            std::function<void(rpcutil::Batch<remote::SystemSessionsResponse>)> give) override {
    rpcutil::Batch<remote::SystemSessionsResponse> batch;
    while (next_ < ids_.size() && batch.messages.size() < room) {
      std::optional<remote::Session> s = store_.Load(ids_[next_++]);
      if (!s) continue;
      *batch.messages.emplace_back().mutable_session() = std::move(*s);
      if (auto err = ScopeEnded(ctx)) {
        batch.end = base::Err(*err);
        break;
      }
    }
    if (!batch.end && next_ == ids_.size()) batch.end = base::Ok();
    give(std::move(batch));
  }

 private:
  service::Sessions& store_;
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

base::Error FirewallRefused(std::string_view method) {
  return rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED,
                            "method " + std::string(method) + " is served on the unix socket only");
}

}  // namespace

#define PASS_SESSIONS(Method)                                                                   \
  void Sessions::Method(const base::Context& ctx, const remote::Sessions##Method##Request& req, \
                        rpcutil::UnaryDone<remote::Sessions##Method##Response> done) {          \
    Pass(m_, ctx, req, std::move(done));                                                        \
  }
PASS_SESSIONS(Create)
PASS_SESSIONS(Connect)
PASS_SESSIONS(Disconnect)
PASS_SESSIONS(Delete)
PASS_SESSIONS(Disable)
PASS_SESSIONS(Enable)
PASS_SESSIONS(AddDevice)
PASS_SESSIONS(AddRoute)
PASS_SESSIONS(SetUserMac)
#undef PASS_SESSIONS

base::Result<remote::SystemMetadataResponse> System::Metadata(
    const base::Context&, const remote::SystemMetadataRequest&) {
  remote::SystemMetadataResponse resp;
  *resp.mutable_metadata() = m_.Metadata();
  return resp;
}

base::Result<remote::SystemConfigResponse> System::Config(const base::Context&,
                                                          const remote::SystemConfigRequest&) {
  remote::SystemConfigResponse resp;
  *resp.mutable_config() = m_.Config();
  return resp;
}

base::Result<remote::SystemStateResponse> System::State(const base::Context&,
                                                        const remote::SystemStateRequest&) {
  remote::SystemStateResponse resp;
  *resp.mutable_state() = m_.State();
  return resp;
}

remote::StreamOf<remote::System_SessionsServer> System::Sessions(
    const base::Context&, const remote::SystemSessionsRequest&) {
  return std::make_unique<StoredSessions>(m_.Store());
}

remote::StreamOf<remote::System_DisableServer> System::Disable(
    const base::Context& ctx, const remote::SystemDisableRequest& req) {
  return PassStream(m_, ctx, req);
}

remote::StreamOf<remote::System_EnableServer> System::Enable(
    const base::Context& ctx, const remote::SystemEnableRequest& req) {
  return PassStream(m_, ctx, req);
}

void System::Reset(const base::Context& ctx, const remote::SystemResetRequest& req,
                   rpcutil::UnaryDone<remote::SystemResetResponse> done) {
  Pass(m_, ctx, req, std::move(done));
}

void System::Iptables(const base::Context& ctx, const remote::SystemIptablesRequest& req,
                      rpcutil::UnaryDone<remote::SystemIptablesResponse> done) {
  if (listener_ != Listener::kUnixSocket) return done(base::Err(FirewallRefused("Iptables")));
  m_.Filter().Iptables(ctx, {req.args().begin(), req.args().end()},
                       [done](base::Result<std::string> out) {
                         if (!out) return done(base::Err(out.error()));
                         remote::SystemIptablesResponse resp;
                         resp.set_output(std::move(*out));
                         done(std::move(resp));
                       });
}

void System::ZoneOfInterface(const base::Context& ctx,
                             const remote::SystemZoneOfInterfaceRequest& req,
                             rpcutil::UnaryDone<remote::SystemZoneOfInterfaceResponse> done) {
  if (listener_ != Listener::kUnixSocket) {
    return done(base::Err(FirewallRefused("ZoneOfInterface")));
  }
  m_.Filter().ZoneOfInterface(ctx, req.interface(), [done](base::Result<std::string> zone) {
    if (!zone) return done(base::Err(zone.error()));
    remote::SystemZoneOfInterfaceResponse resp;
    resp.set_zone(std::move(*zone));
    done(std::move(resp));
  });
}

}  // namespace dellwynremote::server
