// Server: tsy-remote's implementation of the Remote service. It runs nmap scans itself, hands
// the tunnel methods to the tunnel's handlers (TunnelHandlers) and the session methods to the
// session manager; a method that none of them provides answers UNIMPLEMENTED "method <name>
// not implemented".
//
// Thread safety: every method may be called from many threads at once; the Server keeps no
// state of its own besides its logger, the nmap bound and the session manager, which guard
// their own.
#pragma once

#include <memory>

#include "asyncio/slots.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-remote/sessions.h"
#include "logutil/logger.h"
#include "pellix/tessary/remote.h"

namespace tsyremote {

class Server final : public pellix::tessary::UnimplementedRemoteServer {
 public:
  // nmaps: the bound on the nmap processes of all scans at once.
  Server(logutil::FieldLoggerPtr logger, SessionManager& manager,
         std::shared_ptr<asyncio::Slots> nmaps)
      : log_(std::move(logger)), docker_(manager), nmaps_(std::move(nmaps)) {}

  // Runs nmap on the request's targets for as long as the call lasts, once a slot of the bound
  // is free (the call waits for one in order, holding no thread); a cancelled call or a passed
  // deadline kills nmap, or ends the wait. Logs "nmap scan stopped" at debug with the outcome.
  void NmapScan(const base::Context& ctx, const pellix::tessary::NmapScan_Request& req,
                rpcutil::UnaryDone<pellix::tessary::NmapScan_Response> done) override;

  // The session methods: the session manager's.
  base::Result<pellix::tessary::ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const pellix::tessary::Empty& req) override;
  base::Result<pellix::tessary::GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::GetGuacamoleSessionRequest& req) override;
  void CreateGuacamoleSession(const base::Context& ctx,
                              const pellix::tessary::CreateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<pellix::tessary::GuacamoleSession> done) override;
  void UpdateGuacamoleSession(const base::Context& ctx,
                              const pellix::tessary::UpdateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<pellix::tessary::GuacamoleSession> done) override;
  void DeleteGuacamoleSession(const base::Context& ctx,
                              const pellix::tessary::DeleteGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<pellix::tessary::Empty> done) override;
  base::Result<pellix::tessary::ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const pellix::tessary::Empty& req) override;
  base::Result<pellix::tessary::SshttydSession> GetSshttydSession(
      const base::Context& ctx, const pellix::tessary::GetSshttydSessionRequest& req) override;
  void CreateSshttydSession(const base::Context& ctx,
                            const pellix::tessary::CreateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<pellix::tessary::SshttydSession> done) override;
  void UpdateSshttydSession(const base::Context& ctx,
                            const pellix::tessary::UpdateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<pellix::tessary::SshttydSession> done) override;
  void DeleteSshttydSession(const base::Context& ctx,
                            const pellix::tessary::DeleteSshttydSessionRequest& req,
                            rpcutil::UnaryDone<pellix::tessary::Empty> done) override;

  // What the tunnel's handlers use: the program's logger and the session manager.
  const logutil::FieldLoggerPtr& FieldLogger() const { return log_; }
  SessionManager& Docker() const { return docker_; }

 private:
  logutil::FieldLoggerPtr log_;
  SessionManager& docker_;
  std::shared_ptr<asyncio::Slots> nmaps_;
};

// A list of texts as one log value: "[a b c]".
base::Value ListValue(const google::protobuf::RepeatedPtrField<std::string>& items);

}  // namespace tsyremote
