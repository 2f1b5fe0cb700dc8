#include "cmd/dellwyn-remote/server/front.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "rpcutil/status.h"

namespace dellwynremote::server {
namespace {

template <typename Req>
void Pass(service::Manager& m, const base::Context& ctx, const Req& req,
          remote::Done<typename service::ResponseOf<Req>::type> done) {
  m.Send(service::Call<Req>{ctx, req, std::move(done)});
}

// The messages of one System Disable or Enable call on their way from the manager's loop, which
// adds them without waiting, to the caller, who takes them at its own pace.
template <typename Resp>
class StreamBuffer {
 public:
  // Keeps msg for writing; the write error once writing has failed.
  base::Status Add(const Resp& msg) {
    std::lock_guard lock(mu_);
    if (failed_) return base::Err(*failed_);
    queue_.push_back(msg);
    cv_.notify_all();
    return base::Ok();
  }
  // The manager's outcome, after the last Add.
  void End(base::Status st) {
    std::lock_guard lock(mu_);
    end_ = std::move(st);
    cv_.notify_all();
  }
  // Writes the messages as they come until the end; the stream's outcome.
  base::Status Drain(rpcutil::ServerWriterStream<Resp>& stream) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || end_; });
      if (queue_.empty()) return *end_;
      Resp msg = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      base::Status st = stream.Send(msg);
      lock.lock();
      if (!st) {
        failed_ = st.error();
        return st;
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Resp> queue_;             // guarded by mu_
  std::optional<base::Status> end_;    // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
};

template <typename Req, typename Resp>
base::Status PassStream(service::Manager& m, const Req& req,
                        rpcutil::ServerWriterStream<Resp>& stream) {
  auto buffer = std::make_shared<StreamBuffer<Resp>>();
  m.Send(service::StreamCall<Req>{stream.Context(), req,
                                  [buffer](const Resp& msg) { return buffer->Add(msg); },
                                  [buffer](base::Status st) { buffer->End(std::move(st)); }});
  return buffer->Drain(stream);
}

base::Error FirewallRefused(std::string_view method) {
  return rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED,
                            "method " + std::string(method) + " is served on the unix socket only");
}

}  // namespace

#define PASS_SESSIONS(Method)                                                                   \
  void Sessions::Method(const base::Context& ctx, const remote::Sessions##Method##Request& req, \
                        remote::Done<remote::Sessions##Method##Response> done) {                \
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

base::Status System::Sessions(const remote::SystemSessionsRequest&,
                              remote::System_SessionsServer& stream) {
  return RangeSessions(m_.Store(), stream.Context(), [&](remote::Session& s) {
    remote::SystemSessionsResponse resp;
    *resp.mutable_session() = std::move(s);
    return stream.Send(resp);
  });
}

base::Status System::Disable(const remote::SystemDisableRequest& req,
                             remote::System_DisableServer& stream) {
  return PassStream(m_, req, stream);
}

base::Status System::Enable(const remote::SystemEnableRequest& req,
                            remote::System_EnableServer& stream) {
  return PassStream(m_, req, stream);
}

void System::Reset(const base::Context& ctx, const remote::SystemResetRequest& req,
                   remote::Done<remote::SystemResetResponse> done) {
  Pass(m_, ctx, req, std::move(done));
}

base::Result<remote::SystemIptablesResponse> System::Iptables(
    const base::Context& ctx, const remote::SystemIptablesRequest& req) {
  if (listener_ != Listener::kUnixSocket) return base::Err(FirewallRefused("Iptables"));
  std::vector<std::string> args(req.args().begin(), req.args().end());
  auto out = m_.Filter().Iptables(ctx, args);
  if (!out) return base::Err(out.error());
  remote::SystemIptablesResponse resp;
  resp.set_output(std::move(*out));
  return resp;
}

base::Result<remote::SystemZoneOfInterfaceResponse> System::ZoneOfInterface(
    const base::Context& ctx, const remote::SystemZoneOfInterfaceRequest& req) {
  if (listener_ != Listener::kUnixSocket) return base::Err(FirewallRefused("ZoneOfInterface"));
  auto zone = m_.Filter().ZoneOfInterface(ctx, req.interface());
  if (!zone) return base::Err(zone.error());
  remote::SystemZoneOfInterfaceResponse resp;
  resp.set_zone(std::move(*zone));
  return resp;
}

}  // namespace dellwynremote::server
