// How the HTTP client of an appliance connection is built: a TLS transport that presents the
// program's client certificate and trusts the given CA, an overall time-out and, when a retry
// predicate is given, a retrying client whose messages go to the program's logger.
//
// Thread safety: the clients made here are safe for concurrent use; an HTTPConfig is a value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httputil/client.h"
#include "logutil/logger.h"

namespace cvapi {

// A program's HTTP client as the connection uses it.
using HTTPClient = httputil::ClientInterface;

struct TLSConfig {
  std::string Crt{};  // client certificate file (PEM)
  std::string Key{};  // its private key file (PEM)
  std::string CA{};  // trusted CA certificates (PEM); empty: the system's roots
};

// Waits d unless ctx ends first (then its error). Tests replace it.
using SleepFn = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

struct HTTPConfig {
  std::function<bool(const httputil::Request&)> Retry{};  // absent: no retrying client
  logutil::FieldLoggerPtr Logger{};                        // the retrying client's messages
  std::string URL{};                                       // its host is the TLS server name
  bool Insecure = false;                                 // do not verify the appliance
  base::Duration Timeout{};                              // one attempt, body included; 0: none
  TLSConfig TLS{};
  SleepFn Sleep{};  // the retrying client's waits; absent: real time

  // Builds the client: called on every open of the connection, so the certificate, key and
  // CA files are read anew each time. The scope is not used.
  base::Result<std::shared_ptr<HTTPClient>> ClientProvider(const base::Context& ctx) const;
  // The TLS transport settings.
  base::Result<httputil::TransportSettings> NewTransport() const;
};

// A transport with the platform's default settings.
httputil::TransportSettings NewDefaultTransport();

// The retrying client's levelled logger over a FieldLogger: messages with alternating keys
// and values become one entry with those fields.
class RetryableHTTPLogger {
 public:
  explicit RetryableHTTPLogger(logutil::FieldLoggerPtr logger) : logger_(std::move(logger)) {}
  void Debug(std::string_view msg, const std::vector<base::Value>& kv) const;
  void Error(std::string_view msg, const std::vector<base::Value>& kv) const;
  void Info(std::string_view msg, const std::vector<base::Value>& kv) const;
  void Warn(std::string_view msg, const std::vector<base::Value>& kv) const;

 private:
  void Log(logutil::Level level, std::string_view msg, const std::vector<base::Value>& kv) const;
  logutil::FieldLoggerPtr logger_;
};

// Sends the requests that check allows up to 5 times: waits of 1, 2, 4 and 8 s (at most
// 30 s), or a numeric "Retry-After" on 429 and 503; 429 is judged like 503; transport errors
// are retried except unsupported schemes and unknown certificate authorities. When the
// attempts run out the last answer is drained and an error names the method, the URL, the
// number of attempts and the reason.
class RetryableHTTPClient final : public HTTPClient {
 public:
  RetryableHTTPClient(std::shared_ptr<HTTPClient> http,
                      std::function<bool(const httputil::Request&)> check,
                      logutil::FieldLoggerPtr logger, SleepFn sleep = {});
  base::Result<httputil::Response> Do(const httputil::Request& req) override;
  void CloseIdleConnections() override;

  static constexpr int kRetryMax = 4;

 private:
  std::shared_ptr<HTTPClient> http_;
  std::function<bool(const httputil::Request&)> check_;
  RetryableHTTPLogger logger_;
  SleepFn sleep_;
};

// The wait before the retry that follows attempt n (from 0).
base::Duration RetryBackoff(int attempt, const httputil::Response* resp);

}  // namespace cvapi
