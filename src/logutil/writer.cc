#include "logutil/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/json_string.h"
#include "base/process.h"
#include "base/quote.h"
#include "logutil/cut.h"

namespace logutil {
namespace {

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '^' || c == '_' || c == '+' || c == '@';
}

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    if (!PlainByte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// text in double quotes, written by escape and cut when long (cut.h).
void AppendQuotedCut(std::string& out, std::string_view text, Escape escape) {
  out.push_back('"');
  AppendCut(out, text, escape);
  out.push_back('"');
}

// The message or a field's text in the text layouts, cut when long (cut.h). A cut value is
// always quoted: its mark holds blanks.
void AppendTextValue(std::string& out, std::string_view text, bool bare_empty) {
  if (text.empty()) {
    if (!bare_empty) out += "\"\"";
  } else if (!NeedsQuoting(text) && text.size() <= kValueLimit) {
    out += text;
  } else {
    AppendQuotedCut(out, text, base::AppendEscaped);
  }
}

// The field's key as written: a field that would repeat one of the entry's own keys moves
// aside.
std::string_view KeyFor(std::string_view key, std::initializer_list<std::string_view> own,
                        std::string& scratch) {
  for (std::string_view o : own) {
    if (key == o) {
      scratch = "fields.";
      scratch += key;
      return scratch;
    }
  }
  return key;
}

std::string_view UpperName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANIC  ";
    case Level::kFatal:
      return "FATAL  ";
    case Level::kError:
      return "ERROR  ";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO   ";
    case Level::kDebug:
      return "DEBUG  ";
    case Level::kTrace:
      return "TRACE  ";
  }
  return "UNKNOWN";
}

std::string_view ColorFor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarning:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

// Log lines keep < > & as they are.
void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, false);
}
void AppendJSONEscaped(std::string& out, std::string_view s) {
  base::AppendJSONEscaped(out, s, false);
}

void AppendJSONValue(std::string& out, const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kNil:
      out += "null";
      return;
    case K::kInt:
    case K::kUint:
    case K::kBool:
      v.AppendTo(out);
      return;
    case K::kDuration:
      // A duration is a number of nanoseconds in JSON lines.
      out += std::to_string(v.duration().count());
      return;
    case K::kFloat64:
    case K::kFloat32: {
      std::string t = v.String();
      // NaN and infinities have no JSON number form.
      if (t == "NaN" || t == "+Inf" || t == "-Inf") {
        AppendJSONString(out, t);
      } else {
        out += t;
      }
      return;
    }
    default:
      // A text value, cut when long (cut.h).
      AppendQuotedCut(out, v.String(), AppendJSONEscaped);
  }
}

void AppendRFC3339(std::string& out, base::Value::SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, off / 60 % 60);
  out += buf;
}

}  // namespace

Writer::Writer(int fd, Now now) : fd_(fd), now_(std::move(now)) {}
Writer::Writer(Sink sink, Now now) : sink_(std::move(sink)), now_(std::move(now)) {}

std::string Writer::Format(Level level, std::string_view msg, const Fields& fields) const {
  // The message and every field's text are written cut when they are long (cut.h), by
  // AppendTextValue, AppendJSONValue and the colour layout's message below.
  std::string out;
  out.reserve(64 + std::min(msg.size(), kValueLimit) + fields.size() * 24);
  std::string scratch;
  std::string text;
  switch (layout()) {
    case Layout::kText: {
      bool bare = bare_empty_.load();
      out += "level=";
      out += String(level);
      out += " msg=";
      AppendTextValue(out, msg, bare);
      for (const auto& [key, value] : fields) {
        out.push_back(' ');
        out += KeyFor(key, {"level", "msg"}, scratch);
        out.push_back('=');
        text.clear();
        value.AppendTo(text);
        AppendTextValue(out, text, bare);
      }
      break;
    }
    case Layout::kColor: {
      std::string_view color = ColorFor(level);
      out += color;
      out += UpperName(level);
      out += "\x1b[0m ";
      if (HasControl(msg)) {
        AppendQuotedCut(out, msg, base::AppendEscaped);
      } else {
        AppendCut(out, msg);
      }
      for (const auto& [key, value] : fields) {
        out += "  ";
        out += color;
        out += key;
        out += "\x1b[0m=";
        text.clear();
        value.AppendTo(text);
        AppendTextValue(out, text, false);
      }
      break;
    }
    case Layout::kJSON: {
      base::Value::SysTime now = now_ ? now_() : std::chrono::system_clock::now();
      std::string time_text;
      AppendRFC3339(time_text, now);
      const base::Value level_value(String(level));
      const base::Value msg_value(msg);
      const base::Value time_value(time_text);
      std::vector<std::pair<std::string, const base::Value*>> all;
      all.reserve(fields.size() + 3);
      for (const auto& [key, value] : fields) {
        all.emplace_back(std::string(KeyFor(key, {"level", "msg", "time"}, scratch)), &value);
      }
      all.emplace_back("level", &level_value);
      all.emplace_back("msg", &msg_value);
      all.emplace_back("time", &time_value);
      std::sort(all.begin(), all.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJSONString(out, all[i].first);
        out.push_back(':');
        AppendJSONValue(out, *all[i].second);
      }
      out.push_back('}');
      break;
    }
  }
  out.push_back('\n');
  return out;
}

void Writer::Emit(std::string_view line) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed log write
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Writer::Write(Level level, std::string_view msg, const Fields& fields) const {
  if (!Enabled(level)) return;
  Emit(Format(level, msg, fields));
  if (level == Level::kFatal) base::ExitFatal();
  if (level == Level::kPanic) {
    std::string text = "panic: ";
    AppendCut(text, msg);
    base::Invariant(text);
  }
}

const std::shared_ptr<Writer>& StandardWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<Writer>(2);
  return writer;
}

Layout TerminalLayout(int fd) { return ::isatty(fd) ? Layout::kColor : Layout::kText; }

}  // namespace logutil
