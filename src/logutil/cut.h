// The cut of long values in log lines: a value that a caller sent (a key, a URL, a header, an
// error text that quotes one) may be of any length, and a line must not carry more than a few
// KiB of it, or each such request costs the log's disk its whole size.
//
// A value of at most kValueLimit bytes is kept as it is. A longer one keeps its first bytes up
// to the last character boundary at or before kValueLimit (a UTF-8 sequence is never split),
// then the mark "...[cut N bytes]", N being the number of bytes left out.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logutil {

inline constexpr size_t kValueLimit = 4 << 10;

// Appends text to out, cut as above.
void AppendCut(std::string& out, std::string_view text);

// text itself when it is at most kValueLimit bytes, else its cut form, kept in scratch.
std::string_view Cut(std::string_view text, std::string& scratch);

}  // namespace logutil
