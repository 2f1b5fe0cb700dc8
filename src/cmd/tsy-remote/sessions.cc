#include "cmd/tsy-remote/sessions.h"

#include <mutex>

#include "base/process.h"

namespace tsyremote {
namespace {

class NoSessions final : public SessionManager {
 public:
  explicit NoSessions(SessionConfig cfg) : cfg_(std::move(cfg)) {}

  void Init() override {
    std::call_once(once_, [this] {
      if (cfg_.ServiceName.empty()) base::Invariant("missing owner filter");
    });
  }
  base::Status Close() override {
    Init();
    return base::Ok();
  }
  void PublishHostnameHeartbeat(const std::string&) override { Init(); }

 private:
  SessionConfig cfg_;
  std::once_flag once_;
};

}  // namespace

std::unique_ptr<SessionManager> NewSessionManager(SessionConfig cfg) {
  return std::make_unique<NoSessions>(std::move(cfg));
}

}  // namespace tsyremote
