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
void SessionManager::CreateGuacamoleSession(const base::Context&,
                                            const tessary::CreateGuacamoleSessionRequest&,
                                            rpcutil::UnaryDone<tessary::GuacamoleSession> done) {
  done(base::Err(rpcutil::Unimplemented("CreateGuacamoleSession")));
}
void SessionManager::UpdateGuacamoleSession(const base::Context&,
                                            const tessary::UpdateGuacamoleSessionRequest&,
                                            rpcutil::UnaryDone<tessary::GuacamoleSession> done) {
  done(base::Err(rpcutil::Unimplemented("UpdateGuacamoleSession")));
}
void SessionManager::DeleteGuacamoleSession(const base::Context&,
                                            const tessary::DeleteGuacamoleSessionRequest&,
                                            rpcutil::UnaryDone<Empty> done) {
  done(base::Err(rpcutil::Unimplemented("DeleteGuacamoleSession")));
}
base::Result<tessary::ListSshttydSessionsResponse> SessionManager::ListSshttydSessions(
    const base::Context&, const Empty&) {
  return base::Err(rpcutil::Unimplemented("ListSshttydSessions"));
}
base::Result<tessary::SshttydSession> SessionManager::GetSshttydSession(
    const base::Context&, const tessary::GetSshttydSessionRequest&) {
  return base::Err(rpcutil::Unimplemented("GetSshttydSession"));
}
void SessionManager::CreateSshttydSession(const base::Context&,
                                          const tessary::CreateSshttydSessionRequest&,
                                          rpcutil::UnaryDone<tessary::SshttydSession> done) {
  done(base::Err(rpcutil::Unimplemented("CreateSshttydSession")));
}
void SessionManager::UpdateSshttydSession(const base::Context&,
                                          const tessary::UpdateSshttydSessionRequest&,
                                          rpcutil::UnaryDone<tessary::SshttydSession> done) {
  done(base::Err(rpcutil::Unimplemented("UpdateSshttydSession")));
}
void SessionManager::DeleteSshttydSession(const base::Context&,
                                          const tessary::DeleteSshttydSessionRequest&,
                                          rpcutil::UnaryDone<Empty> done) {
  done(base::Err(rpcutil::Unimplemented("DeleteSshttydSession")));
}

namespace {

class DockerSessions final : public SessionManager {
 public:
  explicit DockerSessions(SessionConfig cfg) {
    docker_.FieldLogger = std::move(cfg.FieldLogger);
    docker_.ModuleName = cfg.Settings.ModuleName;
    docker_.ModuleVersion = cfg.Settings.ModuleVersion;
    docker_.ServiceName = cfg.Settings.ServiceName;
    docker_.GuacamoleImage = cfg.Settings.GuacamoleImage;
    docker_.GuacdImage = cfg.Settings.GuacdImage;
    docker_.SshttydImage = cfg.Settings.SshttydImage;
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
  void CreateGuacamoleSession(const base::Context& ctx,
                              const tessary::CreateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<tessary::GuacamoleSession> done) override {
    docker_.CreateGuacamoleSession(ctx, req, std::move(done));
  }
  void UpdateGuacamoleSession(const base::Context& ctx,
                              const tessary::UpdateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<tessary::GuacamoleSession> done) override {
    docker_.UpdateGuacamoleSession(ctx, req, std::move(done));
  }
  void DeleteGuacamoleSession(const base::Context& ctx,
                              const tessary::DeleteGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<Empty> done) override {
    docker_.DeleteGuacamoleSession(ctx, req, std::move(done));
  }
  base::Result<tessary::ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const Empty& req) override {
    return docker_.ListSshttydSessions(ctx, req);
  }
  base::Result<tessary::SshttydSession> GetSshttydSession(
      const base::Context& ctx, const tessary::GetSshttydSessionRequest& req) override {
    return docker_.GetSshttydSession(ctx, req);
  }
  void CreateSshttydSession(const base::Context& ctx,
                            const tessary::CreateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<tessary::SshttydSession> done) override {
    docker_.CreateSshttydSession(ctx, req, std::move(done));
  }
  void UpdateSshttydSession(const base::Context& ctx,
                            const tessary::UpdateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<tessary::SshttydSession> done) override {
    docker_.UpdateSshttydSession(ctx, req, std::move(done));
  }
  void DeleteSshttydSession(const base::Context& ctx,
                            const tessary::DeleteSshttydSessionRequest& req,
                            rpcutil::UnaryDone<Empty> done) override {
    docker_.DeleteSshttydSession(ctx, req, std::move(done));
  }

 private:
  protocol::Docker docker_;
};

}  // namespace

std::unique_ptr<SessionManager> NewSessionManager(SessionConfig cfg) {
  return std::make_unique<DockerSessions>(std::move(cfg));
}

}  // namespace tsyremote
