// The double-quoted string form with escapes: \a \b \f \n \r \t \v \\ \", \xNN for a control
// byte below 0x20, for DEL and for every byte that is not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for other runes that are not printable; printable UTF-8 is kept as it is.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s in double quotes with escapes.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// The same escapes without the quotes around them. Each character (an invalid byte being one)
// is escaped on its own, so a text escaped in parts gives the same bytes as the whole.
void AppendEscaped(std::string& out, std::string_view s);

// s when it holds at most max bytes; otherwise its first max bytes (fewer when a UTF-8 sequence
// would be split) followed by "... (<n> bytes)" with s's whole length. Error texts show values
// from outside this way, so that a huge value never makes a huge text.
std::string Cut(std::string_view s, size_t max = 256);

// A value from outside as a text shows it: Cut(s, max) as it is when that holds printable UTF-8
// only (IsPrint), otherwise in double quotes with escapes (Quote), so that no control byte, NUL
// or invalid sequence reaches a message and a usual value reads as it is.
std::string Shown(std::string_view s, size_t max = 256);

// True for the runes that Quote keeps as they are: letters, marks, numbers, punctuation,
// symbols and the ASCII blank.
bool IsPrint(char32_t r);

// Decodes the UTF-8 rune that starts at s[i] (i < s.size()) into *r and returns its length in
// bytes; returns 0 when no valid sequence starts there (overlong forms, surrogates and values
// above U+10FFFF are not valid).
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

}  // namespace base
