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

}  // namespace tsyremote
