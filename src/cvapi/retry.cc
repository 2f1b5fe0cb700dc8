#include "cvapi/retry.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "asyncio/ondone.h"
#include "asyncio/timer.h"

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

// The time point d after now, or the clock's end when that is beyond it.
base::TimePoint Later(base::TimePoint now, base::Duration d) {
  return d >= base::TimePoint::max() - now ? base::TimePoint::max() : now + d;
}

// The request of one attempt: the body held in memory sent again.
httputil::Request Attempt(const httputil::Request& req, const std::optional<std::string>& body) {
  httputil::Request sent = req;
  if (body) {
    sent.body = std::make_shared<httputil::BytesBody>(*body);
    sent.async_body = nullptr;
    sent.content_length = static_cast<int64_t>(body->size());
  }
  return sent;
}

// Judges an attempt and logs it: the wait before the next one, or nothing when the attempts
// end here.
std::optional<base::Duration> NextWait(const logutil::FieldLoggerPtr& logger,
                                       const httputil::Request& req, const std::string& url,
                                       int attempt, const base::Result<httputil::Response>& resp,
                                       const RetryVerdict& verdict) {
  if (!resp) {
    LogTo(logger, logutil::Level::kError, "request failed",
          {{"error", resp.error()}, {"method", req.method}, {"url", url}});
  }
  const int remaining = kRetryMax - attempt;
  if (!verdict.retry || remaining <= 0) return std::nullopt;
  base::Duration wait = RetryBackoff(attempt, resp ? &*resp : nullptr);
  std::string desc = req.method + " " + url;
  if (resp) desc += " (status: " + std::to_string(resp->status_code) + ")";
  LogTo(logger, logutil::Level::kDebug, "retrying request",
        {{"request", desc}, {"timeout", wait}, {"remaining", remaining}});
  return wait;
}

// The outcome once the attempts have ended: the last answer, or the error that names the
// attempts (the last answer drained, the idle connections closed).
base::Result<httputil::Response> GiveUp(httputil::ClientInterface& http,
                                        const httputil::Request& req, const std::string& url,
                                        int attempt, base::Result<httputil::Response> resp,
                                        const RetryVerdict& verdict, bool waitless) {
  // Without a reason the attempt was judged an answer to return.
  if (!verdict.reason) return resp;
  if (resp) {
    if (waitless) {
      httputil::DrainAndCloseAsync(std::move(*resp));
    } else {
      httputil::DrainAndClose(*resp);
    }
  }
  http.CloseIdleConnections();
  return base::Err(verdict.reason->Wrap(req.method + " " + url + " giving up after " +
                                        std::to_string(attempt + 1) + " attempt(s)"));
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
  return !base::WaitUntil(req.ctx, time, Later(time.Now(), d));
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
  for (int attempt = 0;; ++attempt) {
    base::Result<httputil::Response> resp = http_->Do(Attempt(req, body));
    RetryVerdict verdict = JudgeAttempt(req.ctx, resp);
    auto wait = NextWait(logger_, req, url, attempt, resp, verdict);
    if (!wait) return GiveUp(*http_, req, url, attempt, std::move(resp), verdict, false);
    if (resp) httputil::DrainAndClose(*resp);
    if (!Wait(req, *wait)) {
      http_->CloseIdleConnections();
      return base::Err(*req.ctx.Err());
    }
  }
}

// One request of DoAsync: its attempts, each started by the completion of the one before or by
// the timer of the wait between them.
class RetryableHTTPClient::Call : public std::enable_shared_from_this<Call> {
 public:
  Call(const RetryableHTTPClient& c, const httputil::Request& req, httputil::ResponseCallback done)
      : http_(c.http_),
        logger_(c.logger_),
        time_(c.time_),
        req_(req),
        url_(RedactURL(req.url)),
        done_(std::move(done)) {}

  void Start(std::optional<std::string> body) {
    body_ = std::move(body);
    LogTo(logger_, logutil::Level::kDebug, "performing request",
          {{"method", req_.method}, {"url", url_}});
    Send();
  }

  // Ends the call with err before any attempt.
  void Fail(base::Error err) { httputil::DeliverAsync(done_, base::Err(std::move(err))); }

 private:
  void Send() {
    http_->DoAsync(Attempt(req_, body_),
                   [self = shared_from_this()](base::Result<httputil::Response> resp) {
                     self->Judge(std::move(resp));
                   });
  }

  void Judge(base::Result<httputil::Response> resp) {
    RetryVerdict verdict = JudgeAttempt(req_.ctx, resp);
    auto wait = NextWait(logger_, req_, url_, attempt_, resp, verdict);
    if (!wait) {
      done_(GiveUp(*http_, req_, url_, attempt_, std::move(resp), verdict, true));
      return;
    }
    if (resp) httputil::DrainAndCloseAsync(std::move(*resp));
    Wait(*wait);
  }

  // The next attempt starts when the wait is over, unless the request's scope ends first.
  void Wait(base::Duration d) {
    auto self = shared_from_this();
    std::lock_guard l(mu_);
    waiting_ = true;
    if (time_) {
      manual_ = time_->AtFunc(Later(time_->Now(), d), [self] {
        asyncio::Shared().Post([self] { self->WaitOver(false); });
      });
    } else {
      timer_ = asyncio::At(asyncio::Shared().get_executor(), Later(base::Clock::now(), d),
                           [self] { self->WaitOver(false); });
    }
    scope_ = asyncio::PostOnDone(req_.ctx, asyncio::Shared(), [self] { self->WaitOver(true); });
  }

  // The first of the timer and the scope's end goes on; the other finds nothing to do.
  void WaitOver(bool ended) {
    asyncio::Timer timer;
    asyncio::DoneHandle scope;
    base::Timer manual;
    {
      std::lock_guard l(mu_);
      if (!waiting_) return;
      waiting_ = false;
      timer = std::move(timer_);
      scope = std::move(scope_);
      manual = manual_;
    }
    // Stopped outside the lock: a stop waits for the other's function, which takes it.
    manual.Stop();
    timer.Stop();
    scope.Stop();
    if (ended) {
      http_->CloseIdleConnections();
      done_(base::Err(*req_.ctx.Err()));
      return;
    }
    ++attempt_;
    Send();
  }

  const std::shared_ptr<httputil::ClientInterface> http_;
  const logutil::FieldLoggerPtr logger_;
  base::TimeSource* const time_;
  const httputil::Request req_;
  const std::string url_;
  const httputil::ResponseCallback done_;
  std::optional<std::string> body_;
  int attempt_ = 0;  // on the thread of the call's current step

  std::mutex mu_;
  bool waiting_ = false;       // guarded by mu_
  asyncio::Timer timer_;       // guarded by mu_
  asyncio::DoneHandle scope_;  // guarded by mu_
  base::Timer manual_;         // guarded by mu_
};

void RetryableHTTPClient::DoAsync(const httputil::Request& req, httputil::ResponseCallback done) {
  // A body that is not in memory (nor from an asynchronous source) goes as it is, to be refused.
  const bool in_memory = dynamic_cast<base::StringReader*>(req.body.get()) != nullptr;
  if (!check_ || !check_(req) || (req.body && !in_memory)) {
    http_->DoAsync(req, std::move(done));
    return;
  }
  // The body is held in memory so that every attempt sends it again.
  auto call = std::make_shared<Call>(*this, req, std::move(done));
  if (req.async_body) {
    httputil::ReadAllAsync(req.async_body, SIZE_MAX, [call](base::Result<std::string> all) {
      if (all) {
        call->Start(std::move(*all));
      } else {
        call->Fail(all.error());
      }
    });
    return;
  }
  std::optional<std::string> body;
  if (req.body) {
    auto all = base::ReadAll(*req.body);  // in memory: it does not block
    if (!all) {
      call->Fail(all.error());
      return;
    }
    body = std::move(*all);
  }
  call->Start(std::move(body));
}

}  // namespace cvapi
