#include "cmd/tsy-proxy/rewrite.h"

#include <charconv>
#include <ctime>

#include "base/quote.h"
#include "httputil/header.h"
#include "httputil/wire.h"
#include "pellix/tessary/token/token.h"

namespace tsyproxy {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

const std::vector<std::string>* Values(const HeaderMap& h, const std::string& key) {
  auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// A cookie value without its surrounding quotes; nullopt when it holds a byte a value may not.
std::optional<std::string> ParseCookieValue(std::string_view raw, bool allow_quote) {
  if (allow_quote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char b : raw) {
    if (!ValidCookieValueByte(b)) return std::nullopt;
  }
  return std::string(raw);
}

std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char b : v) {
    if (ValidCookieValueByte(b)) out += static_cast<char>(b);
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string SanitizeCookiePath(std::string_view v) {
  std::string out;
  for (unsigned char b : v) {
    if (0x20 <= b && b < 0x7f && b != ';') out += static_cast<char>(b);
  }
  return out;
}

bool ValidCookieDomain(std::string_view d) {
  if (d.starts_with(".")) d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return false;
  bool letter = false;
  char last = '.';
  size_t part = 0;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part > 63) return false;
      part = 0;
    } else if (c == ':') {
      // An IPv6 literal.
      return d.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part > 63) return false;
  // A dotted IPv4 address has no letter.
  return letter || std::count(d.begin(), d.end(), '.') == 3;
}

// "Mon, 02 Jan 2006 15:04:05 MST" or with dashes in the date; the zone is taken as UTC.
std::optional<int64_t> ParseExpires(std::string_view v) {
  std::string s(v);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S"}) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end == nullptr || *end != ' ') continue;
    std::string_view zone(end + 1);
    if (zone.empty() || zone.find(' ') != std::string_view::npos) continue;
    return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

bool HasToken(const std::vector<std::string>* values, std::string_view token) {
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    if (httputil::HasToken(v, token)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadCookies(const HeaderMap& h) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* lines = Values(h, "Cookie");
  if (lines == nullptr) return out;
  for (const std::string& line : *lines) {
    for (std::string_view part : Split(Trim(line), ';')) {
      part = Trim(part);
      if (part.empty()) continue;
      std::string_view name = part, val;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      if (!httputil::ValidHeaderName(name)) continue;
      auto v = ParseCookieValue(val, true);
      if (!v) continue;
      out.emplace_back(std::string(name), std::move(*v));
    }
  }
  return out;
}

base::Result<Auth> ParseAuth(const HeaderMap& h) {
  Auth a;
  if (const auto* v = Values(h, kAuthHeader)) {
    a.FromHeader = true;
    if (!v->empty()) a.Token = v->front();
  } else {
    for (auto& [name, value] : ReadCookies(h)) {
      if (name == kAuthCookie) {
        a.Token = value;
        break;
      }
    }
  }
  if (a.Token.empty()) return base::Err(base::Error("auth not found"));
  auto claims = pellix::tessary::token::ParseJWT(a.Token);
  if (!claims) return base::Err(base::Error("auth token is malformed"));
  a.Remote = claims->Address;
  a.Node = claims->Audience;
  a.URL = claims->URL;
  return a;
}

base::Result<httputil::URL> CheckClaims(const Auth& a) {
  if (a.Remote.empty()) return base::Err(base::Error("missing remote"));
  if (a.URL.empty()) return base::Err(base::Error("missing url"));
  auto u = httputil::URL::Parse(a.URL);
  if (!u) return base::Err(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Err(base::Error("unsupported url scheme"));
  }
  if (!u->opaque.empty()) return base::Err(base::Error("unsupported opaque url"));
  if (u->has_user) return base::Err(base::Error("unsupported url user"));
  if (u->host.empty()) return base::Err(base::Error("unsupported url host"));
  if (!u->fragment.empty()) return base::Err(base::Error("unsupported url fragment"));
  return u;
}

void RewriteURL(httputil::URL& u, const httputil::URL& target) {
  u.scheme = target.scheme;
  u.host = target.host;
  const bool a = target.path.ends_with("/");
  const bool b = u.path.starts_with("/");
  if (a && b) {
    u.path = target.path + u.path.substr(1);
  } else if (a || b) {
    u.path = target.path + u.path;
  } else {
    u.path = target.path + "/" + u.path;
  }
  if (!target.raw_query.empty() && !u.raw_query.empty()) {
    u.raw_query = target.raw_query + "&" + u.raw_query;
  } else {
    u.raw_query = target.raw_query + u.raw_query;
  }
}

std::string UpgradeType(const HeaderMap& h) {
  if (!HasToken(Values(h, "Connection"), "upgrade")) return "";
  const auto* up = Values(h, "Upgrade");
  return up == nullptr || up->empty() ? "" : up->front();
}

base::Status CheckUpgrade(const HeaderMap& request, const HeaderMap& answer) {
  const std::string asked = UpgradeType(request);
  const std::string got = UpgradeType(answer);
  if (asked.empty() || Lower(asked) != Lower(got)) {
    return base::Err("device switched to protocol " + base::Quote(base::Cut(got, 64)) + " when " +
                     base::Quote(base::Cut(asked, 64)) + " was asked");
  }
  return base::Ok();
}

bool ChunkedOnly(const HeaderMap& h) {
  const auto* te = Values(h, "Transfer-Encoding");
  if (te == nullptr) return true;
  size_t codings = 0;
  bool chunked = false;
  for (const std::string& v : *te) {
    for (std::string_view part : httputil::SplitList(v)) {
      ++codings;
      chunked = Lower(part) == "chunked";
    }
  }
  return codings == 1 && chunked;
}

void RemoveHopByHop(HeaderMap& h) {
  if (const auto* conn = Values(h, "Connection")) {
    std::vector<std::string> named;
    for (const std::string& v : *conn) {
      for (std::string_view part : httputil::SplitList(v)) {
        if (httputil::ValidHeaderName(part)) named.push_back(httputil::CanonicalHeaderKey(part));
      }
    }
    for (const std::string& k : named) h.erase(k);
  }
  for (const char* k : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.erase(k);
  }
}

void Direct(Outgoing& out, const httputil::URL& target, bool token_from_header) {
  HeaderMap& h = out.header;
  if (const auto* v = Values(h, "Origin"); v != nullptr && !v->empty() && !v->front().empty()) {
    if (auto o = httputil::URL::Parse(v->front())) {
      o->scheme = target.scheme;
      o->host = target.host;
      h["Origin"] = {o->String()};
    }
  }
  if (const auto* v = Values(h, "Referer"); v != nullptr && !v->empty() && !v->front().empty()) {
    if (auto r = httputil::URL::Parse(v->front())) {
      RewriteURL(*r, target);
      h["Referer"] = {r->String()};
    }
  }
  if (h.find("User-Agent") == h.end()) h["User-Agent"] = {""};
  out.host = target.host;
  RewriteURL(out.url, target);

  const std::string up = UpgradeType(h);
  const bool trailers = HasToken(Values(h, "Te"), "trailers");
  RemoveHopByHop(h);
  if (trailers) h["Te"] = {"trailers"};
  if (!up.empty()) {
    h["Connection"] = {"Upgrade"};
    h["Upgrade"] = {up};
  }

  // The token goes no further than here.
  if (token_from_header) {
    h.erase(kAuthHeader);
    return;
  }
  auto cookies = ReadCookies(h);
  h.erase("Cookie");
  std::string line;
  for (const auto& [name, value] : cookies) {
    if (name == kAuthCookie) continue;
    if (!line.empty()) line += "; ";
    line += name + "=" + SanitizeCookieValue(value);
  }
  if (!line.empty()) h["Cookie"] = {line};
}

std::optional<SetCookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts = Split(Trim(line), ';');
  if (parts.size() == 1 && parts[0].empty()) return std::nullopt;
  std::string_view first = Trim(parts[0]);
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.Name = std::string(first.substr(0, eq));
  if (!httputil::ValidHeaderName(c.Name)) return std::nullopt;
  auto v = ParseCookieValue(first.substr(eq + 1), true);
  if (!v) return std::nullopt;
  c.Value = std::move(*v);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = Trim(parts[i]);
    if (p.empty()) continue;
    std::string_view attr = p, raw;
    if (size_t e = p.find('='); e != std::string_view::npos) {
      attr = p.substr(0, e);
      raw = p.substr(e + 1);
    }
    const std::string lower = Lower(attr);
    auto val = ParseCookieValue(raw, false);
    if (!val) continue;
    if (lower == "samesite") {
      const std::string lv = Lower(*val);
      c.Same = lv == "lax"      ? SetCookie::SameSite::kLax
               : lv == "strict" ? SetCookie::SameSite::kStrict
               : lv == "none"   ? SetCookie::SameSite::kNoneMode
                                : SetCookie::SameSite::kDefault;
    } else if (lower == "secure") {
      c.Secure = true;
    } else if (lower == "httponly") {
      c.HttpOnly = true;
    } else if (lower == "domain") {
      c.Domain = *val;
    } else if (lower == "max-age") {
      int secs = 0;
      auto r = std::from_chars(val->data(), val->data() + val->size(), secs);
      if (r.ec != std::errc() || r.ptr != val->data() + val->size()) continue;
      if (secs != 0 && (*val)[0] == '0') continue;
      c.MaxAge = secs <= 0 ? -1 : secs;
    } else if (lower == "expires") {
      c.RawExpires = *val;
      c.Expires = ParseExpires(*val);
    } else if (lower == "path") {
      c.Path = *val;
    }
  }
  return c;
}

std::string WriteSetCookie(const SetCookie& c) {
  if (!httputil::ValidHeaderName(c.Name)) return "";
  std::string out = c.Name + "=" + SanitizeCookieValue(c.Value);
  if (!c.Path.empty()) out += "; Path=" + SanitizeCookiePath(c.Path);
  if (!c.Domain.empty() && ValidCookieDomain(c.Domain)) {
    std::string_view d = c.Domain;
    if (d.starts_with(".")) d.remove_prefix(1);
    out += "; Domain=" + std::string(d);
  }
  // Times before the year 1601 are not written.
  if (c.Expires && *c.Expires >= -11644473600LL)
    out += "; Expires=" + httputil::HTTPDate(*c.Expires);
  if (c.MaxAge > 0) out += "; Max-Age=" + std::to_string(c.MaxAge);
  if (c.MaxAge < 0) out += "; Max-Age=0";
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.Same) {
    case SetCookie::SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SetCookie::SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SetCookie::SameSite::kNoneMode:
      out += "; SameSite=None";
      break;
    default:
      break;
  }
  return out;
}

void MungeSetCookies(HeaderMap& h) {
  auto it = h.find("Set-Cookie");
  if (it == h.end()) return;
  std::vector<std::string> lines = std::move(it->second);
  h.erase(it);
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    auto c = ParseSetCookie(line);
    if (!c || c->Name == kAuthCookie) continue;
    c->HttpOnly = false;
    std::string w = WriteSetCookie(*c);
    if (!w.empty()) kept.push_back(std::move(w));
  }
  if (!kept.empty()) h["Set-Cookie"] = std::move(kept);
}

}  // namespace tsyproxy
