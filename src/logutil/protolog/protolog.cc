#include "logutil/protolog/protolog.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>
#include <string_view>

namespace logutil::protolog {
namespace {

std::mutex mu;
FieldLoggerPtr* routed = nullptr;  // never freed: the runtime may log until the very end

FieldLoggerPtr Current() {
  std::lock_guard<std::mutex> lock(mu);
  return routed ? *routed : nullptr;
}

void Forward(google::protobuf::LogLevel severity, const char* file, int line,
             const std::string& message) {
  FieldLoggerPtr log = Current();
  if (!log) return;
  std::string caller = file ? file : "";
  if (size_t slash = caller.rfind('/'); slash != std::string::npos) caller.erase(0, slash + 1);
  caller += ':';
  caller += std::to_string(line);
  Level level = Level::kError;
  switch (severity) {
    case google::protobuf::LOGLEVEL_INFO:
      level = Level::kInfo;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = Level::kWarning;
      break;
    default:
      break;
  }
  const base::Value values[] = {std::string_view(message)};
  log->WithField("caller", std::move(caller))
      ->Output(level, std::source_location::current(), values);
}

}  // namespace

void Route(FieldLoggerPtr logger) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (routed == nullptr) {
      routed = new FieldLoggerPtr(std::move(logger));
    } else {
      *routed = std::move(logger);
    }
  }
  google::protobuf::SetLogHandler(&Forward);
}

}  // namespace logutil::protolog
