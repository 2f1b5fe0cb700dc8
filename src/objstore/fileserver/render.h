// Render: the HTML view of an index ("index.html"), a listing in the classic form
//
//   <a href="name">name</a>             02-Jan-2006 15:04:05          1234
//
// with the names shortened to 49 code points, produced line by line as it is read. Texts are
// escaped as HTML text; a name in a link target is escaped so that the link, resolved against
// the directory's URL, reaches that item on the same server (see AppendHTMLLink).
//
// Thread safety: the reader serves one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "objstore/fileserver/index.h"

namespace fileserver {

// A reader of the view; the view is never held whole.
std::unique_ptr<base::Reader> Render(std::shared_ptr<const Index> index);

namespace internal {

// Appends s escaped as HTML text.
void AppendHTMLText(std::string& out, std::string_view s);
// Appends the character at s[i] (one byte when it is not UTF-8) escaped as HTML text; the bytes
// it took. AppendHTMLText is this, one character after the other.
size_t AppendHTMLRune(std::string& out, std::string_view s, size_t i);
// Appends s as a link to the item of that name, inside a double-quoted attribute: escaped as
// a path (every byte but the ASCII letters and digits and - . _ ~ ! $ * , / : ; = @ [ ] as "%"
// and two hexadecimal digits; "&" and "+" as HTML references), after "./" when it holds a colon
// before any "/", so that it never reads as a scheme.
void AppendHTMLLink(std::string& out, std::string_view s);
// "02-Jan-2006 15:04:05" of a Unix time in nanoseconds, in UTC.
std::string ListingTime(int64_t unix_nanos);
// The text shown for a name, and the blanks that pad it to 49 code points.
void ShownName(std::string_view name, std::string* shown, std::string* pad);

}  // namespace internal

}  // namespace fileserver
