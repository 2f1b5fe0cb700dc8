// Server: tsy-remote's implementation of the Remote service. It runs nmap scans itself, hands
// the tunnel methods to the tunnel's handlers (TunnelHandlers) and the session methods to the
// session manager; a method that none of them provides answers UNIMPLEMENTED "method <name>
// not implemented".
//
// Thread safety: every method may run on many call threads at once; the Server keeps no state
// of its own besides its logger and the session manager, which guards its own.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-remote/sessions.h"
#include "logutil/logger.h"
#include "pellix/tessary/remote.h"

namespace tsyremote {

class Server final : public pellix::tessary::UnimplementedRemoteServer {
 public:
  Server(logutil::FieldLoggerPtr logger, SessionManager& manager)
      : log_(std::move(logger)), docker_(manager) {}

  // Runs nmap on the request's targets for as long as the call lasts; a cancelled call or a
  // passed deadline kills nmap. Logs "nmap scan stopped" at debug with the outcome.
  base::Result<pellix::tessary::NmapScan_Response> NmapScan(
      const base::Context& ctx, const pellix::tessary::NmapScan_Request& req) override;

  // The session methods: the session manager's.
  base::Result<pellix::tessary::ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const pellix::tessary::Empty& req) override;
  base::Result<pellix::tessary::GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::GetGuacamoleSessionRequest& req) override;
  base::Result<pellix::tessary::GuacamoleSession> CreateGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::CreateGuacamoleSessionRequest& req) override;
  base::Result<pellix::tessary::GuacamoleSession> UpdateGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::UpdateGuacamoleSessionRequest& req) override;
  base::Result<pellix::tessary::Empty> DeleteGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::DeleteGuacamoleSessionRequest& req) override;
  base::Result<pellix::tessary::ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const pellix::tessary::Empty& req) override;
  base::Result<pellix::tessary::SshttydSession> GetSshttydSession(
      const base::Context& ctx, const pellix::tessary::GetSshttydSessionRequest& req) override;
  base::Result<pellix::tessary::SshttydSession> CreateSshttydSession(
      const base::Context& ctx, const pellix::tessary::CreateSshttydSessionRequest& req) override;
  base::Result<pellix::tessary::SshttydSession> UpdateSshttydSession(
      const base::Context& ctx, const pellix::tessary::UpdateSshttydSessionRequest& req) override;
  base::Result<pellix::tessary::Empty> DeleteSshttydSession(
      const base::Context& ctx, const pellix::tessary::DeleteSshttydSessionRequest& req) override;

  // What the tunnel's handlers use: the program's logger and the session manager.
  const logutil::FieldLoggerPtr& FieldLogger() const { return log_; }
  SessionManager& Docker() const { return docker_; }

 private:
  logutil::FieldLoggerPtr log_;
  SessionManager& docker_;
};

// A list of texts as one log value: "[a b c]".
base::Value ListValue(const google::protobuf::RepeatedPtrField<std::string>& items);

}  // namespace tsyremote
