#include "httputil/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace httputil {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

base::Error ParseError(std::string_view text, std::string_view reason) {
  std::string msg = "parse \"";
  msg.append(text);
  msg += "\": ";
  msg.append(reason);
  return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument);
}

// Checks that every "%" starts a two-digit escape; returns the bad escape or "".
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The punctuation that may stand unescaped in a host, an escaped path and a user, beside
// letters and digits.
constexpr std::string_view kHostPunct = "-_.~!$&'()*+,;=:[]<>\"%";
constexpr std::string_view kPathPunct = "-_.~!$&'()*+,;=:@[]/%";
constexpr std::string_view kUserPunct = "-._:~!$&'()*+,;=%@";

bool InSet(unsigned char c, std::string_view punct) {
  return IsAlnum(c) || (c != 0 && punct.find(static_cast<char>(c)) != std::string_view::npos);
}

// A host may also hold any byte of a multi-byte character.
bool HostChar(unsigned char c) { return InSet(c, kHostPunct) || c >= 0x80; }
bool PathChar(unsigned char c) { return InSet(c, kPathPunct); }
bool UserChar(unsigned char c) { return InSet(c, kUserPunct); }

std::string EscapeSet(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Fails when part of text has a "%" that does not start a two-digit escape.
base::Status CheckEscapes(std::string_view text, std::string_view part) {
  if (std::string bad = BadEscape(part); !bad.empty()) {
    return base::Err(ParseError(text, "invalid URL escape \"" + bad + "\""));
  }
  return base::Ok();
}

// Takes the scheme, in lower case, and its colon off the front of rest, when rest starts
// with one.
base::Status TakeScheme(std::string_view text, std::string_view& rest, URL& u) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Err(ParseError(text, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  return base::Ok();
}

// Checks the authority ("user@host:port", the user optional) and sets the URL's user and host.
base::Status SetAuthority(std::string_view text, std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (unsigned char c : user) {
      if (!UserChar(c)) return base::Err(ParseError(text, "net/url: invalid userinfo"));
    }
    u.user = std::string(user);
    u.has_user = true;
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Err(ParseError(text, "missing ']' in host"));
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) {
    return base::Err(ParseError(text, "invalid port \"" + std::string(port) + "\" after host"));
  }
  for (unsigned char c : host) {
    if (!HostChar(c)) {
      return base::Err(ParseError(
          text, "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name"));
    }
  }
  if (auto st = CheckEscapes(text, host); !st) return st;
  u.host = std::string(host);
  return base::Ok();
}

// A reference (Parse), or a request's target (ParseRequestURI): there a rooted path is a path
// even where it begins with "//".
base::Result<URL> ParseURL(std::string_view text, bool request) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::Err(ParseError(text, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto st = CheckEscapes(text, u.fragment); !st) return base::Err(st.error());
  }
  if (text.empty()) return u;
  if (auto st = TakeScheme(text, rest, u); !st) return base::Err(st.error());
  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return base::Err(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto st = SetAuthority(text, authority.substr(0, slash), u); !st) {
      return base::Err(st.error());
    }
  }
  if (auto st = CheckEscapes(text, rest); !st) return base::Err(st.error());
  u.path = std::string(rest);
  return u;
}

}  // namespace

base::Result<URL> URL::Parse(std::string_view text) { return ParseURL(text, false); }

base::Result<URL> URL::ParseRequestURI(std::string_view text) { return ParseURL(text, true); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      out += host;
    }
    std::string p = EscapeSet(path, PathChar);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapeSet(fragment, PathChar);
  return out;
}

namespace {
// Splits host[:port]; the port only counts when it is all digits.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view h) {
  std::string_view port;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, port};
}
}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }

std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? EscapeSet(path, PathChar) : opaque;
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full.append(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    u.path = ResolvePath(ref.path, "");
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.clear();
    u.has_user = false;
    u.host.clear();
    u.path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.user = user;
  u.has_user = has_user;
  u.path = ResolvePath(path, ref.path);
  return u;
}

std::string PathEscape(std::string_view s) {
  return EscapeSet(s, [](unsigned char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"",
                         base::ErrorKind::kInvalidArgument);
      }
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ObfuscateURL(std::string_view url) {
  // A scan rather than a regular expression: the value can be as long as the URL, and a
  // backtracking matcher's depth grows with it.
  static constexpr std::string_view kKey = "password=";
  auto word = [](char c) { return IsAlnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  out.reserve(url.size());
  size_t done = 0;  // url[..done) is in out
  size_t from = 0;
  while (true) {
    size_t at = url.find(kKey, from);
    if (at == std::string_view::npos) break;
    size_t value = at + kKey.size();
    size_t end = std::min(url.find('&', value), url.size());
    if ((at == 0 || !word(url[at - 1])) && end > value) {
      out.append(url.substr(done, value - done));
      out += "********";
      done = end;
      from = end;
    } else {
      from = at + 1;
    }
  }
  out.append(url.substr(done));
  return out;
}

}  // namespace httputil
