// The HTTP/1.1 wire rules that every server of this code base writes by: the status line and
// its reason phrases, the "Date" header, header lines with their values made safe, the rule of
// which answers carry a body, and comma-separated header lists.
//
//   std::string out = httputil::StatusLine(404);         // "HTTP/1.1 404 Not Found\r\n"
//   header.Set("Date", httputil::DateNow());
//   httputil::AppendFields(out, header);                 // "Name: value\r\n" per value
//   out += "\r\n";
//   if (httputil::BodyAllowed(404)) out += body;
//   if (httputil::HasToken(header.Get("Connection"), "close")) ...
//
// Thread safety: the functions keep no shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httputil {

// The standard reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view StatusText(int status);

// "HTTP/1.1 <status> <reason>\r\n"; a code without a reason phrase reads "status code <status>"
// in its place.
std::string StatusLine(int status);

// The whole answer to a request that cannot be served: the status line, a plain-text body of
// the code and its reason phrase, and "Connection: close" (the connection ends after it).
std::string Refusal(int status);

// False for the statuses whose answers never carry a body: informational ones (below 200), 204
// and 304.
bool BodyAllowed(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" of a Unix time in seconds, in English whatever the locale.
std::string HTTPDate(int64_t unix_seconds);
// The HTTP date of now, formatted at most once a second on each thread.
const std::string& DateNow();
// The Unix time of a date in any of the three forms HTTP allows (IMF-fixdate, the obsolete
// RFC 850 form and the asctime form), or nullopt.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Appends one header line per value, "name: value\r\n", with CR, LF and NUL in a value turned
// into blanks so that no value can end its line early. A name that is not a token is skipped.
void AppendField(std::string& out, std::string_view name, const std::vector<std::string>& values);
// AppendField for every field of a map from names to their values (Header or a std::map).
template <typename Fields>
void AppendFields(std::string& out, const Fields& fields) {
  for (const auto& [name, values] : fields) AppendField(out, name, values);
}

// The elements of a comma-separated header list, blanks and tabs around each removed; empty
// elements are dropped.
std::vector<std::string_view> SplitList(std::string_view list);
// True when token (lower case) is an element of the list, compared without regard to case.
bool HasToken(std::string_view list, std::string_view token);

// The framing lines of a message (a key in canonical form), which the HTTP layer writes and
// reads itself: Content-Length, Transfer-Encoding, Trailer. A trailer never carries them, and
// no caller's field list sets them.
bool IsFramingKey(std::string_view canonical);

// A method as an operation's name in the errors of a client's exchange ("Get \"url\": ..."):
// its first letter kept, the others in lower case; "" is GET.
std::string OpName(std::string_view method);

}  // namespace httputil
