// How the HTTP client of an appliance connection is built: a TLS transport that presents the
// program's client certificate and trusts the given CA, an overall time-out and, when a retry
// predicate is given, a retrying client (cvapi/retry.h) whose messages go to the program's
// logger.
//
// Thread safety: the clients made here are safe for concurrent use; an HTTPConfig is a value.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cvapi/retry.h"
#include "httputil/client.h"
#include "logutil/logger.h"

namespace cvapi {

// A program's HTTP client as the connection uses it.
using HTTPClient = httputil::ClientInterface;

struct TLSConfig {
  std::string Crt{};  // client certificate file (PEM)
  std::string Key{};  // its private key file (PEM)
  std::string CA{};   // trusted CA certificates (PEM); empty: the system's roots
};

struct HTTPConfig {
  RetryPredicate Retry{};            // absent: no retrying client
  logutil::FieldLoggerPtr Logger{};  // the retrying client's messages
  std::string URL{};                 // its host is the TLS server name
  bool Insecure = false;             // do not verify the appliance
  base::Duration Timeout{};          // one attempt, body included; 0: none
  TLSConfig TLS{};
  base::TimeSource* Time = nullptr;  // times the retrying client's waits; nullptr: real time

  // Builds the client: called on every open of the connection, so the certificate, key and
  // CA files are read anew each time. The scope is not used.
  base::Result<std::shared_ptr<HTTPClient>> ClientProvider(const base::Context& ctx) const;
  // The TLS transport settings.
  base::Result<httputil::TransportSettings> NewTransport() const;
};

// A transport with the platform's default settings.
httputil::TransportSettings NewDefaultTransport();

}  // namespace cvapi
