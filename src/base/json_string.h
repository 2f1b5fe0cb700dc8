// The JSON string form as Go's encoder writes it: the text in double quotes with \" \\ \n \r \t,
// \u00XX for the other control bytes, U+2028 and U+2029 as \u2028 and \u2029, every byte that is
// not part of valid UTF-8 as \ufffd, and all other UTF-8 kept as it is. With escapeHTML, the
// bytes < > & are written as \u003c \u003e \u0026 too (the encoder's default for documents;
// log lines leave them as they are).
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

bool JSONNestsDeeperThan(std::string_view text, size_t cap);

}  // namespace base
