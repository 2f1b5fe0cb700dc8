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

base::Result<pellix::tessary::NmapScan_Response> Server::NmapScan(
    const base::Context& ctx, const pellix::tessary::NmapScan_Request& req) {
  logutil::FieldLoggerPtr log = log_->WithField("targets", ListValue(req.targets()));
  pellix::tessary::nmap::Config cfg{log};
  pellix::tessary::nmap::ScanResult r = cfg.Scan(ctx, req);
  logutil::FieldLoggerPtr line = r.error ? log->WithError(*r.error) : log;
  google::protobuf::RepeatedPtrField<std::string> none;
  line->WithFields({{"warnings", ListValue(r.response ? r.response->warnings() : none)},
                    {"hosts", r.response ? r.response->hosts_size() : 0}})
      ->Debug("nmap scan stopped");
  if (r.error) return base::Err(*r.error);
  return std::move(*r.response);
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
base::Result<tessary::GuacamoleSession> Server::CreateGuacamoleSession(
    const base::Context& ctx, const tessary::CreateGuacamoleSessionRequest& req) {
  return docker_.CreateGuacamoleSession(ctx, req);
}
base::Result<tessary::GuacamoleSession> Server::UpdateGuacamoleSession(
    const base::Context& ctx, const tessary::UpdateGuacamoleSessionRequest& req) {
  return docker_.UpdateGuacamoleSession(ctx, req);
}
base::Result<tessary::Empty> Server::DeleteGuacamoleSession(
    const base::Context& ctx, const tessary::DeleteGuacamoleSessionRequest& req) {
  return docker_.DeleteGuacamoleSession(ctx, req);
}
base::Result<tessary::ListSshttydSessionsResponse> Server::ListSshttydSessions(
    const base::Context& ctx, const tessary::Empty& req) {
  return docker_.ListSshttydSessions(ctx, req);
}
base::Result<tessary::SshttydSession> Server::GetSshttydSession(
    const base::Context& ctx, const tessary::GetSshttydSessionRequest& req) {
  return docker_.GetSshttydSession(ctx, req);
}
base::Result<tessary::SshttydSession> Server::CreateSshttydSession(
    const base::Context& ctx, const tessary::CreateSshttydSessionRequest& req) {
  return docker_.CreateSshttydSession(ctx, req);
}
base::Result<tessary::SshttydSession> Server::UpdateSshttydSession(
    const base::Context& ctx, const tessary::UpdateSshttydSessionRequest& req) {
  return docker_.UpdateSshttydSession(ctx, req);
}
base::Result<tessary::Empty> Server::DeleteSshttydSession(
    const base::Context& ctx, const tessary::DeleteSshttydSessionRequest& req) {
  return docker_.DeleteSshttydSession(ctx, req);
}

}  // namespace tsyremote
