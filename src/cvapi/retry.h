// Retrying of appliance requests, all in one place: which requests may be sent again, how the
// outcome of an attempt is judged, how long to wait before the next one, and the client that
// runs the attempts and logs them.
//
// The policy: at most 4 retries (5 attempts); waits of 1 s doubled after each attempt, at most
// 30 s, or the whole seconds of a "Retry-After" on a 429 or 503 answer (not bounded); a 429 is
// judged like a 503; transport errors are retried except an unsupported scheme and a server
// certificate of an unknown authority; statuses of 500 and over except 501 are retried.
//
// Thread safety: RetryableHTTPClient may be used by any number of threads at once; the
// functions keep no state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "httputil/client.h"
#include "logutil/logger.h"

namespace cvapi {

// True when the request may be retried.
using RetryPredicate = std::function<bool(const httputil::Request&)>;

// The predicate for requests that may be sent again unchanged: GET, HEAD, TRACE, DELETE and
// OPTIONS.
bool RetryIdempotent(const httputil::Request& req);

inline constexpr int kRetryMax = 4;                                       // retries after the first
inline constexpr base::Duration kRetryWaitMin = std::chrono::seconds(1);  // the first wait
inline constexpr base::Duration kRetryWaitMax = std::chrono::seconds(30);  // bound of the doubling

// The judgement of one attempt.
struct RetryVerdict {
  bool retry = false;                 // another attempt is wanted
  std::optional<base::Error> reason;  // why it failed; the final error when the attempts end
};

// Judges the outcome of an attempt made under ctx: an ended scope stops with its error.
RetryVerdict JudgeAttempt(const base::Context& ctx, const base::Result<httputil::Response>& resp);

// The wait before the retry that follows attempt n (counted from 0); resp is the answer being
// retried, or nullptr after a transport error.
base::Duration RetryBackoff(int attempt, const httputil::Response* resp);

// A levelled logger over a FieldLogger for messages that carry alternating keys and values:
// each key's text names a field with the value after it (none for a last key without one).
// Without a logger nothing is logged.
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

// Sends the requests that check allows with the policy above, and the others once. A body is
// held in memory so that each attempt sends it again. When the attempts end without an answer
// to return, the last answer is drained and the error names the method, the URL, the number of
// attempts and the reason. Messages go to logger (none: not logged): "performing request",
// "request failed" and "retrying request". DoAsync follows the same policy with the same
// messages; its waits are timers on the shared executor (on the given time source's timers
// when there is one), so a request waiting for its next attempt holds no thread.
class RetryableHTTPClient final : public httputil::ClientInterface {
 public:
  // time: where the waits are timed; nullptr: the real time.
  RetryableHTTPClient(std::shared_ptr<httputil::ClientInterface> http, RetryPredicate check,
                      logutil::FieldLoggerPtr logger, base::TimeSource* time = nullptr);
  base::Result<httputil::Response> Do(const httputil::Request& req) override;
  void DoAsync(const httputil::Request& req, httputil::ResponseCallback done) override;
  void CloseIdleConnections() override;

 private:
  class Call;

  // Waits d unless req's scope ends first; false if it ended.
  bool Wait(const httputil::Request& req, base::Duration d);
  void Log(logutil::Level level, std::string_view msg, logutil::Fields fields) const;

  std::shared_ptr<httputil::ClientInterface> http_;
  RetryPredicate check_;
  logutil::FieldLoggerPtr logger_;
  base::TimeSource* time_;
};

}  // namespace cvapi
