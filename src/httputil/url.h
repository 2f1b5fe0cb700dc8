// URL: a parsed URL reference with the parsing, canonical text form and RFC 3986 reference
// resolution that request building relies on. The path is kept in its escaped form, exactly
// as written (escapes such as %2F stay escapes), so that a path segment built from outside
// input keeps its meaning on the wire. Also ObfuscateURL, the masking of passwords in URLs
// about to be logged.
//
// Thread safety: a URL is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace httputil {

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // the rest of a URL without "//" and without a rooted path
  std::string user;    // user information as written, without "@"
  bool has_user = false;
  std::string host;       // host or host:port, IPv6 literals in brackets
  std::string path;       // escaped form
  std::string raw_query;  // without "?"
  bool force_query = false;
  std::string fragment;  // escaped form, without "#"

  // Parses an absolute URL or a relative reference. Errors read
  // `parse "<text>": <reason>`.
  static base::Result<URL> Parse(std::string_view text);
  // Parses a request line's target: as Parse, but a target that begins with "/" is a path
  // (origin form) however it goes on, so "//images/x.png" is that path and names no host.
  static base::Result<URL> ParseRequestURI(std::string_view text);

  // The canonical text form.
  std::string String() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port, or "" when the host names none.
  std::string Port() const;
  // The escaped path and query as sent in a request line ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }

  // RFC 3986 resolution of ref against this URL (dot segments of the merged path removed).
  URL ResolveReference(const URL& ref) const;
};

// Removes "." and ".." segments of an escaped path and returns a rooted path.
std::string ResolvePath(std::string_view base, std::string_view ref);

// Escapes text as one path segment: letters, digits, - . _ ~ $ & + : = @ stay; every other byte
// becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);
// Escapes text as a query component: letters, digits, - . _ ~ stay, a space becomes "+", every
// other byte becomes %XX.
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space); fails on a malformed escape.
base::Result<std::string> QueryUnescape(std::string_view s);

// Every value that follows "password=", where "password" begins a word (at the start or after
// a character other than an ASCII letter, digit or underscore), up to the next "&" or the end,
// becomes "********". An empty value stays empty; matching is case-sensitive.
std::string ObfuscateURL(std::string_view url);

}  // namespace httputil
