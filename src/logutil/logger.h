// The logging interfaces every component logs through: levels, Logger, FieldLogger, the chain
// link interface ChainLogger, Log, and Discard.
//
// A logging call takes any list of values; they become the entry's message by the print rule
// (base/print.h). Each call also carries its call site (std::source_location, taken as a
// default argument), which the rate-limited link uses to count messages per call site.
//
//   log->Info("listening on ", addr);
//   log->WithField("node", id)->WithError(err)->Warn("scan failed");
//
// Thread safety: loggers are immutable; every operation may be called from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/print.h"

namespace logutil {

// The logging level; a lower number is more severe. Any uint32_t value may occur.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for other values.
std::string_view String(Level level);

// The level an entry is written at: a level outside kPanic..kDebug (kTrace among them) is
// written as kInfo.
inline Level WrittenLevel(Level level) {
  return static_cast<uint32_t>(level) > static_cast<uint32_t>(Level::kDebug) ? Level::kInfo : level;
}

// The values of one message.
using Values = std::span<const base::Value>;
// Fields by key; written in key order.
using Fields = std::map<std::string, base::Value, std::less<>>;

// The first value of a logging call, with the call site taken where the call is written.
struct First {
  template <typename T>
  requires std::constructible_from<base::Value, const T&> First(
      const T& v, std::source_location where = std::source_location::current())
      : value(v), site(where) {}
  base::Value value;
  std::source_location site;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry at this level. Every operation below ends here: Print as kInfo, Warning
  // as kWarning. A level outside kPanic..kDebug is written as kInfo. At kFatal the process
  // then ends with status 1 and at kPanic as for a broken invariant, unless the logger says
  // otherwise (Discard returns; a chain whose link takes the message goes on).
  virtual void Output(Level level, std::source_location site, Values values) const = 0;
  // False when an entry at this level would certainly leave no trace (nothing written,
  // nothing counted): callers may then skip building it. True when unsure.
  virtual bool Enabled(Level) const { return true; }

  template <typename... A>
  void Debug(First first, const A&... rest) const {
    Emit(Level::kDebug, first, rest...);
  }
  template <typename... A>
  void Error(First first, const A&... rest) const {
    Emit(Level::kError, first, rest...);
  }
  template <typename... A>
  void Fatal(First first, const A&... rest) const {
    Emit(Level::kFatal, first, rest...);
  }
  template <typename... A>
  void Info(First first, const A&... rest) const {
    Emit(Level::kInfo, first, rest...);
  }
  template <typename... A>
  void Panic(First first, const A&... rest) const {
    Emit(Level::kPanic, first, rest...);
  }
  template <typename... A>
  void Print(First first, const A&... rest) const {
    Emit(Level::kInfo, first, rest...);
  }
  template <typename... A>
  void Warn(First first, const A&... rest) const {
    Emit(Level::kWarning, first, rest...);
  }
  template <typename... A>
  void Warning(First first, const A&... rest) const {
    Emit(Level::kWarning, first, rest...);
  }

  // The same operations with an empty message.
  void Debug(std::source_location s = std::source_location::current()) const {
    Output(Level::kDebug, s, {});
  }
  void Error(std::source_location s = std::source_location::current()) const {
    Output(Level::kError, s, {});
  }
  void Fatal(std::source_location s = std::source_location::current()) const {
    Output(Level::kFatal, s, {});
  }
  void Info(std::source_location s = std::source_location::current()) const {
    Output(Level::kInfo, s, {});
  }
  void Panic(std::source_location s = std::source_location::current()) const {
    Output(Level::kPanic, s, {});
  }
  void Print(std::source_location s = std::source_location::current()) const {
    Output(Level::kInfo, s, {});
  }
  void Warn(std::source_location s = std::source_location::current()) const {
    Output(Level::kWarning, s, {});
  }
  void Warning(std::source_location s = std::source_location::current()) const {
    Output(Level::kWarning, s, {});
  }

 private:
  template <typename... A>
  void Emit(Level level, First& first, const A&... rest) const {
    const base::Value values[] = {std::move(first.value), base::Value(rest)...};
    Output(level, first.site, Values(values));
  }
};

class FieldLogger;
using FieldLoggerPtr = std::shared_ptr<const FieldLogger>;

// A Logger whose entries carry fields. The With operations return a new logger that adds the
// field(s) to every entry; the receiver is never changed. A later field with the same key
// replaces the earlier value; an error goes under the key "error".
class FieldLogger : public Logger {
 public:
  virtual FieldLoggerPtr WithError(base::Error err) const = 0;
  virtual FieldLoggerPtr WithField(std::string key, base::Value value) const = 0;
  virtual FieldLoggerPtr WithFields(Fields fields) const = 0;
};

// Calls the operation of logger that matches level: kTrace and any value above kDebug go to
// Info.
void Log(const Logger& logger, Level level, std::source_location site, Values values);
template <typename... A>
void Log(const Logger& logger, Level level, First first, const A&... rest) {
  const base::Value values[] = {std::move(first.value), base::Value(rest)...};
  Log(logger, level, first.site, Values(values));
}

class ChainLogger;
using ChainLoggerPtr = std::shared_ptr<const ChainLogger>;

// One link of a Chain (chain.h). Log answers true when the link takes the message: no later
// link and not the chain's base then sees it.
class ChainLogger {
 public:
  virtual ~ChainLogger() = default;
  virtual bool Log(Level level, std::source_location site, Values values) const = 0;
  // False when the link certainly neither takes nor counts messages of this level.
  virtual bool MayTake(Level) const { return true; }
  virtual ChainLoggerPtr WithError(base::Error err) const = 0;
  virtual ChainLoggerPtr WithField(std::string key, base::Value value) const = 0;
  virtual ChainLoggerPtr WithFields(Fields fields) const = 0;
};

// The FieldLogger that writes nothing; its Fatal and Panic return normally.
class Discard final : public FieldLogger {
 public:
  void Output(Level, std::source_location, Values) const override {}
  bool Enabled(Level) const override { return false; }
  FieldLoggerPtr WithError(base::Error) const override;
  FieldLoggerPtr WithField(std::string, base::Value) const override;
  FieldLoggerPtr WithFields(Fields) const override;
};

}  // namespace logutil
