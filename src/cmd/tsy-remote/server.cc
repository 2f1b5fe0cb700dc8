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

Server::Server(logutil::FieldLoggerPtr logger, std::shared_ptr<asyncio::Slots> nmaps)
    : nmaps_(std::move(nmaps)) {
  FieldLogger = std::move(logger);
}

void Server::NmapScan(const base::Context& ctx, const pellix::tessary::NmapScan_Request& req,
                      rpcutil::UnaryDone<pellix::tessary::NmapScan_Response> done) {
  logutil::FieldLoggerPtr log = FieldLogger->WithField("targets", ListValue(req.targets()));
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

}  // namespace tsyremote
