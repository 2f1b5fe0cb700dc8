#include "logutil/logger.h"

namespace logutil {

std::string_view String(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void Log(const Logger& logger, Level level, std::source_location site, Values values) {
  logger.Output(WrittenLevel(level), site, values);
}

FieldLoggerPtr Discard::WithError(base::Error) const { return std::make_shared<Discard>(); }
FieldLoggerPtr Discard::WithField(std::string, base::Value) const {
  return std::make_shared<Discard>();
}
FieldLoggerPtr Discard::WithFields(Fields) const { return std::make_shared<Discard>(); }

}  // namespace logutil
