// The program's log writer: formats entries in the program's layout and writes each entry as
// one whole line, with no time stamp, on standard error (or on a sink given for tests).
//
// Text layout: level=<name> msg=<message> then the fields in key order, each as key=value. A
// value with any character other than ASCII letters, digits and - . / ^ _ + @ is written
// double-quoted with escapes; an empty value as "" (or bare, when SetBareEmpty(true)).
// Colour layout: the level name in capitals and in the level's colour, the message, then the
// fields with coloured keys. JSON layout: one object per line with "level", "msg", "time" and
// the fields, keys in order; a duration is written as its number of nanoseconds. A field named
// like one of the entry's own keys is written as "fields.<key>". In every layout the message
// and each field's text whose written (escaped) form is longer than logutil::kValueLimit bytes
// keep their start and end around a mark (cut.h).
//
// Entries below the writer's level threshold (info unless changed) are not written. A fatal
// entry ends the process with status 1 once it is written; a panic entry ends it as a broken
// invariant (status 2).
//
// Thread safety: all members may be called from any thread. Entries are written under one
// lock with one write(2) each, so lines of concurrent entries never interleave. Settings may
// change at any time and apply to the next entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/print.h"
#include "logutil/logger.h"

namespace logutil {

enum class Layout : int { kText, kColor, kJSON };

class Writer {
 public:
  // Receives each whole line, newline included.
  using Sink = std::function<void(std::string_view line)>;
  // The time written in the JSON layout.
  using Now = std::function<base::Value::SysTime()>;

  // Writes to this file descriptor (not closed by the writer).
  explicit Writer(int fd, Now now = nullptr);
  explicit Writer(Sink sink, Now now = nullptr);

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  void SetLayout(Layout layout) { layout_.store(layout); }
  Layout layout() const { return layout_.load(); }
  void SetBareEmpty(bool bare) { bare_empty_.store(bare); }

  // True when entries at this level are written (fatal and panic always are).
  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load() ||
           static_cast<uint32_t>(level) <= static_cast<uint32_t>(Level::kFatal);
  }

  // The line an entry gives in the current layout, newline included. Levels outside
  // kPanic..kTrace are written as "unknown".
  std::string Format(Level level, std::string_view msg, const Fields& fields) const;

  // Formats and writes one entry if its level is enabled; then ends the process for kFatal
  // and kPanic (whose last line, "panic: " and the message, carries the message cut).
  void Write(Level level, std::string_view msg, const Fields& fields) const;

 private:
  void Emit(std::string_view line) const;

  int fd_ = -1;
  Sink sink_;
  Now now_;
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::kInfo)};
  std::atomic<Layout> layout_{Layout::kText};
  std::atomic<bool> bare_empty_{false};
  mutable std::mutex mu_;  // one line written at a time
};

// The process's writer on standard error, made on first use with the text layout at info.
const std::shared_ptr<Writer>& StandardWriter();

// kColor when fd is a terminal, else kText.
Layout TerminalLayout(int fd = 2);

}  // namespace logutil
