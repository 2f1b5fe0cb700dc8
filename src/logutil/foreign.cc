#include "logutil/foreign.h"

#include <string>

namespace logutil {

void ForeignLog::Set(FieldLoggerPtr logger) {
  std::lock_guard<std::mutex> lock(mu_);
  if (routed_ == nullptr) {
    routed_ = new FieldLoggerPtr(std::move(logger));
  } else {
    *routed_ = std::move(logger);
  }
}

void ForeignLog::Write(Level level, const char* file, int line, std::string_view message,
                       std::source_location site) {
  FieldLoggerPtr log;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (routed_ != nullptr) log = *routed_;
  }
  if (!log) return;
  std::string caller = file ? file : "";
  if (size_t slash = caller.rfind('/'); slash != std::string::npos) caller.erase(0, slash + 1);
  caller += ':';
  caller += std::to_string(line);
  const base::Value values[] = {message};
  log->WithField("caller", std::move(caller))->Output(level, site, values);
}

}  // namespace logutil
