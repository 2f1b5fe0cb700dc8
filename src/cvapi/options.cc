#include "cvapi/options.h"

namespace cvapi {

std::vector<optutil::Flag> ConnectionOptions::Flags(std::string hostUsage) {
  using namespace optutil;
  return {
      String("corvath-host", "APP_CORVATH_HOST", std::move(hostUsage), &Host),
      String("corvath-key-path", "APP_CORVATH_KEY_PATH",
             "path to a key for client cert auth with the corvath api", &KeyPath),
      String("corvath-cert-path", "APP_CORVATH_CERT_PATH",
             "path to a cert for client cert auth with the corvath api", &CertPath),
      String("corvath-ca-path", "APP_CORVATH_CA_PATH",
             "path to a ca that the corvath api's cert must be signed with", &CAPath),
      Bool("corvath-insecure", "APP_CORVATH_INSECURE",
           "enables insecure mode i.e. disables server certificate verification", &Insecure),
  };
}

std::string ConnectionOptions::BaseURL() const { return "https://" + Host; }

HTTPConfig ConnectionOptions::HTTP() const {
  HTTPConfig http;
  http.URL = BaseURL();
  http.Insecure = Insecure;
  http.TLS = TLSConfig{CertPath, KeyPath, CAPath};
  return http;
}

}  // namespace cvapi
