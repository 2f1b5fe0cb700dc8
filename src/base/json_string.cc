#include "base/json_string.h"

#include "base/quote.h"

namespace base {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  AppendJSONEscaped(out, s, escapeHTML);
  out.push_back('"');
}

void AppendJSONEscaped(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes copied as they are
  auto flush = [&](size_t i) { out.append(s.substr(plain, i - plain)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t r;
      size_t n = DecodeRune(s, i, &r);
      if (n == 0 || r == 0x2028 || r == 0x2029) {
        flush(i);
        out += n == 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
        i += n == 0 ? 1 : n;
        plain = i;
      } else {
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    plain = ++i;
  }
  flush(s.size());
}

bool JSONNestsDeeperThan(std::string_view text, size_t cap) {
  size_t depth = 0;
  return ForEachJSONBracket(text, 0, [&](char c) {
           if (c == '[' || c == '{') return ++depth <= cap;
           if (depth > 0) --depth;
           return true;
         }) != std::string_view::npos;
}

}  // namespace base
