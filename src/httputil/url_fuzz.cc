// Fuzz target: URLs from outside (request targets, the url claim of a token, Origin and Referer
// values), the resolution of a reference against a base (a request path against a server's
// address), and the escaping of outside text into a path segment or a query. The input is a base
// URL, a line feed and a reference (a line feed cannot stand in a URL, so both are read whole); the
// whole input is the text escaped. Besides the sanitizers' faults, these are faults (abort):
//   - a parsed URL whose canonical text does not parse, parses to other parts (the path and the
//     fragment compared in their escaped form, as sent), or is not canonical itself;
//   - a scheme with an upper-case letter;
//   - a reference resolved against an absolute base that is not absolute, whose path is neither
//     empty nor rooted, that keeps a "." or ".." segment, or whose canonical text fails as above;
//   - an escaped segment that does not stand in a path as one segment unchanged, or a query
//     escape that does not unescape to the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httputil/url.h"

namespace {

using httputil::URL;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The canonical text of u parses to the same URL and is canonical itself.
void CheckCanonical(const URL& u) {
  for (char c : u.scheme) Check(!(c >= 'A' && c <= 'Z'));
  const std::string text = u.String();
  auto back = URL::Parse(text);
  Check(back.has_value());
  Check(back->scheme == u.scheme && back->opaque == u.opaque && back->user == u.user &&
        back->has_user == u.has_user && back->host == u.host && back->raw_query == u.raw_query &&
        back->force_query == u.force_query);
  Check(back->RequestURI() == u.RequestURI());
  Check(back->String() == text);
}

// A rooted path or none, without dot segments.
void CheckResolvedPath(std::string_view path) {
  if (path.empty()) return;
  Check(path.front() == '/');
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    Check(seg != "." && seg != "..");
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

void CheckEscapes(std::string_view text) {
  auto q = httputil::QueryUnescape(httputil::QueryEscape(text));
  Check(q && *q == text);

  const std::string seg = httputil::PathEscape(text);
  Check(seg.find('/') == std::string::npos && seg.find('?') == std::string::npos &&
        seg.find('#') == std::string::npos);
  auto u = URL::Parse("http://h/a/" + seg);
  Check(u && u->path == "/a/" + seg && u->RequestURI() == "/a/" + seg);
  // A "+" stays as it is in a path; every other byte comes back by unescaping.
  if (text.find('+') == std::string_view::npos) {
    auto back = httputil::QueryUnescape(seg);
    Check(back && *back == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckEscapes(text);
  const size_t nl = text.find('\n');
  auto base = URL::Parse(text.substr(0, nl));
  if (base) CheckCanonical(*base);
  if (nl == std::string_view::npos) return 0;
  auto ref = URL::Parse(text.substr(nl + 1));
  if (!ref) return 0;
  CheckCanonical(*ref);
  // References are resolved against absolute URLs (the URL a request went to).
  if (!base || !base->IsAbs()) return 0;
  const URL r = base->ResolveReference(*ref);
  Check(r.IsAbs());
  if (r.opaque.empty()) CheckResolvedPath(r.path);
  CheckCanonical(r);
  return 0;
}
