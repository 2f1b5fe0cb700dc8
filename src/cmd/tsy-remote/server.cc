#include "cmd/tsy-remote/server.h"

#include "pellix/tessary/nmap/nmap.h"

namespace tsyremote {

base::Value ListValue(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string text = "[";
  for (int i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  text += ']';
  return base::Value::Text(std::move(text));
}

void Server::NmapScan(const base::Context& ctx, const pellix::tessary::NmapScan_Request& req,
                      rpcutil::UnaryDone<pellix::tessary::NmapScan_Response> done) {
  logutil::FieldLoggerPtr log = log_->WithField("targets", ListValue(req.targets()));
  pellix::tessary::nmap::Config cfg{log, nmaps_};
  cfg.ScanAsync(ctx, req, [log, done = std::move(done)](pellix::tessary::nmap::ScanResult r) {
    logutil::FieldLoggerPtr line = r.error ? log->WithError(*r.error) : log;
    google::protobuf::RepeatedPtrField<std::string> none;
    line->WithFields({{"warnings", ListValue(r.response ? r.response->warnings() : none)},
                      {"hosts", r.response ? r.response->hosts_size() : 0}})
        ->Debug("nmap scan stopped");
    if (r.error) {
      done(base::Err(*r.error));
      return;
    }
    done(std::move(*r.response));
  });
}

namespace tessary = pellix::tessary;

base::Result<tessary::ListGuacamoleSessionsResponse> Server::ListGuacamoleSessions(
    const base::Context& ctx, const tessary::Empty& req) {
  return docker_.ListGuacamoleSessions(ctx, req);
}
base::Result<tessary::GuacamoleSession> Server::GetGuacamoleSession(
    const base::Context& ctx, const tessary::GetGuacamoleSessionRequest& req) {
  return docker_.GetGuacamoleSession(ctx, req);
}
void Server::CreateGuacamoleSession(const base::Context& ctx,
                                    const tessary::CreateGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<tessary::GuacamoleSession> done) {
  docker_.CreateGuacamoleSession(ctx, req, std::move(done));
}
void Server::UpdateGuacamoleSession(const base::Context& ctx,
                                    const tessary::UpdateGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<tessary::GuacamoleSession> done) {
  docker_.UpdateGuacamoleSession(ctx, req, std::move(done));
}
void Server::DeleteGuacamoleSession(const base::Context& ctx,
                                    const tessary::DeleteGuacamoleSessionRequest& req,
                                    rpcutil::UnaryDone<tessary::Empty> done) {
  docker_.DeleteGuacamoleSession(ctx, req, std::move(done));
}
base::Result<tessary::ListSshttydSessionsResponse> Server::ListSshttydSessions(
    const base::Context& ctx, const tessary::Empty& req) {
  return docker_.ListSshttydSessions(ctx, req);
}
base::Result<tessary::SshttydSession> Server::GetSshttydSession(
    const base::Context& ctx, const tessary::GetSshttydSessionRequest& req) {
  return docker_.GetSshttydSession(ctx, req);
}
void Server::CreateSshttydSession(const base::Context& ctx,
                                  const tessary::CreateSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<tessary::SshttydSession> done) {
  docker_.CreateSshttydSession(ctx, req, std::move(done));
}
void Server::UpdateSshttydSession(const base::Context& ctx,
                                  const tessary::UpdateSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<tessary::SshttydSession> done) {
  docker_.UpdateSshttydSession(ctx, req, std::move(done));
}
void Server::DeleteSshttydSession(const base::Context& ctx,
                                  const tessary::DeleteSshttydSessionRequest& req,
                                  rpcutil::UnaryDone<tessary::Empty> done) {
  docker_.DeleteSshttydSession(ctx, req, std::move(done));
}

}  // namespace tsyremote
