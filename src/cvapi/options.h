// The appliance connection's options, declared once for every program that opens one: the
// appliance host, the client certificate and key, the CA its certificate must be signed with,
// and the insecure switch. A program keeps a ConnectionOptions in its settings record and adds
// its Flags to its option table:
//
//   struct Config { cvapi::ConnectionOptions Corvath; ... };
//   flags = {..., Corvath.Flags()..., ...};
//   cvapi::HTTPConfig http = cfg.Corvath.HTTP();  // then the program's retry, logger, time-out
//
// Thread safety: a value; Flags binds its fields, so the options must outlive the parse.
#pragma once

#include <string>
#include <vector>

#include "cvapi/http_config.h"
#include "optutil/optutil.h"

namespace cvapi {

struct ConnectionOptions {
  std::string Host;  // the appliance's host (and port)
  bool Insecure = false;
  std::string KeyPath;
  std::string CertPath;
  std::string CAPath;

  // corvath-host, corvath-key-path, corvath-cert-path, corvath-ca-path and corvath-insecure, in
  // this order, each falling back to its APP_CORVATH_* environment variable and bound to its
  // field. The programs word the host's help differently: hostUsage is its text.
  std::vector<optutil::Flag> Flags(std::string hostUsage = "corvath api host");

  // "https://" + Host.
  std::string BaseURL() const;
  // The connection's HTTP settings from these options: URL (the base URL), Insecure and the TLS
  // files. Retry, Logger and Timeout are left for the program to set.
  HTTPConfig HTTP() const;
};

}  // namespace cvapi
