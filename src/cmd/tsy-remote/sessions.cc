#include "cmd/tsy-remote/sessions.h"

#include "cmd/tsy-remote/protocol/docker.h"
#include "rpcutil/status.h"

namespace tsyremote {

namespace tessary = pellix::tessary;

// The answers of a manager without sessions.
base::Result<tessary::ListGuacamoleSessionsResponse> SessionManager::ListGuacamoleSessions(
    const base::Context&, const Empty&) {
  return base::Err(rpcutil::Unimplemented("ListGuacamoleSessions"));
}
base::Result<tessary::GuacamoleSession> SessionManager::GetGuacamoleSession(
    const base::Context&, const tessary::GetGuacamoleSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("GetGuacamoleSession"));
}
base::Result<tessary::GuacamoleSession> SessionManager::CreateGuacamoleSession(
    const base::Context&, const tessary::CreateGuacamoleSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("CreateGuacamoleSession"));
}
base::Result<tessary::GuacamoleSession> SessionManager::UpdateGuacamoleSession(
    const base::Context&, const tessary::UpdateGuacamoleSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("UpdateGuacamoleSession"));
}
base::Result<SessionManager::Empty> SessionManager::DeleteGuacamoleSession(
    const base::Context&, const tessary::DeleteGuacamoleSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("DeleteGuacamoleSession"));
}
base::Result<tessary::ListSshttydSessionsResponse> SessionManager::ListSshttydSessions(
    const base::Context&, const Empty&) {
  return base::Err(rpcutil::Unimplemented("ListSshttydSessions"));
}
base::Result<tessary::SshttydSession> SessionManager::GetSshttydSession(
    const base::Context&, const tessary::GetSshttydSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("GetSshttydSession"));
}
base::Result<tessary::SshttydSession> SessionManager::CreateSshttydSession(
    const base::Context&, const tessary::CreateSshttydSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("CreateSshttydSession"));
}
base::Result<tessary::SshttydSession> SessionManager::UpdateSshttydSession(
    const base::Context&, const tessary::UpdateSshttydSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("UpdateSshttydSession"));
}
base::Result<SessionManager::Empty> SessionManager::DeleteSshttydSession(
    const base::Context&, const tessary::DeleteSshttydSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("DeleteSshttydSession"));
}

namespace {

class DockerSessions final : public SessionManager {
 public:
  explicit DockerSessions(SessionConfig cfg) {
    docker_.FieldLogger = std::move(cfg.FieldLogger);
    docker_.ModuleName = std::move(cfg.ModuleName);
    docker_.ModuleVersion = std::move(cfg.ModuleVersion);
    docker_.ServiceName = std::move(cfg.ServiceName);
    docker_.GuacamoleImage = std::move(cfg.GuacamoleImage);
    docker_.GuacdImage = std::move(cfg.GuacdImage);
    docker_.SshttydImage = std::move(cfg.SshttydImage);
    docker_.DockerClient = std::move(cfg.DockerClient);
    docker_.PasswordGenerator = std::move(cfg.PasswordGenerator);
  }

  void Init() override { docker_.Init(); }
  base::Status Close() override { return docker_.Close(); }
  void PublishHostnameHeartbeat(const std::string& host) override {
    docker_.PublishHostnameHeartbeat(host);
  }

  base::Result<tessary::ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const Empty& req) override {
    return docker_.ListGuacamoleSessions(ctx, req);
  }
  base::Result<tessary::GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const tessary::GetGuacamoleSessionRequest& req) override {
    return docker_.GetGuacamoleSession(ctx, req);
  }
  base::Result<tessary::GuacamoleSession> CreateGuacamoleSession(
      const base::Context& ctx, const tessary::CreateGuacamoleSessionRequest& req) override {
    return docker_.CreateGuacamoleSession(ctx, req);
  }
  base::Result<tessary::GuacamoleSession> UpdateGuacamoleSession(
      const base::Context& ctx, const tessary::UpdateGuacamoleSessionRequest& req) override {
    return docker_.UpdateGuacamoleSession(ctx, req);
  }
  base::Result<Empty> DeleteGuacamoleSession(
      const base::Context& ctx, const tessary::DeleteGuacamoleSessionRequest& req) override {
    return docker_.DeleteGuacamoleSession(ctx, req);
  }
  base::Result<tessary::ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const Empty& req) override {
    return docker_.ListSshttydSessions(ctx, req);
  }
  base::Result<tessary::SshttydSession> GetSshttydSession(
      const base::Context& ctx, const tessary::GetSshttydSessionRequest& req) override {
    return docker_.GetSshttydSession(ctx, req);
  }
  base::Result<tessary::SshttydSession> CreateSshttydSession(
      const base::Context& ctx, const tessary::CreateSshttydSessionRequest& req) override {
    return docker_.CreateSshttydSession(ctx, req);
  }
  base::Result<tessary::SshttydSession> UpdateSshttydSession(
      const base::Context& ctx, const tessary::UpdateSshttydSessionRequest& req) override {
    return docker_.UpdateSshttydSession(ctx, req);
  }
  base::Result<Empty> DeleteSshttydSession(
      const base::Context& ctx, const tessary::DeleteSshttydSessionRequest& req) override {
    return docker_.DeleteSshttydSession(ctx, req);
  }

 private:
  protocol::Docker docker_;
};

}  // namespace

std::unique_ptr<SessionManager> NewSessionManager(SessionConfig cfg) {
  return std::make_unique<DockerSessions>(std::move(cfg));
}

}  // namespace tsyremote
