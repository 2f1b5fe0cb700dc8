#include "cvapi/retry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace cvapi {
namespace {

// The URL as logs and errors show it: a password in the user part is masked.
std::string RedactURL(const httputil::URL& u) {
  httputil::URL c = u;
  if (c.has_user) {
    if (size_t colon = c.user.find(':'); colon != std::string::npos) {
      c.user = c.user.substr(0, colon) + ":xxxxx";
    }
  }
  return c.String();
}

void LogTo(const logutil::FieldLoggerPtr& logger, logutil::Level level, std::string_view msg,
           logutil::Fields fields) {
  if (!logger) return;
  logutil::FieldLoggerPtr l = fields.empty() ? logger : logger->WithFields(std::move(fields));
  logutil::Log(*l, level, std::string(msg));
}

// The whole seconds of a numeric "Retry-After" of a 429 or 503 answer.
std::optional<base::Duration> RetryAfter(const httputil::Response& resp) {
  if (resp.status_code != 429 && resp.status_code != 503) return std::nullopt;
  const auto* values = resp.header.Values("Retry-After");
  if (!values || values->empty()) return std::nullopt;
  const std::string& s = values->front();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long secs = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return std::nullopt;
  // A wait too long for the clock's range waits as long as the clock allows.
  constexpr long long kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  if (secs >= kMaxSecs) return base::Duration::max();
  return std::chrono::seconds(std::max(0LL, secs));
}

}  // namespace

bool RetryIdempotent(const httputil::Request& req) {
  const std::string& m = req.method;
  return m == "GET" || m == "HEAD" || m == "TRACE" || m == "DELETE" || m == "OPTIONS";
}

RetryVerdict JudgeAttempt(const base::Context& ctx, const base::Result<httputil::Response>& resp) {
  if (auto err = ctx.Err()) return {.retry = false, .reason = *err};
  if (!resp) {
    const auto* d = resp.error().As<httputil::TransportError>();
    bool final = d && (d->unsupported_scheme || d->unknown_authority);
    return {.retry = !final, .reason = resp.error()};
  }
  // A 429 is judged as a 503, so its reason names the answer's own status line.
  int code = resp->status_code == 429 ? 503 : resp->status_code;
  if (code == 0 || (code >= 500 && code != 501)) {
    return {.retry = true, .reason = base::Error("unexpected HTTP status " + resp->status)};
  }
  return {};
}

base::Duration RetryBackoff(int attempt, const httputil::Response* resp) {
  if (resp) {
    if (auto after = RetryAfter(*resp)) return *after;
  }
  base::Duration wait = kRetryWaitMin;
  for (int i = 0; i < attempt && wait < kRetryWaitMax; ++i) wait *= 2;
  return std::min(wait, kRetryWaitMax);
}

// Logger adapter --------------------------------------------------------------------------

void RetryableHTTPLogger::Log(logutil::Level level, std::string_view msg,
                              const std::vector<base::Value>& kv) const {
  logutil::Fields fields;
  for (size_t i = 0; i < kv.size(); i += 2) {
    fields[kv[i].String()] = i + 1 < kv.size() ? kv[i + 1] : base::Value();
  }
  LogTo(logger_, level, msg, std::move(fields));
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

RetryableHTTPClient::RetryableHTTPClient(std::shared_ptr<httputil::ClientInterface> http,
                                         RetryPredicate check, logutil::FieldLoggerPtr logger,
                                         base::TimeSource* time)
    : http_(std::move(http)), check_(std::move(check)), logger_(std::move(logger)), time_(time) {}

void RetryableHTTPClient::CloseIdleConnections() { http_->CloseIdleConnections(); }

void RetryableHTTPClient::Log(logutil::Level level, std::string_view msg,
                              logutil::Fields fields) const {
  LogTo(logger_, level, msg, std::move(fields));
}

bool RetryableHTTPClient::Wait(const httputil::Request& req, base::Duration d) {
  base::TimeSource& time = base::TimeOf(time_);
  base::TimePoint now = time.Now();
  base::TimePoint until = d >= base::TimePoint::max() - now ? base::TimePoint::max() : now + d;
  return !base::WaitUntil(req.ctx, time, until);
}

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
  Log(logutil::Level::kDebug, "performing request", {{"method", req.method}, {"url", url}});
  base::Result<httputil::Response> resp;
  RetryVerdict verdict;
  int attempt = 0;
  for (;; ++attempt) {
    httputil::Request sent = req;
    if (body) {
      sent.body = std::make_shared<httputil::BytesBody>(*body);
      sent.content_length = static_cast<int64_t>(body->size());
    }
    resp = http_->Do(sent);
    verdict = JudgeAttempt(req.ctx, resp);
    if (!resp) {
      Log(logutil::Level::kError, "request failed",
          {{"error", resp.error()}, {"method", req.method}, {"url", url}});
    }
    const int remaining = kRetryMax - attempt;
    if (!verdict.retry || remaining <= 0) break;
    if (resp) httputil::DrainAndClose(*resp);
    base::Duration wait = RetryBackoff(attempt, resp ? &*resp : nullptr);
    std::string desc = req.method + " " + url;
    if (resp) desc += " (status: " + std::to_string(resp->status_code) + ")";
    Log(logutil::Level::kDebug, "retrying request",
        {{"request", desc}, {"timeout", wait}, {"remaining", remaining}});
    if (!Wait(req, wait)) {
      http_->CloseIdleConnections();
      return base::Err(*req.ctx.Err());
    }
  }
  // Without a reason the attempt was judged an answer to return.
  if (!verdict.reason) return resp;
  if (resp) httputil::DrainAndClose(*resp);
  http_->CloseIdleConnections();
  return base::Err(verdict.reason->Wrap(req.method + " " + url + " giving up after " +
                                        std::to_string(attempt + 1) + " attempt(s)"));
}

}  // namespace cvapi
