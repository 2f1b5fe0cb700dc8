// The JSON string form as Go's encoder writes it: the text in double quotes with \" \\ \n \r \t,
// \u00XX for the other control bytes, U+2028 and U+2029 as \u2028 and \u2029, every byte that is
// not part of valid UTF-8 as \ufffd, and all other UTF-8 kept as it is. With escapeHTML, the
// bytes < > & are written as \u003c \u003e \u0026 too (the encoder's default for documents;
// log lines leave them as they are).
//
// ForEachJSONBracket calls fn(c) for each bracket ([ ] { }) of text from position from on
// that stands outside a string, until fn returns false; it returns that bracket's position, or
// npos when the text ended first.
//
// JSONNestsDeeperThan tells, without parsing, whether a JSON text's arrays and objects nest more
// than cap deep (brackets inside strings do not count; a closing bracket without an opening one
// counts for nothing), so that a text no parser should walk can be refused first.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML);
// The same escapes without the quotes around them; each character (an invalid byte being one)
// is escaped on its own, so a text escaped in parts gives the same bytes as the whole.
void AppendJSONEscaped(std::string& out, std::string_view s, bool escapeHTML);

template <typename Fn>
size_t ForEachJSONBracket(std::string_view text, size_t from, Fn fn) {
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{' || c == ']' || c == '}') && !fn(c)) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool JSONNestsDeeperThan(std::string_view text, size_t cap);

}  // namespace base
