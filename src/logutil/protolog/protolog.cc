#include "logutil/protolog/protolog.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "logutil/foreign.h"

namespace logutil::protolog {
namespace {

constinit ForeignLog routed;

void Forward(google::protobuf::LogLevel severity, const char* file, int line,
             const std::string& message) {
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
  routed.Write(level, file, line, message);
}

}  // namespace

void Route(FieldLoggerPtr logger) {
  routed.Set(std::move(logger));
  google::protobuf::SetLogHandler(&Forward);
}

}  // namespace logutil::protolog
