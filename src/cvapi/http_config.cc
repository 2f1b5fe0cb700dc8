#include "cvapi/http_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cvapi {
namespace {

using namespace std::chrono_literals;

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err("open " + path + ": " + std::strerror(errno), base::ErrorKind::kNotFound);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number of PEM certificates in text.
int CountCerts(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

// Checks that the certificate and key texts make a key pair.
base::Status CheckKeyPair(const std::string& crt, const std::string& key) {
  BIO* cb = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!x) {
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!k) {
    X509_free(x);
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in key input");
  }
  bool match = X509_check_private_key(x, k) == 1;
  EVP_PKEY_free(k);
  X509_free(x);
  ERR_clear_error();
  if (!match) return base::Err("tls: private key does not match public key");
  return base::Ok();
}

std::string RedactURL(const httputil::URL& u) {
  httputil::URL c = u;
  if (c.has_user) {
    if (size_t colon = c.user.find(':'); colon != std::string::npos) {
      c.user = c.user.substr(0, colon) + ":xxxxx";
    }
  }
  return c.String();
}

base::Status RealSleep(const base::Context& ctx, base::Duration d) {
  if (ctx.WaitFor(d)) return base::Err(ctx.Err().value_or(base::Canceled()));
  return base::Ok();
}

struct Verdict {
  bool retry = false;
  std::optional<base::Error> error;
};

// The connection's retry policy: 429 judged as 503, then the default policy.
Verdict Judge(const base::Context& ctx, const base::Result<httputil::Response>& resp) {
  if (auto err = ctx.Err()) return {false, *err};
  if (!resp) {
    const auto* d = resp.error().As<httputil::TransportError>();
    if (d && (d->unsupported_scheme || d->unknown_authority)) return {false, resp.error()};
    return {true, std::nullopt};
  }
  int code = resp->status_code == 429 ? 503 : resp->status_code;
  if (code == 429) return {true, std::nullopt};
  if (code == 0 || (code >= 500 && code != 501)) {
    return {true, base::Error("unexpected HTTP status " + resp->status)};
  }
  return {false, std::nullopt};
}

}  // namespace

httputil::TransportSettings NewDefaultTransport() { return httputil::TransportSettings(); }

base::Result<httputil::TransportSettings> HTTPConfig::NewTransport() const {
  httputil::TransportSettings t = NewDefaultTransport();
  t.tls.insecure = Insecure;
  if (!URL.empty()) {
    auto u = httputil::URL::Parse(URL);
    if (!u) return base::Err(u.error());
    t.tls.server_name = u->Hostname();
  }
  if (!TLS.Crt.empty() && TLS.Key.empty()) return base::Err("cvapi.HTTPConfig missing client key");
  if (TLS.Crt.empty() && !TLS.Key.empty()) {
    return base::Err("cvapi.HTTPConfig missing client certificate");
  }
  if (!TLS.Crt.empty()) {
    auto crt = ReadFile(TLS.Crt);
    if (!crt) return base::Err(crt.error());
    auto key = ReadFile(TLS.Key);
    if (!key) return base::Err(key.error());
    if (auto st = CheckKeyPair(*crt, *key); !st) return base::Err(st.error());
    t.tls.client_cert_pem = std::move(*crt);
    t.tls.client_key_pem = std::move(*key);
  }
  if (!TLS.CA.empty()) {
    auto ca = ReadFile(TLS.CA);
    if (!ca) return base::Err(ca.error());
    if (CountCerts(*ca) == 0) return base::Err("cvapi.HTTPConfig failed to append ca certs");
    t.tls.ca_pem = std::move(*ca);
  }
  return t;
}

base::Result<std::shared_ptr<HTTPClient>> HTTPConfig::ClientProvider(const base::Context&) const {
  auto transport = NewTransport();
  if (!transport) return base::Err(transport.error());
  auto plain = std::make_shared<httputil::Client>(
      std::move(*transport), std::chrono::duration_cast<std::chrono::milliseconds>(Timeout));
  if (!Retry) return std::shared_ptr<HTTPClient>(plain);
  return std::shared_ptr<HTTPClient>(
      std::make_shared<RetryableHTTPClient>(plain, Retry, Logger, Sleep));
}

// Logger adapter --------------------------------------------------------------------------

void RetryableHTTPLogger::Log(logutil::Level level, std::string_view msg,
                              const std::vector<base::Value>& kv) const {
  if (!logger_) return;
  logutil::FieldLoggerPtr l = logger_;
  if (!kv.empty()) {
    logutil::Fields fields;
    for (size_t i = 0; i < kv.size(); i += 2) {
      fields[kv[i].String()] = i + 1 < kv.size() ? kv[i + 1] : base::Value();
    }
    l = logger_->WithFields(std::move(fields));
  }
  switch (level) {
    case logutil::Level::kDebug: l->Debug(std::string(msg)); break;
    case logutil::Level::kInfo: l->Info(std::string(msg)); break;
    case logutil::Level::kWarning: l->Warn(std::string(msg)); break;
    default: l->Error(std::string(msg)); break;
  }
}

void RetryableHTTPLogger::Debug(std::string_view m, const std::vector<base::Value>& kv) const {
  Log(logutil::Level::kDebug, m, kv);
}
void RetryableHTTPLogger::Error(std::string_view m, const std::vector<base::Value>& kv) const {
  Log(logutil::Level::kError, m, kv);
}
void RetryableHTTPLogger::Info(std::string_view m, const std::vector<base::Value>& kv) const {
  Log(logutil::Level::kInfo, m, kv);
}
void RetryableHTTPLogger::Warn(std::string_view m, const std::vector<base::Value>& kv) const {
  Log(logutil::Level::kWarning, m, kv);
}

// Retrying client -------------------------------------------------------------------------

base::Duration RetryBackoff(int attempt, const httputil::Response* resp) {
  constexpr base::Duration kMin = 1s, kMax = 30s;
  if (resp && (resp->status_code == 429 || resp->status_code == 503)) {
    if (const auto* v = resp->header.Values("Retry-After"); v && !v->empty()) {
      const std::string& s = v->front();
      char* end = nullptr;
      errno = 0;
      long long secs = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && !std::isspace(static_cast<unsigned char>(s[0])) && end && *end == '\0' &&
          errno == 0) {
        return std::chrono::seconds(std::max(0LL, secs));
      }
    }
  }
  double mult = std::pow(2.0, attempt) * std::chrono::duration<double>(kMin).count();
  if (mult > std::chrono::duration<double>(kMax).count()) return kMax;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(mult));
}

RetryableHTTPClient::RetryableHTTPClient(std::shared_ptr<HTTPClient> http,
                                         std::function<bool(const httputil::Request&)> check,
                                         logutil::FieldLoggerPtr logger, SleepFn sleep)
    : http_(std::move(http)),
      check_(std::move(check)),
      logger_(std::move(logger)),
      sleep_(sleep ? std::move(sleep) : SleepFn(RealSleep)) {}

void RetryableHTTPClient::CloseIdleConnections() { http_->CloseIdleConnections(); }

base::Result<httputil::Response> RetryableHTTPClient::Do(const httputil::Request& req) {
  if (!check_ || !check_(req)) return http_->Do(req);
  // The body is held in memory so that every attempt sends it again.
  std::optional<std::string> body;
  if (req.body) {
    auto all = base::ReadAll(*req.body);
    if (!all) return base::Err(all.error());
    body = std::move(*all);
  }
  const std::string url = RedactURL(req.url);
  logger_.Debug("performing request", {"method", req.method, "url", url});
  int attempts = 0;
  base::Result<httputil::Response> resp = base::Err(base::Error("no attempt"));
  Verdict verdict;
  for (int i = 0;; ++i) {
    ++attempts;
    httputil::Request attempt = req;
    if (body) {
      attempt.body = std::make_shared<httputil::BytesBody>(*body);
      attempt.content_length = static_cast<int64_t>(body->size());
    }
    resp = http_->Do(attempt);
    verdict = Judge(req.ctx, resp);
    if (!resp) logger_.Error("request failed", {"error", resp.error(), "method", req.method, "url", url});
    if (!verdict.retry) break;
    int remain = kRetryMax - i;
    if (remain <= 0) break;
    if (resp) httputil::DrainAndClose(*resp);
    base::Duration wait = RetryBackoff(i, resp ? &*resp : nullptr);
    std::string desc = req.method + " " + url;
    if (resp) desc += " (status: " + std::to_string(resp->status_code) + ")";
    logger_.Debug("retrying request", {"request", desc, "timeout", wait, "remaining", remain});
    if (auto st = sleep_(req.ctx, wait); !st) {
      http_->CloseIdleConnections();
      return base::Err(req.ctx.Err().value_or(st.error()));
    }
  }
  if (resp && !verdict.error && !verdict.retry) return resp;
  base::Error err = verdict.error ? *verdict.error : resp ? base::Error("") : resp.error();
  if (resp) httputil::DrainAndClose(*resp);
  http_->CloseIdleConnections();
  std::string prefix = req.method + " " + url + " giving up after " + std::to_string(attempts) +
                       " attempt(s)";
  if (err.Text().empty()) return base::Err(base::Error(prefix));
  return base::Err(err.Wrap(prefix));
}

}  // namespace cvapi
