// The cut of long values in log lines: a value that a caller sent (a key, a URL, a header, an
// error text that quotes one) may be of any length, and a line must not carry more than a few
// KiB of it, or each such request costs the log's disk its whole size.
//
// A value is bounded as it is written: by the bytes of its escaped form (the quotes around it
// not counted), not by its own bytes, so that a value of bytes that each take an escape of four
// or six costs the log no more than a plain one. A value whose written form holds at most
// kValueLimit bytes is written whole. A longer one keeps its start and its end, each made of
// whole characters (a UTF-8 sequence is never split; a byte that is not UTF-8 counts as one
// character), with the mark "...[cut N bytes]" between them, N being the number of the value's
// own bytes left out. The start takes up to half the room that the mark leaves and the end the
// rest, so that an error's reason, which closes its text, is kept as well as what it names.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logutil {

inline constexpr size_t kValueLimit = 4 << 10;

// How a layout writes a text: appends the escaped form of text to out. It must escape each
// character on its own and write at least one byte for each byte of text (the escapes of
// base::AppendEscaped and base::AppendJSONEscaped do both).
using Escape = void (*)(std::string& out, std::string_view text);

// Appends text as escape writes it (nullptr: its bytes as they are), cut as above when that
// would be longer than limit bytes. Tests give smaller limits; the log writes use kValueLimit.
void AppendCut(std::string& out, std::string_view text, Escape escape = nullptr,
               size_t limit = kValueLimit);

}  // namespace logutil
